#include "quon/src/loose_file/loose_file_handle.h"

#include <atomic>
#include <cerrno>
#include <semaphore>
#include <utility>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "platform/completion_port.h"
#include "platform/errors.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/hard_link_container.h"
#include "quon/src/loose_file/residency_container.h"
#include "vesk/src/trie_directory_container.h"
#include "wyx/src/wyx.h"

namespace {

const char* ErrorText(uint32_t code) {
    const char* text = platform::Win32ErrorText(code);
    return text ? text : "";
}

// At most six loose files of the process are being created at any moment.
// The stream workers of an install all create files at once, and the file
// system serialises the allocation of their inodes anyway: on ext4 without
// a journal every candidate inode's table block is looked up under one lock
// of the whole device, and 15 threads creating at once spun there for 1 to
// 2 s of processor time in a 5,120-file install. With six at once that
// install (500 MiB) is as fast as with two or four, and 50,000 small files
// install in about 0.7 of the time they take with two (0.8 with four).
int CreateBeneath(int root, const char* relative, unsigned flags, uint64_t* size) {
    static std::counting_semaphore<> slots(6);
    slots.acquire();
    const int fd = quonOpenBeneathAt(root, relative, flags, true, size);
    const int error = errno;
    slots.release();
    errno = error;
    return fd;
}

}  // namespace

quonLooseFileContainerlessHandle::quonLooseFileContainerlessHandle(
    quonLooseFileContainerlessHandle&& other) noexcept
    : io_(other.io_),
      installDirectory_(other.installDirectory_),
      record_(other.record_),
      temporaryName_(std::move(other.temporaryName_)),
      temporaryPending_(other.temporaryPending_),
      growing_(other.growing_),
      openedSize_(other.openedSize_),
      fd_(other.fd_) {
    other.temporaryName_.clear();
    other.temporaryPending_ = false;
    other.fd_ = -1;
}

quonLooseFileContainerlessHandle::~quonLooseFileContainerlessHandle() {
    if (temporaryPending_) Discard();
    CloseFile();
}

void quonLooseFileContainerlessHandle::CloseFile() {
    if (fd_ >= 0) wyxCloseFile(fd_);
    fd_ = -1;
}

quonResult quonLooseFileContainerlessHandle::Open(wyxInstance* io, const char* installDirectory,
                                                  const quonLooseFileRecord* record, uint32_t flags,
                                                  int installFolder) {
    io_ = io;
    installDirectory_ = installDirectory;
    record_ = record;
    growing_ = false;
    openedSize_ = 0;
    const char* relative = record->path.c_str();
    unsigned openFlags = platform::kBeneathReadWrite;
    if ((flags & QUON_LOOSE_OPEN_TEMPORARY) != 0) {
        char name[kZcPathBufferSize];
        quonMakeTemporaryName(record->path.c_str(), name);
        if (name[0] == '\0') {
            QUON_LOG(4, "Failed to open handle to file %s. Error(%u) : %s", relative, 206u,
                     ErrorText(206));
            return QUON_RESULT_PATH_TOO_LONG;
        }
        temporaryName_ = name;
        relative = temporaryName_.c_str();
        openFlags |= platform::kBeneathTruncate;
    } else if ((flags & QUON_LOOSE_OPEN_AFRESH) != 0) {
        openFlags |= platform::kBeneathTruncate;
    }
    // The install directory is made only when it is not there; below it the
    // file is opened with one call and its folders are made only when that
    // call finds one missing, never through a link.
    const int root =
        installFolder >= 0 ? installFolder : quonOpenInstallDirectory(installDirectory);
    if (root >= 0 && flags == 0) {
        // In place, an existing file keeps its bytes. A file that is not
        // there yet is written under its temporary name beside the path
        // (kept, never cut, so that every stream of the file adds to it) and
        // only moved onto the path once it is whole
        // (quonLooseFileStorage::FinishFile): no final path ever holds part
        // of a new file. A file the planning found missing is not looked for
        // again on its first open: a fresh install then makes each file with
        // one call, and no look-up waits while a file of its folder is made.
        const bool missing =
            std::atomic_ref<uint8_t>(record->missing).exchange(0, std::memory_order_relaxed) != 0;
        if (!missing) fd_ = quonOpenBeneathAt(root, relative, openFlags, false);
        if (fd_ < 0 && (missing || errno == ENOENT)) {
            char name[kZcPathBufferSize];
            quonMakeTemporaryName(relative, name);
            if (name[0] != '\0') {
                growing_ = true;
                temporaryName_ = name;
                relative = temporaryName_.c_str();
            }
        }
    }
    // A new file's temporary may be a leftover of a cancelled run that had
    // other content at this path: its size tells whether writing the whole
    // content leaves it exactly the content.
    if (root >= 0 && fd_ < 0)
        fd_ = CreateBeneath(root, relative, openFlags, growing_ ? &openedSize_ : nullptr);
    if (root >= 0 && root != installFolder) platform::CloseDescriptor(root);
    if (fd_ >= 0) {
        temporaryPending_ = WritesTemporary() && !growing_;
        return QUON_RESULT_SUCCESS;
    }
    const int error = errno;
    const uint32_t code = platform::Win32ErrorFromErrno(error);
    QUON_LOG(4, "Failed to open handle to file %s. Error(%u) : %s", record->path.c_str(), code,
             ErrorText(code));
    temporaryName_.clear();
    return quonLooseResultFromErrno(error);
}

