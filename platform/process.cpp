#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/errors.h"
#include "platform/known_folders.h"

extern char** environ;

namespace platform {
namespace {

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    return -1;
}

uint32_t ExitCodeOf(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return 0;
}

void CloseHandle(ChildProcess* child) {
    if (child->pidfd >= 0) ::close(child->pidfd);
    child->pidfd = -1;
    child->pid = 0;
}

// The environment of a child started as another user: that user's identity
// variables replace the caller's, and the variables naming the elevation go.
std::vector<std::string> UserEnvironment(uid_t uid) {
    std::vector<std::string> env;
    const passwd* pw = ::getpwuid(uid);
    for (char** e = environ; e && *e; ++e) {
        const std::string var = *e;
        const std::string name = var.substr(0, var.find('='));
        if (name.rfind("SUDO_", 0) == 0 || name == "PKEXEC_UID") continue;
        if (pw && (name == "HOME" || name == "USER" || name == "LOGNAME" || name == "SHELL"))
            continue;
        env.push_back(var);
    }
    if (pw) {
        env.push_back(std::string("HOME=") + (pw->pw_dir ? pw->pw_dir : "/"));
        env.push_back(std::string("USER=") + pw->pw_name);
        env.push_back(std::string("LOGNAME=") + pw->pw_name);
        if (pw->pw_shell) env.push_back(std::string("SHELL=") + pw->pw_shell);
    }
    return env;
}

std::vector<gid_t> UserGroups(uid_t uid, gid_t gid) {
    std::vector<gid_t> groups{gid};
    const passwd* pw = ::getpwuid(uid);
    if (!pw) return groups;
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        ::getgrouplist(pw->pw_name, gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(count > 0 ? count : 0));
    if (groups.empty()) groups.push_back(gid);
    return groups;
}

// Only async-signal-safe calls from here on: the parent may have threads.
[[noreturn]] void RunChild(const char* path, char* const* argv, char* const* envp, const char* dir,
                           const SpawnOptions& o, const std::vector<gid_t>& groups, int report) {
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) ::signal(sig, SIG_DFL);
    int err = 0;
    if (o.new_process_group && ::setpgid(0, 0) != 0) err = errno;
    if (!err && o.null_stdio) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3 && null >= 0 && !err; ++fd)
            if (::dup2(null, fd) < 0) err = errno;
        if (null < 0) err = errno;
        if (null > 2) ::close(null);
    }
    if (!err && o.as_user) {
        if (::setgroups(groups.size(), groups.data()) != 0 ||
            ::setresgid(o.gid, o.gid, o.gid) != 0 || ::setresuid(o.uid, o.uid, o.uid) != 0)
            err = errno ? errno : EPERM;
    }
    if (!err && dir && ::chdir(dir) != 0) err = errno;
    if (!err) {
        if (o.executable_fd >= 0) {
            ::syscall(SYS_execveat, o.executable_fd, "", argv, envp, AT_EMPTY_PATH);
        } else {
            ::execve(path, argv, envp);
        }
        err = errno;
    }
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

uint32_t StartFailure(int err, const std::string& path, int exec_fd) {
    if (err == EACCES && exec_fd < 0) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrorDirectory;
    }
    return exec_fd < 0 ? Win32ErrorFromErrnoForPath(err, path.c_str()) : Win32ErrorFromErrno(err);
}

}  // namespace

