#include "core/zc/zc_file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>

#include "platform/errors.h"

namespace {

int32_t LastError() {
    return static_cast<int32_t>(platform::Win32ErrorFromErrno(errno));
}

// Puts the file's written data on disk, the pages written through a mapping
// included (the kernel keeps them dirty in the page cache, so the data sync
// writes them back without an msync). One data sync flushes the disk's cache
// once, where an msync with MS_SYNC of the range (itself a data sync of it)
// and then fsync would flush it twice; on a disk whose cache flushes are
// slow every flush holds up the file operations of all writers. The data
// sync leaves out only the file's times, which nothing reads back.
int32_t SyncData(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return LastError();
    }
    return 0;
}

}  // namespace

int32_t zcFileMapping::Map(const zcFile* file, uint64_t size) {
    if (view || this->size || offset || fileHandle >= 0) return platform::kErrorInvalidParameter;
    if (!file || !file->IsOpen()) return platform::kErrorInvalidParameter;
    uint64_t fileSize = file->GetSize();
    if (fileSize == 0 || size > fileSize) return platform::kErrorInvalidParameter;
    if (size == 0) size = fileSize;
    if (size > SIZE_MAX) return platform::kErrorNotEnoughMemory;
    void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                          file->handle, 0);
    if (mapped == MAP_FAILED) return LastError();
    int duplicate = ::fcntl(file->handle, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        int32_t error = LastError();
        ::munmap(mapped, static_cast<size_t>(size));
        return error;
    }
    view = mapped;
    this->size = size;
    offset = 0;
    fileHandle = duplicate;
    return 0;
}

int32_t zcFileMapping::Flush(uint64_t offset, uint64_t size) {
    if (!view) return platform::kErrorInvalidParameter;
    if (size > this->size || offset > this->size - size) return platform::kErrorInvalidParameter;
    return SyncData(fileHandle);
}

int32_t zcFileMapping::PrepareFlush(uint64_t offset, uint64_t size, zcMappingFlush* out) {
    out->Release();
    if (!view) return platform::kErrorInvalidParameter;
    if (size > this->size || offset > this->size - size) return platform::kErrorInvalidParameter;
    const int duplicate = ::fcntl(fileHandle, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return LastError();
    out->file_ = duplicate;
    return 0;
}

zcMappingFlush::zcMappingFlush(zcMappingFlush&& other) noexcept
    : file_(other.file_) {
    other.file_ = -1;
}

zcMappingFlush& zcMappingFlush::operator=(zcMappingFlush&& other) noexcept {
    if (this != &other) {
        Release();
        file_ = other.file_;
        other.file_ = -1;
    }
    return *this;
}

zcMappingFlush::~zcMappingFlush() {
    Release();
}

void zcMappingFlush::Release() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
}

int32_t zcMappingFlush::Run() {
    if (file_ < 0) return 0;
    const int32_t result = SyncData(file_);
    Release();
    return result;
}

int32_t zcFileMapping::Unmap() {
    int32_t result = 0;
    if (view &&
        ::munmap(static_cast<char*>(view) - offset, static_cast<size_t>(size + offset)) != 0)
        result = LastError();
    if (fileHandle >= 0 && ::close(fileHandle) != 0 && result == 0) result = LastError();
    view = nullptr;
    size = 0;
    offset = 0;
    fileHandle = -1;
    return result;
}
