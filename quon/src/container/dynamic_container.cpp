/*
 * Serves the read-write front end of the local store by translating content offsets and quonResult
 * codes into the storage library's terms and back. Stored entries begin with a header, so calls
 * that go straight to the index add kHeader to the caller's offset, while the storage's own read
 * and write functions take content offsets as they are. Open fills `handle_`, which the other
 * operations work on until Close clears it. Lookups, reads and reservations made here directly
 * take an LRU hold and wait for maintenance before they touch the index. Asynchronous operations
 * end in exactly one of two ways when they succeed: inline if nothing was queued, or through a
 * storage callback that finds the container in the request.
 */
#include "quon/src/container/dynamic_container.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"
#include "quon/src/repair_marker.h"
#include "quon/src/stats.h"
#include "quon/src/thread_record.h"
#include "vesk/src/dynamic/lru.h"
#include "vesk/src/dynamic/lru_manager.h"
#include "vesk/src/dynamic_container.h"
#include "vesk/src/maintenance/extractor.h"
#include "vesk/src/result.h"

namespace {

// Every stored file starts with its reconstruction header.
constexpr uint64_t kHeader = kVskReconstructionHeaderSize;
constexpr uint32_t kDefaultBufferSize = 65536;
// The storage's open modes for read/write, read-only, exclusive and truncate.
constexpr uint32_t kStorageModes[4] = {vskDynamicOpenMode_ReadWrite, vskDynamicOpenMode_ReadOnly,
                                       vskDynamicOpenMode_ReadWriteExclusive,
                                       vskDynamicOpenMode_Truncate};

// The key as 32 hexadecimal digits and a terminator, for log lines. It is used as a temporary
// inside a log call, so its text lives until the end of that full expression; a pointer to it must
// not be kept longer.
struct KeyText {
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
    explicit KeyText(const quonKey* key) : KeyText(key->bytes) {}
    char text[33];
};

// Marks the calling thread as inside a dynamic read while it lives, so that a
// completion that arrives meanwhile (with the storage's locks held) is posted
// instead of run inside the read.
class DynamicReadScope {
public:
    // The previous value is saved rather than assumed to be 0, so an inner scope that ends leaves
    // the mark of an outer one standing.
    DynamicReadScope() : previous_(quonGetThreadRecord().inDynamicRead) {
        quonGetThreadRecord().inDynamicRead = 1;
    }
    ~DynamicReadScope() { quonGetThreadRecord().inDynamicRead = previous_; }
    // A copy would restore the thread's mark a second time, possibly after the outer read has
    // ended.
    DynamicReadScope(const DynamicReadScope&) = delete;
    DynamicReadScope& operator=(const DynamicReadScope&) = delete;

private:
    uint8_t previous_;
};

// The format must take a string, an unsigned number and a string, in that order: the key, the
// storage code and its text. A format with other conversions would read the arguments wrongly.
void LogKeyFailure(const char* format, const quonKey* key, uint32_t code) {
    QUON_LOG(4, format, KeyText(key).text, code, vskResultToString(code));
}

// A file is at most 4 GiB, so a span that starts beyond that is refused
// before the header offset is added to it (it could wrap to a real span).
bool OffsetFits(uint64_t offset) {
    // 0xFFFFFFFF passes and 0x100000000 does not. Without this test an offset of 2^64 - 10 plus a
    // header of, say, 30 bytes would come out as 20, which looks like a valid position.
    return offset <= 0xFFFFFFFFull;
}

}  // namespace

// The object is built in a block of the persistent allocator, so it has to be released through
// quonDestroyContainer and not with delete. Null means the allocation failed; the container is
// still closed when it is returned.
quonDynamicContainer* quonDynamicContainer::Create(quonInstance* instance, quonStatsSink* stats) {
    void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonDynamicContainer),
                                                         alignof(quonDynamicContainer));
    return block ? new (block) quonDynamicContainer(instance, stats) : nullptr;
}

quonDynamicContainer::quonDynamicContainer(quonInstance* instance, quonStatsSink* stats)
    : instance_(instance), stats_(stats), directory_(quonGetPersistentAllocator()) {}

quonDynamicContainer::~quonDynamicContainer() {
    Close();
}

bool quonDynamicContainer::IsOpen() const {
    // A handle alone is not enough: the methods that reach into `handle_->index` also need the
    // index to be bound.
    return handle_ != nullptr && handle_->index.IsBound();
}

bool quonDynamicContainer::IsWritable() {
    // This reports the mode of the last successful Open and does not tell whether the container is
    // open now.
    return !readOnly_;
}

void quonDynamicContainer::ForwardStatsLine(void* sink, void*, const char* line) {
    auto* stats = static_cast<quonStatsSink*>(sink);
    // The sink is optional, and so is its callback; in both cases the line is dropped. The sink
    // pointer is the one given at construction, so it must outlive the storage handle that calls
    // back with it.
    if (stats != nullptr && stats->statsCallback != nullptr)
        stats->statsCallback(stats->statsUserData, stats->instance, line);
}

