#include "core/security/permissions.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/access.h"
#include "platform/elevation.h"
#include "platform/file_ops.h"

namespace Korvalen::Security {
namespace {

std::vector<GrantEntry> WellKnownEntries() {
    std::vector<GrantEntry> entries;
    for (const char* sid : {kAdministratorsSid, kUsersSid, kInteractiveSid}) {
        GrantEntry e;
        e.trusteeSid = sid;
        entries.push_back(e);
    }
    return entries;
}

}  // namespace

bool CheckPathAccess(const char* utf8Path) {
    if (!utf8Path || !*utf8Path) return false;
    const std::string path = platform::SystemPath(utf8Path);
    return CheckPathAccessWide(utf8Path, path.c_str());
}

bool CheckPathAccessWide(const char* /*utf8Path*/, const char* path) {
    return path && platform::CheckAccess(path);
}

bool GrantWellKnownAccess(const char* /*utf8Path*/, const char* path) {
    return path && *path && platform::GrantOwnerAccess(path) == 0;
}

bool ReplaceDacl(const char* path, const GrantEntry* entries, size_t count) {
    if (!path || !*path || !entries || count == 0) return false;
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    const std::string ownerSid = platform::UserSidText(st.st_uid);
    bool owner = false, othersRead = false;
    for (size_t i = 0; i < count; ++i) {
        const GrantEntry& e = entries[i];
        if (e.mode != GRANT_ACCESS) continue;
        if (e.trusteeSid == kUsersSid || e.trusteeSid == kInteractiveSid) {
            owner = true;
            othersRead = true;
        } else if (e.trusteeSid == ownerSid) {
            owner = true;
        }
    }
    return platform::SetAccessExactly(path, owner, othersRead) == 0;
}

bool RepairPathPermissions(const char* utf8Path) {
    if (!utf8Path || !*utf8Path) return false;
    const std::string path = platform::SystemPath(utf8Path);
    if (GrantWellKnownAccess(utf8Path, path.c_str()) && CheckPathAccessWide(utf8Path, path.c_str()))
        return true;

    std::vector<GrantEntry> entries = WellKnownEntries();
    if (ReplaceDacl(path.c_str(), entries.data(), entries.size()) &&
        CheckPathAccessWide(utf8Path, path.c_str()))
        return true;

    GrantEntry user;
    user.trusteeSid = platform::UserSidText(::geteuid());
    entries.push_back(user);
    ReplaceDacl(path.c_str(), entries.data(), entries.size());
    return CheckPathAccessWide(utf8Path, path.c_str());
}

}  // namespace Korvalen::Security
