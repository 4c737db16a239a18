// Drawing and presenting the install screen (738 x 468) through the
// installer window on the X11 back end, each frame with the progress bar a
// step on, against the bare reference: the same drawn frame put whole with
// XShmPutImage (and a sync) into a depth-32 window. Both run on a private
// Xvfb. "per_frame_ratio" is the time over the bare put's time, measured in
// the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/gui/win32_app.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/static_startup.h"
#include "platform/test_root.h"
#include "ui/display_widgets.h"
#include "ui/screen.h"
// The X headers last: their macros (Status, None, Bool) would break ours.
#include "bench/x11_bench_support.h"

namespace {

using korvalen_bench::SecondsPerIteration;
using korvalen_bench::Server;

// The window on the benchmarks' X server, with the setup flow made but not
// started (no products), showing the install screen.
struct InstallWindow {
    std::unique_ptr<platform::WindowSystem> system;
    std::unique_ptr<Bootstrapper::Win32App> app;
    ui::Progress* bar = nullptr;

    bool Open(std::string* error) {
        system = platform::OpenX11WindowSystem(Server()->display(), error);
        if (!system) return false;
        app = std::make_unique<Bootstrapper::Win32App>(
            [](Bootstrapper::GuiController* c) {
                return std::make_shared<Bootstrapper::Bootstrap>(c,
                                                                 Bootstrapper::ProductOperations{});
            },
            system.get());
        app->Open();
        app->GetWindow()->KillTimer(Bootstrapper::Win32App::kTickTimer);
        app->DisplayScreen("install");
        bar = app->GetCurrentScreen()->FindLayer<ui::Progress>("install_progress");
        system->PumpMessages(50);
        return bar != nullptr;
    }
};

// Made at the first use and closed by main before the program's statics go:
// the window's end still uses some of them (the accessibility tree's types).
std::unique_ptr<InstallWindow> g_window;

InstallWindow& Window() {
    // A machine root of its own, removed when the program ends.
    static platform::ScopedTestRoot root("installer_window_bench");
    if (!g_window) {
        Bootstrapper::RunStaticStartup();
        auto& options = Bootstrapper::GetInstallerCommandLine().options;
        options.locale = "enUS";
        options.region = "US";
        g_window = std::make_unique<InstallWindow>();
        std::string error;
        g_window->Open(&error);
    }
    return *g_window;
}

double g_bare_seconds = 0;

void BM_BareShmPutImage(benchmark::State& state) {
    if (Server() == nullptr) return state.SkipWithError("Xvfb is not installed");
    InstallWindow& w = Window();
    if (w.bar == nullptr) return state.SkipWithError("the install screen could not be shown");
    w.app->Render();
    const platform::draw::Surface& drawn = *w.app->GetBackBuffer();
    const int width = drawn.width(), height = drawn.height();
    std::vector<uint8_t> frame(drawn.pixels(), drawn.pixels() + drawn.stride() * height);
    g_bare_seconds = korvalen_bench::BareShmPutImage(state, width, height, std::move(frame));
}
BENCHMARK(BM_BareShmPutImage)->Unit(benchmark::kMicrosecond);

void BM_RenderAndPresent(benchmark::State& state) {
    if (Server() == nullptr) return state.SkipWithError("Xvfb is not installed");
    InstallWindow& w = Window();
    if (w.bar == nullptr) return state.SkipWithError("the install screen could not be shown");
    uint32_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        w.bar->percent = double(n++ % 1000) / 1000.0;
        w.app->Render();
    }
    const double ours = SecondsPerIteration(start, state);
    if (g_bare_seconds > 0) state.counters["per_frame_ratio"] = ours / g_bare_seconds;
}
BENCHMARK(BM_RenderAndPresent)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_window.reset();
    return 0;
}