quonResult quonDynamicContainer::Open(const quonDynamicContainerParams& params) {
    if (params.directory == nullptr || params.directory[0] == '\0') {
        QUON_LOG(4, "Storage directory is required to initialize the dynamic container.");
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // The folder is recorded before the storage is opened because a failed open can end in
    // MarkContainerForRepair, which writes its marker into this folder and does nothing while the
    // name is empty.
    directory_.Assign(params.directory);

    vskDynamicOpenParams open;
    open.openFileLimit = params.archiveCacheOption;
    open.maxArchiveCount = 1023;
    open.allocator = quonGetPersistentAllocator();
    open.alignedBufferCount = params.alignedCachedBufferCount;
    // A size of 0 selects the default of 65536 bytes; another value is passed on as given.
    open.alignedBufferSize =
        params.alignedCachedBufferSize ? params.alignedCachedBufferSize : kDefaultBufferSize;
    open.buffered = true;
    open.instance = params.ioInstance;
    open.frozenArchives = false;
    open.statsCallback = ForwardStatsLine;
    open.statsUserData = stats_;
    open.lru = params.useLRU != 0;
    open.reclaimFreeSpace = params.reclaimFreeSpace != 0;
    // Reclaiming free space means changing the storage, so in read-only mode the option is
    // switched off with a warning and the open goes on.
    if (open.reclaimFreeSpace && params.mode == QUON_DYNAMIC_READ_ONLY) {
        QUON_LOG(3,
                 "Attempting to enable free space reclamation on a read-only container has no "
                 "effect. Disabling.");
        open.reclaimFreeSpace = false;
    }

    // The refusals are settled first, so that they share the log line and the result mapping with
    // a failed storage open. The mode test also guards the table lookup below, as kStorageModes
    // has entries for modes 0 to 3 alone.
    uint32_t code = vskResult_Success;
    if (handle_ != nullptr)
        code = vskResult_AlreadyOpened;
    else if (params.mode >= 4)
        code = vskResult_InvalidParam;
    vskDynamicContainer* opened = nullptr;
    if (code == vskResult_Success)
        code = vskDynamicOpen(&opened, params.directory, kStorageModes[params.mode], open);
    if (code != vskResult_Success) {
        QUON_LOG(4, "Failed to open dynamic container at '%s'. Error (%u): %s", params.directory,
                 code, vskResultToString(code));
        // A storage that asks for repair gets a marker in its folder, and the caller still
        // receives the error.
        if (code == vskResult_NeedsRepair) MarkContainerForRepair();
        return quonResultFromVskResult(code);
    }
    // The members change after the storage has opened and not before, so a failed attempt leaves
    // the handle, the LRU settings and the read-only flag as they were.
    handle_ = opened;
    lruEnabled_ = params.useLRU;
    lruMaintenanceTarget_ = params.lruMaintenanceTarget;
    readOnly_ = params.mode == QUON_DYNAMIC_READ_ONLY;
    return QUON_RESULT_SUCCESS;
}

void quonDynamicContainer::Close() {
    // The storage shuts its LRU manager down (a failed flush is logged there
    // and does not stop the close), frees a compactor never finished, and
    // releases its segments and index.
    vskDynamicClose(handle_);
    // Clearing the handle makes IsOpen false and lets Open be used again. It also makes the
    // destructor's own Close, after an explicit one, pass null instead of a released handle.
    handle_ = nullptr;
}

bool quonDynamicContainer::IsFileResident(const quonKey* key) {
    // The question covers everything behind the header, with the largest 32-bit size standing in
    // for the file's length, so no size lookup is needed first. A file with a gap answers false:
    // 24 bytes with [8, 16) missing are not resident.
    return IsOpen() && handle_->index.QuerySpanResidency(
                           key->bytes, vskSpan{kHeader, 0xFFFFFFFFu, 0}) == vskResult_Success;
}

bool quonDynamicContainer::IsSpanResident(const quonKey* key, quonSpan span) {
    // The index counts from the start of the stored entry, so the content offset is moved past the
    // header here.
    return IsOpen() &&
           handle_->index.QuerySpanResidency(
               key->bytes, vskSpan{span.offset + kHeader, span.size, 0}) == vskResult_Success;
}

uint32_t quonDynamicContainer::GetResidentSpans(const quonKey* key, quonSpan* out,
                                                uint32_t capacity, quonSpan span) {
    zcMemoryAllocator* temporary = quonGetTemporaryAllocator();
    vskSpan* found = nullptr;
    // With a capacity of 0 no buffer is needed and `out` is not touched; the caller just learns
    // the number of pieces.
    if (capacity > 0) {
        found = static_cast<vskSpan*>(
            temporary->Allocate(sizeof(vskSpan) * size_t{capacity}, alignof(vskSpan)));
        // A failed allocation answers 0, the same as a file without resident bytes.
        if (found == nullptr) return 0;
    }
    uint32_t count = 0;
    // This function takes content offsets, so no header is added, unlike in the calls made on the
    // index directly.
    const vskResult r = vskDynamicGetResidencySpans(handle_, true, key->bytes, found, capacity,
                                                    &count, vskSpan{span.offset, span.size, 0});
    if (r == vskResult_Success) {
        // The count may be larger than the buffer, so the copy stops at the smaller of the two.
        // With [0, 8) and [16, 24) resident and a capacity of 1, the first piece is written and
        // the answer is still 2.
        for (uint32_t i = 0; i < std::min(count, capacity); ++i)
            out[i] = quonSpan{static_cast<uint32_t>(found[i].offset), found[i].size};
    }
    if (found != nullptr) temporary->Free(found);
    return r == vskResult_Success ? count : 0;
}

uint32_t quonDynamicContainer::GetMissingSpans(const quonKey* key, quonSpan* out, uint32_t capacity,
                                               quonSpan span) {
    zcMemoryAllocator* temporary = quonGetTemporaryAllocator();
    vskSpan* found = nullptr;
    if (capacity > 0) {
        found = static_cast<vskSpan*>(
            temporary->Allocate(sizeof(vskSpan) * size_t{capacity}, alignof(vskSpan)));
        if (found == nullptr) return 0;
    }
    uint32_t count = 0;
    // The second argument is the one difference from GetResidentSpans: false asks for the gaps.
    // For a file with [8, 16) missing, a query of 16 bytes at offset 4 yields the one piece at 8
    // with 8 bytes.
    const vskResult r = vskDynamicGetResidencySpans(handle_, false, key->bytes, found, capacity,
                                                    &count, vskSpan{span.offset, span.size, 0});
    if (r == vskResult_Success) {
        for (uint32_t i = 0; i < std::min(count, capacity); ++i)
            out[i] = quonSpan{static_cast<uint32_t>(found[i].offset), found[i].size};
    }
    if (found != nullptr) temporary->Free(found);
    if (r == vskResult_Success) return count;
    // A key never reserved is missing whole.
    if (r == vskResult_NotReserved) {
        // The queried span itself is the one missing piece, so a query of 6 bytes at offset 5
        // gives back exactly that. The answer is 1 even when the capacity is 0 and nothing can be
        // written.
        if (capacity > 0) out[0] = span;
        return 1;
    }
    return 0;
}

quonResult quonDynamicContainer::GetLocation(const quonKey* key, quonContainerLocation* out) {
    out->values[0] = 0;
    out->values[1] = 0;
    out->values[4] = out->values[2];
    if (!IsOpen()) return quonResultFromVskResult(vskResult_NotOpened);
    vskSpan mapping{};
    const vskResult r = handle_->index.GetKeyMapping(key->bytes, 0, &mapping);
    if (r != vskResult_Success) return quonResultFromVskResult(r);
    // A mapping packs the segment number above kVskArchiveBits and the position inside the segment
    // below. If that constant were 30, a mapping of 0x40000100 would split into segment 1 and
    // position 0x100; the header is then added so that the location points at the content.
    const uint64_t segment = mapping.offset >> kVskArchiveBits;
    const uint64_t offset = mapping.offset & ((uint64_t{1} << kVskArchiveBits) - 1);
    *out = quonContainerLocation{{0, 0, segment, offset + kHeader, segment}};
    return QUON_RESULT_SUCCESS;
}

quonResult quonDynamicContainer::GetFileSize(const quonKey* key, uint32_t* out) {
    return quonResultFromVskResult(vskDynamicGetFileSize(handle_, key->bytes, out));
}

quonResult quonDynamicContainer::GetFileStates(const quonKey* keys, uint32_t count,
                                               quonContainerFileState* states) {
    // The closed state is tested before the count, so an empty batch on a closed container fails,
    // while on an open one it succeeds without any lookup.
    if (!IsOpen()) return QUON_RESULT_UNKNOWN_FAILURE;
    if (count == 0) return QUON_RESULT_SUCCESS;
    zcMemoryAllocator* temporary = quonGetTemporaryAllocator();
    auto* records = static_cast<vskLookupRecord*>(
        temporary->Allocate(sizeof(vskLookupRecord) * size_t{count}, alignof(vskLookupRecord)));
    if (records == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    // Cleared records give entries that the lookup leaves alone a defined content before they are
    // read below.
    memset(records, 0, sizeof(vskLookupRecord) * size_t{count});
    vskResult r;
    {
        // The hold covers the lookup and ends with this block; the records are translated into the
        // caller's states after it is released.
        vskDynamicLRUHold hold(handle_);
        hold.WaitForMaintenance();
        // The cast treats the keys as packed 16-byte arrays, so quonKey must stay exactly 16 bytes
        // long, with no further member or padding.
        r = handle_->index.LookupKeys(reinterpret_cast<const uint8_t(*)[16]>(keys), count, records);
    }
    if (r == vskResult_Success) {
        for (uint32_t i = 0; i < count; ++i) {
            quonContainerFileState& state = states[i];
            // Location and residency are reset for zero keys too, so the caller finds no old
            // values there. If the lookup as a whole fails, this loop is skipped and the states
            // stay as they were.
            state.location = quonContainerLocation{};
            state.residency = QUON_CONTAINER_FILE_NOT_RESIDENT;
            if (keys[i].IsZero()) continue;
            // The flag is added to what the caller keeps in the field: 0x100 becomes 0x102. A zero
            // key was skipped above and keeps 0x100.
            state.flags |= kQuonContainerFileLookedUp;
            const vskLookupRecord& found = records[i];
            if (found.residency == vskResidencyLevel_PartiallyResident)
                state.residency = QUON_CONTAINER_FILE_PARTLY_RESIDENT;
            else if (found.residency == vskResidencyLevel_FullyResident)
                state.residency = QUON_CONTAINER_FILE_RESIDENT;
            // The location names the stored entry, its header included.
            if (state.residency != QUON_CONTAINER_FILE_NOT_RESIDENT)
                state.location =
                    quonContainerLocation{{0, 0, found.archive, found.position, found.archive}};
        }
    }
    temporary->Free(records);
    return quonResultFromVskResult(r);
}

// The storage part of a synchronous read: the storage code, with `quiet` set
// for the ordinary misses that are answered without a log line.
uint32_t quonDynamicContainer::ReadStorage(const quonKey* key, void* destination, uint64_t offset,
                                           uint32_t size, uint32_t* bytes, bool* quiet) {
    *bytes = 0;
    *quiet = false;
    // A closed container and an offset out of range leave `quiet` false, so ReadSpan logs them as
    // failures.
    if (!IsOpen()) return vskResult_NotOpened;
    if (!OffsetFits(offset)) return vskResult_InvalidSpan;
    // One hold spans both the lookup and the read, so the position found in `where` is used under
    // the same hold that produced it.
    vskDynamicLRUHold hold(handle_);
    hold.WaitForMaintenance();
    vskSpan where{};
    uint32_t r = vskDynamicLookupKey(handle_, key->bytes, vskSpan{offset, size, 0}, &where);
    if (r != vskResult_Success) {
        *quiet = r == vskResult_NotReserved || r == vskResult_NotResident;
        return r;
    }
    // Nothing to read counts as success with 0 bytes. ReadSpan then compares that with the size
    // asked for, so an empty request succeeds and a larger one is handled as truncated.
    if (where.size == 0) return vskResult_Success;
    // The use is recorded before the read, so a read that fails afterwards has counted as a use as
    // well.
    if (hold.Active()) hold.Touch(key->bytes, where);
    r = handle_->storage->Read(destination, where.offset, where.size, bytes);
    if (r == vskResult_NotReserved) {
        // The segment that holds the key is gone: the key goes with it.
        vskDynamicHandleMissingArchive(&handle_->index, key->bytes, where);
        *quiet = true;
        return r;
    }
    // The storage read succeeded but came up short of the located span. The index is told through
    // the truncation handler, and success is still returned with the smaller byte count, which
    // ReadSpan evaluates.
    if (r == vskResult_Success && *bytes < where.size) {
        vskStatsCounter(&handle_->stats, 1.0f, "dynamic_container.read_truncated.count", 1);
        vskDynamicHandleTruncatedRead(&handle_->index, key->bytes,
                                      vskSpan{offset + kHeader, where.size, 0}, *bytes);
    }
    *quiet = r == vskResult_NotResident;
    return r;
}

quonResult quonDynamicContainer::ReadSpan(const quonKey* key, void* destination, uint64_t offset,
                                          uint32_t size) {
    uint32_t bytes = 0;
    bool quiet = false;
    uint32_t r;
    {
        // The scope is limited to the storage part: a completion that arrives on this thread
        // during the logging or the residency update below is no longer deferred.
        DynamicReadScope scope;
        r = ReadStorage(key, destination, offset, size, &bytes, &quiet);
    }
    if (r != vskResult_Success) {
        if (!quiet)
            LogKeyFailure(
                "Failed to read file span from dynamic container using key %s. Error "
                "(%u): %s",
                key, r);
        // Ordinary misses reach the caller through the same mapping as real failures; `quiet`
        // decides about the log line alone.
        return quonResultFromVskResult(r);
    }
    if (bytes >= size) return QUON_RESULT_SUCCESS;
    QUON_LOG(3, "Detected truncated read for key %s. Marking file non resident", KeyText(key).text);
    // The residency can be changed just on an open and writable container. The short read is
    // reported to the caller in either case.
    r = !IsOpen() ? vskResult_NotOpened : readOnly_ ? vskResult_Unsupported : vskResult_Success;
    // Just the part that did not arrive is marked missing. For 100 bytes asked at offset 50 with
    // 60 delivered, that is 40 bytes at content offset 110, plus the header.
    if (r == vskResult_Success)
        r = handle_->index.UpdateResidency(
            key->bytes, vskSpan{offset + bytes + kHeader, size - bytes, 0}, false);
    // A key or span already gone from the index is the state wanted here, so these two answers are
    // not logged.
    if (r != vskResult_Success && r != vskResult_NotReserved && r != vskResult_NotResident)
        LogKeyFailure(
            "Failed to remove file span from dynamic container using key %s. Error (%u) "
            ": %s",
            key, r);
    // The caller gets this code whatever became of the residency update, so the bytes that did
    // arrive must not be taken for a complete read.
    return QUON_RESULT_NOT_AVAILABLE;
}

quonResult quonDynamicContainer::ReadSpanAsync(const quonKey* key, void* destination,
                                               uint64_t offset, uint32_t size,
                                               quonContainerRequest* request, bool* wouldBlock,
                                               uint8_t option) {
    // This has to be set before the read starts: OnReadComplete takes the container from the
    // request and may run before the storage call returns.
    request->container = this;
    *wouldBlock = false;
    // On this early return the completion does not run, so the caller has to act on the returned
    // code.
    if (!OffsetFits(offset)) return quonResultFromVskResult(vskResult_InvalidSpan);
    uint64_t storageId = 0;
    // The last argument has bit 0 set and carries `option` in the bits above it: option 0 gives 1,
    // option 1 gives 3.
    const vskResult r =
        vskDynamicReadAsync(handle_, key->bytes, vskSpan{offset, size, 0}, destination, &storageId,
                            OnReadComplete, request, 2u * option + 1u);
    // A queued read may have completed (and its request gone) already; only
    // one that needed no queueing is completed here.
    if (r == vskResult_Success && storageId == 0)
        request->completion(request, QUON_RESULT_SUCCESS, size, 0);
    // The flag is separate from the returned code, so the caller can recognise a read worth trying
    // again without comparing mapped results.
    if (r == vskResult_WouldBlock) *wouldBlock = true;
    return quonResultFromVskResult(r);
}

quonResult quonDynamicContainer::CheckReadResult(quonResult result, const quonKey*,
                                                 uint64_t bytesRead, uint64_t bytesAsked) {
    // An asynchronous success may still have delivered too few bytes. This check turns such a
    // result into NOT_AVAILABLE, as ReadSpan does for its own short reads, but it leaves the
    // residency unchanged.
    if (result != QUON_RESULT_SUCCESS) return result;
    return bytesRead >= bytesAsked ? QUON_RESULT_SUCCESS : QUON_RESULT_NOT_AVAILABLE;
}

void quonDynamicContainer::OnReadComplete(void* data, void*, uint64_t storageId) {
    auto* request = static_cast<quonContainerRequest*>(data);
    auto* self = static_cast<quonDynamicContainer*>(request->container);
    uint32_t bytes = 0;
    // This call closes the storage operation and gets the byte count. It runs here, on the
    // storage's callback, even when the caller's completion is deferred afterwards.
    const quonResult result =
        quonResultFromVskResult(vskDynamicCompleteRead(storageId, self->handle_, &bytes));
    // Deferral needs both the thread's mark and a task scheduler. Without an instance, or with one
    // that has no scheduler, the completion runs here even inside a read.
    if (quonGetThreadRecord().inDynamicRead && self->instance_ != nullptr &&
        self->instance_->taskScheduler != nullptr) {
        // The outcome is stored before the task is posted, because the task may run at once on
        // another thread. After a successful Post the request belongs to that task and must not be
        // touched here again.
        request->result = result;
        request->bytes = bytes;
        if (self->instance_->taskScheduler->Post(RunDeferredCompletion, request, 0)) return;
        // No task could be queued: complete here rather than lose the read.
    }
    request->completion(request, result, bytes, 0);
}

void quonDynamicContainer::RunDeferredCompletion(void* data) {
    auto* request = static_cast<quonContainerRequest*>(data);
    // The request carries the values that OnReadComplete left in it. The caller may free the
    // request from within its completion, so nothing may follow this call.
    request->completion(request, request->result, request->bytes, 0);
}

void quonDynamicContainer::OnWriteComplete(void* data, void*, uint64_t storageId) {
    auto* request = static_cast<quonContainerRequest*>(data);
    auto* self = static_cast<quonDynamicContainer*>(request->container);
    uint32_t bytes = 0;
    // Queued writes are closed with the same storage call as reads. Unlike OnReadComplete, this
    // callback does not look at the thread's mark and runs the completion directly.
    const quonResult result =
        quonResultFromVskResult(vskDynamicCompleteRead(storageId, self->handle_, &bytes));
    request->completion(request, result, bytes, 0);
}

quonResult quonDynamicContainer::WriteSpan(const quonKey* key, const void* data, uint64_t offset,
                                           uint32_t size) {
    // The span stays in content offsets, since the storage's write function does the placement.
    // Space for the key has to be reserved beforehand, with Reserve for instance.
    vskDynamicWriteParams params;
    params.span = vskSpan{offset, size, 0};
    params.source = data;
    const vskResult r = vskDynamicWrite(handle_, key->bytes, params);
    if (r != vskResult_Success)
        LogKeyFailure("Failed to write file to dynamic container using key %s. Error (%u): %s", key,
                      r);
    return quonResultFromVskResult(r);
}

quonResult quonDynamicContainer::StageContingentWrite(const quonKey* key, const void* data,
                                                      uint64_t offset, uint32_t size) {
    vskDynamicWriteParams params;
    params.span = vskSpan{offset, size, 0};
    params.source = data;
    // Until CompleteContingentWrites marks the span in the index, queries and reads treat these
    // bytes as missing.
    params.flags = 1;  // written, not yet resident
    const vskResult r = vskDynamicWrite(handle_, key->bytes, params);
    if (r != vskResult_Success)
        LogKeyFailure(
            "Failed to stage contingent write to dynamic container using key %s. Error "
            "(%u): %s",
            key, r);
    return quonResultFromVskResult(r);
}

quonResult quonDynamicContainer::CompleteContingentWrites(const quonKey* key, uint64_t offset,
                                                          uint32_t size) {
    // No data moves here: the bytes staged earlier become visible through a change of residency.
    // The caller must name a span that has really been written, because the content is not
    // checked.
    uint32_t r = IsOpen() ? vskResult_Success : vskResult_NotOpened;
    if (r == vskResult_Success && !OffsetFits(offset)) r = vskResult_InvalidSpan;
    if (r == vskResult_Success) {
        // The index wants entry offsets, hence the added header. A failure at this point is logged
        // twice, on the storage's channel with the index error and below with the operation that
        // failed.
        r = handle_->index.UpdateResidency(key->bytes, vskSpan{offset + kHeader, size, 0}, true);
        if (r != vskResult_Success)
            zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                               "Failed to update residency for key '%s'. Error (%u): %s",
                               KeyText(key).text, r, vskResultToString(r));
    }
    if (r != vskResult_Success)
        LogKeyFailure(
            "Failed to complete contingent writes to dynamic container using key %s. "
            "Error (%u): %s",
            key, r);
    return quonResultFromVskResult(r);
}

quonResult quonDynamicContainer::WriteSpanAsync(const quonKey* key, const void* data,
                                                uint64_t offset, uint32_t size,
                                                quonContainerRequest* request) {
    // As with reads, the request must know its container before the storage can call
    // OnWriteComplete.
    request->container = this;
    uint64_t storageId = 0;
    vskDynamicWriteAsyncParams params;
    params.span = vskSpan{offset, size, 0};
    params.source = data;
    // The storage reports through `storageId` whether the write was queued. The value 0 together
    // with success means that it was done at once, so the completion is called below and the
    // callback is not expected.
    params.outId = &storageId;
    params.callback = OnWriteComplete;
    params.userData = request;
    const vskResult r = vskDynamicWriteAsync(handle_, key->bytes, params);
    if (r == vskResult_Success && storageId == 0)
        request->completion(request, QUON_RESULT_SUCCESS, size, 0);
    return quonResultFromVskResult(r);
}

quonResult quonDynamicContainer::WriteHandle(vskDynamicHandle* handle, const void* data,
                                             uint64_t offset, uint32_t size) {
    const vskResult r = vskDynamicHandleWrite(handle_, handle, vskSpan{offset, size, 0}, data);
    if (r != vskResult_Success)
        QUON_LOG(4, "Failed to write to dynamic handle. Error (%u): %s", r, vskResultToString(r));
    return quonResultFromVskResult(r);
}

void quonDynamicContainer::WriteHandles(quonHandleWrite* writes, uint32_t count) {
    // The storage has its own item type, so the writes are copied over in order and entry i of one
    // array answers entry i of the other. The vector lives until the results have been read back.
    std::vector<vskDynamicHandleWriteItem> items(count);
    for (uint32_t i = 0; i < count; ++i) {
        items[i].handle = writes[i].handle;
        items[i].span = vskSpan{writes[i].offset, writes[i].size, 0};
        items[i].source = writes[i].data;
    }
    vskDynamicHandleWriteBatch(handle_, items.data(), count);
    for (uint32_t i = 0; i < count; ++i) {
        const vskResult r = items[i].result;
        if (r != vskResult_Success)
            QUON_LOG(4, "Failed to write to dynamic handle. Error (%u): %s", r,
                     vskResultToString(r));
        // Results are kept per write: one that fails is logged and reported in its own entry and
        // does not change the answers of the others.
        writes[i].result = quonResultFromVskResult(r);
    }
}

quonResult quonDynamicContainer::CompleteHandleWrites(vskDynamicHandle* handle, uint64_t offset,
                                                      uint32_t size) {
    uint32_t r = vskResult_Success;
    // The handle's span includes the header. With 130 bytes allocated and a 30-byte header,
    // content may reach offset 100: 40 bytes at 60 are accepted, 41 are refused. The comparison
    // with kHeader comes first so that the subtraction cannot wrap below zero.
    const uint64_t allocated = handle->span.size;
    if (!IsOpen())
        r = vskResult_NotOpened;
    else if (readOnly_)
        r = vskResult_Unsupported;
    else if (allocated < kHeader || offset + size > allocated - kHeader)
        r = vskResult_InvalidParam;
    // The pointer is null just when the container is closed, and `r` is an error then, so the code
    // below does not use it.
    vskContainerIndex* index = IsOpen() ? &handle_->index : nullptr;
    bool dataDone = false;
    if (r == vskResult_Success && handle->headerWritten) {
        // The handle keeps no record of its header being resident, so the
        // header is marked with the first data span each time (marking it
        // again changes nothing).
        if (offset == 0) {
            // At content offset 0 the header and the data touch, so one update covers both: 50
            // bytes of data and a 30-byte header make one span of 80. `dataDone` keeps the data
            // from being marked again below.
            r = index->UpdateResidency(handle->key,
                                       vskSpan{0, size + static_cast<uint32_t>(kHeader), 0}, true);
            if (r != vskResult_Success)
                zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                                   "Failed to update residency for handle key '%s'. Error (%u): %s",
                                   KeyText(handle->key).text, r, vskResultToString(r));
            dataDone = true;
        } else {
            // Data further in need not adjoin the header, so the header gets an update of its own
            // and the data follows in the next step. If this one fails, the data is not marked.
            r = index->UpdateResidency(handle->key, vskSpan{0, kHeader, 0}, true);
            if (r != vskResult_Success)
                vskDynamicLogHeaderResidencyError(handle->key, static_cast<vskResult>(r));
        }
    }
    // This is reached for data behind offset 0 and for handles whose header has not been written.
    // An empty span needs no update.
    if (r == vskResult_Success && !dataDone && size != 0) {
        r = index->UpdateResidency(handle->key, vskSpan{offset + kHeader, size, 0}, true);
        if (r != vskResult_Success)
            vskDynamicLogDataResidencyError(handle->key, static_cast<vskResult>(r));
    }
    if (r != vskResult_Success)
        QUON_LOG(4, "Failed to complete handle writes to dynamic container. Error (%u): %s", r,
                 vskResultToString(r));
    return quonResultFromVskResult(r);
}

