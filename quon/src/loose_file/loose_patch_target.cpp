/*
 * Carries the file side of a patch into a loose file, from reading the base to putting the target
 * in its place. After Bind, the patch code reads the base through OpenBase and ReadBase or
 * StartBaseRead, and sends decoded bytes through OpenTarget and Write, which keeps a running MD5.
 * Matches then compares that hash with the record, and Complete finalizes the handle. Fail undoes
 * an attempt instead. The flags open_, completed_ and failed_ decide what is left for Fail to
 * clean up.
 */
#include "quon/src/loose_file/loose_patch_target.h"

#include <cerrno>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "platform/errors.h"
#include "quon/src/file_descriptor.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/loose_file/loose_file_utils.h"
#include "wyx/src/wyx.h"

namespace {

const char* ErrorText(uint32_t code) {
    const char* text = platform::Win32ErrorText(code);
    return text ? text : "";
}

}  // namespace

quonFileTarget quonLoosePatchTarget::Target() const {
    return quonTargetOfInfo(record_->info);
}

quonResult quonLoosePatchTarget::OpenBase() {
    // Reopening first releases an earlier descriptor, so a second call does not leak it.
    CloseBase();
    const std::string& root = record_->baseLocation == QUON_PATCH_BASE_INSTALL_SOURCE
                                  ? storage_->installSourceDirectory
                                  : storage_->installDirectory;
    // With an empty root nothing is opened, so this preset makes that case report a missing file
    // rather than a stale errno.
    errno = ENOENT;
    if (!root.empty())
        baseFd_ =
            quonOpenBeneath(root.c_str(), record_->path.c_str(), platform::kBeneathRead, false);
    if (baseFd_ >= 0) return QUON_RESULT_SUCCESS;
    // Saved at once, since the calls below, logging included, may change errno.
    const int error = errno;
    const uint32_t code = platform::Win32ErrorFromErrno(error);
    QUON_LOG(4, "Failed to open loose file patch base %s. Error(%u) : %s", record_->path.c_str(),
             code, ErrorText(code));
    return quonLooseResultFromErrno(error);
}

wyxInstance* quonLoosePatchTarget::Io() const {
    return storage_->instance ? static_cast<wyxInstance*>(storage_->instance->ioContext) : nullptr;
}

wyxRequestId quonLoosePatchTarget::StartBaseRead(void* out, uint64_t offset, uint32_t size,
                                                 wyxCompletionCallback done, void* user) {
    if (baseFd_ < 0) return 0;
    return wyxReadAsync(Io(), &baseFd_, out, offset, size, done, user);
}

quonResult quonLoosePatchTarget::BaseReadResult(wyxInstance* io, wyxRequestId id, uint32_t size) {
    uint32_t bytes = 0;
    const wyxError error = wyxWait(io, id, &bytes);
    // A short read can also arrive as a success with a low count: 600 bytes asked at offset 600 of
    // a 1000-byte base yield 400, which is reported as truncated.
    if (error == wyxError_TruncatedRead || (error == wyxError_Success && bytes < size))
        return QUON_RESULT_TRUNCATED;
    return quonResultFromWyxError(error);
}

quonResult quonLoosePatchTarget::ReadBase(void* out, uint64_t offset, uint32_t size) {
    if (baseFd_ < 0) return QUON_RESULT_INVALID_PARAMETER;
    const wyxRequestId id = StartBaseRead(out, offset, size, nullptr, nullptr);
    if (id == 0) return QUON_RESULT_UNKNOWN_FAILURE;
    return BaseReadResult(Io(), id, size);
}

void quonLoosePatchTarget::CloseBase() {
    if (baseFd_ >= 0) wyxCloseFile(baseFd_);
    baseFd_ = -1;
}

quonResult quonLoosePatchTarget::OpenTarget() {
    const quonResult r =
        quonLooseFileStorage::OpenHandle(storage_, &handle_, record_, QUON_LOOSE_OPEN_TEMPORARY);
    // A container reservation may have been made before a failure.
    open_ = true;
    // Hash and count restart together, because Write compares offsets with hashed_ from zero.
    md5_.Init();
    hashed_ = 0;
    return r;
}

