/*
 * Serves residency queries and reads over the storage library's prebuilt data files by decoding a
 * key into a location, and maps storage codes to quon results. Open has to succeed first; until
 * then handle_ is null and lookups and reads take their failure paths. Residency, location and
 * read calls go through Decode, then ask the resident set or hand the decoded entry to the
 * storage. A synchronous read returns its outcome directly, while an asynchronous one ends in the
 * request's completion, reached through OnReadComplete or from ReadSpanAsync itself. The thread
 * record's inStaticRead flag joins the two paths: ReadSpan sets it, and OnReadComplete tests it to
 * decide whether to post the completion.
 */
#include "quon/src/container/static_container.h"

#include <new>

#include "core/zc/zc_hex.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"
#include "quon/src/thread_record.h"
#include "vesk/src/result.h"
#include "vesk/src/static_container.h"

namespace {

// The read cache's block size when the caller has none.
constexpr uint32_t kDefaultBufferSize = 65536;

// Marks the calling thread as inside a static read while it lives, so that a
// completion that arrives meanwhile is posted instead of run inside the read.
class StaticReadScope {
public:
    // The old value is saved before the flag is set, so when scopes nest the inner one restores 1
    // and only the outermost clears it.
    StaticReadScope() : previous_(quonGetThreadRecord().inStaticRead) {
        quonGetThreadRecord().inStaticRead = 1;
    }
    ~StaticReadScope() { quonGetThreadRecord().inStaticRead = previous_; }
    StaticReadScope(const StaticReadScope&) = delete;
    StaticReadScope& operator=(const StaticReadScope&) = delete;

private:
    uint8_t previous_;
};

// Holds 32 hex digits and a terminator for a 16-byte key. Used as a temporary inside a log call,
// it lives until the whole call has finished, so the text pointer stays valid there.
struct KeyText {
    explicit KeyText(const quonKey* key) { zcKeyToHexString(text, key->bytes); }
    char text[33];
};

void LogReadFailure(const quonKey* key, uint32_t storageCode) {
    QUON_LOG(4, "Failed to read file span from static container using key %s. Error (%u): %s",
             KeyText(key).text, storageCode, vskResultToString(storageCode));
}

}  // namespace

// The five values a key decodes to.
struct quonStaticContainer::Entry {
    uint32_t layoutIndex = 0;
    uint64_t first = 0;  // the group: the resident set's entry id
    uint64_t second = 0;
    uint64_t offset = 0;  // the file's first byte in its data file
    uint64_t archiveKey = 0;
};

quonStaticContainer::~quonStaticContainer() {
    Close();
}

// Each step runs only while code is still success, so the failures share one exit that frees the
// layouts and logs. The result is the raw storage code, which quonOpenStaticContainer maps.
uint32_t quonStaticContainer::Open(const quonStaticContainerParams& params) {
    zcMemoryAllocator* allocator = quonGetPersistentAllocator();
    vskStaticOpenParams open;
    open.maxOpenFiles = params.archiveCacheOption;
    open.directory = params.directory;
    open.allocator = allocator;
    open.bufferCount = params.alignedCachedBufferCount;
    open.bufferSize =
        params.alignedCachedBufferSize ? params.alignedCachedBufferSize : kDefaultBufferSize;
    open.instance = instance_ ? static_cast<wyxInstance*>(instance_->ioContext) : nullptr;

    vskStaticKeyLayout* layouts = nullptr;
    uint32_t code = vskResult_Success;
    // A second Open leaves the existing storage in place: the code skips vskStaticOpen, and
    // handle_ is not assigned.
    if (handle_ != nullptr) {
        code = vskResult_AlreadyOpened;
    } else if (params.keyLayouts == nullptr || params.keyLayoutCount == 0) {
        open.indexBits = 0;
        open.layouts = &kVskStaticDefaultKeyLayout;
        open.layoutCount = 1;
    } else {
        // The converted layouts are needed only during vskStaticOpen, so they come from the
        // temporary allocator, unlike the persistent one handed to the storage.
        zcMemoryAllocator* temporary = quonGetTemporaryAllocator();
        layouts = static_cast<vskStaticKeyLayout*>(
            temporary->Allocate(sizeof(vskStaticKeyLayout) * size_t{params.keyLayoutCount},
                                alignof(vskStaticKeyLayout)));
        if (layouts == nullptr) code = vskResult_UnspecifiedError;
        // The null test in the loop condition keeps a failed allocation from being written to; the
        // error code set above then skips the open.
        for (uint32_t i = 0; layouts != nullptr && i < params.keyLayoutCount; ++i) {
            const quonKeyLayout& from = params.keyLayouts[i];
            new (&layouts[i]) vskStaticKeyLayout{from.chunkBits, from.archiveBits, from.offsetBits,
                                                 from.alignment};
        }
        open.indexBits = params.keyLayoutIndexBits;
        open.layouts = layouts;
        open.layoutCount = params.keyLayoutCount;
    }

    // The storage puts group 0 into its resident set as it opens.
    vskStaticContainer* opened = nullptr;
    if (code == vskResult_Success) code = vskStaticOpen(&open, &opened);
    // Freed before the result is examined, so the success and failure paths both release the
    // array.
    if (layouts != nullptr) quonGetTemporaryAllocator()->Free(layouts);
    if (code != vskResult_Success) {
        QUON_LOG(4, "Failed to open static container at '%s'. Error (%u): %s",
                 params.directory ? params.directory : "", code, vskResultToString(code));
        return code;
    }
    handle_ = opened;
    return code;
}

