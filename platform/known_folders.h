#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where the stand-ins keep machine-level state. When the environment variable
// KORVALEN_ROOT is set, every folder lies under it, so a test runs in its own
// temporary root and never touches the real machine; otherwise the XDG folders
// and /var/lib give the defaults.
namespace platform {

enum class KnownFolder {
    ProgramData,     // machine-wide program data (the platform's install folder lives here)
    RoamingAppData,  // per-user application data that follows the user
    LocalAppData,    // per-user application data of this machine
    Temp,            // temporary files
    Runtime,         // pipes, locks and other per-boot objects
    Registry,        // the registry hives' files
    TrustStore,      // certificates trusted by the code-signature check
};

// The machine root: the value of KORVALEN_ROOT, or empty when unset or empty.
std::string MachineRoot();

// The folder's path, UTF-8, without a trailing '/'. The folder is not created.
std::string KnownFolderPath(KnownFolder folder);

// Creates the folder and its missing parents (mode 0700 for per-user folders,
// 0755 otherwise). Answers 0 or a Win32 error code.
uint32_t EnsureFolder(const std::string& path, bool per_user);

// Whether the folder may hold state that only this user may touch (sockets,
// locks): it must belong to the effective user and have mode 0700. Answers 0;
// 3 when it does not exist; 5 when it is no such folder, with the reason
// printed to the error stream as "<what> <path> is refused: ...".
uint32_t CheckPrivateFolder(const std::string& path, const char* what);

// The path of the running executable into `out`, NUL-terminated and cut to
// fit: the length written, or 0 (with `out` holding "") when it cannot be
// read. Safe in a signal handler.
size_t ExecutablePath(char* out, size_t size);
// The same as a string, of any length ("" when it cannot be read).
std::string ExecutablePath();

// Whether state found at `path` may be trusted although KORVALEN_ROOT may have
// moved it: the path must be owned by root or the effective user, and neither
// group nor others may write it. A missing path is fine (there is nothing to
// trust). Otherwise false, with the reason printed to the error stream as
// "<what> <path> is ignored: ...".
bool SafeFromOtherUsers(const std::string& path, const char* what);

}  // namespace platform
