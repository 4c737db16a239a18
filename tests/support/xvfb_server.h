#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/program_search.h"

// A private X server for one test: Xvfb on a free display number (it picks one
// and reports it through -displayfd), black root, no TCP. Programs started
// with Spawn get its DISPLAY. Everything started is ended on destruction, and
// no wait for the server is without a limit.
namespace korvalen_test {

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) Stop(&*it);
        Stop(&server_);
    }

    // The path of a program on PATH, or empty.
    static std::string Find(const std::string& name) { return platform::FindProgramInPath(name); }

    // Starts the server with one screen of the size; false with `why` set
    // when it cannot run here.
    bool Start(int width, int height, std::string* why) {
        const std::string xvfb = Find("Xvfb");
        if (xvfb.empty()) {
            *why = "Xvfb is not installed (scripts/install-deps installs it)";
            return false;
        }
        platform::ChildPipe report;
        if (report.Open() != 0) {
            *why = "no pipe";
            return false;
        }
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const bool started = SpawnWith(xvfb,
                                       {"-displayfd", std::to_string(report.write_end()), "-screen",
                                        "0", screen, "-nolisten", "tcp", "-br", "-noreset"},
                                       false, &server_);
        report.CloseWriteEnd();
        std::string number;
        if (!started) {
            *why = "Xvfb did not start";
            return false;
        }
        if (report.ReadLine(kStartMs, &number) != 0 || number.empty()) {
            *why =
                "Xvfb did not report its display within " + std::to_string(kStartMs / 1000) + " s";
            Stop(&server_);
            return false;
        }
        display_ = ":" + number;
        return true;
    }

    const std::string& display() const { return display_; }

    // Starts a program on this display (output discarded); its pid, or -1.
    pid_t Spawn(const std::vector<std::string>& argv) {
        platform::ChildProcess child;
        if (argv.empty()) return -1;
        const std::string program =
            argv[0].find('/') == std::string::npos ? Find(argv[0]) : argv[0];
        if (program.empty() ||
            !SpawnWith(program, std::vector<std::string>(argv.begin() + 1, argv.end()), true,
                       &child))
            return -1;
        children_.push_back(child);
        return child.pid;
    }

private:
    static constexpr int kStartMs = 20000;
    // How long a program has to end after SIGTERM before it is killed.
    static constexpr int kStopMs = 5000;

    // Ends the program: SIGTERM, then SIGKILL when it has not ended in time
    // (said on the error stream), so that no test waits on it without limit.
    void Stop(platform::ChildProcess* child) {
        if (child->pid <= 0) return;
        const pid_t pid = child->pid;
        uint32_t code = 0;
        platform::TerminateProcess(*child, false);
        if (platform::WaitForProcess(child, kStopMs, &code) == platform::WaitOutcome::kExited)
            return;
        std::fprintf(stderr, "process %d (display %s) did not end within %d s of SIGTERM: killed\n",
                     static_cast<int>(pid), display_.c_str(), kStopMs / 1000);
        platform::TerminateProcess(*child, true);
        if (platform::WaitForProcess(child, kStopMs, &code) != platform::WaitOutcome::kExited)
            platform::ReleaseProcess(child);
    }

    bool SpawnWith(const std::string& program, std::vector<std::string> arguments,
                   bool with_display, platform::ChildProcess* child) {
        // The child takes DISPLAY from this process's environment.
        const char* old = std::getenv("DISPLAY");
        const std::string saved = old != nullptr ? old : "";
        if (with_display)
            ::setenv("DISPLAY", display_.c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        platform::SpawnOptions options;
        options.arguments = std::move(arguments);
        options.null_stdio = true;
        const bool started = platform::SpawnProcess(program, options, child) == 0;
        if (old != nullptr)
            ::setenv("DISPLAY", saved.c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        return started;
    }

    platform::ChildProcess server_;
    std::string display_;
    std::vector<platform::ChildProcess> children_;
};

}  // namespace korvalen_test
