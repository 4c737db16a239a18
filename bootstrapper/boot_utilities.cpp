#include "bootstrapper/boot_utilities.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

#include <pcre.h>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "core/debug/error_state.h"
#include "core/file/file_system.h"
#include "core/log/log.h"
#include "core/security/permissions.h"
#include "core/text/strings.h"
#include "platform/access.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/file_version.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace Bootstrapper {
namespace {

constexpr int kDiskFullCode = 11;
constexpr int kSetupErrorDiskFull = 12;
// The permission walk joins its paths in a buffer of this size.
constexpr size_t kWalkPathBuffer = 1024;
// The longest sibling path that the search keeps, and the longest folder.
constexpr size_t kMaxSiblingPath = 259;
constexpr size_t kMaxSiblingFolder = 260;

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

char SeparatorKind(const std::string& path) {
    for (const char c : path)
        if (IsSeparator(c)) return c;
    return '\0';
}

// The join into a buffer of `size` bytes; false when the result was cut.
bool JoinBounded(std::string& out, const std::string& folder, const std::string& leaf,
                 size_t size) {
    std::vector<char> buffer(size + 1, '\0');
    Korvalen::String::JoinPath(buffer.data(), static_cast<int>(buffer.size()), folder.c_str(),
                               leaf.c_str());
    out = buffer.data();
    return out == JoinPathWhole(folder, leaf);
}

bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) !=
            std::toupper(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    return EqualsIgnoringCase(text.substr(0, prefix.size()).c_str(), prefix.c_str());
}

// --- the permission walk ------------------------------------------------------

enum class EntryKind { kMissing, kFile, kFolder, kOther };

// The kind of the path's own object: a symbolic link is "other" and is never
// followed, so a link planted in the tree cannot lead the walk (which may run
// with administrator rights) to files outside it.
EntryKind KindOf(const std::string& path) {
    switch (platform::GetPathKind(platform::SystemPath(path), false)) {
        case platform::PathKind::kMissing:
            return EntryKind::kMissing;
        case platform::PathKind::kFolder:
            return EntryKind::kFolder;
        case platform::PathKind::kFile:
            return EntryKind::kFile;
        case platform::PathKind::kOther:
            break;
    }
    return EntryKind::kOther;
}

// With root's rights the walk changes only what this program may change for
// the user who asked for them: the program's own data folders, or a tree of
// the invoking user (PKEXEC_UID, SUDO_UID) and only that user's entries in it,
// never on another file system. Other entries are only checked. Folders from
// options or found files (--agentdir, a planted .agent.db) then never turn a
// recursive repair as root on someone else's tree (such as /tmp).
struct RootGuard {
    bool active = false;   // the walk runs as root
    bool refused = false;  // the walk's path is neither kind of tree
    uint64_t device = 0;   // the file system of the walk's path
    bool ownerOnly = false;
    uint32_t owner = 0;  // with ownerOnly: the invoking user
};

bool IsBelow(const std::string& path, const std::string& folder) {
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

RootGuard MakeRootGuard(const std::string& path) {
    RootGuard guard;
    if (platform::CurrentEffectiveUserId() != 0) return guard;
    guard.active = true;
    platform::PathIdentity identity;
    const std::string system = platform::SystemPath(path);
    if (!platform::GetPathIdentity(system, false, &identity)) return guard;
    guard.device = identity.device;
    const std::string resolved = platform::ResolvePath(system);
    const std::string programData = platform::KnownFolderPath(platform::KnownFolder::ProgramData);
    for (const char* leaf : {"/Tarnwick", "/Korvalen"}) {
        if (IsBelow(resolved, platform::ResolvePath(programData + leaf))) return guard;
    }
    platform::InvokingUser user;
    if (platform::FindInvokingUser(&user) && identity.owner == user.uid) {
        guard.ownerOnly = true;
        guard.owner = user.uid;
        return guard;
    }
    guard.refused = true;
    return guard;
}

// Whether the guard lets the walk change (and enter) the entry.
bool MayChange(const RootGuard& guard, const std::string& path) {
    if (!guard.active) return true;
    if (guard.refused) return false;
    platform::PathIdentity identity;
    if (!platform::GetPathIdentity(platform::SystemPath(path), false, &identity)) return false;
    if (identity.device != guard.device) return false;
    return !guard.ownerOnly || identity.owner == guard.owner;
}

struct Walk {
    int depth;
    bool force;
    bool ok = true;
    std::function<bool(const char*)> skip;
    RootGuard guard;
    bool checkOnly = false;  // the whole tree is checked, nothing changed
};

void LogInfo(const char* what, const std::string& path) {
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelInfo) << what << path << "'";
}
void LogFailure(const char* what, const std::string& path) {
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError) << what << path << "'";
}

