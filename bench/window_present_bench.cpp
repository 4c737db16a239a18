// Presenting a changed frame of the largest installer screen's size (738 x 468)
// through the window system's X11 back end, against the bare reference: the
// whole frame put with XShmPutImage (and a sync) into a depth-32 window of
// that size. Both run on a private Xvfb. BM_Present/1 changes one row a frame
// (a progress bar's step: only that row is compared as changed, re-shaped and
// sent), BM_Present/0 every row (two frames in turn). "per_frame_ratio" is
// the time over the bare put's time, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bench/x11_bench_support.h"
#include "platform/window.h"

namespace {

constexpr int kWidth = 738, kHeight = 468;

using korvalen_bench::SecondsPerIteration;
using korvalen_bench::Server;

// A frame with rounded, partly transparent corners, as the screens have.
platform::Frame ScreenFrame() {
    platform::Frame f;
    f.width = kWidth;
    f.height = kHeight;
    f.bgra.resize(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const bool corner = (x < 8 || x >= kWidth - 8) && (y < 8 || y >= kHeight - 8);
            const uint8_t a = corner ? 0 : 255;
            uint8_t* p = f.bgra.data() + (size_t(y) * kWidth + x) * 4;
            p[0] = static_cast<uint8_t>(x * a / 255);
            p[1] = static_cast<uint8_t>(y * a / 255);
            p[2] = static_cast<uint8_t>(0x40 * a / 255);
            p[3] = a;
        }
    }
    return f;
}

double g_bare_seconds = 0;

struct NoMessages : platform::WindowHandler {
    intptr_t WindowProc(platform::Window&, uint32_t, uintptr_t, intptr_t) override { return 0; }
};

void BM_BareShmPutImage(benchmark::State& state) {
    if (Server() == nullptr) return state.SkipWithError("Xvfb is not installed");
    g_bare_seconds = korvalen_bench::BareShmPutImage(state, kWidth, kHeight, ScreenFrame().bgra);
}
BENCHMARK(BM_BareShmPutImage)->Unit(benchmark::kMicrosecond);

void BM_Present(benchmark::State& state) {
    if (Server() == nullptr) return state.SkipWithError("Xvfb is not installed");
    std::string error;
    auto system = platform::OpenX11WindowSystem(Server()->display(), &error);
    if (system == nullptr) return state.SkipWithError(error.c_str());
    NoMessages handler;
    auto window = system->CreateWindow({"Bench", "bench", 0, 0, kWidth, kHeight}, &handler, &error);
    window->ShowWindow(platform::SW_SHOW);
    system->PumpMessages(50);
    platform::Frame frame = ScreenFrame();
    platform::Frame other = frame;
    for (size_t i = 0; i < other.bgra.size(); i += 4) other.bgra[i] ^= 0x80;
    const bool one_row = state.range(0) == 1;
    uint32_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (one_row) {
            // One pixel changes, so each frame is sent.
            frame.bgra[size_t(kWidth) * 4 * (kHeight / 2) + 4 * (n++ % kWidth)] ^= 0xFF;
            window->Present(frame.view());
        } else {
            window->Present((n++ % 2 ? other : frame).view());
        }
    }
    const double ours = SecondsPerIteration(start, state);
    if (g_bare_seconds > 0) state.counters["per_frame_ratio"] = ours / g_bare_seconds;
    window.reset();
}
BENCHMARK(BM_Present)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
