/*
 * Finds out whether a loose file on disk already holds the content its record asks for, and leaves
 * the verdict in the record's action. Open() resets the recorded residency, opens the file and
 * loads a cached encoding header if there is one; reads and Hash() then alternate until the file
 * is consumed, and Conclude() compares the digests. The action is set to download at the start, so
 * leaving early means the file is not accepted. Finish() then looks for a patch source and deletes
 * files that are not worth keeping.
 */
#include "quon/src/async_state/async_loose_file_identify_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/zc/zc_path.h"
#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/open_beneath.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "wyx/src/wyx.h"

namespace {

// The result goes straight into a %s of a log line, so an unknown code must give an empty string
// and not null.
const char* ErrnoText(uint32_t code) {
    const char* text = platform::Win32ErrorText(code);
    return text ? text : "";
}

// errno values of a path that would leave its directory.
bool IsRefusal(int error) {
    return error == EINVAL || error == ELOOP || error == ENOTDIR;
}

}  // namespace

quonAsyncLooseFileIdentifyState::quonAsyncLooseFileIdentifyState(
    quonInstance* instance, quonAsyncCompletionCallback callback, void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

// The header is freed only here. The buffer and the descriptor are usually gone already through
// Finish(), which is why both helpers reset their member after releasing it.
quonAsyncLooseFileIdentifyState::~quonAsyncLooseFileIdentifyState() {
    quonEncodingHeaderDestroy(header_);
    FreeBuffer();
    CloseFile();
}

wyxInstance* quonAsyncLooseFileIdentifyState::Io() const {
    return static_cast<wyxInstance*>(instance->ioContext);
}

void quonAsyncLooseFileIdentifyState::CloseFile() {
    if (file_ >= 0) platform::CloseDescriptor(file_);
    file_ = -1;
}

void quonAsyncLooseFileIdentifyState::FreeBuffer() {
    instance->scratchBuffer.Free(buffer_);
    buffer_ = nullptr;
}

// Missing arguments are reported through the queue like other results, so the caller gets them by
// way of the operation and not from this call.
void quonAsyncLooseFileIdentifyState::Initialize(quonLooseFileStorage* storage,
                                                 quonLooseFileRecord* record, bool readOnly,
                                                 quonLooseFileDeleteCallback deleteCallback,
                                                 void* deleteUserData) {
    storage_ = storage;
    record_ = record;
    readOnly_ = readOnly;
    deleteCallback_ = deleteCallback;
    deleteUserData_ = deleteUserData;
    if (storage_ == nullptr || record_ == nullptr)
        return QueueFinish(QUON_RESULT_INVALID_PARAMETER);
    QueueStage(kStageOpen);
}

// Open() and Hash() choose their successor by setting nextStage. The read stage is the exception:
// it is marked pending because OnReadComplete() queues what follows.
quonResult quonAsyncLooseFileIdentifyState::RunStage(uint32_t stage, bool* pending) {
    switch (stage) {
        case kStageOpen:
            return Open();
        case kStageRead:
            *pending = true;
            return StartRead();
        case kStageHash:
            return Hash();
        case kStageDone:
            return QUON_RESULT_SUCCESS;
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

// Forgets what was recorded as present and reserves the key anew at the full content size. Without
// this, ranges from an earlier run would still count as valid even if the file has changed since;
// Conclude() adds back only what this run has verified.
quonResult quonAsyncLooseFileIdentifyState::ResetResidency() {
    const quonKey& key = record_->storageKey;
    const uint32_t size = record_->info.contentSize;
    quonResult r = QUON_RESULT_SUCCESS;
    switch (storage_->mode) {
        case QUON_LOOSE_CONTAINERLESS:
            return QUON_RESULT_SUCCESS;
        case QUON_LOOSE_HARD_LINK_CONTAINER:
            if (storage_->hardLinkContainer == nullptr) return QUON_RESULT_NOT_FOUND;
            r = storage_->hardLinkContainer->Remove(key);
            if (r == QUON_RESULT_SUCCESS) r = storage_->hardLinkContainer->Reserve(key, size, 0);
            return r;
        case QUON_LOOSE_RESIDENCY_CONTAINER:
            if (storage_->residencyContainer == nullptr) return QUON_RESULT_NOT_FOUND;
            r = storage_->residencyContainer->Remove(key);
            if (r == QUON_RESULT_SUCCESS)
                r = storage_->residencyContainer->Reserve(key, size, 0, false);
            return r;
        default:
            return QUON_RESULT_NOT_SUPPORTED;
    }
}

// Copies the file from the source install to the same relative path in this install.
// INVALID_PARAMETER is returned only for a refused path, and Open() relies on that to tell it from
// an ordinary copy failure.
quonResult quonAsyncLooseFileIdentifyState::CopyDuplicate() {
    const char* relative = record_->path.c_str();
    if (quonCopyLooseFileBeneath(storage_->installSourceDirectory.c_str(), relative,
                                 storage_->installDirectory.c_str(), relative)) {
        return QUON_RESULT_SUCCESS;
    }
    // errno is saved at once because logging and other calls may overwrite it.
    const int error = errno;
    if (IsRefusal(error)) {
        QUON_LOG(4, "Refusing loose file path %s: it leaves the install directory.", relative);
        // Tells Finish() to keep its hands off this path: no patch source is chosen and nothing is
        // deleted through it.
        refused_ = true;
        return QUON_RESULT_INVALID_PARAMETER;
    }
    const uint32_t code = platform::Win32ErrorFromErrno(error);
    QUON_LOG(4, "Failed to copy duplicate loose file %s. Error(%u) : %s", relative, code,
             ErrnoText(code));
    return QUON_RESULT_UNKNOWN_FAILURE;
}

quonResult quonAsyncLooseFileIdentifyState::Open() {
    if (!readOnly_) {
        const quonResult r = ResetResidency();
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    const uint8_t status = record_->action;
    // The old action is kept in status and replaced before anything can fail, so each early return
    // below leaves the record at download.
    record_->action = QUON_LOOSE_ACTION_DOWNLOAD;
    if (status == QUON_LOOSE_ACTION_IDENTIFY_SOURCE) {
        // The file would first have to be copied, which a read-only run must not do, so it ends
        // without a verdict.
        if (readOnly_) {
            nextStage = kStageDone;
            return QUON_RESULT_SUCCESS;
        }
        const quonResult copied = CopyDuplicate();
        // A refused path ends the operation with an error, while a failed copy only means that
        // there is nothing to identify.
        if (copied == QUON_RESULT_INVALID_PARAMETER) return copied;
        if (copied != QUON_RESULT_SUCCESS) {
            nextStage = kStageDone;  // not identified: patched, fetched or deleted
            return QUON_RESULT_SUCCESS;
        }
    }
    const char* relative = record_->path.c_str();
    file_ = quonOpenBeneath(storage_->installDirectory.c_str(), relative, platform::kBeneathRead,
                            false);
    if (file_ < 0) {
        const int error = errno;
        if (IsRefusal(error)) {
            QUON_LOG(4, "Refusing loose file path %s: it leaves the install directory.", relative);
            refused_ = true;
            return QUON_RESULT_INVALID_PARAMETER;
        }
        const uint32_t code = platform::Win32ErrorFromErrno(error);
        QUON_LOG(4, "Failed to open loose file %s for identification. Error(%u) : %s", relative,
                 code, ErrnoText(code));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    uint64_t size = 0;
    fileSize_ = platform::DescriptorSize(file_, &size) && size <= UINT32_MAX
                    ? static_cast<uint32_t>(size)
                    : 0;
    // A file of another size cannot match as a whole, but it may still contain good blocks. It is
    // therefore read only if a header with block hashes was loaded; otherwise hashing it could not
    // change the outcome.
    const bool sizeMatch =
        fileSize_ == record_->info.contentSize ||
        (record_->hasAlternative && fileSize_ == record_->alternative.contentSize);
    const quonResult headerRead = ReadEncodingHeader();
    if (headerRead != QUON_RESULT_SUCCESS) return headerRead;
    if (header_ == nullptr && !sizeMatch) {
        CloseFile();
        nextStage = kStageDone;
        return QUON_RESULT_SUCCESS;
    }
    fileMd5_.Init();
    blockMd5_.Init();
    // A small file gets a buffer of just its own size; larger ones reuse one buffer of the maximum
    // size for each piece.
    pieceSize_ = std::min(fileSize_, kMaxPieceSize);
    // An empty file skips buffer and read but still goes through Hash(), so the digest of zero
    // bytes is compared like any other.
    if (fileSize_ == 0) {
        nextStage = kStageHash;  // nothing to read
        return QUON_RESULT_SUCCESS;
    }
    buffer_ = static_cast<uint8_t*>(instance->scratchBuffer.Allocate(pieceSize_));
    if (buffer_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    nextStage = kStageRead;
    return QUON_RESULT_SUCCESS;
}

// Loads the cached encoding header, which makes it possible to judge the file block by block.
// Having none is normal: non-critical failures return success with header_ left null, and the file
// can then only match as a whole. Only critical container errors stop the operation.
quonResult quonAsyncLooseFileIdentifyState::ReadEncodingHeader() {
    quonContainer* cache = storage_->eHeaderCache;
    quonKey eKey;
    memcpy(eKey.bytes, record_->info.eKey, sizeof(eKey.bytes));
    uint32_t size = 0;
    quonResult r = cache ? cache->GetFileSize(&eKey, &size) : quonResult{QUON_RESULT_NOT_FOUND};
    if (r != QUON_RESULT_SUCCESS) {
        if (!quonIsCriticalResult(r)) return QUON_RESULT_SUCCESS;  // no e-header
        QUON_LOG(4, "Failed to read e-header size. Error(%u) : %s", r, quonResultTextOr(r, ""));
        return r;
    }
    // The minimum of 8 keeps the buffer from being empty when the reported size is 0.
    std::vector<uint8_t> bytes(std::max<uint32_t>(size, 8));
    r = cache->ReadSpan(&eKey, bytes.data(), 0, size);
    if (r != QUON_RESULT_SUCCESS) {
        if (!quonIsCriticalResult(r)) return QUON_RESULT_SUCCESS;
        QUON_LOG(4, "Failed to read e-header. Error(%u) : %s", r, quonResultTextOr(r, ""));
        return r;
    }
    uint32_t headerSize = 0;
    quonEncodingHeader* header = quonEncodingHeaderCreate(
        record_->info.eKey, record_->info.eKeyLength ? record_->info.eKeyLength : 16, bytes.data(),
        size, &headerSize, nullptr);
    // A cached header that cannot be parsed is dropped from the cache, except in a read-only run,
    // and treated as if there were none.
    if (header == nullptr) {
        if (!readOnly_) cache->Remove(&eKey);
        return QUON_RESULT_SUCCESS;
    }
    record_->eHeaderSize = headerSize;
    // Without content hashes the blocks cannot be checked, so the header is of no further use once
    // its size has been noted. Otherwise header_ takes ownership, and each block counts as bad
    // until its hash matches.
    if (header->contentHashes != nullptr) {
        header_ = header;
        goodBlocks_.assign(header->blockCount, 0);
    } else {
        quonEncodingHeaderDestroy(header);
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncLooseFileIdentifyState::StartRead() {
    // The last piece may be shorter: with pieces of 500 bytes, a file of 1200 is read as 500, 500
    // and 200.
    requested_ = std::min(pieceSize_, fileSize_ - bytesRead_);
    nextStage = kStageRead;
    AddRef();  // the read's completion comes back here
    readId_ = wyxReadAsync(Io(), &file_, buffer_, bytesRead_, requested_, OnReadComplete, this);
    // With no read started no completion will come, so the reference taken for it is given back
    // here.
    if (readId_ == 0) {
        Release();
        QUON_LOG(4, "Failed to start read for loose file %s.", record_->path.c_str());
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    return QUON_RESULT_SUCCESS;
}

// Takes the result of the finished read and queues the next step. The hold is in an inner scope
// because Release() may drop the last reference, and the hold must be gone before the state is.
void quonAsyncLooseFileIdentifyState::OnReadComplete(void* user, wyxInstance* io, uint64_t id) {
    auto* state = static_cast<quonAsyncLooseFileIdentifyState*>(user);
    {
        quonAsyncStateHold held(state);
        uint32_t bytes = 0;
        const wyxError error = wyxWait(io, id, &bytes);
        // Must be cleared before a finish is queued: Finish() takes a non-zero id as a read still
        // outstanding and would wait for a completion that has already come.
        state->readId_ = 0;
        // A read that succeeds with fewer bytes than asked for counts as truncated, for example
        // when the file shrank after its size was taken. Hashing would otherwise run over stale
        // buffer content.
        if (error == wyxError_Success && bytes < state->requested_) {
            state->readResult_ = quonResultFromWyxError(wyxError_TruncatedRead);
        } else {
            state->readResult_ = quonResultFromWyxError(error);
        }
        if (error != wyxError_Success || bytes < state->requested_) {
            const uint32_t code = error != wyxError_Success ? error : wyxError_TruncatedRead;
            QUON_LOG(4, "Failed to read loose file %s. Error(%u) : %s",
                     state->record_->path.c_str(), code, wyxErrorToString(code));
            state->QueueFinish(state->readResult_);
        } else {
            state->QueueStage(kStageHash);
        }
    }
    state->Release();
}

// Feeds one piece into two digests, one for the whole file and one for the current block. Blocks
// and pieces need not line up, so blockMd5_ and blockBytes_ carry over between calls: with blocks
// of 400 and pieces of 500, the first piece completes block 0 and leaves 100 bytes in block 1,
// which takes 300 more from the next piece.
quonResult quonAsyncLooseFileIdentifyState::Hash() {
    const uint8_t* data = buffer_;
    uint32_t left = fileSize_ == 0 ? 0 : requested_;
    if (header_ != nullptr) {
        // Bytes beyond the last block count only towards the file digest. A block that the file
        // cuts short never reaches its full size and so stays marked bad.
        while (left > 0 && blockIndex_ < header_->blockCount) {
            const uint32_t blockSize = header_->blocks[blockIndex_].decodedSize;
            const uint32_t take = std::min(left, blockSize - blockBytes_);
            blockMd5_.Update(data, take);
            data += take;
            left -= take;
            blockBytes_ += take;
            if (blockBytes_ == blockSize) {
                uint8_t digest[16];
                blockMd5_.Final(digest);
                goodBlocks_[blockIndex_] =
                    memcmp(digest, header_->contentHashes[blockIndex_], 16) == 0 ? 1 : 0;
                blockMd5_.Init();
                blockBytes_ = 0;
                ++blockIndex_;
            }
        }
    }
    // For an empty file buffer_ was never allocated, and there is nothing to add.
    if (fileSize_ != 0) {
        fileMd5_.Update(buffer_, requested_);
        bytesRead_ += requested_;
    }
    if (bytesRead_ < fileSize_) {
        nextStage = kStageRead;
        return QUON_RESULT_SUCCESS;
    }
    CloseFile();
    return Conclude();
}

// Joins neighbouring good blocks into one span each and records the spans as resident. With block
// sizes 100, 100, 50, 100 and only the third bad, it records offset 0 size 200 and offset 250 size
// 100, and goodEnd becomes 350. On success without a good block both outputs keep the caller's
// values.
quonResult quonAsyncLooseFileIdentifyState::RecordGoodRuns(uint64_t* goodEnd, bool* anyGood) {
    uint64_t offset = 0;
    uint64_t runStart = 0;
    bool inRun = false;
    // Runs one step past the last block; that step counts as not good and so closes a run that
    // reaches the end.
    for (uint32_t i = 0; i <= header_->blockCount; ++i) {
        const bool good = i < header_->blockCount && goodBlocks_[i] != 0;
        if (good && !inRun) {
            runStart = offset;
            inRun = true;
        } else if (!good && inRun) {
            // The casts lose nothing: a good block was read in full from a file whose size fits in
            // 32 bits, so its end does too.
            const quonResult r = storage_->UpdateResidency(
                record_->storageKey, quonLooseSpan{static_cast<uint32_t>(runStart),
                                                   static_cast<uint32_t>(offset - runStart)});
            if (r != QUON_RESULT_SUCCESS) return r;
            *goodEnd = offset;
            *anyGood = true;
            inRun = false;
        }
        if (i < header_->blockCount) offset += header_->blocks[i].decodedSize;
    }
    return QUON_RESULT_SUCCESS;
}

// Opens the file again because the descriptor used for hashing was read-only and is closed by now.
// The path goes through the same check against leaving the install directory.
quonResult quonAsyncLooseFileIdentifyState::Truncate(uint64_t size) {
    const char* relative = record_->path.c_str();
    const int fd = quonOpenBeneath(storage_->installDirectory.c_str(), relative,
                                   platform::kBeneathReadWrite, false);
    if (fd < 0) {
        const uint32_t code = platform::Win32ErrorFromErrno(errno);
        QUON_LOG(4, "Failed to open loose file %s for truncation. Error(%u): %s", relative, code,
                 ErrnoText(code));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // The error comes back as a value and not through errno, so closing the descriptor first does
    // not lose it.
    const int error = platform::TruncateDescriptor(fd, size);
    platform::CloseDescriptor(fd);
    if (error != 0) {
        const uint32_t code = platform::Win32ErrorFromErrno(error);
        QUON_LOG(4, "Failed to resize loose file %s. Error(%u): %s", relative, code,
                 ErrnoText(code));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    return QUON_RESULT_SUCCESS;
}

// Tries the verdicts from best to worst: the wanted content, the alternative content, then a
// partly good file to resume. If none applies, the action stays at download and Finish() deals
// with the file.
quonResult quonAsyncLooseFileIdentifyState::Conclude() {
    uint8_t digest[16];
    fileMd5_.Final(digest);
    nextStage = kStageDone;
    // Size and digest must both match. The residency is recorded before the action is set, so a
    // failure there does not leave a record that claims to be complete.
    if (fileSize_ == record_->info.contentSize && memcmp(digest, record_->info.cKey, 16) == 0) {
        if (!readOnly_) {
            const quonResult r =
                storage_->UpdateResidency(record_->storageKey, {0, record_->info.contentSize});
            if (r != QUON_RESULT_SUCCESS) return r;
        }
        record_->action = QUON_LOOSE_ACTION_COMPLETE;
        return QUON_RESULT_SUCCESS;
    }
    if (record_->hasAlternative && fileSize_ == record_->alternative.contentSize &&
        memcmp(digest, record_->alternative.cKey, 16) == 0) {
        record_->action = kQuonLooseStatusAlternative;
        record_->alternativeValue = 0;
        return QUON_RESULT_SUCCESS;
    }
    if (header_ == nullptr || readOnly_) return QUON_RESULT_SUCCESS;  // stays 6
    // Only blocks whose content hash matched stay recorded, at their true
    // decoded offsets, and nothing after the last of them stays on disk.
    uint64_t goodEnd = 0;
    bool anyGood = false;
    const quonResult recorded = RecordGoodRuns(&goodEnd, &anyGood);
    if (recorded != QUON_RESULT_SUCCESS) return recorded;
    if (!anyGood) return QUON_RESULT_SUCCESS;  // stays 6
    // Cuts off what follows the last good block. Bad blocks between good ones stay on disk but are
    // missing from the recorded spans: in a file of 400 bytes with good spans 0 to 200 and 250 to
    // 350, the file shrinks to 350 and the gap of 50 remains to be filled.
    if (goodEnd < fileSize_) {
        const quonResult r = Truncate(goodEnd);
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    record_->action = QUON_LOOSE_ACTION_RESUME;
    return QUON_RESULT_SUCCESS;
}

// Settles the record and completes the operation. While a read is outstanding it only cancels that
// read and returns, since the read still uses the buffer and the descriptor.
void quonAsyncLooseFileIdentifyState::Finish(quonResult result) {
    if (readId_ != 0) {
        // A read is outstanding (a cancel): its completion finishes the state.
        wyxCancel(Io(), readId_);
        storedResult = result;
        return;
    }
    CloseFile();
    FreeBuffer();
    // A file still marked for download may be built from a patch source instead. If one is found,
    // an earlier non-critical failure no longer matters and the result becomes success.
    if (!quonIsCriticalResult(result) && record_ != nullptr && !refused_ &&
        record_->action == QUON_LOOSE_ACTION_DOWNLOAD && storage_->SelectPatchSource(record_)) {
        record_->action = QUON_LOOSE_ACTION_FROM_CONTAINER;
        result = QUON_RESULT_SUCCESS;
    }
    // What is on disk is of no use for these two actions, so it is removed. Complete, alternative
    // and resumable files are kept, and a read-only run deletes nothing.
    if (!readOnly_ && !refused_ && record_ != nullptr &&
        (record_->action == QUON_LOOSE_ACTION_DOWNLOAD ||
         record_->action == QUON_LOOSE_ACTION_FROM_CONTAINER)) {
        const quonResult deleted =
            quonDeleteLooseFileBeneath(storage_->installDirectory.c_str(), record_->path.c_str(),
                                       instance, deleteCallback_, deleteUserData_);
        if (deleted != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to delete loose file %s. Error(%u) : %s", record_->path.c_str(),
                     deleted, quonResultTextOr(deleted, ""));
            // Replaces even a success, because a stale file left in place would stand in the way
            // of the new one.
            result = QUON_RESULT_NEEDS_REPAIR;
        }
    }
    nextStage = kStageDone;
    Complete(result);
}

// Does nothing once the operation is over. If no stage has been queued yet it finishes right here;
// if a read is running, only the read is cancelled and its completion ends the operation with the
// error it reports.
void quonAsyncLooseFileIdentifyState::Cancel() {
    if (!pending || nextStage == kStageDone) return;
    if (nextStage == 0) {
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    if (readId_ != 0) wyxCancel(Io(), readId_);
}
