/*
 * Plans the build's partial-priority files, whose leading content is wanted before the rest.
 * SelectPartialPriorityFiles looks up the keys and fills map_ with the files that still have to be
 * fetched. FetchPartialHeaders then reads an e-header for each entry, because the header tells
 * which encoded bytes cover a span of content. The callback that brings outstanding_ to zero runs
 * SplitPartialFiles, which queues the early span at priority 0 and the rest at 1 or 2, and then
 * calls the continuation. Requests point into map_, so its entries must not be removed while
 * fetches run.
 */
#include "quon/src/update/partial_priority_files.h"

#include <cstring>

#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_file_header_fetch_state.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/container/container.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"

namespace {

constexpr uint8_t kHeaderReadPriority = 2;

// Keeps all 16 bytes, unlike quonPartialPriorityMap::KeyOf, which shortens the key for the map.
quonKey FullKeyOf(const uint8_t* bytes) {
    quonKey k;
    std::memcpy(k.bytes, bytes, 16);
    return k;
}

// A null or empty spec counts as block encoded, because it does not tell the kind. SplitOne
// settles the matter later: a header without blocks sends the file to Fallback.
bool IsBlockEncoded(const char* eSpec) {
    if (eSpec == nullptr || eSpec[0] == 0) return true;
    return quonESpecGetEncodingKind(eSpec, eSpec + std::strlen(eSpec)) ==
           QUON_ENCODING_KIND_BLOCK_TABLE;
}

}  // namespace

// ---- the map ----

quonKey quonPartialPriorityMap::KeyOf(const uint8_t* eKey) {
    // Starts zeroed, so the bytes after kKeyBytes are equal in all map keys. Two encoded keys that
    // agree in their first kKeyBytes share one entry.
    quonKey k{};
    std::memcpy(k.bytes, eKey, kKeyBytes);
    return k;
}

// Compares just the bytes that KeyOf keeps, so that order and lookup agree on which keys are
// equal.
bool quonPartialPriorityMap::Less(const quonKey& a, const quonKey& b) {
    return std::memcmp(a.bytes, b.bytes, kKeyBytes) < 0;
}

quonPartialPriorityFile* quonPartialPriorityMap::Find(const uint8_t* eKey) {
    auto it = files_.find(KeyOf(eKey));
    return it == files_.end() ? nullptr : &it->second;
}

// A file whose shortened key is already present replaces the earlier one. The pointer returned is
// to the map's own copy, not to the argument.
quonPartialPriorityFile* quonPartialPriorityMap::Put(const quonPartialPriorityFile& file) {
    quonPartialPriorityFile& slot = files_[KeyOf(file.artifact.info.eKey)];
    slot = file;
    return &slot;
}

void quonPartialPriorityMap::Remove(const uint8_t* eKey) {
    files_.erase(KeyOf(eKey));
}

// Call it only after the wanted entries have been marked, because each entry whose `seen` is still
// false is dropped.
void quonPartialPriorityMap::RemoveUnseen() {
    for (auto it = files_.begin(); it != files_.end();) {
        // erase returns the iterator after the removed entry, so the loop never steps from an
        // erased one.
        it = it->second.seen ? std::next(it) : files_.erase(it);
    }
}

// ---- selection ----

quonPartialPriorityFiles::~quonPartialPriorityFiles() {
    // Requests are freed here and not as their fetches finish, so Cancel can walk requests_ at any
    // time. This object must therefore outlive its fetches.
    for (HeaderRequest* r : requests_) delete r;
}

