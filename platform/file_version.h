#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The file version of our executables: a fixed-version record in the system's
// layout (52 bytes, signature 0xFEEF04BD, fields in the system's order) kept
// in an ELF section of its own, so that a program can read the version of
// another executable file without running it. The build links the record into
// every executable it makes; tools/stamp-version rewrites it in place.
namespace platform {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kFixedFileInfoStructVersion = 0x00010000;
constexpr uint32_t kFixedFileOsNtWindows32 = 0x00040004;
constexpr uint32_t kFixedFileTypeApp = 1;

// The section that holds the record.
constexpr char kFixedFileInfoSection[] = ".korvalen.version";

struct FixedFileInfo {
    uint32_t signature;
    uint32_t structVersion;
    uint32_t fileVersionMS;  // major << 16 | minor
    uint32_t fileVersionLS;  // build << 16 | revision
    uint32_t productVersionMS;
    uint32_t productVersionLS;
    uint32_t fileFlagsMask;
    uint32_t fileFlags;
    uint32_t fileOS;
    uint32_t fileType;
    uint32_t fileSubtype;
    uint32_t fileDateMS;
    uint32_t fileDateLS;
};
static_assert(sizeof(FixedFileInfo) == 52, "the record keeps the system's size");

// The record of version major.minor.build.revision (file and product alike).
constexpr FixedFileInfo MakeFixedFileInfo(uint16_t major, uint16_t minor, uint16_t build,
                                          uint16_t revision) {
    const uint32_t ms = uint32_t{major} << 16 | minor;
    const uint32_t ls = uint32_t{build} << 16 | revision;
    return FixedFileInfo{
        kFixedFileInfoSignature, kFixedFileInfoStructVersion, ms, ls, ms, ls, 0x3F, 0,
        kFixedFileOsNtWindows32, kFixedFileTypeApp,           0,  0,  0};
}

// Reads the record of an executable file. 0 with the record; kErrorBadExeFormat
// (193) for a file that is not a little-endian 64-bit ELF image or whose
// headers point outside it; kErrorResourceTypeNotFound (1813) when it has no
// record section or the section holds no valid record; or the error of a
// failed open or read. `*offset`, when given, receives the record's position.
uint32_t ReadFixedFileInfo(const std::string& path, FixedFileInfo* info,
                           uint64_t* offset = nullptr);

// The same over an image held in memory.
uint32_t ReadFixedFileInfo(const void* image, size_t size, FixedFileInfo* info);

// Replaces the record of an executable file in place. 0 or the error of the
// reading above, or of the write.
uint32_t WriteFixedFileInfo(const std::string& path, const FixedFileInfo& info);

}  // namespace platform
