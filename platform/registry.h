#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The registry stand-in: typed values (a type number and bytes) under key paths
// of two hives, each hive kept in one file under the registry folder
// (KnownFolder::Registry). Every change is a read-modify-write under an
// exclusive file lock and ends with an atomic replace of the hive's file, so
// readers never see half a file and concurrent writers, also in different
// processes, lose nothing. Key paths use '\' between keys and compare without
// regard to ASCII letter case, as the system's registry does; value names too.
// Results are Win32 error codes (0 success, 2 missing key or value, 234 buffer
// too small, 87 bad argument).
namespace platform {

enum class RegistryHive {
    CurrentUser,   // HKEY_CURRENT_USER
    LocalMachine,  // HKEY_LOCAL_MACHINE
};

// Value types keep the system's numbers.
enum RegistryType : uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegDwordBigEndian = 5,
    kRegLink = 6,
    kRegMultiSz = 7,
    kRegQword = 11,
};

// The file that holds the hive.
std::string RegistryHivePath(RegistryHive hive);

// 0 when the key exists, else 2.
uint32_t RegistryOpenKey(RegistryHive hive, const std::string& key_path);

// Stores a value, creating the key and its parents when missing.
uint32_t RegistrySetValue(RegistryHive hive, const std::string& key_path,
                          const std::string& value_name, uint32_t type, const void* data,
                          uint32_t size);

// Reads a value. `*size` holds the buffer's size on entry and the value's size on
// return. With a null `data` only the type and size are reported (0). A buffer
// that is too small gets nothing and the answer is 234 (the size is reported).
// `type` may be null.
uint32_t RegistryQueryValue(RegistryHive hive, const std::string& key_path,
                            const std::string& value_name, uint32_t* type, void* data,
                            uint32_t* size);

// Removes one value (2 when there is none).
uint32_t RegistryDeleteValue(RegistryHive hive, const std::string& key_path,
                             const std::string& value_name);

// Removes a key with its values and sub-keys (2 when there is none).
uint32_t RegistryDeleteKey(RegistryHive hive, const std::string& key_path);

// The names of the values of a key (0, or 2 when the key is missing).
uint32_t RegistryListValues(RegistryHive hive, const std::string& key_path,
                            std::vector<std::string>* names);

}  // namespace platform
