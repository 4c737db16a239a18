/*
 * Finds the kind of drive in three steps: the path is made absolute and normalised as text, the
 * platform layer looks up the mount that holds it, and that mount entry is classified. A failure
 * in either of the first two steps is logged and gives the unknown kind. A null or overlong
 * argument gives unknown before that, without a log line.
 */
#include "vesk/src/dynamic/drive_type.h"

#include <cstring>
#include <string>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "platform/drive_type.h"

namespace {

constexpr uint32_t kMaxUnits = kZcPathBufferSize;  // 780 UTF-16 units

// UTF-16 units of UTF-8 text: one per character, two for those past U+FFFF.
size_t Utf16Units(const char* text) {
    size_t units = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // Continuation bytes (10xxxxxx) are skipped, so a character counts once at its lead byte.
        // F0 9F 98 80 is one lead byte of at least F0 and counts 2, a surrogate pair.
        if ((*p & 0xC0) != 0x80) ++units;
        if (*p >= 0xF0) ++units;
    }
    return units;
}

// The absolute, normalised form of the path, or false.
bool FullPathName(const char* path, std::string* out) {
    std::string joined;
    if (zcPathIsAbsolute(path)) {
        joined = path;
    } else {
        char current[kZcPathBufferSize];
        if (zcGetCurrentDirectory(current) != 0) return false;
        joined = std::string(current) + "/" + path;
    }
    // Counted in bytes, not UTF-16 units, because the char buffer below also needs room for the
    // terminator: 779 bytes pass, 780 do not.
    if (joined.size() >= kZcPathBufferSize) return false;
    char normalised[kZcPathBufferSize];
    zcPathNormalize(normalised, joined.c_str());
    *out = normalised;
    return Utf16Units(normalised) < kMaxUnits;
}

}  // namespace

uint32_t vskGetDriveType(const char* path) {
    if (!path || Utf16Units(path) >= kMaxUnits) return platform::kDriveUnknown;
    std::string full;
    if (!FullPathName(path, &full)) {
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Failed to get full path name for path '%s'.", path);
        return platform::kDriveUnknown;
    }
    platform::MountEntry volume;
    uint32_t error = platform::GetVolumeOfPath(full.c_str(), &volume);
    if (error != 0) {
        char text[256];
        zcErrorToString(text, &error);
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Failed to get volume name for path '%s'. Error (%u): %s", path, error,
                           text);
        return platform::kDriveUnknown;
    }
    return platform::GetDriveTypeOfMount(volume);
}
