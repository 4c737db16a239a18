#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

// Helpers of the setup application's tests: the build folder, files, and
// children that run as an unprivileged user.
namespace Bootstrapper::testing {

constexpr uid_t kNobody = 65534;
// The exit code of a child that cannot reach its folder as the other user.
constexpr int kUnreachable = 77;

// The build folder: ctest names it; a test binary run directly looks beside
// its own folder (build/tests).
inline std::filesystem::path BuildDir() {
    const char* dir = std::getenv("KORVALEN_TEST_BINARY_DIR");
    if (dir && *dir) return dir;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Runs `body` in a forked child; its answer is the child's exit code.
inline int InChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status)
                             : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Runs `body` in a forked child that gives `folder` itself to the unprivileged
// user and becomes that user; what the body creates belongs to that user, what
// the caller put into the folder stays the caller's. kUnreachable when that
// user cannot enter the folder (a temporary folder under a private home).
inline int AsNobody(const std::string& folder, const std::function<int()>& body) {
    if (::chown(folder.c_str(), kNobody, kNobody) != 0) return 100;
    return InChild([&] {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 101;
        if (::access(folder.c_str(), X_OK) != 0) return kUnreachable;
        return body();
    });
}

// Runs a program to its end; its exit code, or -1 when it could not start.
inline int RunProgram(const std::string& path, const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.arguments = arguments;
    platform::ChildProcess child;
    if (platform::SpawnProcess(path, options, &child) != 0) return -1;
    uint32_t code = 0;
    platform::WaitForProcess(&child, -1, &code);
    return static_cast<int>(code);
}

}  // namespace Bootstrapper::testing
