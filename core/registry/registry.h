#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry.h"

// Per-user registry values under the maker's software key of the current
// user's hive, and the user's UUID shared with the error reporter.
namespace Korvalen::Registry {

using DWORD = uint32_t;
using BYTE = uint8_t;
using HKEY = platform::RegistryHive;

inline constexpr HKEY HKEY_CURRENT_USER = platform::RegistryHive::CurrentUser;
inline constexpr HKEY HKEY_LOCAL_MACHINE = platform::RegistryHive::LocalMachine;
inline constexpr DWORD REG_SZ = platform::kRegSz;
inline constexpr DWORD REG_DWORD = platform::kRegDword;

inline constexpr size_t kKeyPathSize = 260;

// "Software\Korvalen\" + subKey, cut at 259 characters.
void MakeUserKeyPath(const char* subKey, char out[kKeyPathSize]);

// Reads a value of the key; answers the system error code (0 on success).
// `*outSize` starts as `dataSize` and ends as the value's size.
DWORD QueryValue(HKEY root, const char* keyPath, const char* valueName, DWORD* type, void* data,
                 DWORD dataSize, DWORD* outSize);

// QueryValue under the current user's "Software\Korvalen\<subKey>"; a failure
// becomes the thread's last error and the answer false.
bool GetUserValue(const char* subKey, const char* valueName, DWORD* type, void* data,
                  DWORD dataSize, DWORD* outSize);

// Stores "UserUUID" (REG_SZ, the bytes as given) under "Software\Korvalen\Korvalen Error".
bool SetUserUUIDValue(const BYTE* data, DWORD size);

// The stored UUID as UTF-8 (a REG_DWORD as its decimal text); false, with
// `out` unchanged, when there is none.
bool ReadUserUUID(char* out, size_t outSize);

// Stores the UUID as UTF-16 without a terminating NUL.
bool WriteUserUUID(const char* utf8Uuid);

}  // namespace Korvalen::Registry
