// The core allocator's hook chain (lock, fill, size header, heap) against the
// C run-time heap alone, for a mix of small block sizes, on one thread and on
// eight threads that share the allocator lock.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/memory/memory.h"

namespace {

constexpr size_t kSizes[] = {16, 64, 100, 256, 1024, 24, 4096, 48};
constexpr size_t kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);

void BM_KorvalenMemory(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        void* block = Korvalen::Memory::Allocate(kSizes[i++ % kSizeCount]);
        benchmark::DoNotOptimize(block);
        Korvalen::Memory::Free(block);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Malloc(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        void* block = std::malloc(kSizes[i++ % kSizeCount]);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KorvalenMemory)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Malloc)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