// Also reached from the destructor, after an explicit Close or a failed Open. Clearing handle_
// keeps the same storage from being closed twice and turns later calls into not-open answers.
void quonStaticContainer::Close() {
    vskStaticClose(handle_);
    handle_ = nullptr;
}

// The handle is tested first because the layout count is read from it. Callers use the entry only
// after true, which also proves handle_ is not null.
bool quonStaticContainer::Decode(const quonKey* key, Entry* out) {
    if (handle_ == nullptr) return false;
    return vskStaticDecodeIndexEntry(key->bytes, handle_->layoutCount, &out->layoutIndex,
                                     &out->first, &out->second, &out->offset, &out->archiveKey,
                                     vskStaticContainerLayout, handle_);
}

bool quonStaticContainer::IsFileResident(const quonKey* key) {
    Entry entry;
    return Decode(key, &entry) && handle_->IsResident(entry.first);
}

bool quonStaticContainer::IsSpanResident(const quonKey* key, quonSpan) {
    return IsFileResident(key);
}

// Not found covers both an unopened container and a key the layouts do not decode. Residency is
// not consulted, so a location can be given for a file that cannot be read yet.
quonResult quonStaticContainer::GetLocation(const quonKey* key, quonContainerLocation* out) {
    Entry entry;
    if (!Decode(key, &entry)) return QUON_RESULT_NOT_FOUND;
    *out = quonContainerLocation{
        {entry.layoutIndex, entry.first, entry.second, entry.offset, entry.archiveKey}};
    return QUON_RESULT_SUCCESS;
}

quonResult quonStaticContainer::GetFileSize(const quonKey*, uint32_t* out) {
    // The keys say where a file starts, not how long it is.
    *out = 0;
    return QUON_RESULT_NOT_SUPPORTED;
}

// Always answers success; the outcome for each key is in its state. Given a zero key, an
// undecodable key and a good one, only the third gets the looked-up flag, and only the second is
// logged.
quonResult quonStaticContainer::GetFileStates(const quonKey* keys, uint32_t count,
                                              quonContainerFileState* states) {
    for (uint32_t i = 0; i < count; ++i) {
        quonContainerFileState& state = states[i];
        // Defaults come first so that both early continues leave a defined residency and location.
        // The flags are not reset: the looked-up bit is added to what the caller passed in.
        state.residency = QUON_CONTAINER_FILE_NOT_RESIDENT;
        state.location = quonContainerLocation{};
        if (keys[i].IsZero()) continue;
        Entry entry;
        if (!Decode(&keys[i], &entry)) {
            QUON_LOG(3, "Invalid key %s detected during container state lookup.",
                     KeyText(&keys[i]).text);
            continue;
        }
        state.flags |= kQuonContainerFileLookedUp;
        if (handle_->IsResident(entry.first)) state.residency = QUON_CONTAINER_FILE_RESIDENT;
        state.location = quonContainerLocation{
            {entry.layoutIndex, entry.first, entry.second, entry.offset, entry.archiveKey}};
    }
    return QUON_RESULT_SUCCESS;
}

