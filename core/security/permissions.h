#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Access checks of the setup program's folders and files for the calling
// process, and the escalating repair of their access lists.
namespace Korvalen::Security {

// The rights a grant entry gives, in the system's numbers.
inline constexpr uint32_t FILE_ALL_ACCESS = 0x1F01FF;
inline constexpr uint32_t GRANT_ACCESS = 1;
inline constexpr uint32_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr uint32_t CONTAINER_INHERIT_ACE = 0x2;

// The well-known groups that receive access.
inline constexpr char kAdministratorsSid[] = "S-1-5-32-544";
inline constexpr char kUsersSid[] = "S-1-5-32-545";
inline constexpr char kInteractiveSid[] = "S-1-5-4";

struct GrantEntry {
    uint32_t accessMask = FILE_ALL_ACCESS;
    uint32_t mode = GRANT_ACCESS;
    uint32_t inheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    std::string trusteeSid;
};

// True when the calling process may read, write and enter the path (read and
// write for a file). A missing path fails.
bool CheckPathAccess(const char* utf8Path);

// The same on a path already converted for the system ('/' separators).
bool CheckPathAccessWide(const char* utf8Path, const char* path);

// Repairs the path's rights step by step until the check passes; true when it
// passes at the end.
bool RepairPathPermissions(const char* utf8Path);

// Adds the rights the program needs for the owner, keeping the path's other
// rights (and taking write away from other users).
bool GrantWellKnownAccess(const char* utf8Path, const char* path);

// Replaces the path's rights with those of the entries only, inheriting
// nothing. An entry of the local users' groups gives the owner what the
// program needs and other users read and execute, never write; an entry for
// the owner's own user gives the owner what the program needs. An empty list
// leaves the rights unchanged and answers false.
bool ReplaceDacl(const char* path, const GrantEntry* entries, size_t count);

}  // namespace Korvalen::Security
