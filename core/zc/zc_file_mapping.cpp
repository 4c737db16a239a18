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

uint64_t PageSize() {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return page;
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
    if (size == 0) size = this->size - offset;
    // Write-back works on whole pages.
    uint64_t begin = offset & ~(PageSize() - 1);
    char* base = static_cast<char*>(view);
    if (size > 0 && ::msync(base + begin, static_cast<size_t>(offset + size - begin), MS_SYNC) != 0)
        return LastError();
    if (::fsync(fileHandle) != 0) return LastError();
    return 0;
}

int32_t zcFileMapping::PrepareFlush(uint64_t offset, uint64_t size, zcMappingFlush* out) {
    out->Release();
    if (!view) return platform::kErrorInvalidParameter;
    if (size > this->size || offset > this->size - size) return platform::kErrorInvalidParameter;
    if (size == 0) size = this->size - offset;
    const int duplicate = ::fcntl(fileHandle, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return LastError();
    const uint64_t begin = offset & ~(PageSize() - 1);
    out->address_ = static_cast<char*>(view) + begin;
    out->length_ = offset + size - begin;
    out->file_ = duplicate;
    return 0;
}

zcMappingFlush::zcMappingFlush(zcMappingFlush&& other) noexcept
    : address_(other.address_), length_(other.length_), file_(other.file_) {
    other.file_ = -1;
}

zcMappingFlush& zcMappingFlush::operator=(zcMappingFlush&& other) noexcept {
    if (this != &other) {
        Release();
        address_ = other.address_;
        length_ = other.length_;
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
    address_ = nullptr;
    length_ = 0;
}

int32_t zcMappingFlush::Run() {
    if (file_ < 0) return 0;
    int32_t result = 0;
    // ENOMEM: the range is no longer mapped; the file's write-back below
    // covers its pages.
    if (length_ > 0 && ::msync(address_, static_cast<size_t>(length_), MS_SYNC) != 0 &&
        errno != ENOMEM)
        result = LastError();
    if (result == 0 && ::fsync(file_) != 0) result = LastError();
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