uint32_t SpawnProcess(const std::string& path, const SpawnOptions& o, ChildProcess* child) {
    *child = ChildProcess{};
    if (path.empty() || path.find('\0') != std::string::npos) return kErrorInvalidParameter;
    if (o.executable_fd < 0) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrorDirectory;
    }

    std::vector<std::string> env_storage;
    if (o.as_user) env_storage = UserEnvironment(o.uid);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : o.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::vector<gid_t> groups = o.as_user ? UserGroups(o.uid, o.gid) : std::vector<gid_t>{};

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
    int middle[2] = {-1, -1};  // the detached program's pid, from the middle process
    if (o.detached && ::pipe2(middle, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Win32ErrorFromErrno(err);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        for (int fd : {report[0], report[1], middle[0], middle[1]})
            if (fd >= 0) ::close(fd);
        return Win32ErrorFromErrno(err);
    }
    if (pid == 0) {
        ::close(report[0]);
        if (o.detached) {
            // The middle process starts the program and ends at once; it
            // sends the program's pid ahead of any start failure.
            const pid_t grandchild = ::fork();
            if (grandchild != 0) {
                const int32_t sent = grandchild < 0 ? -errno : grandchild;
                while (::write(middle[1], &sent, sizeof sent) < 0 && errno == EINTR) {
                }
                ::_exit(0);
            }
        }
        RunChild(path.c_str(), argv.data(), o.as_user ? envp.data() : environ,
                 o.working_directory.empty() ? nullptr : o.working_directory.c_str(), o, groups,
                 report[1]);
    }
    ::close(report[1]);
    if (o.detached) {
        ::close(middle[1]);
        int32_t sent = 0;
        ssize_t got;
        do {
            got = ::read(middle[0], &sent, sizeof sent);
        } while (got < 0 && errno == EINTR);
        ::close(middle[0]);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (got != static_cast<ssize_t>(sizeof sent) || sent <= 0) {
            ::close(report[0]);
            return Win32ErrorFromErrno(got == static_cast<ssize_t>(sizeof sent) ? -sent : EAGAIN);
        }
        child->pid = sent;
    } else {
        // The pidfd is taken before anything can reap the child, so it names our child.
        child->pid = pid;
        child->pidfd = OpenPidfd(pid);
    }

    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status;
        while (!o.detached && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        CloseHandle(child);
        return StartFailure(err, path, o.executable_fd);
    }
    return kErrorSuccess;
}

