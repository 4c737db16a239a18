#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A machine root of its own for one test: a fresh temporary folder named after
// the test and the process, set as KORVALEN_ROOT while the object lives.
namespace platform {

class ScopedTestRoot {
public:
    explicit ScopedTestRoot(const std::string& name) {
        path_ = std::filesystem::temp_directory_path() /
                (name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        ::setenv("KORVALEN_ROOT", path_.c_str(), 1);
    }
    ~ScopedTestRoot() {
        ::unsetenv("KORVALEN_ROOT");
        std::error_code ec;
        // Folders a test made unreadable must not stop the clean-up.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    ScopedTestRoot(const ScopedTestRoot&) = delete;
    ScopedTestRoot& operator=(const ScopedTestRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

// Kills (SIGKILL) the process `pid` only while it is a process of `root` (its
// environment names the root as KORVALEN_ROOT); true when it was killed. A
// recorded pid may belong to a process that ended long ago, and with other
// tests' processes coming and going the number may name one of theirs by now:
// the process is held by a pidfd while its environment is read, and the kill
// goes through that pidfd, so it reaches the process that was looked at.
inline bool KillProcessOfRoot(pid_t pid, const std::string& root) {
    if (pid <= 0) return false;
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0 && errno != ENOSYS) return false;  // gone
    std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    bool mine = false;
    const std::string needle = "KORVALEN_ROOT=" + root;
    for (std::string var; std::getline(env, var, '\0');) mine = mine || var == needle;
    if (fd < 0) return mine && ::kill(pid, SIGKILL) == 0;  // no pidfds: the look just before
    // Still alive after the look: the environment read was this process's.
    const bool killed = mine && ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0 &&
                        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    ::close(static_cast<int>(fd));
    return killed;
}

}  // namespace platform