// Replaces a reservation in two steps, deletion and a fresh reservation. The old content is lost
// with the first, so if the second fails the key is left without any file.
uint32_t quonDynamicContainer::Reallocate(const quonKey* key, uint32_t size) {
    uint8_t keys[1][16];
    memcpy(keys[0], key->bytes, 16);
    const vskResult r = vskDynamicDeleteKeys(handle_, keys, 1);
    if (r != vskResult_Success) {
        LogKeyFailure(
            "Failed to remove file from dynamic container (for realloc) using key %s. "
            "Error (%u): %s",
            key, r);
        // The deletion's own code appears in the log above; the caller gets the conflict that made
        // the reallocation necessary.
        return vskResult_FileExists;
    }
    return vskDynamicReserve(handle_, key->bytes, size);
}

namespace {

void WarnReallocation(quonStatsSink* stats, const quonKey* key, uint32_t size) {
    QUON_LOG(3,
             "Reallocating already reserved file due to size mismatch using key %s. New size is "
             "%u bytes.",
             KeyText(key).text, size);
    if (stats != nullptr)
        quonEmitStatsCounter(stats, 1.0f, "dynamic_container.reserve.file_already_exists");
}

}  // namespace

quonResult quonDynamicContainer::Reserve(const quonKey* key, uint32_t size) {
    uint32_t r = vskDynamicReserve(handle_, key->bytes, size);
    // This answer means that the key is reserved at a different size. The old file is given up for
    // the new size, so the caller has to write its content anew.
    if (r == vskResult_FileExists) {
        WarnReallocation(stats_, key, size);
        r = Reallocate(key, size);
    }
    if (r != vskResult_Success)
        LogKeyFailure("Failed to reserve space in dynamic container using key %s. Error (%u): %s",
                      key, r);
    return quonResultFromVskResult(r);
}