// Only the last loop touches map_, so every error return leaves it as it was. Files resident in
// the main or the alternate container get no entry.
quonResult quonPartialPriorityFiles::SelectPartialPriorityFiles() {
    quonInstance* instance = t_.instance;
    const zcArray<quonPartialPriorityEntry>& entries = instance->buildConfig.partialPriority;
    if (entries.Empty()) {
        QUON_LOG(2, "Build has no partial-priority files.");
        return QUON_RESULT_SUCCESS;
    }
    // Ordered by the full content key, and read again in the last loop to give each record its
    // partial size.
    std::map<quonKey, uint32_t, bool (*)(const quonKey&, const quonKey&)> sizes(
        [](const quonKey& a, const quonKey& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; });
    // These pointers lead into the build configuration's entries, which must stay unchanged while
    // this method runs.
    std::vector<const uint8_t*> keys;
    for (const quonPartialPriorityEntry& e : entries) {
        // The first size of a key wins; each key is looked up once.
        if (sizes.emplace(e.contentKey, e.size).second) keys.push_back(e.contentKey.bytes);
    }
    const uint32_t count = static_cast<uint32_t>(keys.size());
    std::vector<quonFileInfo> infos(count);
    std::vector<uint8_t> missing(count, 0);
    quonResult r =
        instance->encodingTable.FindByCKeys(keys.data(), count, infos.data(), missing.data());
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to lookup partial-priority files in e-table. Error(%u) : %s", r,
                 quonResultText[r]);
        return r;
    }
    std::vector<quonInitArtifact> records;
    std::vector<quonKey> notFound;
    for (uint32_t i = 0; i < count; ++i) {
        if (missing[i]) {
            notFound.push_back(FullKeyOf(keys[i]));
            continue;
        }
        records.push_back(quonInitArtifact{1, infos[i], 0, {}});
    }
    if (!notFound.empty()) {
        // Keys that the encoding table lacks may still be in the file manifests; without
        // manifests, one such key fails the whole selection.
        if (!quonHasFileManifests(instance)) {
            QUON_LOG(4, "Failed to find partial-priority keys in e-table build.");
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        std::vector<quonFileMeta> metas(notFound.size());
        // Cleared first, so that bit 0, tested below, can only come from ReadManifests.
        for (quonFileMeta& m : metas) m.flags = 0;
        // The keys are passed as one run of bytes from the first key on, which relies on quonKey
        // being exactly 16 bytes.
        r = instance->fileManifestCache->ReadManifests(
            notFound[0].bytes, static_cast<uint32_t>(notFound.size()), 16, metas.data(), false);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4,
                     "Failed to fetch meta data from file manifest for partial-priority set. "
                     "Error(%u) : %s",
                     r, quonResultText[r]);
            return r;
        }
        for (const quonFileMeta& m : metas) {
            if (!(m.flags & 1)) {
                QUON_LOG(4, "Failed to find partial-priority keys in VFS build.");
                return QUON_RESULT_UNKNOWN_FAILURE;
            }
            // Manifest records go behind those of the encoding table, so from here on an index
            // into records no longer matches one into keys.
            records.push_back(quonInitArtifact{1, m.info, 0, {}});
        }
    }

    const uint32_t n = static_cast<uint32_t>(records.size());
    std::vector<quonKey> eKeys(n);
    std::vector<quonContainerFileState> states(n);
    for (uint32_t i = 0; i < n; ++i) eKeys[i] = FullKeyOf(records[i].info.eKey);
    quonContainer* container = instance->mainContainer;
    // The main container is required: without it the selection fails, whereas the alternate
    // container may be absent.
    r = container ? container->GetFileStates(eKeys.data(), n, states.data())
                  : static_cast<quonResult>(QUON_RESULT_INVALID_PARAMETER);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to fetch container state for partial priority files. Error(%u) : %s", r,
                 quonResultText[r]);
        return r;
    }
    std::vector<quonContainerFileState> alternate(n);
    // Stays false when there is no alternate container or its query fails. The main container's
    // states then decide alone, and the selection goes on.
    bool checkAlternate = false;
    if (t_.alternateContainer != nullptr) {
        r = t_.alternateContainer->GetFileStates(eKeys.data(), n, alternate.data());
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4,
                     "Failed to fetch alternate container state for e-key set, leeching "
                     "disabled. Error(%u) : %s",
                     r, quonResultText[r]);
        } else {
            checkAlternate = true;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        quonInitArtifact& record = records[i];
        record.residency = states[i].residency;
        record.location = states[i].location;
        if (record.residency == QUON_CONTAINER_FILE_RESIDENT) continue;
        if (checkAlternate && alternate[i].residency == QUON_CONTAINER_FILE_RESIDENT) continue;
        // A file without blocks cannot be cut into spans, so it gets no entry in map_.
        if (!IsBlockEncoded(record.info.eSpec)) {
            char text[33];
            zcKeyToHexString(text, record.info.cKey);
            QUON_LOG(4,
                     "Partial file with key %s is not block encoded. Moving to required priority "
                     "set.",
                     text);
            continue;
        }
        quonPartialPriorityFile file;
        file.artifact = record;
        // A size of 0 is kept and means that there is no early span; SplitOne then leaves the
        // whole file to the later priority.
        file.partialSize = sizes[FullKeyOf(record.info.cKey)];
        map_.Put(file);
    }
    return QUON_RESULT_SUCCESS;
}

