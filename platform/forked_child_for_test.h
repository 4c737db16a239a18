#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>

// Tests that check what an unprivileged user meets run that part in a forked
// child which drops to the user first (only root can).
namespace platform::testing {

// The exit code of a child that could not become the user.
constexpr int kCouldNotBecomeUser = 3;

// Runs `body` in a forked child that first becomes the user `uid` with the
// group `gid`. Answers the child's exit code (the body's answer, or
// kCouldNotBecomeUser), or 200 + the signal number when a signal ended it.
inline int RunForkedAsUser(uint32_t uid, uint32_t gid, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(kCouldNotBecomeUser);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status)
                             : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace platform::testing
