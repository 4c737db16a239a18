#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

// A private X server for one test: Xvfb on a free display number (it picks one
// and reports it through -displayfd), black root, no TCP. Programs started
// with Spawn get its DISPLAY. Everything started is ended on destruction.
namespace korvalen_test {

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) Stop(*it);
        if (server_ > 0) Stop(server_);
    }

    // The path of a program on PATH, or empty.
    static std::string Find(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        return "";
    }

    // Starts the server with one screen of the size; false with `why` set
    // when it cannot run here.
    bool Start(int width, int height, std::string* why) {
        const std::string xvfb = Find("Xvfb");
        if (xvfb.empty()) {
            *why = "Xvfb is not installed (scripts/install-deps installs it)";
            return false;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            *why = "no pipe";
            return false;
        }
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        server_ = SpawnWith({xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                             "-nolisten", "tcp", "-br", "-noreset"},
                            false);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (server_ > 0 && ::poll(&p, 1, 20000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            *why = "Xvfb did not start";
            return false;
        }
        display_ = ":" + number;
        return true;
    }

    const std::string& display() const { return display_; }

    // Starts a program on this display (output discarded); its pid, or -1.
    pid_t Spawn(const std::vector<std::string>& argv) {
        const pid_t pid = SpawnWith(argv, true);
        if (pid > 0) children_.push_back(pid);
        return pid;
    }

    static void Stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t SpawnWith(const std::vector<std::string>& argv, bool with_display) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) env_text.emplace_back(*e);
        }
        if (with_display) env_text.push_back("DISPLAY=" + display_);
        std::vector<char*> env;
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const std::string program =
            argv[0].find('/') == std::string::npos ? Find(argv[0]) : argv[0];
        if (program.empty() ||
            ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), env.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    pid_t server_ = -1;
    std::string display_;
    std::vector<pid_t> children_;
};

}  // namespace korvalen_test