namespace {

// What the two storage callbacks below need, passed to them through their single user pointer. It
// lives on the stack of ReserveBatch, as does the hold it points to.
struct BatchAdapter {
    quonReserveBatchKeyFunc keyFunc;
    quonReserveBatchResultFunc resultFunc;
    void* user;
    vskDynamicLRUHold* hold;  // accounts new reservations when the LRU is active
};

// Set on a batch answer for a reservation that already existed.
constexpr uint16_t kExistingReservation = 0x0101;

uint8_t ReserveBatchGetKey(void* data, uint8_t* key, uint32_t* size) {
    auto* adapter = static_cast<BatchAdapter*>(data);
    quonKey next{};
    // The storage's key buffer is written after the caller's function has supplied a key. The
    // return of 0 tells the storage that there are no more.
    if (!adapter->keyFunc(adapter->user, &next, size)) return 0;
    memcpy(key, next.bytes, 16);
    return 1;
}

void ReserveBatchSetResult(void* data, const uint8_t* key, const vskBatchResult* result) {
    auto* adapter = static_cast<BatchAdapter*>(data);
    if (adapter->hold->Active()) {
        // A reservation that was there before has been counted already; counting it again would
        // inflate the LRU's total. Its use is recorded like that of a new one.
        if (result->flags != kExistingReservation)
            adapter->hold->AccountWrite(key, result->span.size);
        adapter->hold->Touch(key, result->span);
    }
    quonKey copy;
    memcpy(copy.bytes, key, 16);
    adapter->resultFunc(adapter->user, &copy, result);
}

}  // namespace

