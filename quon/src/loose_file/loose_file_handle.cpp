#include "quon/src/loose_file/loose_file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_system_error.h"
#include "platform/errors.h"
#include "quon/src/log.h"
#include "vesk/src/residency_container.h"
#include "vesk/src/trie_directory_container.h"

namespace {

// The components of a relative path; false for an empty, absolute or
// climbing path ("." and ".." components, empty components).
bool SplitRelative(const std::string& path, std::vector<std::string>* parts) {
    std::string text = path;
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    if (text.empty() || text[0] == '/') return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        parts->push_back(part);
        start = end + 1;
    }
    return true;
}

// Opens root/relative for reading and writing, creating the file and its
// folders when missing, one component at a time and never through a
// symbolic link. Answers the descriptor, or -1 with errno set.
int OpenBeneath(const char* root, const std::string& relative) {
    std::vector<std::string> parts;
    if (!SplitRelative(relative, &parts)) {
        errno = EINVAL;
        return -1;
    }
    int dir = open(root, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dir < 0) return -1;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            const int error = errno;
            close(dir);
            errno = error;
            return -1;
        }
        const int next =
            openat(dir, parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
        const int error = errno;
        close(dir);
        if (next < 0) {
            errno = error;
            return -1;
        }
        dir = next;
    }
    const int fd =
        openat(dir, parts.back().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int error = errno;
    close(dir);
    errno = error;
    return fd;
}

quonResult ResultFromErrno(int error) {
    switch (error) {
        case EINVAL:
        case ELOOP:
        case ENOTDIR:
        case EISDIR:
            return QUON_RESULT_INVALID_PARAMETER;  // a path that leaves the install directory
        default:
            return quonResultFromFileError(
                zcSystemErrorKindFromWin32(platform::Win32ErrorFromErrno(error)));
    }
}

void LogVskFailure(const char* format, const quonKey& key, vskResult result) {
    char keyText[33];
    zcKeyToHexString(keyText, key.bytes);
    QUON_LOG(4, format, keyText, static_cast<uint32_t>(result), vskResultToString(result));
}

}  // namespace

quonLooseFileContainerlessHandle::~quonLooseFileContainerlessHandle() {
    if (fd_ >= 0) close(fd_);
}

quonResult quonLooseFileContainerlessHandle::Open(const char* installDirectory,
                                                  const quonLooseFileRecord* record) {
    record_ = record;
    fd_ = OpenBeneath(installDirectory, record->path);
    if (fd_ >= 0) return QUON_RESULT_SUCCESS;
    const int error = errno;
    const uint32_t code = platform::Win32ErrorFromErrno(error);
    const char* text = platform::Win32ErrorText(code);
    QUON_LOG(4, "Failed to open handle to file %s. Error(%u) : %s", record->path.c_str(), code,
             text ? text : "");
    return ResultFromErrno(error);
}

quonResult quonLooseFileContainerlessHandle::Write(const void* data, uint64_t offset,
                                                   uint32_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t written = 0;
    while (written < size) {
        const ssize_t n =
            pwrite(fd_, bytes + written, size - written, static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const uint32_t code = platform::Win32ErrorFromErrno(errno);
            const char* text = platform::Win32ErrorText(code);
            QUON_LOG(4, "Failed to write data for loose file '%s'. Error (%u): %s",
                     record_->path.c_str(), code, text ? text : "");
            return ResultFromErrno(errno);
        }
        if (n == 0) break;
        written += static_cast<uint32_t>(n);
    }
    if (written < size) {
        QUON_LOG(4, "Truncated write for loose file '%s' [%u/%u].", record_->path.c_str(), written,
                 size);
        return QUON_RESULT_TRUNCATED;
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonLooseFileResidencyHandle::Write(const void* data, uint64_t offset, uint32_t size) {
    if (offset >= 0x100000000ull) return QUON_RESULT_INVALID_PARAMETER;
    const quonResult written = quonLooseFileContainerlessHandle::Write(data, offset, size);
    if (written != QUON_RESULT_SUCCESS) return written;
    const vskResult r =
        container_->index.UpdateResidency(record_->storageKey.bytes, vskSpan64{offset, size}, true);
    if (r != vskResult_Success) {
        QUON_LOG(4, "Failed to update loose file residency. Error (%u): %s",
                 static_cast<uint32_t>(r), vskResultToString(r));
    }
    return quonResultFromVskResult(r);
}

quonResult quonLooseFileHardlinkHandle::Write(const void* data, uint64_t offset, uint32_t size) {
    const quonKey& key = record_->storageKey;
    if (key.IsZero()) return QUON_RESULT_INVALID_PARAMETER;
    vskResult r = vskResult_Success;
    if (!container_->index.IsBound()) {
        r = vskResult_NotOpened;
    } else if (container_->readOnly) {
        r = vskResult_Unsupported;
    } else {
        vskSpan64 mapping;
        r = container_->index.GetKeyMapping(key.bytes, &mapping);
        if (r == vskResult_Success && offset + size > mapping.offset + mapping.size) {
            r = vskResult_InvalidParam;
        }
        if (r == vskResult_Success) {
            r = vskTrieDirectoryWrite(container_, key.bytes, offset, data, size, false);
        }
    }
    if (r != vskResult_Success) {
        LogVskFailure("Failed to write file to hard link container using key %s. Error (%u): %s",
                      key, r);
    }
    return quonResultFromVskResult(r);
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
