/*
 * Puts the manifest's files into the file stack. Path operations look for a manifest entry and
 * record operations look for a link to a storage unit; without one the request goes to the layer
 * below. An open finds or makes one shared record per file id in a locked registry, and reads,
 * writes and residency questions then go through the record's link to its unit until the last
 * close gives the unit back. Installing fills the slots before the layer is pushed, and stopping
 * takes the layer off before it frees the records and then the manifest.
 */
#include "legacy/streaming/streaming_layer.h"

#include <map>
#include <memory>
#include <string>

#include "core/file/file_errors.h"
#include "core/file/file_system.h"
#include "core/file/streaming_layer.h"
#include "core/lock/critical_section.h"
#include "legacy/storage/storage_unit.h"
#include "legacy/streaming/download.h"
#include "legacy/streaming/locality.h"
#include "legacy/streaming/manifest.h"

namespace Korvalen::Streaming {

namespace {

using File::OpParams;
using File::Stack;
using Storage::StorageUnit;

// What a streamed record's extension points at: the file's storage unit (one
// counted reference), its id, how many opens share the record, and the
// record's first information. It answers the residency questions of the
// locality helpers for the record.
struct StreamedRecord;
struct StreamLink final : IResidentStore {
    StorageUnit* unit = nullptr;
    int32_t id = -1;
    // Changed only under the registry's lock; the record is freed when a close brings it to 0.
    int32_t openCount = 0;
    File::FileInfo info{};
    // Leads from the link, which is all the file record points at, back to the whole allocation
    // that has to be deleted.
    StreamedRecord* owner = nullptr;

