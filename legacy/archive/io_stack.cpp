/*
 * Serves file operations by sending a request record through a chain of small layers, each free to
 * answer it, change it or pass it down. Chains depend only on the flag word, so they are cached in
 * one process-wide list and shared, while whatever belongs to a single file sits in its OpenFile,
 * which Dispatch attaches to the request. The open and create routines turn options into a flag
 * word, fetch the chain, fill the record and send the open request. Only after that succeeds does
 * a counted FileRef take hold of the record, and dropping the last reference sends the close
 * request and frees it.
 */
#include "legacy/archive/io_stack.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/lock/atomic.h"
#include "core/module/module_registry.h"
#include "core/text/format.h"
#include "legacy/archive/error_handlers.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/io_layers.h"
#include "legacy/archive/md5_block_layer.h"

namespace System_Tessolm {
namespace {

using Korvalen::Tessolm::Archive;
using Korvalen::Tessolm::BlockEntry;

// One cached chain. The top layer is embedded, so its address, which open files keep as their
// stack pointer, stays the same while layers are pushed. Once the record is in the list only
// `next` still changes.
struct IOStack {
    uint32_t key = 0;
    IOLayer top;
    IOStack* next = nullptr;
};

std::atomic<IOStack*> g_head{nullptr};
Korvalen::Lock::CriticalSection* g_appendLock = nullptr;

Korvalen::Lock::CriticalSection& AppendLock() {
    static Korvalen::Lock::CriticalSection* lock = g_appendLock =
        new Korvalen::Lock::CriticalSection();
    return *lock;
}

Korvalen::Using::ModuleUse g_moduleUse("System_Tessolm::IOStackManager", &IOStackManager::Shutdown,
                                       {"Korvalen::Memory"});

// Bottom of a chain: an operation no layer implements ends here and fails. The physical span ends
// in TerminalTrue instead, which leaves the request's offset and count as they came.
bool TerminalFalse(IOLayer*, IORequest&) {
    return false;
}
bool TerminalTrue(IOLayer*, IORequest&) {
    return true;
}

// Puts a layer on top by copying the old top to the heap and overwriting the embedded one. Where
// the new table has no function for a slot, that slot's functions move up one record: with R over
// the terminal T, the top gets R, the copy gets T and the last record gets null. An operation may
// therefore run with a record whose flags belong to another layer kind, so it must not judge its
// kind by them.
void Push(IOStack* stack, const LayerTable& table) {
    IOLayer* copy = new IOLayer(stack->top);
    IOLayer& top = stack->top;
    top.next = copy;
    top.flags = table.flags | copy->flags;
    for (uint32_t s = 0; s < kIOSlotCount; ++s) top.ops[s] = table.ops[s];
    // Pack every slot's implementations from the top down.
    for (uint32_t s = 0; s < kIOSlotCount; ++s) {
        // The new layer implements this slot, so the functions beneath already sit one record
        // lower, in the copy.
        if (top.ops[s]) continue;
        for (IOLayer* layer = &top; layer; layer = layer->next)
            layer->ops[s] = layer->next ? layer->next->ops[s] : nullptr;
    }
}

// Starts at top.next because the top is part of the stack record and goes with it.
void FreeStack(IOStack* stack) {
    for (IOLayer* layer = stack->top.next; layer;) {
        IOLayer* next = layer->next;
        delete layer;
        layer = next;
    }
    delete stack;
}

// Chooses the layers for a flag word and stacks them from the bottom up. At most one base is used,
// archive read before memory file before base file. Word 0x12 gives archive read, base offset and
// lock, with accumulated flags 0x2, 0x8002 and 0x8012.
IOStack* Build(uint32_t flags) {
    struct Step {
        bool wanted;
        uint32_t layer;
    };
    uint32_t base = 0;
    if (flags & kLayerArchiveRead)
        base = kLayerArchiveRead;
    else if (flags & kLayerMemoryFile)
        base = kLayerMemoryFile;
    else if (flags & kLayerBaseFile)
        base = kLayerBaseFile;
    // The order here is the order in the chain, so moving a row changes which layer sees a request
    // first. The base offset works in reverse: its bit leaves the layer out. The align-unit layer
    // comes with the write-verify bit; its own bit adds nothing.
    const Step steps[] = {
        {base != 0, base},
        {!(flags & kLayerBaseOffset), kLayerBaseOffset},
        {(flags & kLayerDelta) != 0, kLayerDelta},
        {(flags & kLayerChecksum) != 0, kLayerChecksum},
        {(flags & kLayerSectorAligned) != 0, kLayerSectorAligned},
        {(flags & kLayerWriteVerify) != 0, kLayerWriteVerify},
        {(flags & kLayerWriteVerify) != 0, kLayerAlignUnit},
        {(flags & kLayerMetadata) != 0, kLayerMetadata},
        {(flags & kLayerMD5Block) != 0, kLayerMD5Block},
        {(flags & kLayerLock) != 0, kLayerLock},
    };
    // Checked before anything is allocated, so a refused word leaves nothing to free.
    for (const Step& step : steps)
        if (step.wanted && !LayerTableOf(step.layer)) return nullptr;
    auto* stack = new IOStack();
    stack->key = flags;
    // The terminal fills each slot, and packing keeps it reachable, so the top layer has a
    // function for all eleven operations whatever is pushed.
    for (uint32_t s = 0; s < kIOSlotCount; ++s)
        stack->top.ops[s] = s == kSlotPhysicalSpan ? TerminalTrue : TerminalFalse;
    for (const Step& step : steps)
        if (step.wanted) Push(stack, *LayerTableOf(step.layer));
    return stack;
}

// Matches the whole word, so 0x1 and 0x8001 are separate stacks.
IOLayer* Find(uint32_t flags) {
    // A stack is appended under the append lock while others look here
    // without it: the links are read as they are written, atomically.
    for (IOStack* s = g_head.load(std::memory_order_acquire); s;
         s = __atomic_load_n(&s->next, __ATOMIC_ACQUIRE))
        if (s->key == flags) return &s->top;
    return nullptr;
}

}  // namespace

// Turns the op code back into a slot: 16 gives (16 - 8) / 4 = 2, the read slot, and 52 gives 11,
// which is refused. The null check matters for lower records, whose slots run empty once packing
// has moved their functions up.
bool Call(IOLayer* layer, IORequest& request) {
    const uint32_t slot = (request.op - 8) / 4;
    if (!layer || request.op < 8 || slot >= kIOSlotCount || !layer->ops[slot]) return false;
    return layer->ops[slot](layer, request);
}

// Needs the very layer pointer the operation was called with. Since slots are packed, the next
// record holds the next implementation, with no search for it.
bool PassDown(IOLayer* layer, IORequest& request) {
    return layer && layer->next && Call(layer->next, request);
}

bool Dispatch(OpenFile* file, IORequest& request) {
    request.file = file;
    return file && Call(file->stack, request);
}

// Looks without the lock first and builds outside it, so the lock covers only the second look and
// the append. A refused word is not cached: asking again repeats the attempt and pushes the error
// again.
IOLayer* IOStackManager::GetStack(uint32_t flags) {
    if (IOLayer* found = Find(flags)) return found;
    IOStack* built = Build(flags);
    if (!built) {
        char text[Korvalen::String::kQuickFormatSize];
        Korvalen::Debug::PushError(
            120,
            Korvalen::String::QuickFormat(
                text, "System_Tessolm::IOStackManager::GetStack - no layer for flags 0x%X", flags),
            Korvalen::Tessolm::kErrorSource);
        return nullptr;
    }
    Korvalen::Lock::ScopedLock hold(AppendLock());
    // Another thread may have appended the same word since the first look; its stack wins and
    // ours, not yet visible to anyone, is freed.
    if (IOLayer* found = Find(flags)) {
        FreeStack(built);
        return found;
    }
    IOStack* head = g_head.load(std::memory_order_acquire);
    if (!head) {
        g_head.store(built, std::memory_order_release);
    } else {
        while (head->next) head = head->next;
        // The release store makes the finished stack visible before the link to it, pairing with
        // the acquire load in Find.
        __atomic_store_n(&head->next, built, __ATOMIC_RELEASE);
    }
    return &built->top;
}

// Takes no lock and frees layers that open files point to, so files must be released and GetStack
// calls finished beforehand.
void IOStackManager::Shutdown() {
    IOStack* stack = g_head.exchange(nullptr);
    while (stack) {
        IOStack* next = stack->next;
        FreeStack(stack);
        stack = next;
    }
}

int32_t OpenFile::Retain() {
    return Korvalen::Atomic::Increment(&refs);
}

// The count is already 0 while the close request runs. A layer that took and dropped a FileRef to
// this file there would reach 0 a second time and free the record twice. The result of the close
// is ignored.
int32_t OpenFile::Release() {
    const int32_t left = Korvalen::Atomic::Decrement(&refs);
    if (left == 0) {
        IORequest close;
        close.op = OpCode(kSlotClose);
        Dispatch(this, close);
        delete this;
    }
    return left;
}

FileRef::FileRef(OpenFile* file) : file_(file) {
    if (file_) file_->Retain();
}
FileRef::FileRef(const FileRef& other) : FileRef(other.file_) {}
FileRef& FileRef::operator=(const FileRef& other) {
    Assign(other);
    return *this;
}
FileRef::~FileRef() {
    Reset();
}

// Retains the new file before releasing the old, so assigning a handle to itself takes a count of
// 1 to 2 and back instead of freeing the file.
void FileRef::Assign(const FileRef& other) {
    OpenFile* old = file_;
    file_ = other.file_;
    if (file_) file_->Retain();
    if (old) old->Release();
}

void FileRef::Reset() {
    if (file_) file_->Release();
    file_ = nullptr;
}

// A short read is still a success: asking for 16 bytes at offset 1 of a 5-byte file sets `*read`
// to 4. On failure `*read` is left untouched.
bool FileRef::ReadAt(void* buffer, uint64_t offset, uint32_t count, uint32_t* read) const {
    if (!file_) return false;
    IORequest r;
    r.op = OpCode(kSlotRead);
    r.buffer = buffer;
    r.offset = offset;
    r.count = count;
    if (!Dispatch(file_, r)) return false;
    if (read) *read = r.count;
    return true;
}

bool FileRef::WriteAt(const void* buffer, uint64_t offset, uint32_t count) const {
    if (!file_) return false;
    IORequest r;
    r.op = OpCode(kSlotWrite);
    r.buffer = const_cast<void*>(buffer);
    r.offset = offset;
    r.count = count;
    return Dispatch(file_, r);
}

// An empty handle counts as success here and in SetSize, whereas reads and writes through one
// fail.
bool FileRef::Flush() const {
    if (!file_) return true;
    IORequest r;
    r.op = OpCode(kSlotFlush);
    return Dispatch(file_, r);
}

bool FileRef::SetSize(uint64_t size) const {
    if (!file_) return true;
    IORequest r;
    r.op = OpCode(kSlotSetSize);
    r.offset = size;
    return Dispatch(file_, r);
}

// The size comes back in the request's offset field, the same field SetSize uses to send it.
uint64_t FileRef::GetSize() const {
    if (!file_) return ~uint64_t(0);
    IORequest r;
    r.op = OpCode(kSlotGetSize);
    return Dispatch(file_, r) ? r.offset : ~uint64_t(0);
}

// Both pointers are input and output, and neither is written on failure.
bool FileRef::GetPhysicalSpan(uint64_t* offset, uint32_t* count, bool tablesLocal) const {
    if (!file_) return false;
    IORequest r;
    r.op = OpCode(kSlotPhysicalSpan);
    r.offset = *offset;
    r.count = *count;
    r.mode = tablesLocal ? 1 : 0;
    if (!Dispatch(file_, r)) return false;
    *offset = r.offset;
    *count = r.count;
    return true;
}

uint64_t FileRef::GetArchiveId() const {
    return file_ && file_->archive ? HandleValue(file_->archive->handle) : 0;
}

// An archiveId of 0 means none was given, as for files from CreateInArchive, and the archive's own
// handle is used.
uint64_t FileRef::GetOwningArchiveId() const {
    if (!file_) return 0;
    return file_->archiveId ? file_->archiveId : GetArchiveId();
}

// Option bits and layer bits are separate sets: the lock is 0x20 as an option but 0x10 as a layer.
// kOptionNoChecksum stops only the content check; attributes computed for an in-place open still
// bring in the checksum layer, making 0x2 into 0xA.
uint32_t ArchiveOpenFlags(const Archive* archive, const BlockEntry& entry, uint32_t options) {
    uint32_t flags = (options & kOptionLock) ? 0x12 : 0x2;
    const auto* context = Korvalen::Tessolm::GetGlobalContext();
    const bool checkContent =
        entry.runtimeMark && context->checksumVerification && !(options & kOptionNoChecksum);
    const bool computeAttributes =
        (options & kOptionInPlace) && (archive->attributesToCompute & (1 | 4));
    if (checkContent || computeAttributes) flags |= kLayerChecksum;
    if (entry.flags & Korvalen::Tessolm::kBlockPatchOrMetadata) flags |= kLayerMetadata;
    return flags;
}

namespace {

// The sector-table area of an archive file's record: none for stored files,
// 3 words for a single unit, n + 2 for n sectors.
void SizeSectorTableArea(OpenFile* file, const Archive* archive, uint32_t options) {
    const BlockEntry& e = file->entry;
    file->hasSectorTableArea = false;
    if (!(e.flags & Korvalen::Tessolm::kBlockAnyCompression)) return;
    size_t words = 3;
    if (!(e.flags & Korvalen::Tessolm::kBlockSingleUnit)) {
        // A sector size of 0 becomes 1 to avoid dividing by zero. With 4096-byte sectors, 10000
        // bytes give 9999 / 4096 + 1 = 3 sectors, so at least 16 stored bytes are needed and the
        // area has 5 words.
        const uint64_t sector = archive->sectorSize ? archive->sectorSize : 1;
        // An empty file has no sectors.
        const uint64_t n = e.fileSize == 0 ? 0 : (e.fileSize - 1) / sector + 1;
        // A table that cannot fit in the stored bytes is refused when it is
        // read, and so is one that runs past the end of an archive file
        // outside streaming storage: no area is set aside for either.
        if ((n + 1) * 4 > e.storedSize) return;
        words = size_t(n + 2);
        // Only n + 1 words must fit the stored bytes, so the extra one is cut off here if it would
        // pass their end. If the size query fails it returns all ones, the comparison is false and
        // the area is still set aside.
        const uint64_t tableEnd = e.filePos + std::min<uint64_t>(words * 4, e.storedSize);
        if (archive->archiveFile && !Korvalen::Tessolm::StorageBehind(archive->archiveFile) &&
            tableEnd > FileRef(archive->archiveFile).GetSize())
            return;
    }
    // Areas of up to 3 words are kept even with this option, which includes those of single-unit
    // files.
    if ((options & kOptionNoSectorTable) && words > 3) return;
    file->sectorTableArea.assign(words, 0);
    file->hasSectorTableArea = true;
}

// Takes over the record. A failed open deletes it directly and sends no close, so a layer that
// fails must undo its own setup. The count is 0 until the FileRef at the end, so layers must not
// take and drop a reference during the open.
FileRef RunOpen(OpenFile* file, IORequest& request) {
    if (!file->stack || !Dispatch(file, request)) {
        delete file;
        return FileRef();
    }
    return FileRef(file);
}

}  // namespace

FileRef OpenInArchive(const char* path, Archive* archive, uint64_t archiveId,
                      const BlockEntry& entry, int32_t blockIndex, uint32_t options) {
    if (!archive || !path) return FileRef();
    auto* file = new OpenFile();
    file->archive = archive;
    file->archiveId = archiveId;
    file->entry = entry;
    // Needs the entry copied above, and must precede the open request so that layers find the area
    // in place.
    SizeSectorTableArea(file, archive, options);
    file->stack = IOStackManager::GetStack(ArchiveOpenFlags(archive, entry, options));
    IORequest request;
    request.op = OpCode(kSlotOpen);
    request.path = path;
    request.mode = options;
    request.source = &entry;
    request.index = uint32_t(blockIndex);
    FileRef ref = RunOpen(file, request);
    // Files of an archive with per-chunk MD5s are read through a
    // verification record; patch files get theirs from the metadata layer.
    if (ref && archive->header.rawChunkSize > 0 &&
        !(entry.flags & Korvalen::Tessolm::kBlockPatchOrMetadata) &&
        !WrapWithMD5(ref.get(), archive->header.rawChunkSize, options))
        return FileRef();
    return ref;
}

// Unlike an open, computed attributes bring in the checksum layer without the in-place option, and
// kOptionNoChecksum does prevent it. Patch entries get the delta layer at once instead of the
// metadata layer.
FileRef CreateInArchive(const char* path, Archive* archive, uint32_t options,
                        const BlockEntry& entry, int32_t blockIndex) {
    if (!archive || !path) return FileRef();
    uint32_t flags =
        (archive->attributesToCompute & (1 | 4)) && !(options & kOptionNoChecksum) ? 0xA : 0x2;
    if (options & kOptionLock) flags |= kLayerLock;
    if (entry.flags & Korvalen::Tessolm::kBlockPatch) flags |= kLayerDelta;
    auto* file = new OpenFile();
    file->archive = archive;
    file->entry = entry;
    SizeSectorTableArea(file, archive, options);
    file->stack = IOStackManager::GetStack(flags);
    IORequest request;
    request.op = OpCode(kSlotOpen);
    request.path = path;
    request.mode = options | kOptionWrite;
    request.source = &entry;
    request.index = uint32_t(blockIndex);
    FileRef ref = RunOpen(file, request);
    // A patch file gets its verification record too: its stored item (the
    // patch header and the patch data) is followed by chunk MD5s like every
    // other, the record's base set to the header when the delta layer places it.
    if (ref && archive->header.rawChunkSize > 0 && (entry.storedSize || entry.fileSize) &&
        !WrapWithMD5(ref.get(), archive->header.rawChunkSize, options | kOptionWrite))
        return FileRef();
    return ref;
}

FileRef OpenOnDisk(const char* path, uint32_t options) {
    if (!path) return FileRef();
    uint32_t flags = (options & kOptionLock) ? 0x11 : 0x1;
    if (options & kOptionUnbuffered) flags |= 0xC0;
    if (options & kOptionVerifyWrites) flags |= 0x100;
    // For disk files the request's mode is built from file-system open bits, while archive files
    // send the option word itself.
    uint32_t mode = (options & kOptionShareWrite) ? 13 : 5;
    mode |= (options & kOptionAppend) ? 0x202 : 0x1000;
    if (options & kOptionUnbuffered) mode |= Korvalen::File::kOpenWriteThrough;
    auto* file = new OpenFile();
    file->stack = IOStackManager::GetStack(flags);
    IORequest request;
    request.op = OpCode(kSlotOpen);
    request.path = path;
    request.mode = mode;
    request.localOnly = (options & kOptionLocalOnly) ? 1 : 0;
    return RunOpen(file, request);
}

FileRef CreateOnDisk(const char* path, uint32_t options) {
    if (!path) return FileRef();
    auto* file = new OpenFile();
    file->stack = IOStackManager::GetStack((options & kOptionLock) ? 0x11 : 0x1);
    IORequest request;
    request.op = OpCode(kSlotOpen);
    request.path = path;
    // With options 0 the mode is 0xC07, and creating a path that already exists fails.
    request.mode = 0x407 | ((options & 1) ? 0 : 0x800);
    request.localOnly = (options & kOptionLocalOnly) ? 1 : 0;
    return RunOpen(file, request);
}

}  // namespace System_Tessolm