// ---- e-headers ----

uint32_t quonPartialPriorityFiles::Outstanding() {
    std::lock_guard<std::mutex> hold(lock_);
    return outstanding_;
}

// All requests are created and counted before the first launch. With three files outstanding_ is 3
// from the start, so a fetch that finishes at once cannot reach zero while others are still to be
// launched.
void quonPartialPriorityFiles::FetchPartialHeaders(std::function<void()> done) {
    quonInstance* instance = t_.instance;
    std::vector<HeaderRequest*> launched;
    {
        std::lock_guard<std::mutex> hold(lock_);
        done_ = std::move(done);
        outstanding_ = map_.Count();
        for (auto& [key, file] : map_.Files()) {
            auto* request = new HeaderRequest{this, &file, 0};
            requests_.push_back(request);
            launched.push_back(request);
        }
    }
    // No callback will come to finish the step, so it ends here, with `done` called on the
    // caller's thread before the return.
    if (launched.empty()) {
        SplitPartialFiles();
        if (done_) done_();
        return;
    }
    for (HeaderRequest* request : launched) {
        auto state = instance->registry.Launch<quonAsyncFileHeaderFetchState>(
            OnPartialHeaderFetched, request);
        if (!state.object) {
            // Counted down as a failed fetch: the file is fetched whole.
            OnPartialHeaderFetched(request, nullptr, 0);
            continue;
        }
        {
            // Stored before Initialize, so that the completion's reset to 0 comes later. The other
            // way round, Cancel could find the id of an operation that has already ended.
            std::lock_guard<std::mutex> hold(lock_);
            request->opId = state.object->opId;
        }
        // The fetch is given the address of the map entry's own header, where SplitOne looks for
        // the result.
        state.object->Initialize(request->file->artifact.info, &request->file->header, true,
                                 kHeaderReadPriority, 0, nullptr);
    }
}

// Runs once per request, also straight from FetchPartialHeaders when a launch fails. A failure is
// logged but not passed on: the emptied header makes SplitOne download the whole file.
void quonPartialPriorityFiles::OnPartialHeaderFetched(void* user, quonInstance* instance,
                                                      uint64_t opId) {
    auto* request = static_cast<HeaderRequest*>(user);
    quonPartialPriorityFiles* self = request->owner;
    // A null instance means that no operation was launched, so there is no result to ask for and a
    // general failure is used.
    const quonResult r = instance != nullptr ? quonGetAsyncOpResult(instance, nullptr, opId)
                                             : static_cast<quonResult>(QUON_RESULT_UNKNOWN_FAILURE);
    bool last;
    {
        std::lock_guard<std::mutex> hold(self->lock_);
        request->opId = 0;
        if (r != QUON_RESULT_SUCCESS) {
            char text[33];
            zcKeyToHexString(text, request->file->artifact.info.cKey);
            QUON_LOG(4,
                     "Failed to read encoding header for partial priority file. Key: %s. "
                     "Error(%u) : %s. Falling back to full file download.",
                     text, r, quonResultText[r]);
            request->file->header = {};
        }
        // Decided under the lock, so only one callback sees zero. By then no fetch is left to
        // write a header, which is why the split can read map_ without lock_.
        last = --self->outstanding_ == 0;
    }
    if (!last) return;
    self->SplitPartialFiles();
    if (self->done_) self->done_();
}

// The ids are gathered under the lock and cancelled after its release, because a cancelled fetch
// may complete at once and its callback takes lock_. An opId of 0 marks a request that is not
// launched yet or already finished.
void quonPartialPriorityFiles::Cancel() {
    std::vector<uint64_t> running;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (HeaderRequest* r : requests_)
            if (r->opId != 0) running.push_back(r->opId);
    }
    if (!running.empty())
        t_.instance->ScheduleCancel(running.data(), static_cast<uint32_t>(running.size()));
}

// ---- splitting ----