quonResult quonLoosePatchTarget::Write(const void* data, uint64_t offset, uint32_t size) {
    quonLooseFileHandleBase* handle = handle_.Get();
    if (!handle) return QUON_RESULT_INVALID_PARAMETER;
    const quonResult r = handle->Write(data, offset, size);
    // Bytes written out of order reach the file but not the hash. With writes of 100 bytes at 0,
    // 200 and 100, the second is skipped and hashed_ ends at 200, so Matches rejects a 300-byte
    // target.
    if (r == QUON_RESULT_SUCCESS && offset == hashed_) {
        md5_.Update(data, size);
        hashed_ += size;
    }
    return r;
}

bool quonLoosePatchTarget::Matches() {
    if (hashed_ != record_->info.contentSize) return false;
    uint8_t digest[16];
    md5_.Final(digest);
    return memcmp(digest, record_->info.cKey, 9) == 0;
}

// Does not call Matches itself, so the caller must have checked the content first. If Finalize
// fails, completed_ stays false and Fail can still clean up.
quonResult quonLoosePatchTarget::Complete(quonInstance* instance) {
    CloseBase();
    quonLooseFileHandleBase* handle = handle_.Get();
    if (!handle) return QUON_RESULT_INVALID_PARAMETER;
    const quonResult r =
        handle->Finalize(instance, storage_->deleteCallback, storage_->deleteUserData);
    if (r != QUON_RESULT_SUCCESS) return r;
    // From here on Fail does nothing, so a late failure cannot delete the finished target.
    completed_ = true;
    handle_.Reset();
    if (record_->baseLocation == QUON_PATCH_BASE_LOOSE_STORAGE) ForgetBase(storage_, record_);
    return QUON_RESULT_SUCCESS;
}

void quonLoosePatchTarget::ForgetBase(quonLooseFileStorage* storage,
                                      const quonLooseFileRecord* record) {
    const quonResult r = storage->RemoveFile(record->baseStorageKey);
    // A key that is already absent is the wanted end state, so it is not logged.
    if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_NOT_FOUND)
        QUON_LOG(3, "Failed to remove base file from storage. Error(%u) : %s", unsigned(r),
                 quonResultTextOr(r, ""));
}

void quonLoosePatchTarget::ClearForDownload(quonLooseFileStorage* storage,
                                            const quonLooseFileRecord* record) {
    if (record->baseLocation != QUON_PATCH_BASE_LOOSE_STORAGE) return;
    const quonResult r = quonDeleteLooseFileBeneath(
        storage->installDirectory.c_str(), record->path.c_str(), storage->instance,
        storage->deleteCallback, storage->deleteUserData);
    // A failed delete is logged and the storage keys are still dropped.
    if (r != QUON_RESULT_SUCCESS)
        QUON_LOG(4, "Failed to remove base file at path %s.", record->path.c_str());
    ForgetBase(storage, record);
    // Residency of the target at that path would describe a file that is
    // gone (the hard-link container keeps its files by content elsewhere).
    if (storage->mode == QUON_LOOSE_RESIDENCY_CONTAINER) storage->RemoveFile(record->storageKey);
}

void quonLoosePatchTarget::Fail(quonResult result, bool clearPath) {
    CloseBase();
    // The first failure decides: after a cancelled call, a later one with another result removes
    // nothing more.
    if (!Bound() || completed_ || failed_) return;
    failed_ = true;
    if (open_) {
        if (quonLooseFileHandleBase* handle = handle_.Get()) handle->Discard();
        // The residency container keeps the reservation the handle made;
        // the hard-link handle's Discard dropped its own.
        if (storage_->mode == QUON_LOOSE_RESIDENCY_CONTAINER &&
            storage_->RemoveFile(record_->storageKey) != QUON_RESULT_SUCCESS) {
            char key[33];
            zcKeyToHexString(key, record_->storageKey.bytes);
            QUON_LOG(4, "Failed to remove invalid target residency for %s.", key);
        }
        handle_.Reset();
    }
    // Cancelling says nothing against the base, so it stays on disk with its key for a later run.
    if (result == QUON_RESULT_CANCELLED) return;
    ClearForDownload(storage_, record_);
    // ClearForDownload has already handled a base at the target's path, hence the location test
    // here.
    if (clearPath && record_->baseLocation != QUON_PATCH_BASE_LOOSE_STORAGE &&
        quonDeleteLooseFileBeneath(storage_->installDirectory.c_str(), record_->path.c_str(),
                                   storage_->instance, storage_->deleteCallback,
                                   storage_->deleteUserData) != QUON_RESULT_SUCCESS)
        QUON_LOG(4, "Failed to remove invalid target file at path %s.", record_->path.c_str());
}
