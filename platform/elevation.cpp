/*
 * Decides whether the process counts as an administrator, who started it through sudo or pkexec,
 * and whether and how elevation is possible. Most answers can be steered by small files in the
 * machine root's Settings folder, which are read anew on each call. The files that change an
 * answer are first passed to SafeFromOtherUsers, and a refused file leaves the default answer in
 * place. RecordElevationRequest and ReadElevationRequests share one text format, so EscapeField
 * and SplitFields must change together.
 */
#include "platform/elevation.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

// Empty when there is no machine root. Callers test for that before adding a file name, or they
// would end up with a path directly under "/".
std::string SettingsFolder() {
    const std::string root = MachineRoot();
    return root.empty() ? std::string() : root + "/Settings";
}

// Takes null, so the result of getenv can be passed straight in. The whole text must be consumed:
// "12x" fails because end stops at the "x".
bool ParseId(const char* text, unsigned long* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    *out = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// Fields are separated by tabs and requests by line feeds, so those two and
// the backslash are escaped inside a field.
std::string EscapeField(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Without this case a field holding a backslash followed by "t" would be read back as a
        // tab.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
    // Starts with one field, so an empty line yields one empty string, and a tab at the end of a
    // line yields an empty last argument.
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char n = line[++i];
            // Characters other than "t" and "n" stand for themselves, which also turns a doubled
            // backslash back into one.
            fields.back().push_back(n == 't' ? '\t' : n == 'n' ? '\n' : n);
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

}  // namespace

bool IsAdministrator() {
    const uid_t euid = ::geteuid();
    if (euid == 0) return true;
    const std::string folder = SettingsFolder();
    if (folder.empty()) return false;
    const std::string file = folder + "/administrators";
    if (!SafeFromOtherUsers(file, "The administrators setting")) return false;
    std::ifstream in(file);
    // Words that are not numbers are passed over and do not end the search, so "x 1000" still
    // admits user 1000.
    for (std::string word; in >> word;) {
        unsigned long uid = 0;
        if (ParseId(word.c_str(), &uid) && uid == euid) return true;
    }
    return false;
}

bool FindInvokingUser(InvokingUser* user) {
    // Only a process with root's rights can start another as a given user.
    if (::geteuid() != 0) return false;
    unsigned long uid = 0, gid = 0;
    bool have_gid = false;
    // SUDO_UID takes precedence. PKEXEC_UID is consulted when it is unset or is not a number.
    if (ParseId(std::getenv("SUDO_UID"), &uid)) {
        have_gid = ParseId(std::getenv("SUDO_GID"), &gid);
    } else if (!ParseId(std::getenv("PKEXEC_UID"), &uid)) {
        return false;
    }
    // When root itself ran sudo there is no lesser user to go back to.
    if (uid == 0) return false;
    const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
    // pkexec passes no group, so the account's primary group is used, and a user without an
    // account entry is then refused. With a group from SUDO_GID such a user is accepted, and the
    // decimal id serves as the name.
    if (!have_gid) {
        if (!pw) return false;
        gid = pw->pw_gid;
    }
    user->uid = static_cast<uid_t>(uid);
    user->gid = static_cast<gid_t>(gid);
    user->name = pw ? pw->pw_name : std::to_string(uid);
    return true;
}

std::string UserSidText(uid_t uid) {
    return "S-1-22-1-" + std::to_string(uid);
}

ElevationHook ElevationTestHook() {
    const std::string folder = SettingsFolder();
    if (folder.empty()) return ElevationHook::kNone;
    const std::string file = folder + "/elevation";
    if (!SafeFromOtherUsers(file, "The elevation hook")) return ElevationHook::kNone;
    std::ifstream in(file);
    std::string word;
    // Reading a word skips white space, so a line feed after "decline" does no harm. An empty or
    // missing file and an unknown word all mean kNone.
    if (!(in >> word)) return ElevationHook::kNone;
    if (word == "decline") return ElevationHook::kDecline;
    if (word == "record") return ElevationHook::kRecord;
    if (word == "unavailable") return ElevationHook::kUnavailable;
    return ElevationHook::kNone;
}

bool ElevationAvailable() {
    // The hook is asked before the helper is looked for, so a test gets the same answer whether or
    // not pkexec is installed.
    switch (ElevationTestHook()) {
        case ElevationHook::kDecline:
        case ElevationHook::kRecord:
            return true;
        case ElevationHook::kUnavailable:
            return false;
        case ElevationHook::kNone:
            break;
    }
    return !FindElevationHelper().empty();
}

bool SecondaryLogonEnabled() {
    const std::string folder = SettingsFolder();
    if (folder.empty()) return true;
    const std::string file = folder + "/seclogon";
    if (!SafeFromOtherUsers(file, "The Secondary Logon setting")) return true;
    std::ifstream in(file);
    std::string word;
    // Enabled is the default: a missing or empty file counts as enabled, and just the first word
    // "disabled" turns the service off.
    return !(in >> word) || word != "disabled";
}

uint32_t RecordElevationRequest(const std::string& path,
                                const std::vector<std::string>& arguments) {
    const std::string folder = SettingsFolder();
    // Without a machine root there is nowhere to keep the record, which is reported as an error
    // and not ignored.
    if (folder.empty()) return kErrorInvalidFunction;
    if (uint32_t err = EnsureFolder(folder, false)) return err;
    std::string line = EscapeField(path);
    // The tab goes in unescaped, as the separator. Arguments "a" and "" after "/p" give "/p", tab,
    // "a", tab, so the empty one survives.
    for (const std::string& a : arguments) line += "\t" + EscapeField(a);
    line += "\n";
    const std::string file = folder + "/elevation-requests";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Win32ErrorFromErrnoForPath(errno, file.c_str());
    // One write under the lock, so concurrent requests never interleave.
    ::flock(fd, LOCK_EX);
    const ssize_t n = ::write(fd, line.data(), line.size());
    // Copied at once, because unlocking and closing can change errno.
    const int err = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return n == static_cast<ssize_t>(line.size()) ? kErrorSuccess : Win32ErrorFromErrno(err);
}

std::vector<std::vector<std::string>> ReadElevationRequests() {
    std::vector<std::vector<std::string>> out;
    const std::string folder = SettingsFolder();
    if (folder.empty()) return out;
    // A missing record gives an empty list, since the first getline fails. Splitting by line works
    // because line feeds inside fields were escaped on writing.
    std::ifstream in(folder + "/elevation-requests", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) out.push_back(SplitFields(line));
    return out;
}

std::string FindElevationHelper() {
    // Only the system's own folders: a search of $PATH would run whatever
    // program of that name a folder earlier in it (or ".") holds.
    for (const char* candidate : {"/usr/bin/pkexec", "/bin/pkexec"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return std::string();
}

}  // namespace platform
