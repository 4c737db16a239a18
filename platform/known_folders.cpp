#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/file_ops.h"

namespace platform {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

std::string HomeFolder() {
    std::string home = Env("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::string XdgOr(const char* var, const char* under_home) {
    std::string v = Env(var);
    return v.empty() ? HomeFolder() + under_home : v;
}

std::string TempFolder() {
    std::string t = Env("TMPDIR");
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t.empty() ? std::string("/tmp") : t;
}

}  // namespace

std::string MachineRoot() {
    std::string root = Env("KORVALEN_ROOT");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string KnownFolderPath(KnownFolder folder) {
    const std::string root = MachineRoot();
    if (!root.empty()) {
        switch (folder) {
            case KnownFolder::ProgramData:
                return root + "/ProgramData";
            case KnownFolder::RoamingAppData:
                return root + "/AppData/Roaming";
            case KnownFolder::LocalAppData:
                return root + "/AppData/Local";
            case KnownFolder::Temp:
                return root + "/Temp";
            case KnownFolder::Runtime:
                return root + "/Run";
            case KnownFolder::Registry:
                return root + "/Registry";
            case KnownFolder::TrustStore:
                return root + "/TrustStore";
        }
    }
    switch (folder) {
        case KnownFolder::ProgramData:
            return "/var/lib/korvalen";
        case KnownFolder::RoamingAppData:
            return XdgOr("XDG_CONFIG_HOME", "/.config");
        case KnownFolder::LocalAppData:
            return XdgOr("XDG_DATA_HOME", "/.local/share");
        case KnownFolder::Temp:
            return TempFolder();
        case KnownFolder::Runtime: {
            std::string run = Env("XDG_RUNTIME_DIR");
            return run.empty() ? TempFolder() + "/korvalen-" + std::to_string(::geteuid()) : run;
        }
        case KnownFolder::Registry:
            return XdgOr("XDG_CONFIG_HOME", "/.config") + "/korvalen/registry";
        case KnownFolder::TrustStore:
            return "/etc/korvalen/trust";
    }
    return TempFolder();
}

uint32_t EnsureFolder(const std::string& path, bool per_user) {
    if (path.empty()) return kErrorInvalidParameter;
    std::string failed;
    const int err = MakeDirectoryPath(path, 0, per_user ? 0700 : 0755, &failed);
    if (err == EEXIST) return kErrorDirectory;
    return err == 0 ? kErrorSuccess : Win32ErrorFromErrnoForPath(err, failed.c_str());
}

uint32_t CheckPrivateFolder(const std::string& path, const char* what) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? kErrorPathNotFound
                               : Win32ErrorFromErrnoForPath(errno, path.c_str());
    char why[96] = {};
    if (!S_ISDIR(st.st_mode)) {
        std::snprintf(why, sizeof why, "it is not a folder");
    } else if (st.st_uid != ::geteuid()) {
        std::snprintf(why, sizeof why, "it belongs to user %u, not to user %u",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    } else if ((st.st_mode & 0777) != 0700) {
        std::snprintf(why, sizeof why, "its mode is %04o, not 0700",
                      static_cast<unsigned>(st.st_mode & 0777));
    }
    if (!why[0]) return kErrorSuccess;
    std::fprintf(stderr, "%s %s is refused: %s\n", what, path.c_str(), why);
    return kErrorAccessDenied;
}

size_t ExecutablePath(char* out, size_t size) {
    if (!out || size == 0) return 0;
    const ssize_t n = ::readlink("/proc/self/exe", out, size - 1);
    out[n > 0 ? n : 0] = '\0';
    return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string ExecutablePath() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

bool SafeFromOtherUsers(const std::string& path, const char* what) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    const char* why = nullptr;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        why = "it belongs to another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "its group or other users can change it";
    if (!why) return true;
    std::fprintf(stderr, "%s %s is ignored: %s\n", what, path.c_str(), why);
    return false;
}

}  // namespace platform