WaitOutcome WaitForProcess(ChildProcess* child, int timeout_ms, uint32_t* exit_code) {
    if (child->pid <= 0) return WaitOutcome::kError;
    if (child->pidfd >= 0 && timeout_ms != 0) {
        pollfd p{child->pidfd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeout_ms);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return WaitOutcome::kRunning;
    } else if (child->pidfd < 0 && timeout_ms != 0) {
        // Without pidfds: look every 10 ms.
        for (int waited = 0; timeout_ms < 0 || waited < timeout_ms; waited += 10) {
            int status;
            const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
            if (r == child->pid) {
                if (exit_code) *exit_code = ExitCodeOf(status);
                CloseHandle(child);
                return WaitOutcome::kExited;
            }
            if (r < 0) return WaitOutcome::kError;
            ::usleep(10000);
        }
        return WaitOutcome::kRunning;
    }
    int status;
    pid_t r;
    do {
        r = ::waitpid(child->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return WaitOutcome::kRunning;
    if (r < 0) return WaitOutcome::kError;
    if (exit_code) *exit_code = ExitCodeOf(status);
    CloseHandle(child);
    return WaitOutcome::kExited;
}

void ReleaseProcess(ChildProcess* child) {
    if (child->pid <= 0) return;
    uint32_t code;
    if (WaitForProcess(child, 0, &code) == WaitOutcome::kRunning) {
        const pid_t pid = child->pid;
        std::thread([pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    CloseHandle(child);
}

uint32_t TerminateProcess(const ChildProcess& child, bool force) {
    if (child.pid <= 0) return kErrorInvalidHandle;
    const int sig = force ? SIGKILL : SIGTERM;
#ifdef SYS_pidfd_send_signal
    if (child.pidfd >= 0) {
        if (::syscall(SYS_pidfd_send_signal, child.pidfd, sig, nullptr, 0) == 0)
            return kErrorSuccess;
        return Win32ErrorFromErrno(errno);
    }
#endif
    return ::kill(child.pid, sig) == 0 ? kErrorSuccess : Win32ErrorFromErrno(errno);
}

uint32_t KillProcessGroup(const ChildProcess& child) {
    if (child.pid <= 0) return kErrorInvalidHandle;
    return ::kill(-child.pid, SIGKILL) == 0 ? kErrorSuccess : Win32ErrorFromErrno(errno);
}

uint32_t ChildPipe::Open() {
    Close();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
    read_ = fds[0];
    write_ = fds[1];
    // The write end is the one a child keeps across exec.
    ::fcntl(write_, F_SETFD, 0);
    return kErrorSuccess;
}

void ChildPipe::CloseWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
}

void ChildPipe::Close() {
    CloseWriteEnd();
    if (read_ >= 0) ::close(read_);
    read_ = -1;
}

uint32_t ChildPipe::ReadLine(int timeout_ms, std::string* line) {
    line->clear();
    if (read_ < 0) return kErrorInvalidHandle;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return kWaitTimeout;
        pollfd p{read_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Win32ErrorFromErrno(errno);
        if (ready == 0) return kWaitTimeout;
        char c = 0;
        const ssize_t n = ::read(read_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Win32ErrorFromErrno(errno);
        if (n == 0) return kErrorHandleEof;
        if (c == '\n') return kErrorSuccess;
        *line += c;
    }
}

namespace {

// The first argument of a process (its argv[0]), readable for every process,
// also another user's.
std::string FirstArgument(const std::string& proc_folder) {
    std::string text;
    if (FILE* f = std::fopen((proc_folder + "/cmdline").c_str(), "r")) {
        char buf[4096];
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        text.assign(buf, strnlen(buf, n));
    }
    return text;
}

// The executable behind /proc/<pid>/exe, empty when it cannot be read (a
// process of another user, or one that dropped its dumpable flag).
std::string ExecutableLink(const std::string& proc_folder) {
    char buf[4096];
    const ssize_t n = ::readlink((proc_folder + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace

uint32_t ListProcesses(std::vector<ProcessEntry>* out) {
    out->clear();
    DIR* proc = ::opendir("/proc");
    if (!proc) return Win32ErrorFromErrnoForPath(errno, "/proc");
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (!pid || *end) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        ProcessEntry p;
        p.pid = static_cast<uint32_t>(pid);
        p.executable = ExecutableLink(base);
        if (!p.executable.empty()) {
            p.name = p.executable.substr(p.executable.rfind('/') + 1);
        } else {
            // The kernel keeps only 15 bytes of the name; the first
            // argument's base holds it whole.
            const std::string first = FirstArgument(base);
            if (!first.empty()) p.name = first.substr(first.rfind('/') + 1);
        }
        bool seen = false;
        if (FILE* f = std::fopen((base + "/status").c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f)) {
                unsigned v;
                char name[64];
                if (std::sscanf(line, "Name:\t%63[^\n]", name) == 1 && p.name.empty())
                    p.name = name;
                if (std::sscanf(line, "PPid:\t%u", &v) == 1) p.parent_pid = v;
                if (std::sscanf(line, "Uid:\t%u", &v) == 1) p.uid = v;
            }
            std::fclose(f);
            seen = true;
        }
        if (seen) out->push_back(std::move(p));
    }
    ::closedir(proc);
    std::sort(out->begin(), out->end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out->empty() ? kErrorAccessDenied : kErrorSuccess;
}

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> list;
    ListProcesses(&list);
    return list;
}

std::string ProcessFirstArgument(uint32_t pid) {
    return FirstArgument("/proc/" + std::to_string(pid));
}

bool SharesMachineRoot(uint32_t pid) {
    // A process that is gone (it ended between the caller's listing and this
    // look) runs nowhere; one whose environment may not be read counts.
    const auto gone = [] { return errno == ENOENT || errno == ESRCH; };
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "r");
    if (!f) return !gone();
    std::string environment;
    char buf[4096];
    size_t n = 0;
    errno = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) environment.append(buf, n);
    const bool read = !std::ferror(f);
    const bool ended = !read && gone();
    std::fclose(f);
    if (!read) return !ended;
    std::string root;
    const std::string key = "KORVALEN_ROOT=";
    for (size_t at = 0; at < environment.size();) {
        const size_t end = std::min(environment.find('\0', at), environment.size());
        if (environment.compare(at, key.size(), key) == 0)
            root = environment.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root == MachineRoot();
}

uint32_t CurrentProcessId() {
    return static_cast<uint32_t>(::getpid());
}

bool ProcessIsRunning(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint32_t KillProcess(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return kErrorInvalidParameter;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) return kErrorSuccess;
    return Win32ErrorFromErrno(errno);
}

uint32_t CurrentEffectiveUserId() {
    return static_cast<uint32_t>(::geteuid());
}

uint32_t CurrentRealUserId() {
    return static_cast<uint32_t>(::getuid());
}

}  // namespace platform