// The caller's offset counts from the start of the file, so the file's own position is added: a
// file at 4096 read at offset 100 is read from 4196 in its data file.
quonResult quonStaticContainer::ReadSpan(const quonKey* key, void* destination, uint64_t offset,
                                         uint32_t size) {
    StaticReadScope scope;
    uint32_t code = vskResult_NotOpened;
    Entry entry;
    if (handle_ != nullptr) code = Decode(key, &entry) ? vskResult_Success : vskResult_InvalidParam;
    vskSpan span{0, size, 0};
    // A span beyond what a 64-bit position addresses is refused like a bad key.
    if (code == vskResult_Success && __builtin_add_overflow(entry.offset, offset, &span.offset))
        code = vskResult_InvalidParam;
    if (code == vskResult_Success) {
        uint32_t bytes = 0;
        code = vskStaticRead(handle_, entry.first, entry.second, destination, &bytes,
                             entry.layoutIndex, span);
        if (code == vskResult_Success) {
            // The storage can report success with fewer bytes than asked, so the count is compared
            // too: 60 bytes for a request of 100 is logged and fails.
            if (bytes == size) return QUON_RESULT_SUCCESS;
            QUON_LOG(4,
                     "Failed to read file span from static container using key %s. Requested %u "
                     "bytes at offset %llu but only got %u.",
                     KeyText(key).text, size, static_cast<unsigned long long>(offset), bytes);
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        // A group that is not present is an ordinary miss.
        if (code == vskResult_NotResident) return QUON_RESULT_NOT_AVAILABLE;
    }
    LogReadFailure(key, code);
    return quonResultFromVskResult(code);
}

// A failure found before the storage is called is only returned, and the completion does not run.
// On success the completion may already have run by the time this returns, so the caller must not
// count on the request still existing.
quonResult quonStaticContainer::ReadSpanAsync(const quonKey* key, void* destination,
                                              uint64_t offset, uint32_t size,
                                              quonContainerRequest* request, bool* wouldBlock,
                                              uint8_t option) {
    // Set before the read is issued because OnReadComplete finds this container through the
    // request and may run before vskStaticReadAsync returns.
    request->container = this;
    *wouldBlock = false;
    if (handle_ == nullptr) return quonResultFromVskResult(vskResult_NotOpened);
    Entry entry;
    vskSpan span{0, size, 0};
    if (!Decode(key, &entry) || __builtin_add_overflow(entry.offset, offset, &span.offset))
        return quonResultFromVskResult(vskResult_InvalidParam);
    uint64_t storageId = 0;
    // Never wait for a free read-cache buffer; option 1 also passes the cache.
    const uint32_t flags = 2u * option + 1u;
    // Option 0 gives flags 1 and option 1 gives flags 3: the low bit is set in both cases, and the
    // option moves into the next bit.
    const uint32_t code =
        vskStaticReadAsync(handle_, span, entry.first, entry.second, destination, &storageId,
                           OnReadComplete, request, entry.layoutIndex, flags);
    // A queued read may have completed (and its request gone) already; only
    // one that needed no queueing is completed here.
    if (code == vskResult_Success && storageId == 0) {
        request->completion(request, QUON_RESULT_SUCCESS, size, 0);
    }
    // Reported separately from the mapped code so that the caller can tell a read worth starting
    // again from one that failed.
    if (code == vskResult_WouldBlock) *wouldBlock = true;
    return quonResultFromVskResult(code);
}

// An earlier failure passes through unchanged and without a log line here. A success with 1000 of
// 4096 bytes becomes a failure, while one with all 4096 stays a success.
quonResult quonStaticContainer::CheckReadResult(quonResult result, const quonKey* key,
                                                uint64_t bytesRead, uint64_t bytesAsked) {
    if (result != QUON_RESULT_SUCCESS || bytesRead >= bytesAsked) return result;
    // A data file shorter than its keys claim.
    QUON_LOG(4,
             "Failed to read file span from static container using key %s. Requested %llu bytes "
             "but only got %llu.",
             KeyText(key).text, static_cast<unsigned long long>(bytesAsked),
             static_cast<unsigned long long>(bytesRead));
    return QUON_RESULT_UNKNOWN_FAILURE;
}

void quonStaticContainer::OnReadComplete(void* data, void* storage, uint64_t storageId) {
    auto* request = static_cast<quonContainerRequest*>(data);
    auto* handle = static_cast<vskStaticContainer*>(storage);
    uint32_t bytes = 0;
    // The read is collected from the accessor before the choice below, so a deferred completion
    // needs only the request and not the storage id.
    const quonResult result =
        quonResultFromVskResult(handle->accessor.Wait(&bytes, nullptr, storageId));
    auto* self = static_cast<quonStaticContainer*>(request->container);
    if (quonGetThreadRecord().inStaticRead && self->instance_ != nullptr &&
        self->instance_->taskScheduler != nullptr) {
        // The task carries a single pointer, so the outcome travels in the request, which must
        // stay alive until the task has run.
        request->result = result;
        request->bytes = bytes;
        // Once posted, the task may run on another thread and its completion may release the
        // request, so nothing touches the request after a successful Post.
        if (self->instance_->taskScheduler->Post(RunDeferredCompletion, request, 0)) return;
        // No task could be queued: complete here rather than lose the read.
    }
    request->completion(request, result, bytes, 0);
}

void quonStaticContainer::RunDeferredCompletion(void* data) {
    auto* request = static_cast<quonContainerRequest*>(data);
    request->completion(request, request->result, request->bytes, 0);
}

// Failure means either that the container is not open or that the storage did not mark the group;
// the two are not told apart.
quonResult quonStaticContainer::AddResidentEntry(uint64_t entryId) {
    if (handle_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    return handle_->MarkResident(entryId) ? QUON_RESULT_SUCCESS : QUON_RESULT_UNKNOWN_FAILURE;
}

bool quonStaticContainer::HasResidentEntry(uint64_t entryId) {
    return handle_ != nullptr && handle_->IsResident(entryId);
}

quonResult quonOpenStaticContainer(quonInstance* instance, const quonStaticContainerParams& params,
                                   quonStaticContainer** out) {
    *out = nullptr;
    void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonStaticContainer),
                                                         alignof(quonStaticContainer));
    if (block == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    auto* container = new (block) quonStaticContainer(instance);
    const uint32_t code = container->Open(params);
    if (code != vskResult_Success) {
        // The container object exists even though Open failed, so it is destroyed here and *out
        // stays null. Open has already logged the reason, whereas the failed allocation above
        // returns without a log line.
        quonDestroyContainer(container);
        return quonResultFromVskResult(code);
    }
    *out = container;
    return QUON_RESULT_SUCCESS;
}
