#pragma once

// What the build fetch and build install benchmarks share: the process's
// memory figures, and curl's command line replaying the requests a library
// run made to the platform server (the reference of both).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quon/src/download/download_curl.h"
#include "tools/platform-server/platform_server.h"

namespace korvalen_bench {

// A "Name:   123 kB" line of /proc/self/status in KiB (0 when missing).
inline long StatusKiB(const char* name) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(name) + ":";
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return 0;
}
// The peak resident set in KiB since the last reset.
inline long PeakKiB() {
    return StatusKiB("VmHWM");
}
// Gives freed heap back to the system, then makes the peak the resident set
// of now; answers that, in KiB.
inline long ResetPeak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return StatusKiB("VmRSS");
}

// Each iteration runs curl's command line over `requests` (each one again,
// to the server `baseUrl` answers for its listener, with its range, into
// /dev/null), as many at once as the downloader keeps in flight; the
// configuration goes to `configPath`. Counters: MiB/s of the bytes the
// requests moved, requests; each iteration's seconds go to `seconds` too
// when given.
inline void CurlReplay(benchmark::State& state,
                       const std::function<std::string(uint32_t listener)>& baseUrl,
                       const std::vector<platform_server::LogEntry>& requests,
                       const std::string& configPath, std::vector<double>* seconds = nullptr) {
    uint64_t bytes = 0;
    {
        std::ofstream out(configPath);
        for (size_t i = 0; i < requests.size(); ++i) {
            const auto& e = requests[i];
            out << "url = \"" << baseUrl(e.listener) << e.path << "\"\n";
            if (!e.range.empty()) out << "range = \"" << e.range.substr(6) << "\"\n";
            out << "output = \"/dev/null\"\n";
            if (i + 1 < requests.size()) out << "next\n";
            bytes += e.bytesSent;
        }
    }
    const std::string parallel = std::to_string(_quonDownloaderMaximumGlobalConnections);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            execlp("curl", "curl", "--silent", "--fail", "--parallel", "--parallel-max",
                   parallel.c_str(), "--config", configPath.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            const std::string why = "curl failed: exit " + std::to_string(WEXITSTATUS(status));
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(elapsed);
        if (seconds != nullptr) seconds->push_back(elapsed);
        state.counters["MiB/s"] = static_cast<double>(bytes) / elapsed / (1 << 20);
        state.counters["requests"] = static_cast<double>(requests.size());
    }
}
// The same against the platform server's listeners.
inline void CurlReplay(benchmark::State& state, const platform_server::Server& server,
                       const std::vector<platform_server::LogEntry>& requests,
                       const std::string& configPath, std::vector<double>* seconds = nullptr) {
    CurlReplay(
        state, [&server](uint32_t listener) { return server.BaseUrl(listener); }, requests,
        configPath, seconds);
}

}  // namespace korvalen_bench