// Repairs the entry when forced or when its check fails; answers whether it
// was repaired now.
bool CheckOrRepair(Walk& walk, const std::string& path, bool folder) {
    if (!walk.force && Korvalen::Security::CheckPathAccess(path.c_str())) return false;
    if (Korvalen::Security::RepairPathPermissions(path.c_str()) &&
        Korvalen::Security::CheckPathAccess(path.c_str())) {
        LogInfo(folder ? "Successfully repaired the folder permissions of '"
                       : "Successfully repaired the file permissions of '",
                path);
        return true;
    }
    LogFailure(folder ? "Failed to fix the folder permissions of '"
                      : "Failed to fix the file permissions of '",
               path);
    walk.ok = false;
    return false;
}

void ResetReadOnly(Walk& walk, const std::string& path) {
    Korvalen::File::FileInfo info{};
    if (!Korvalen::File::GetPathInfo(path.c_str(), &info)) {
        LogFailure("Failed to get the file info of '", path);
        return;
    }
    if (!(info.attributes & Korvalen::File::kAttributeReadOnly)) return;
    // The owner's write right, given to the path's own object (a link put in
    // the file's place since it was looked at is refused, not followed).
    if (platform::GrantOwnerAccess(platform::SystemPath(path)) != 0) {
        LogFailure("Failed to set the file attributes of '", path);
        walk.ok = false;
        return;
    }
    LogInfo("Successfully set the file attributes of '", path);
}

// An entry inside the walk's tree that the guard leaves alone (another user's,
// or on another file system): checked, never changed or entered.
void CheckOnly(Walk& walk, const std::string& path, bool folder) {
    if (Korvalen::Security::CheckPathAccess(path.c_str())) return;
    LogFailure(folder ? "Failed to fix the folder permissions of '"
                      : "Failed to fix the file permissions of '",
               path);
    walk.ok = false;
}

void Visit(Walk& walk, const std::string& folderPart, const std::string& name) {
    std::string full;
    if (!JoinBounded(full, folderPart, name, kWalkPathBuffer - 1)) {
        LogFailure("Path too long to check the permissions of '", full);
        walk.ok = false;
        return;
    }
    if (full.size() > 1 && IsSeparator(full.back())) full.pop_back();

    const EntryKind kind = KindOf(full);
    if (kind != EntryKind::kFile && kind != EntryKind::kFolder) return;  // gone, a link, or no file
    const bool folder = kind == EntryKind::kFolder;
    if (!folder && walk.skip(name.c_str())) return;
    if (walk.checkOnly || !MayChange(walk.guard, full)) {
        CheckOnly(walk, full, folder);
        // Inside a tree that may be changed, what may not is not entered.
        if (!folder || !walk.checkOnly || walk.depth == 0) return;
        const int saved = walk.depth;
        walk.depth = saved == -1 ? -1 : saved - 1;
        for (const std::string& child : ListFolderNames(full)) Visit(walk, full, child);
        walk.depth = saved;
        return;
    }
    if (!folder) {
        CheckOrRepair(walk, full, false);
        ResetReadOnly(walk, full);
        return;
    }

    const bool repaired = CheckOrRepair(walk, full, true);
    if (walk.depth == 0 && !repaired) return;
    const int saved = walk.depth;
    walk.depth = repaired || saved == -1 ? -1 : saved - 1;
    for (const std::string& child : ListFolderNames(full)) Visit(walk, full, child);
    walk.depth = saved;
}

// --- the versioned-sibling search ---------------------------------------------

int SiblingKind(const std::string& name, const std::string& base) {
    if (StartsWithIgnoringCase(name, base + ".beta.")) return kSiblingBeta;
    if (StartsWithIgnoringCase(name, base + ".ptr.")) return kSiblingPtr;
    if (StartsWithIgnoringCase(name, base + ".")) return kSiblingPlain;
    return 0;
}

