// Log lines per second written to a log file through the file sink, from 1, 4
// and 8 threads. Every line is formatted and flushed by the thread that logs
// it, under the sink list's lock.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "core/log/file_sink.h"

namespace {

tarn::log::Source g_source("QuonProduct");

void BM_LogLinesToFile(benchmark::State& state) {
    int64_t n = 0;
    for (auto _ : state) {
        TARN_LOG(g_source, tarn::log::kLevelInfo)
            << "Downloaded " << n << " of " << 1048576 << " bytes from cdn host";
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogLinesToFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
    char folder[] = "/tmp/korvalen-log-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    tarn::log::Initialize(folder, "tarnwick-setup.log");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tarn::log::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
