// Log lines per second written to a log file through the file sink, from 1, 4
// and 8 threads, against the same lines formatted with snprintf and written
// with fwrite and fflush to a file in the same folder (the reference). Every
// line is formatted and flushed by the thread that logs it, under the sink
// list's lock; the reference's threads share one FILE, whose own lock orders
// the lines. Each thread count runs ours, then the reference.
//
// The files live in a folder under TMPDIR (/tmp by default).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/log/file_sink.h"
#include "platform/thread_id.h"

namespace {

tarn::log::Source g_source("QuonProduct");
std::FILE* g_reference = nullptr;

void BM_LogLinesToFile(benchmark::State& state) {
    int64_t n = 0;
    for (auto _ : state) {
        TARN_LOG(g_source, tarn::log::kLevelInfo)
            << "Downloaded " << n << " of " << 1048576 << " bytes from cdn host";
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

// The line the file sink writes for the entry above, built by hand.
void BM_FwriteLinesReference(benchmark::State& state) {
    long long n = 0;
    char line[256];
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        tm cal;
        gmtime_r(&now.tv_sec, &cal);
        const int length = std::snprintf(
            line, sizeof line,
            "I %04d-%02d-%02d %02d:%02d:%02d.%06ld [QuonProduct] {%x} Downloaded %lld of %d bytes "
            "from cdn host\n",
            cal.tm_year + 1900, cal.tm_mon + 1, cal.tm_mday, cal.tm_hour, cal.tm_min, cal.tm_sec,
            now.tv_nsec / 1000, platform::CurrentThreadId(), n, 1048576);
        std::fwrite(line, 1, static_cast<size_t>(length), g_reference);
        std::fflush(g_reference);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogLinesToFile)->Threads(1)->UseRealTime();
BENCHMARK(BM_FwriteLinesReference)->Threads(1)->UseRealTime();
BENCHMARK(BM_LogLinesToFile)->Threads(4)->UseRealTime();
BENCHMARK(BM_FwriteLinesReference)->Threads(4)->UseRealTime();
BENCHMARK(BM_LogLinesToFile)->Threads(8)->UseRealTime();
BENCHMARK(BM_FwriteLinesReference)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
    std::string folder = (std::filesystem::temp_directory_path() / "korvalen-log-bench-XXXXXX");
    if (!mkdtemp(folder.data())) return 1;
    tarn::log::Initialize(folder, "tarnwick-setup.log");
    g_reference = std::fopen((folder + "/reference.log").c_str(), "w");
    if (!g_reference) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fclose(g_reference);
    tarn::log::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