// The base name as literal text of the pattern: inside \Q...\E every
// character stands for itself; an "\E" of the name itself ends the quote, is
// written as an escaped backslash and letter, and the quote begins again.
std::string QuotePattern(const std::string& text) {
    std::string out = "\\Q";
    size_t at = 0;
    for (size_t found; (found = text.find("\\E", at)) != std::string::npos; at = found + 2)
        out += text.substr(at, found - at) + "\\E\\\\E\\Q";
    return out + text.substr(at) + "\\E";
}

class SiblingPattern {
public:
    explicit SiblingPattern(const std::string& base) {
        const std::string pattern = "^" + QuotePattern(base) + "\\.(?:\\w+\\.)?(\\d*)$";
        const char* error = nullptr;
        int offset = 0;
        code_ = pcre_compile(pattern.c_str(), 0, &error, &offset, nullptr);
    }
    ~SiblingPattern() {
        if (code_) pcre_free(code_);
    }
    SiblingPattern(const SiblingPattern&) = delete;
    SiblingPattern& operator=(const SiblingPattern&) = delete;

    // The number of a matching name (0 when its digits are empty); false when
    // the name does not match or the number does not fit an int.
    bool Match(const std::string& name, int* number) const {
        if (!code_) return false;
        int vector[6];
        if (pcre_exec(code_, nullptr, name.data(), static_cast<int>(name.size()), 0, 0, vector, 6) <
            2)
            return false;
        long long value = 0;
        for (int i = vector[2]; i < vector[3]; ++i) {
            value = value * 10 + (name[static_cast<size_t>(i)] - '0');
            if (value > INT_MAX) return false;
        }
        *number = static_cast<int>(value);
        return true;
    }

private:
    pcre* code_ = nullptr;
};

struct SiblingPass {
    VersionedSiblingSearch* search;
    const std::string* folder;
    const SiblingPattern* pattern;
    char separator;
    bool found = false;
};

bool VisitSibling(const Korvalen::File::DirectoryEntry* entry) {
    auto& pass = *static_cast<SiblingPass*>(entry->user);
    if (!entry->isDirectory) return true;
    const std::string name = entry->name;
    const int kind = SiblingKind(name, pass.search->baseName);
    const int mask = pass.search->kindMask == 0 ? kSiblingPlain : pass.search->kindMask;
    if (kind == 0 || !(mask & kind)) return true;
    const std::string candidate =
        *pass.folder + name + pass.separator + pass.search->baseName + ".exe";
    if (Korvalen::File::GetPathKind(candidate.c_str()) != Korvalen::File::kPathFile) return true;
    int number = 0;
    if (!pass.pattern->Match(name, &number)) return true;
    pass.found = true;
    if (number > pass.search->bestNumber && candidate.size() < kMaxSiblingPath) {
        pass.search->bestNumber = number;
        pass.search->bestPath = candidate;
    }
    return true;
}

}  // namespace

std::vector<std::string> ListFolderNames(const std::string& path) {
    std::vector<std::string> names;
    Korvalen::File::EnumerateDirectory(
        path.c_str(), &names,
        [](const Korvalen::File::DirectoryEntry* entry) {
            static_cast<std::vector<std::string>*>(entry->user)->push_back(entry->name);
            return true;
        },
        false);
    return names;
}

std::string JoinPathWhole(const std::string& folder, const std::string& leaf) {
    const size_t size = folder.size() + leaf.size() + 3;
    std::vector<char> buffer(size, '\0');
    Korvalen::String::JoinPath(buffer.data(), static_cast<int>(size), folder.c_str(), leaf.c_str());
    return buffer.data();
}

bool AppendPath(std::string& out, const std::string& folder, const std::string& leaf) {
    return JoinBounded(out, folder, leaf, kMaxAppendedPath);
}

bool EnsureDirectory(const std::string& path, bool raiseOnDiskFull) {
    if (Korvalen::File::CreateDirectory(path.c_str(), true)) return true;
    if (Korvalen::File::GetPathKind(path.c_str()) == Korvalen::File::kPathDirectory) return true;
    // The folder layer reports a full disk through the system error alone.
    const Korvalen::Debug::ThreadErrorState* state = Korvalen::Debug::GetThreadErrorState();
    const bool diskFull = state && (state->errorCode == kDiskFullCode ||
                                    state->systemError == platform::kErrorDiskFull ||
                                    state->systemError == platform::kErrorHandleDiskFull);
    if (raiseOnDiskFull && diskFull) throw BootstrapperException(kSetupErrorDiskFull);
    return false;
}