quonResult quonDynamicContainer::ReserveBatch(uint32_t count, quonReserveBatchKeyFunc keyFunc,
                                              quonReserveBatchResultFunc resultFunc, void* user) {
    // Sizes that conflict with existing reservations are not reallocated here as Reserve does it;
    // the caller sees each key's outcome in its result callback.
    if (!IsOpen()) return quonResultFromVskResult(vskResult_NotOpened);
    vskResult r;
    {
        vskDynamicLRUHold hold(handle_);
        hold.WaitForMaintenance();
        // The caller's two functions run inside the index call, while the hold is still alive.
        BatchAdapter adapter{keyFunc, resultFunc, user, &hold};
        r = handle_->index.ReserveBatch(count, ReserveBatchGetKey, ReserveBatchSetResult, &adapter);
    }
    if (r != vskResult_Success)
        QUON_LOG(4, "Failed to reserve space in dynamic container for batch. Error (%u): %s", r,
                 vskResultToString(r));
    return quonResultFromVskResult(r);
}

namespace {

// After a reservation of `size` content bytes at `span`: the LRU is told of
// the use (and of a new span), and into a reservation that was there already
// the content is written and recorded.
vskResult AfterReservation(vskDynamicContainer* c, vskDynamicLRUHold* hold, const uint8_t* key,
                           const vskSpan& span, bool created, const void* data, uint32_t size) {
    if (hold->Active()) {
        // A new span is first added to the LRU's account with its full stored size and then marked
        // as used.
        if (created) hold->AccountWrite(key, span.size);
        hold->Touch(key, span);
    }
    // For a new reservation the content went out together with the header, so a second write would
    // repeat it.
    if (created) return vskResult_Success;
    // The first span is relative to the entry and tells what becomes resident; the offset after it
    // is the place in storage. Both skip the header, which the existing reservation has already.
    return vskDynamicWriteData(c, key, vskSpan{kHeader, size, 0}, span.offset + kHeader, data,
                               false);
}

}  // namespace

