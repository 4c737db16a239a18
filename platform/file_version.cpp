#include "platform/file_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/errors.h"
#include "platform/file_ops.h"

namespace platform {
namespace {

// Reads exactly `size` bytes at `offset`; false when they are not all there.
using ReadFunction = std::function<bool(uint64_t offset, void* buffer, size_t size)>;

bool InFile(uint64_t offset, uint64_t length, uint64_t fileSize) {
    return offset <= fileSize && length <= fileSize - offset;
}

// Finds the record section through the section headers. Every offset and
// count is checked against the file's size before it is used.
uint32_t Locate(const ReadFunction& read, uint64_t fileSize, FixedFileInfo* info,
                uint64_t* offset) {
    Elf64_Ehdr header;
    if (!read(0, &header, sizeof header)) return kErrorBadExeFormat;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize < sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
        header.e_shstrndx >= header.e_shnum ||
        !InFile(header.e_shoff, uint64_t{header.e_shnum} * header.e_shentsize, fileSize))
        return kErrorBadExeFormat;

    auto sectionHeader = [&](uint32_t index, Elf64_Shdr* out) {
        return read(header.e_shoff + uint64_t{index} * header.e_shentsize, out, sizeof *out);
    };
    Elf64_Shdr names;
    if (!sectionHeader(header.e_shstrndx, &names) || names.sh_type == SHT_NOBITS ||
        !InFile(names.sh_offset, names.sh_size, fileSize))
        return kErrorBadExeFormat;

    constexpr size_t kNameSize = sizeof kFixedFileInfoSection;  // with its terminator
    for (uint32_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        if (!sectionHeader(i, &section)) return kErrorBadExeFormat;
        char name[kNameSize];
        if (section.sh_type == SHT_NOBITS || section.sh_name > names.sh_size ||
            names.sh_size - section.sh_name < kNameSize ||
            !read(names.sh_offset + section.sh_name, name, kNameSize) ||
            std::memcmp(name, kFixedFileInfoSection, kNameSize) != 0)
            continue;
        if (section.sh_size < sizeof(FixedFileInfo) ||
            !InFile(section.sh_offset, sizeof(FixedFileInfo), fileSize))
            return kErrorResourceTypeNotFound;
        FixedFileInfo record;
        if (!read(section.sh_offset, &record, sizeof record)) return kErrorBadExeFormat;
        if (record.signature != kFixedFileInfoSignature) return kErrorResourceTypeNotFound;
        *info = record;
        if (offset) *offset = section.sh_offset;
        return kErrorSuccess;
    }
    return kErrorResourceTypeNotFound;
}

uint32_t LocateInFile(int fd, FixedFileInfo* info, uint64_t* offset) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return kErrorBadExeFormat;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    return Locate([&](uint64_t at, void* buffer,
                      size_t n) { return InFile(at, n, size) && ReadExactlyAt(fd, buffer, n, at); },
                  size, info, offset);
}

class Descriptor {
public:
    Descriptor(const std::string& path, int flags)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }
    int error() const { return error_; }

private:
    int fd_;
    int error_;
};

}  // namespace

uint32_t ReadFixedFileInfo(const std::string& path, FixedFileInfo* info, uint64_t* offset) {
    if (path.empty() || !info) return kErrorInvalidParameter;
    const Descriptor file(path, O_RDONLY);
    if (file.fd() < 0) return Win32ErrorFromErrnoForPath(file.error(), path.c_str());
    return LocateInFile(file.fd(), info, offset);
}

uint32_t ReadFixedFileInfo(const void* image, size_t size, FixedFileInfo* info) {
    if (!image || !info) return kErrorInvalidParameter;
    const auto* bytes = static_cast<const unsigned char*>(image);
    return Locate(
        [&](uint64_t at, void* buffer, size_t n) {
            if (!InFile(at, n, size)) return false;
            std::memcpy(buffer, bytes + at, n);
            return true;
        },
        size, info, nullptr);
}

uint32_t WriteFixedFileInfo(const std::string& path, const FixedFileInfo& info) {
    if (path.empty()) return kErrorInvalidParameter;
    const Descriptor file(path, O_RDWR);
    if (file.fd() < 0) return Win32ErrorFromErrnoForPath(file.error(), path.c_str());
    FixedFileInfo old;
    uint64_t offset = 0;
    if (const uint32_t err = LocateInFile(file.fd(), &old, &offset)) return err;
    const ssize_t n = ::pwrite(file.fd(), &info, sizeof info, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(sizeof info))
        return n < 0 ? Win32ErrorFromErrno(errno) : kErrorWriteFault;
    return kErrorSuccess;
}

}  // namespace platform