quonResult quonLooseFileContainerlessHandle::Write(const void* data, uint64_t offset,
                                                   uint32_t size) {
    // A write may store fewer bytes than asked (a disk that fills up stores
    // what fits first): the rest is written again, so that a full disk ends
    // with its own error; only a write that stores nothing is a truncation.
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < size) {
        const uint32_t asked = size - done;
        const wyxRequestId id =
            wyxWriteAsync(io_, &fd_, bytes + done, offset + done, asked, nullptr, nullptr);
        if (id == 0) {
            QUON_LOG(4, "Failed to start write for file %s", record_->path.c_str());
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        uint32_t written = 0;
        const wyxError error = wyxWait(io_, id, &written);
        // The library reports fewer bytes than asked as a truncated transfer.
        if (error != wyxError_Success && !(error == wyxError_TruncatedRead && written < asked)) {
            QUON_LOG(4, "Failed to write data for loose file '%s'. Error (%u): %s",
                     record_->path.c_str(), static_cast<uint32_t>(error), wyxErrorToString(error));
            return quonResultFromWyxError(error);
        }
        if (written == 0) {
            QUON_LOG(4, "Truncated write for loose file '%s' [%u/%u].", record_->path.c_str(), done,
                     size);
            return QUON_RESULT_TRUNCATED;
        }
        done += written;
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonLooseFileContainerlessHandle::Finalize(quonInstance* instance,
                                                      quonLooseFileDeleteCallback callback,
                                                      void* userData) {
    if (!WritesTemporary() || !temporaryPending_) return QUON_RESULT_INVALID_PARAMETER;
    const uint64_t measured = fd_ >= 0 ? platform::OverlappedFileSize(fd_) : UINT64_MAX;
    const uint64_t size = measured == UINT64_MAX ? 0 : measured;
    if (size != record_->info.contentSize) {
        QUON_LOG(4, "Temporary loose file has invalid size, failing finalize.");
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // On disk before it replaces the target.
    platform::FlushOverlappedFile(fd_);
    CloseFile();
    const quonResult r =
        quonFinalizeTemporaryFile(installDirectory_, record_->path.c_str(), temporaryName_.c_str(),
                                  instance, callback, userData);
    if (r == QUON_RESULT_SUCCESS) temporaryPending_ = false;
    return r;
}

bool quonLooseFileContainerlessHandle::WritesNewTemporary() const {
    return growing_ && record_ != nullptr && openedSize_ <= record_->info.contentSize;
}

quonResult quonLooseFileContainerlessHandle::Discard() {
    if (!WritesTemporary() || !temporaryPending_) return QUON_RESULT_INVALID_PARAMETER;
    CloseFile();
    const quonResult r = quonDeleteLooseFileBeneath(installDirectory_, temporaryName_.c_str(),
                                                    nullptr, nullptr, nullptr);
    if (r == QUON_RESULT_SUCCESS) {
        temporaryPending_ = false;
        return r;
    }
    QUON_LOG(4, "Failed to remove temporary target file %s. Error(%u): %s", temporaryName_.c_str(),
             r, quonResultText[r]);
    return r;
}

quonResult quonLooseFileResidencyHandle::Write(const void* data, uint64_t offset, uint32_t size) {
    if (offset >= 0x100000000ull) return QUON_RESULT_INVALID_PARAMETER;
    const quonResult written = quonLooseFileContainerlessHandle::Write(data, offset, size);
    if (written != QUON_RESULT_SUCCESS || WritesTemporary()) return written;
    return container_->UpdateResidency(record_->storageKey, offset, size, true);
}

quonResult quonLooseFileResidencyHandle::Finalize(quonInstance* instance,
                                                  quonLooseFileDeleteCallback callback,
                                                  void* userData) {
    const quonResult r = quonLooseFileContainerlessHandle::Finalize(instance, callback, userData);
    if (r != QUON_RESULT_SUCCESS) return r;
    return container_->Reserve(record_->storageKey, record_->info.contentSize, 0, true);
}

quonResult quonLooseFileHardlinkHandle::Write(const void* data, uint64_t offset, uint32_t size) {
    const quonKey& key = record_->storageKey;
    if (key.IsZero()) return QUON_RESULT_INVALID_PARAMETER;
    vskTrieDirectory* trie = container_ ? container_->Handle() : nullptr;
    vskResult r = vskResult_Success;
    if (trie == nullptr || !trie->index.IsBound()) {
        r = vskResult_NotOpened;
    } else if (trie->readOnly) {
        r = vskResult_Unsupported;
    } else {
        vskSpan64 mapping;
        r = trie->index.GetKeyMapping(key.bytes, &mapping);
        if (r == vskResult_Success && offset + size > mapping.offset + mapping.size) {
            r = vskResult_InvalidParam;
        }
        if (r == vskResult_Success) {
            r = vskTrieDirectoryWrite(trie, key.bytes, offset, data, size, false);
        }
    }
    if (r != vskResult_Success) {
        char keyText[33];
        zcKeyToHexString(keyText, key.bytes);
        QUON_LOG(4, "Failed to write file to hard link container using key %s. Error (%u): %s",
                 keyText, static_cast<uint32_t>(r), vskResultToString(r));
        return quonResultFromVskResult(r);
    }
    return container_->UpdateResidency(key, quonLooseSpan{static_cast<uint32_t>(offset), size});
}

quonResult quonLooseFileHardlinkHandle::Finalize(quonInstance* instance,
                                                 quonLooseFileDeleteCallback callback,
                                                 void* userData) {
    // What stands at the install path goes (beneath the install directory,
    // never through a link); the path becomes the container file's link at
    // clean-up.
    const char* relative = record_->path.c_str();
    quonResult removed = QUON_RESULT_UNKNOWN_FAILURE;
    for (int pass = 0;
         pass < 3 && removed != QUON_RESULT_SUCCESS && removed != QUON_RESULT_INVALID_PARAMETER;
         ++pass) {
        removed =
            quonDeleteLooseFileBeneath(installDirectory_, relative, instance, callback, userData);
    }
    if (removed != QUON_RESULT_SUCCESS) {
        char path[kZcPathBufferSize];
        zcPathJoin(path, installDirectory_, relative);
        QUON_LOG(4, "Failed to remove base loose file at '%s'", path);
    }
    return container_->UpdateResidency(record_->storageKey,
                                       quonLooseSpan{0, record_->info.contentSize});
}

quonResult quonLooseFileHardlinkHandle::Discard() {
    const quonResult r = container_->Remove(record_->storageKey);
    if (r != QUON_RESULT_SUCCESS) {
        char keyText[33];
        zcKeyToHexString(keyText, record_->storageKey.bytes);
        QUON_LOG(4,
                 "Failed to remove target file with key %s from hard link container. Error(%u): %s",
                 keyText, r, quonResultText[r]);
    }
    return r;
}

bool quonLooseFileHandleVariant::WritesNewTemporary() const {
    if (handle_ == nullptr || mode_ == QUON_LOOSE_HARD_LINK_CONTAINER) return false;
    return static_cast<const quonLooseFileContainerlessHandle*>(handle_)->WritesNewTemporary();
}

void quonLooseFileHandleVariant::Reset() {
    if (handle_ != nullptr) handle_->~quonLooseFileHandleBase();
    handle_ = nullptr;
    mode_ = QUON_LOOSE_CONTAINERLESS;
}

quonLooseFileHandleVariant& quonLooseFileHandleVariant::operator=(
    quonLooseFileHandleVariant&& other) noexcept {
    if (this == &other) return *this;
    Reset();
    if (other.handle_ == nullptr) return *this;
    switch (other.mode_) {
        case QUON_LOOSE_CONTAINERLESS:
            Emplace<quonLooseFileContainerlessHandle>(
                other.mode_,
                std::move(*static_cast<quonLooseFileContainerlessHandle*>(other.handle_)));
            break;
        case QUON_LOOSE_RESIDENCY_CONTAINER:
            Emplace<quonLooseFileResidencyHandle>(
                other.mode_, std::move(*static_cast<quonLooseFileResidencyHandle*>(other.handle_)));
            break;
        case QUON_LOOSE_HARD_LINK_CONTAINER:
            Emplace<quonLooseFileHardlinkHandle>(
                other.mode_, *static_cast<quonLooseFileHardlinkHandle*>(other.handle_));
            break;
    }
    other.Reset();
    return *this;
}