void quonPartialPriorityFiles::Fallback(quonPartialPriorityFile& file) {
    const quonFileInfo& info = file.artifact.info;
    // The whole file counts at priority 0, with nothing present, because without a usable header
    // the early bytes cannot be told from the rest.
    quonCountFileProgress(&t_.progress->tables[0], FullKeyOf(info.eKey), info.encodedSize, 0);
    t_.containerLists[0].PushBack(quonDescriptorOfInfo(info));
}

void quonPartialPriorityFiles::SplitOne(quonPartialPriorityFile& file) {
    const quonFileInfo& info = file.artifact.info;
    if (!file.header) {
        Fallback(file);
        return;
    }
    const quonEncodingHeader* header = file.header->header;
    quonResult r = QUON_RESULT_SUCCESS;
    // Without blocks there is nothing to map content offsets to encoded ones.
    if (header == nullptr || header->blockCount == 0) {
        r = QUON_RESULT_INVALID_PARAMETER;
    } else if (file.partialSize > 0) {
        uint32_t first = 0, last = 0;
        quonSpan eSpan{}, cSpan{};
        r = quonEncodingHeaderFindSpan(header, {0, file.partialSize}, false, 0, 0, &first, &last,
                                       &eSpan, &cSpan);
        // The sum is taken in 64 bits because a 32-bit one could wrap and pass: 4294967000 plus
        // 500 would become 204. The test also keeps restOffset below within the encoded size.
        if (r == QUON_RESULT_SUCCESS &&
            uint64_t(eSpan.offset) + eSpan.size > uint64_t(info.encodedSize))
            r = QUON_RESULT_INVALID_PARAMETER;  // a header that does not fit its file
        file.eOffset = eSpan.offset;
        file.eLength = eSpan.size;
    } else {
        // With no partial size the early span is empty, and the rest below starts at 0.
        file.eOffset = 0;
        file.eLength = 0;
    }
    if (r != QUON_RESULT_SUCCESS) {
        char text[33];
        zcKeyToHexString(text, info.cKey);
        QUON_LOG(4, "Failed to translate c-span for partial file %s. Error (%u): %s", text, r,
                 quonResultText[r]);
        // Leaves the entry looking like one whose header fetch failed.
        file.header = {};
        Fallback(file);
        return;
    }
    quonContainer* container = t_.instance->mainContainer;
    const quonKey key = FullKeyOf(info.eKey);
    const quonFileDescriptor descriptor = quonDescriptorOfInfo(info);
    const uint32_t headerSize =
        quonEncodingHeaderSize(header->blockCount, header->contentHashes != nullptr);

    // The early span and the e-header, at the required priority.
    const uint64_t early = quonResidentByteCount(container, key, {file.eOffset, file.eLength});
    quonFileProgressTable& first = t_.progress->tables[0];
    // The header has already been fetched, so its size goes into the total and the completed bytes
    // alike.
    first.totalToWrite += headerSize;
    first.completedWritten += headerSize;
    // Bytes already in the container count as done, and the span is queued only if some are
    // missing. An empty span is never queued, since no unsigned count is below 0.
    quonCountFileProgress(&first, key, file.eLength, early);
    if (early < file.eLength)
        t_.spanLists[0].PushBack(
            quonMakeResidentSpan{descriptor, file.eOffset, file.eLength, file.header});

    // The rest, at the download manifest's priority.
    const uint32_t restOffset = file.eOffset + file.eLength;
    // With 1000 encoded bytes and an early span of 300 at offset 0, the rest is 700 bytes from
    // offset 300. The comparison keeps the unsigned subtraction from wrapping.
    const uint32_t restLength = info.encodedSize > restOffset ? info.encodedSize - restOffset : 0;
    if (restLength == 0) return;
    // Priority 1 is kept and every other value, 0 included, becomes 2, so the rest never shares
    // the early span's list.
    const uint32_t p = file.priority == 1 ? 1 : 2;
    const uint64_t rest = quonResidentByteCount(container, key, {restOffset, restLength});
    quonCountFileProgress(&t_.progress->tables[p], key, restLength, rest);
    if (rest < restLength)
        t_.spanLists[p].PushBack(
            quonMakeResidentSpan{descriptor, restOffset, restLength, file.header});
}

// Takes no lock, so it must run only when no header fetch is outstanding. A second call would
// count and queue the files again.
void quonPartialPriorityFiles::SplitPartialFiles() {
    for (auto& [key, file] : map_.Files()) SplitOne(file);
}
