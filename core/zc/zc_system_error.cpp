/*
 * Turns Win32 error codes into kinds and texts, and asks the machine for its name and for hardware
 * random numbers. A text is looked for first in the library's own table, then in the platform's,
 * and last built from "Unknown Error: " and the number. The writers of error text cut it to the
 * buffer and terminate it, while the lengths they return may follow different rules.
 */
#include "core/zc/zc_system_error.h"

#include <cpuid.h>
#include <immintrin.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/zc/zc_number.h"
#include "platform/errors.h"
#include "platform/system_facts.h"

namespace {

struct KindEntry {
    uint32_t error;
    zcSystemErrorKind kind;
};

constexpr KindEntry kKinds[] = {
    {platform::kErrorSuccess, zcSystemErrorKind_None},
    {platform::kErrorFileNotFound, zcSystemErrorKind_NotFound},
    {platform::kErrorPathNotFound, zcSystemErrorKind_NotFound},
    {platform::kErrorAccessDenied, zcSystemErrorKind_AccessDenied},
    {platform::kErrorDiskFull, zcSystemErrorKind_DiskFull},
    {platform::kErrorAlreadyExists, zcSystemErrorKind_AlreadyExists},
    {platform::kErrorNoData, zcSystemErrorKind_PipeClosing},
};

struct OwnText {
    uint32_t error;
    const char* text;
};

// These win over the system's texts because zcErrorToString searches here first.
constexpr OwnText kOwnTexts[] = {
    {0, "Success"},
    {1, "Operation not supported"},
    {87, "Invalid argument"},
    {122, "Result too large"},
};

constexpr uint32_t kErrorToStringSize = 256;
constexpr char kUnknown[] = "Unknown Error: ";
constexpr uint32_t kUnknownLength = sizeof kUnknown - 1;

// Copies at most size - 1 bytes and returns the number copied. size must not be 0, since size - 1
// would wrap.
uint32_t CopyTerminated(char* out, uint32_t size, const char* text, uint32_t length) {
    uint32_t n = length < size - 1 ? length : size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return n;
}

// The target attribute allows the instruction in this function without enabling it for the whole
// build, so call it only after HasRdRand has answered true. *value is written only on success.
__attribute__((target("rdrnd"))) bool RdRandStep(uint32_t* value) {
    unsigned int v = 0;
    if (!_rdrand32_step(&v)) return false;
    *value = v;
    return true;
}

bool HasRdRand() {
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & bit_RDRND) != 0;
}

}  // namespace

zcSystemErrorKind zcSystemErrorKindFromWin32(uint32_t error) {
    for (const KindEntry& e : kKinds)
        if (e.error == error) return e.kind;
    return zcSystemErrorKind_Other;
}

uint32_t zcErrorToString(char* out, const uint32_t* error) {
    for (const OwnText& t : kOwnTexts)
        if (t.error == *error)
            return CopyTerminated(out, kErrorToStringSize, t.text,
                                  static_cast<uint32_t>(std::strlen(t.text)));
    return zcFormatSystemError(out, kErrorToStringSize, *error);
}

uint32_t zcFormatSystemError(char* out, uint32_t size, uint32_t error) {
    if (!out || size == 0) return 0;
    // The system table's messages end in ".\r\n"; a message that does not fit the
    // buffer with its terminator is not delivered at all.
    if (const char* text = platform::Win32ErrorText(error)) {
        std::string message = std::string(text) + "\r\n";
        uint32_t length = static_cast<uint32_t>(message.size());
        // The fit is judged with the line break still on: "Access is denied." needs 17 + 2 + 1 =
        // 20 bytes, though only 16 characters are delivered.
        if (length + 1 <= size) {
            if (length > 2 && message[length - 3] == '.') length -= 3;
            return CopyTerminated(out, size, message.data(), length);
        }
    }
    CopyTerminated(out, size, kUnknown, kUnknownLength);
    uint32_t room = size > kUnknownLength ? size - kUnknownLength : 0;
    uint32_t digits = zcFormatInt32(out + kUnknownLength, room, static_cast<int32_t>(error));
    // With size 17 there is room for 2 bytes, so 123456 leaves one digit and the terminator goes
    // to index 16; the result still counts all 6 digits, 21. With no room, the terminator from
    // CopyTerminated stands.
    if (room > 0) out[kUnknownLength + (digits < room ? digits : room - 1)] = '\0';
    return kUnknownLength + digits;
}

int32_t zcGetComputerName(char* out) {
    constexpr size_t kSize = 780;
    // A local buffer keeps out unchanged when the query fails.
    char name[kSize];
    if (const uint32_t result = platform::HostName(name, sizeof name))
        return static_cast<int32_t>(result);
    std::memcpy(out, name, std::strlen(name) + 1);
    return 0;
}

bool zcRdRand32(uint32_t* out) {
    // The processor is asked once, on the first call.
    static const bool available = HasRdRand();
    if (!available) return false;
    // A step can fail for a moment when no random value is ready, so a few tries are made.
    for (int i = 0; i < 5; ++i)
        if (RdRandStep(out)) return true;
    return false;
}