quonResult quonDynamicContainer::ReserveAndWrite(const quonKey* key, const void* data,
                                                 uint32_t size) {
    uint32_t r = vskResult_Success;
    // These tests come before the hold is built, because the hold and the reservation work on
    // `handle_` directly.
    if (!IsOpen())
        r = vskResult_NotOpened;
    else if (readOnly_)
        r = vskResult_Unsupported;
    if (r == vskResult_Success) {
        vskDynamicLRUHold hold(handle_);
        hold.WaitForMaintenance();
        vskSpan span{};
        bool created = false;
        // A new reservation takes the content in its header's write.
        r = vskDynamicReserveSpace(handle_, key->bytes, size, &span, &created, data);
        if (r == vskResult_Success) {
            r = AfterReservation(handle_, &hold, key->bytes, span, created, data, size);
        } else if (r == vskResult_FileExists) {
            // The hold is given up before Reallocate and the write, which go through the storage's
            // general entry points and not under this hold.
            hold.Release();
            WarnReallocation(stats_, key, size);
            r = Reallocate(key, size);
            if (r == vskResult_Success) {
                vskDynamicWriteParams params;
                params.span = vskSpan{0, size, 0};
                params.source = data;
                r = vskDynamicWrite(handle_, key->bytes, params);
                if (r != vskResult_Success) {
                    LogKeyFailure(
                        "Failed to write file to dynamic container after reservation "
                        "using key %s. Error (%u): %s",
                        key, r);
                    // This failure has its own message, so the function returns here instead of
                    // logging the same code again below.
                    return quonResultFromVskResult(r);
                }
            }
        }
    }
    if (r != vskResult_Success)
        LogKeyFailure(
            "Failed to reserve and write file in dynamic container using key %s. Error "
            "(%u): %s",
            key, r);
    return quonResultFromVskResult(r);
}

