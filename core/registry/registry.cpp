#include "core/registry/registry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/utf.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace Korvalen::Registry {
namespace {

constexpr char kMakerKey[] = "Software\\Korvalen\\";
constexpr char kUuidSubKey[] = "Korvalen Error";
constexpr char kUuidValue[] = "UserUUID";
constexpr DWORD kUuidBufferSize = 8192;

// Copies UTF-8 into `out` (at most `size` bytes with the NUL), cutting before a
// character that no longer fits.
void CopyUtf8Bounded(const std::string& text, char* out, size_t size) {
    if (!out || size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

void MakeUserKeyPath(const char* subKey, char out[kKeyPathSize]) {
    std::snprintf(out, kKeyPathSize, "%s%s", kMakerKey, subKey ? subKey : "");
}

DWORD QueryValue(HKEY root, const char* keyPath, const char* valueName, DWORD* type, void* data,
                 DWORD dataSize, DWORD* outSize) {
    if (!keyPath) return platform::kErrorInvalidParameter;
    if (const DWORD err = platform::RegistryOpenKey(root, keyPath)) return err;
    DWORD size = dataSize;
    const DWORD err =
        platform::RegistryQueryValue(root, keyPath, valueName ? valueName : "", type, data, &size);
    if (outSize) *outSize = size;
    return err;
}

bool GetUserValue(const char* subKey, const char* valueName, DWORD* type, void* data,
                  DWORD dataSize, DWORD* outSize) {
    if (outSize) *outSize = 0;
    if (type) *type = REG_DWORD;
    char path[kKeyPathSize];
    MakeUserKeyPath(subKey, path);
    const DWORD err = QueryValue(HKEY_CURRENT_USER, path, valueName, type, data, dataSize, outSize);
    if (err) {
        platform::SetLastError(err);
        return false;
    }
    return true;
}

bool SetUserUUIDValue(const BYTE* data, DWORD size) {
    char path[kKeyPathSize];
    MakeUserKeyPath(kUuidSubKey, path);
    const DWORD err =
        platform::RegistrySetValue(HKEY_CURRENT_USER, path, kUuidValue, REG_SZ, data, size);
    if (err) {
        platform::SetLastError(err);
        return false;
    }
    return true;
}

bool ReadUserUUID(char* out, size_t outSize) {
    std::vector<BYTE> buffer(kUuidBufferSize, 0);
    DWORD type = 0, size = 0;
    if (!GetUserValue(kUuidSubKey, kUuidValue, &type, buffer.data(), kUuidBufferSize, &size))
        return false;
    if (type == REG_SZ) {
        // The stored text may carry no NUL: it ends at the reported size.
        std::vector<char16_t> units(size / 2 + 1, 0);
        std::memcpy(units.data(), buffer.data(), size / 2 * 2);
        std::string utf8(units.size() * 3 + 1, '\0');
        uint32_t written = 0;
        Korvalen::String::WideToUtf8(utf8.data(), static_cast<uint32_t>(utf8.size()), units.data(),
                                     -1, &written);
        utf8.resize(std::strlen(utf8.c_str()));
        CopyUtf8Bounded(utf8, out, outSize);
    } else if (type == REG_DWORD) {
        uint32_t value = 0;
        std::memcpy(&value, buffer.data(), sizeof value);
        if (out && outSize) std::snprintf(out, outSize, "%u", value);
    }
    return true;
}

bool WriteUserUUID(const char* utf8Uuid) {
    if (!utf8Uuid) {
        platform::SetLastError(platform::kErrorInvalidParameter);
        return false;
    }
    // UTF-16 never needs more units than the UTF-8 has bytes.
    std::vector<char16_t> wide(std::strlen(utf8Uuid) + 1, 0);
    Korvalen::String::Utf8ToWide(wide.data(), static_cast<uint32_t>(wide.size()), utf8Uuid);
    size_t units = 0;
    while (units < wide.size() && wide[units]) ++units;
    return SetUserUUIDValue(reinterpret_cast<const BYTE*>(wide.data()),
                            static_cast<DWORD>(units * sizeof(char16_t)));
}

}  // namespace Korvalen::Registry