    bool IsResident(uint64_t offset, uint64_t length) override {
        return unit && unit->IsResident(int64_t(offset), int64_t(length));
    }
};

// The record every open of one streamed file answers, with its link and its
// own copy of the path.
struct StreamedRecord {
    File::FileRecord record{};
    StreamLink link;
    // Set before StreamingOpen, which names the record by this string and not by the caller's
    // path.
    std::string path;
};

// The records of the streamed files that are open, by file id.
struct StreamedFileRegistry {
    // Held over a whole open and over the last part of a close, so one file id cannot get two
    // records at once.
    Lock::CriticalSection lock;
    std::map<int32_t, StreamedRecord*> records;
};

// Never destroyed: the file module's shut-down may come after the static
// destructors.
StreamedFileRegistry& Registry() {
    static auto* registry = new StreamedFileRegistry;
    return *registry;
}

StreamLink* LinkOf(File::FileRecord* record) {
    return record && record->extension ? static_cast<StreamLink*>(record->extension) : nullptr;
}

// The link of a record whose storage unit is set: a streamed file.
StreamLink* StreamedLink(File::FileRecord* record) {
    StreamLink* link = LinkOf(record);
    return link && link->unit ? link : nullptr;
}

StreamedRecord* RecordOf(StreamLink* link) {
    return link->owner;
}

IResidentStore* ResidentStoreOf(File::FileRecord* record) {
    return StreamedLink(record);
}

// Dispatching from the layer below the cursor keeps the request from coming back to this layer.
bool PassBelow(Stack& cursor, OpParams& request) {
    return Stack::Dispatch(cursor.Below(), request);
}

const FileEntry* PresentEntry(const char* path) {
    return path ? GetManifestInfo()->FindEntry(path) : nullptr;
}

void FillInfo(File::FileInfo& info, const char* path, const FileEntry& entry) {
    info = {};
    info.name = path;
    // A negative size would turn into a huge number when cast, so it is reported as 0.
    info.size = entry.size > 0 ? static_cast<uint64_t>(entry.size) : 0;
    info.attributes = File::kAttributeRegular;
    info.kind = entry.size <= 0 ? File::kPathDirectory : File::kPathFile;
    info.regular = 1;
}

bool PathKind(Stack& cursor, OpParams& request) {
    if (!request.path) {
        // A null path is answered as missing here and does not go below.
        if (request.info) request.info->kind = File::kPathMissing;
        return true;
    }
    const FileEntry* entry = PresentEntry(request.path);
    if (!entry) return PassBelow(cursor, request);
    if (request.info)
        request.info->kind = entry->size != 0 ? File::kPathFile : File::kPathDirectory;
    return true;
}

bool Information(Stack& cursor, OpParams& request) {
    if (StreamLink* link = StreamedLink(request.file)) {
        File::FileRecord& record = RecordOf(link)->record;
        // The size follows the manifest as it is now; if the entry has gone, the size from the
        // open stays.
        if (const FileEntry* entry = GetManifestInfo()->FindEntryById(link->id))
            record.info.size = entry->size > 0 ? uint64_t(entry->size) : 0;
        // A record query points the request at the record's own information, whereas a path query
        // fills the caller's structure.
        request.info = &record.info;
        return true;
    }
    const FileEntry* entry = request.path && !request.file ? PresentEntry(request.path) : nullptr;
    if (!entry || !request.info) return PassBelow(cursor, request);
    FillInfo(*request.info, request.path, *entry);
    // The layer below gets the same request, so the manifest's answer is kept aside and put back
    // if that layer fails.
    const File::FileInfo manifestInfo = *request.info;
    // A local file of that path describes itself.
    if (!PassBelow(cursor, request)) *request.info = manifestInfo;
    return true;
}

bool Delete(Stack& cursor, OpParams& request) {
    // A streamed file keeps its local bytes: deleting it answers success.
    if (GetLayerSwitches().streamingEnabled && PresentEntry(request.path)) return true;
    return PassBelow(cursor, request);
}

struct Collected {
    // The map gives one sorted entry per name, and emplace keeps the first. Local entries are
    // collected first, so they win over manifest entries of the same name.
    std::map<std::string, bool> entries;
};

bool Collect(const File::DirectoryEntry* entry) {
    static_cast<Collected*>(entry->user)->entries.emplace(entry->name, entry->isDirectory != 0);
    return true;
}

bool Enumerate(Stack& cursor, OpParams& request) {
    Collected collected;
    // The walk below gets a copy with its own callback, so the caller's callback sees only the
    // merged list.
    OpParams below = request;
    below.enumerateUser = &collected;
    below.enumerateCallback = Collect;
    // The result is not looked at: a folder known only to the manifest may fail below and must
    // still be listed.
    PassBelow(cursor, below);
    ManifestInfo* manifest = GetManifestInfo();
    for (const std::string& name : manifest->ListFiles(request.path))
        collected.entries.emplace(name, false);
    for (std::string directory : manifest->ListDirectories(request.path)) {
        // Drops the closing slash, so that "local/" from the manifest and "local" from the disk
        // count as one name.
        directory.pop_back();
        collected.entries.emplace(directory, true);
    }
    char absolute[260];
    std::string listed =
        request.path && File::MakeAbsolutePath(request.path, absolute, sizeof(absolute))
            ? absolute
            : (request.path ? request.path : "");
    // The folder handed to the callback ends with a separator; an empty or null path becomes "/".
    if (listed.empty() || (listed.back() != '/' && listed.back() != '\\')) listed += '/';
    for (const auto& [name, isDirectory] : collected.entries) {
        File::DirectoryEntry entry{listed.c_str(), name.c_str(), request.enumerateUser,
                                   static_cast<uint8_t>(isDirectory)};
        if (request.enumerateCallback && !request.enumerateCallback(&entry)) return false;
    }
    return true;
}

// Keeps the unit's partial file when it is the one of this path, size and
// tag; otherwise opens one through the stack below and gives the unit fresh
// sources. Then links the record to the unit.
bool StreamingOpen(const FileEntry& entry, const Stack& below, OpParams& request, int32_t id,
                   StorageUnit* unit, StreamedRecord& streamed) {
    const char* path = streamed.path.c_str();
    const uint64_t size = uint64_t(entry.size);
    if (!unit->partialFile || !unit->partialFile->Matches(path, size, entry.contentTag)) {
        std::unique_ptr<Storage::PartialFileBase> partial(
            request.mode & File::kOpenStreaming
                ? static_cast<Storage::PartialFileBase*>(Storage::OpenSplitPartialFile(
                      below, path, size, entry.contentTag, request.preallocation))
                : Storage::OpenPartialFile(below, path, size, entry.contentTag,
                                           request.preallocation));
        // Nothing in the unit has changed yet, so a failure leaves it as it was, and the caller
        // gives back its reference.
        if (!partial) {
            Debug::PushError(0,
                             "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                             kStreamingOpenErrorSource);
            return false;
        }
        // The tracker's thread writes the unit's queue into its partial file.
        Lock::ScopedLock tracker(unit->tracker->trackerLock);
        // Taken after the tracker's lock; code that took the two in the opposite order could
        // deadlock with this. Both stay held until size, file and sources are replaced, so no
        // holder of either lock sees a mix of old and new.
        Lock::ScopedLock guard(unit->unitLock);
        unit->size = entry.size;
        unit->partialFile = std::move(partial);
        unit->cacheSource = std::make_unique<Storage::CacheSource>();
        unit->httpSource = std::make_unique<Storage::HttpSource>(id, entry.size);
    }
    StreamLink& link = streamed.link;
    link.unit = unit;
    link.id = id;
    link.openCount = 0;
    File::FileRecord& record = streamed.record;
    record.handle = -1;
    record.mode = request.mode;
    record.infoValid = 1;
    record.info.name = path;
    record.info.size = size;
    record.info.attributes = File::kAttributeRegular;
    record.info.kind = File::kPathFile;
    record.info.regular = 1;
    // From here on StreamedLink recognises the record, because the link's unit is already set.
    record.extension = &link;
    record.name = path;
    link.info = record.info;
    return true;
}

bool Open(Stack& cursor, OpParams& request) {
    ManifestInfo* manifest = GetManifestInfo();
    // An unknown path may be given a new id here, but no entry belongs to that id, so the open
    // still passes below.
    const int32_t id = request.path ? manifest->fileIds.GetId(request.path) : -1;
    const FileEntry* entry = manifest->FindEntryById(id);
    // An entry without a size is a directory, not a file to open.
    if (!entry || entry->size <= 0) return PassBelow(cursor, request);
    StreamedFileRegistry& registry = Registry();
    Lock::ScopedLock hold(registry.lock);
    if (auto found = registry.records.find(id); found != registry.records.end()) {
        // Later opens share the record as it is; their own mode is not applied.
        found->second->link.openCount += 1;
        request.file = &found->second->record;
        return true;
    }
    auto* streamed = new StreamedRecord;
    streamed->path = request.path;
    streamed->link.owner = streamed;
    // The reference that comes with the unit belongs to the record: a failed open gives it back
    // here, a successful one at the last close.
    StorageUnit* unit = manifest->storageTracker.GetOrCreateStorageUnit(request.path);
    if (!StreamingOpen(*entry, cursor.Below(), request, id, unit, *streamed)) {
        unit->Release();
        delete streamed;
        File::Detail::SetCode(File::kErrorOpen);
        return false;
    }
    streamed->link.openCount = 1;
    // Registered only once complete, so another open cannot find a half-built record.
    registry.records[id] = streamed;
    request.file = &streamed->record;
    return true;
}

bool Close(Stack& cursor, OpParams& request) {
    File::FileRecord* record = request.file;
    if (!record) return PassBelow(cursor, request);
    // Goes through the file API before the registry's lock is taken.
    File::Flush(record);
    StreamLink* link = LinkOf(record);
    if (link && link->unit) {
        StreamedFileRegistry& registry = Registry();
        Lock::ScopedLock hold(registry.lock);
        // With two opens the first close brings the count from 2 to 1 and leaves record and unit
        // to the other holder.
        if (--link->openCount > 0) return true;
        auto found = registry.records.find(link->id);
        if (found != registry.records.end() && found->second == RecordOf(link))
            registry.records.erase(found);
        // Released under the registry's lock, so a new open of the same file waits until this
        // reference is gone.
        link->unit->Release();
        link->unit = nullptr;
    }
    if (!link) return PassBelow(cursor, request);
    delete RecordOf(link);
    return true;
}

bool Flush(Stack& cursor, OpParams& request) {
    // Answers success at once for a streamed file and does not wait for writes still queued in its
    // unit.
    return StreamedLink(request.file) ? true : PassBelow(cursor, request);
}

bool ReadAtPosition(Stack& cursor, OpParams& request) {
    if (!StreamedLink(request.file)) return PassBelow(cursor, request);
    // A streamed record keeps no position.
    request.count = 0;
    File::Detail::SetCode(File::kErrorUnsupported);
    return false;
}

bool ReadAt(Stack& cursor, OpParams& request) {
    StreamLink* link = StreamedLink(request.file);
    if (!link) return PassBelow(cursor, request);
    // As for a local file, a read at the end exactly succeeds with no bytes.
    if (link->unit->size >= 0 && request.offset == uint64_t(link->unit->size)) {
        request.count = 0;
        File::Detail::SetCode(File::kErrorEndOfFile);
        return true;
    }
    uint64_t count = request.count;
    // Cleared first, so a failed fetch reports no bytes. FetchData works on the local count and
    // lowers it when the range runs past the end.
    request.count = 0;
    if (!link->unit->FetchData(request.offset, count, request.buffer)) {
        File::Detail::SetCode(File::kErrorRead);
        return false;
    }
    request.count = uint32_t(count);
    return true;
}

bool WriteAt(Stack& cursor, OpParams& request) {
    StreamLink* link = StreamedLink(request.file);
    if (!link) return PassBelow(cursor, request);
    const LayerSwitches& switches = GetLayerSwitches();
    Storage::PartialFileBase* partial = link->unit->partialFile.get();
    bool ok = false;
    if (switches.writesAllowed && partial) {
        if (switches.markOnlyWrites) {
            // Marks the range as resident without storing the caller's bytes, so later reads
            // return what the partial file already holds there.
            partial->MarkResident(int64_t(request.offset), request.count);
            ok = true;
        } else {
            ok = partial->WriteAndMark(request.buffer, int64_t(request.offset), request.count);
        }
    }
    if (!ok) {
        request.count = 0;
        File::Detail::SetCode(File::kErrorWrite);
    }
    return ok;
}

// Frees every registered record with its unit reference.
void ReleaseRecords() {
    StreamedFileRegistry& registry = Registry();
    Lock::ScopedLock hold(registry.lock);
    // Open counts are ignored here, so a record pointer that a caller still holds must not be used
    // afterwards.
    for (auto& [id, streamed] : registry.records) {
        if (streamed->link.unit) streamed->link.unit->Release();
        delete streamed;
    }
    registry.records.clear();
}

// Turns streaming off. The open records go before the manifest: their units
// live in the manifest's tracker.
void StopStreaming() {
    // The exchange lets one caller through; a repeated or simultaneous stop returns here.
    if (!GetLayerSwitches().streamingEnabled.exchange(false)) return;
    // The locality helpers stop asking before the records they would ask about are freed.
    SetStreamingResidency(false, nullptr);
    Stack::RemoveGlobalLayer(File::StreamingLayerOps());
    ReleaseRecords();
    ReleaseManifestInfo();
}

bool Shutdown(Stack& cursor, OpParams& request) {
    StopStreaming();
    // StopStreaming returns early when streaming is already off, so the records are released here
    // in that case too; an empty registry makes this a no-op.
    ReleaseRecords();
    // With no further layer to tell, the shutdown ends here with success.
    if (!cursor.Top() || !cursor.Top()->Next()) return true;
    return PassBelow(cursor, request);
}

}  // namespace

bool InstallStreamingLayer() {
    if (GetLayerSwitches().streamingEnabled) return false;
    const std::pair<File::Slot, File::Operation> slots[] = {
        {File::kSlotClose, Close},
        {File::kSlotEnumerate, Enumerate},
        {File::kSlotPathKind, PathKind},
        {File::kSlotFlush, Flush},
        {File::kSlotInformation, Information},
        {File::kSlotOpen, Open},
        {File::kSlotRead, ReadAtPosition},
        {File::kSlotReadAt, ReadAt},
        {File::kSlotDelete, Delete},
        {File::kSlotWriteAt, WriteAt},
        {File::kSlotShutdown, Shutdown},
    };
    for (const auto& [slot, operation] : slots) File::SetStreamingLayerSlot(slot, operation);
    // Creates the global manifest before the first request can reach the layer.
    GetManifestInfo();
    Stack::PushGlobalLayer(File::StreamingLayerOps());
    GetLayerSwitches().streamingEnabled = true;
    SetStreamingResidency(true, ResidentStoreOf);
    return true;
}

void UninstallStreamingLayer() {
    StopStreaming();
}

StorageUnit* StreamedUnit(File::FileRecord* record) {
    StreamLink* link = StreamedLink(record);
    return link ? link->unit : nullptr;
}

}  // namespace Korvalen::Streaming