void quonDynamicContainer::ReserveAndWriteMany(quonReserveWrite* writes, uint32_t count) {
    // Without a writable container each blob is refused as on its own.
    if (!IsOpen() || readOnly_) return quonContainer::ReserveAndWriteMany(writes, count);
    std::vector<vskDynamicReservation> items(count);
    for (uint32_t i = 0; i < count; ++i) {
        // The items borrow the callers' key bytes and data, which have to stay valid until the
        // call returns.
        items[i].key = writes[i].key->bytes;
        items[i].data = writes[i].data;
        items[i].size = writes[i].size;
    }
    {
        vskDynamicLRUHold hold(handle_);
        hold.WaitForMaintenance();
        // New reservations take their content in their headers' writes.
        vskDynamicReserveSpaces(handle_, items.data(), count);
        // Items that failed are left out and keep their code for the loop below, so one bad blob
        // does not stop the others.
        for (vskDynamicReservation& item : items) {
            if (item.result == vskResult_Success)
                item.result = AfterReservation(handle_, &hold, item.key, item.span, item.created,
                                               item.data, item.size);
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A key already reserved at another size is reallocated as the single
        // call does it, outside the hold.
        if (items[i].result == vskResult_FileExists) {
            // The single call meets the same conflict again and takes its reallocation path. It
            // logs its own failures, so the item is finished with this answer.
            writes[i].result = ReserveAndWrite(writes[i].key, writes[i].data, writes[i].size);
            continue;
        }
        if (items[i].result != vskResult_Success)
            LogKeyFailure(
                "Failed to reserve and write file in dynamic container using key %s. Error "
                "(%u): %s",
                writes[i].key, items[i].result);
        writes[i].result = quonResultFromVskResult(items[i].result);
    }
}

quonResult quonDynamicContainer::Remove(const quonKey* key) {
    const vskResult r = vskDynamicDeleteKeys(handle_, &key->bytes, 1);
    if (r != vskResult_Success)
        LogKeyFailure("Failed to remove file from dynamic container using key %s. Error (%u) : %s",
                      key, r);
    return quonResultFromVskResult(r);
}

quonResult quonDynamicContainer::RemoveFiles(const quonKey* keys, uint32_t count) {
    zcMemoryAllocator* temporary = quonGetTemporaryAllocator();
    // Room for at least 8 keys, 128 bytes, is requested, so a count of 0 does not ask for an empty
    // block. If the allocation fails, nothing has been deleted.
    auto* copy = static_cast<uint8_t(*)[16]>(
        temporary->Allocate(16 * size_t{std::max(count, 8u)}, alignof(uint64_t)));
    if (copy == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    for (uint32_t i = 0; i < count; ++i) memcpy(copy[i], keys[i].bytes, 16);
    const vskResult r = vskDynamicDeleteKeys(handle_, copy, count);
    temporary->Free(copy);
    if (r != vskResult_Success)
        QUON_LOG(4, "Failed to remove %u files from dynamic container. Error (%u) : %s", count, r,
                 vskResultToString(r));
    return quonResultFromVskResult(r);
}

quonResult quonDynamicContainer::RemoveSpan(const quonKey* key, uint64_t offset, uint32_t size) {
    uint32_t r = vskResult_Success;
    if (!IsOpen())
        r = vskResult_NotOpened;
    else if (readOnly_)
        r = vskResult_Unsupported;
    else if (!OffsetFits(offset))
        r = vskResult_InvalidSpan;
    // The span loses its residency while the file keeps its reservation, so the rest stays
    // readable: removing 4 bytes at 0 from a resident [0, 8) leaves [4, 8).
    if (r == vskResult_Success)
        r = handle_->index.UpdateResidency(key->bytes, vskSpan{offset + kHeader, size, 0}, false);
    // A span that is not there to remove is removed already.
    if (r == vskResult_Success || r == vskResult_NotReserved || r == vskResult_NotResident)
        return QUON_RESULT_SUCCESS;
    LogKeyFailure("Failed to remove file span from dynamic container using key %s. Error (%u) : %s",
                  key, r);
    return quonResultFromVskResult(r);
}

quonResult quonDynamicContainer::Flush() {
    if (!IsOpen()) return quonResultFromVskResult(vskResult_NotOpened);
    // The tables are written under a hold and after any maintenance pass, in the same order as in
    // the other index operations here.
    vskDynamicLRUHold hold(handle_);
    hold.WaitForMaintenance();
    return quonResultFromVskResult(handle_->index.FlushTables());
}

quonResult quonDynamicContainer::ForEachFile(quonContainerFileFunc func, void* user) {
    vskDynamicScanner* scanner = nullptr;
    const vskResult r = vskDynamicOpenScanner(handle_, &scanner);
    if (r != vskResult_Success) {
        QUON_LOG(4,
                 "Failed to open a scanner to iterate dynamic container contents. Error (%u) : %s",
                 r, vskResultToString(r));
        return quonResultFromVskResult(r);
    }
    // `positions` gives the order and the choice of entries; its values index the parallel arrays
    // `spans` and `keys`.
    for (uint32_t position : scanner->positions) {
        const vskSpan& span = scanner->spans[position];
        if (span.offset == ~uint64_t{0}) continue;  // a segment header's key
        // The key is a local copy that ends with this round of the loop, so the callback must copy
        // it to keep it.
        quonKey key;
        memcpy(key.bytes, scanner->keys[position].data(), 16);
        func(user, &key, span.size);
    }
    vskDynamicFreeScanner(scanner);
    return QUON_RESULT_SUCCESS;
}

void quonDynamicContainer::MarkFileForRepair(const quonKey* key) {
    if (directory_.CStr()[0] == '\0') return;  // never opened: no folder to mark
    quonRepairMarkerRecord record;
    // A record with this command and a key names one file; MarkContainerForRepair writes a default
    // record, without a key.
    record.command = 1;
    record.key = *key;
    quonWriteRepairMarker(directory_.CStr(), record);
}

void quonDynamicContainer::MarkContainerForRepair() {
    if (directory_.CStr()[0] == '\0') return;
    quonWriteRepairMarker(directory_.CStr(), quonRepairMarkerRecord{});
}

quonResult quonDynamicContainer::StartCompaction(const vskCompactionOptions* options,
                                                 quonCompactionProgressFunc progress, void* user) {
    // Null options stand for the storage library's defaults, so callers need not know the record's
    // layout.
    const vskCompactionOptions defaults;
    return quonResultFromVskResult(
        vskDynamicBeginCompaction(handle_, options ? *options : defaults, progress, user));
}

void quonDynamicContainer::CancelCompaction() {
    vskDynamicCancelCompaction(handle_);
}

void quonDynamicContainer::FinishCompaction(vskCompactionProgress* out) {
    vskDynamicFinishCompaction(handle_, out);
}

bool quonDynamicContainer::CompactionProgress(void* options, int64_t* remaining, int64_t* budget) {
    auto* caller = static_cast<const quonLRUMaintenanceOptions*>(options);
    // The storage calls this with the options record as its user pointer. The caller's function is
    // not tested for null, because RunLRUMaintenance installs this adapter just when there is one.
    return caller->progress(caller->progressUser, remaining, budget);
}

quonResult quonDynamicContainer::RunLRUMaintenance(uint64_t* budget,
                                                   const quonLRUMaintenanceOptions* options,
                                                   quonLRUMaintenanceProgress* progress) {
    vskLRUManagerParams params;
    params.sizeLimit = lruMaintenanceTarget_;
    if (options != nullptr) {
        params.options = options->compaction;
        if (options->progress != nullptr) {
            params.progress = CompactionProgress;
            // The cast removes const to fit the storage's untyped pointer, and CompactionProgress
            // restores it. The options must stay alive while the pass can still report progress.
            params.progressUserData = const_cast<quonLRUMaintenanceOptions*>(options);
        }
    }
    // The storage counts the budget down in a signed copy, and what is left goes back to the
    // caller whether the pass succeeded or not. Without a budget pointer the pass starts with 0
    // and the remainder is dropped.
    int64_t left = budget ? static_cast<int64_t>(*budget) : 0;
    vskLRUManagerResult result;
    const vskResult r = vskDynamicRunMaintenance(handle_, &left, params, &result);
    if (budget != nullptr) *budget = static_cast<uint64_t>(left);
    const quonResult mapped = quonResultFromVskResult(r);
    // The record is filled on failure too, with the mapped code in `result`, so the caller can see
    // what the pass did before it stopped.
    if (progress != nullptr) {
        progress->compactionNs = result.compactionNs;
        progress->compaction = result.compaction;
        progress->evictionNs = result.evictionNs;
        progress->keysEvicted = result.keysEvicted;
        progress->passNs = result.passNs;
        progress->result = mapped;
    }
    return mapped;
}

void quonDynamicContainer::CancelLRUMaintenance() {
    // Without an open container or an LRU manager there is no pass to cancel, and the call does
    // nothing.
    if (IsOpen() && handle_->lru != nullptr) handle_->lru->CancelMaintenance();
}

namespace {

// Adapts the storage's reset to the listing's callback: the folder arrives as the user pointer,
// and the third argument is not needed.
vskResult ResetLRUFile(void* directory, const char* name, uint64_t) {
    return vskLRUResetFileState(static_cast<const char*>(directory), name);
}

}  // namespace

quonResult quonDynamicContainer::ResetLRUFiles() {
    // The reset works on the files in the recorded folder and not on the handle, so it needs an
    // earlier Open call to have named the folder, but not a container that is open now.
    if (directory_.CStr()[0] == '\0') return quonResultFromVskResult(vskResult_NotOpened);
    const vskResult r =
        vskForEachLRUFile(directory_.CStr(), ResetLRUFile, const_cast<char*>(directory_.CStr()));
    // A directory that cannot be listed holds no LRU file to reset (the
    // listing has logged why).
    return quonResultFromVskResult(r == vskResult_NotResident ? vskResult_Success : r);
}

quonResult quonDynamicContainer::CreateExtractor(vskExtractor** out) {
    *out = nullptr;
    const vskResult r = vskCreateExtractor(handle_, out);
    if (r == vskResult_Success) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "Failed to create VESK extractor. Error (%u): %s", static_cast<uint32_t>(r),
             vskResultToString(r));
    // These two codes are answered directly, without going through quonResultFromVskResult, so a
    // caller can tell wrong parameters and a missing ability from other failures.
    if (r == vskResult_InvalidParam) return QUON_RESULT_INVALID_PARAMETER;
    if (r == vskResult_Unsupported) return QUON_RESULT_NOT_SUPPORTED;
    return quonResultFromVskResult(r);
}

void quonDynamicContainer::DestroyExtractor(vskExtractor* extractor) {
    vskDestroyExtractor(extractor);
}

bool quonDynamicContainer::HasExtractorBackup() {
    const char* directory =
        handle_ != nullptr ? handle_->index.Directory().c_str() : directory_.CStr();
    return directory[0] != '\0' && vskExtractorBackupExists(directory);
}

quonResult quonOpenDynamicContainer(quonInstance* instance, quonStatsSink* stats,
                                    const quonDynamicContainerParams& params,
                                    quonDynamicContainer** out) {
    *out = nullptr;
    quonDynamicContainer* container = quonDynamicContainer::Create(instance, stats);
    if (container == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    const quonResult r = container->Open(params);
    if (r != QUON_RESULT_SUCCESS) {
        // The half-made container is destroyed here and `out` stays null, so after a failure the
        // caller has nothing to release.
        quonDestroyContainer(container);
        return r;
    }
    *out = container;
    return QUON_RESULT_SUCCESS;
}