bool DefaultPermissionSkipFilter(const char* name) {
    if (!name) return false;
    const char* extension = Korvalen::String::FindExtension(name, 1);
    if (extension == name + std::strlen(name)) return false;  // no "." at all
    return EqualsIgnoringCase(extension, "DS_Store") || EqualsIgnoringCase(extension, "log");
}

bool CheckAndRepairPermissions(const std::string& path, int depth, bool force,
                               const std::function<bool(const char*)>& skip) {
    Walk walk{depth, force, true, skip ? skip : DefaultPermissionSkipFilter, MakeRootGuard(path)};
    // A tree that root may not change is only checked; a forced repair (the
    // elevated process's) cannot be done there at all.
    walk.checkOnly = walk.guard.refused;
    if (!force || !walk.checkOnly) Visit(walk, path, "");
    if (walk.checkOnly && (force || !walk.ok)) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelWarning)
            << "Permissions are repaired as administrator only in the program's data folders or "
               "in a tree of the invoking user, not in '"
            << path << "'";
        return false;
    }
    return walk.ok;
}

bool GetFileVersion(const char* path, int version[4]) {
    if (!version) return false;
    for (int i = 0; i < 4; ++i) version[i] = -1;
    if (!path || !*path || Korvalen::File::GetPathKind(path) != Korvalen::File::kPathFile)
        return false;
    platform::FixedFileInfo info;
    if (platform::ReadFixedFileInfo(platform::SystemPath(path), &info) != 0) return false;
    version[0] = static_cast<int>(info.fileVersionMS >> 16);
    version[1] = static_cast<int>(info.fileVersionMS & 0xFFFF);
    version[2] = static_cast<int>(info.fileVersionLS >> 16);
    version[3] = static_cast<int>(info.fileVersionLS & 0xFFFF);
    return true;
}

bool GetFileVersion(const std::string& path, int version[4]) {
    return GetFileVersion(path.c_str(), version);
}

std::string FormatVersion(const int version[4]) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

void FindNewestVersionedSibling(VersionedSiblingSearch& search, const char* executablePath) {
    const std::string path = executablePath ? executablePath : "";
    const char* last = Korvalen::String::FindLastSeparator(path.c_str(), path.size());
    if (!last) return;
    std::string folder = path.substr(0, static_cast<size_t>(last - path.c_str()) + 1);
    if (folder.size() > kMaxSiblingFolder) return;
    const char separator = SeparatorKind(folder);
    folder.back() = separator;
    const std::string fileName = path.substr(folder.size());
    search.baseName = fileName.substr(0, fileName.rfind('.'));
    if (search.baseName.size() > kMaxSiblingPath) return;

    const SiblingPattern pattern(search.baseName);
    SiblingPass pass{&search, &folder, &pattern, separator};
    Korvalen::File::EnumerateDirectory(folder.c_str(), &pass, VisitSibling, false);
    if (!pass.found) {
        search.kindMask = kSiblingAny;
        Korvalen::File::EnumerateDirectory(folder.c_str(), &pass, VisitSibling, false);
    }
}

bool Base64Encode(char* out, uint32_t* outLength, const uint8_t* data, uint32_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint64_t needed = (uint64_t{length} + 2) / 3 * 4;
    if (!outLength || *outLength < needed || (needed && (!out || !data))) return false;
    uint32_t o = 0;
    for (uint32_t i = 0; i < length; i += 3) {
        const uint32_t left = length - i;
        const uint32_t group = uint32_t{data[i]} << 16 |
                               (left > 1 ? uint32_t{data[i + 1]} << 8 : 0) |
                               (left > 2 ? data[i + 2] : 0);
        out[o++] = kAlphabet[group >> 18 & 63];
        out[o++] = kAlphabet[group >> 12 & 63];
        out[o++] = left > 1 ? kAlphabet[group >> 6 & 63] : '=';
        out[o++] = left > 2 ? kAlphabet[group & 63] : '=';
    }
    *outLength = o;
    return true;
}

}  // namespace Bootstrapper
