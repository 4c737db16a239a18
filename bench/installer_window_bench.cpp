// Drawing and presenting the install screen (738 x 468) through the
// installer window on the X11 back end, each frame with the progress bar a
// step on, against the bare reference: the same drawn frame put whole with
// XShmPutImage (and a sync) into a depth-32 window. Both run on a private
// Xvfb. "per_frame_ratio" is the time over the bare put's time, measured in
// the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/gui/win32_app.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/static_startup.h"
#include "tests/support/xvfb_server.h"
#include "ui/display_widgets.h"
#include "ui/screen.h"
// The X headers last: their macros (Status, None, Bool) would break ours.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on

namespace {

korvalen_test::XvfbServer* Server() {
    static korvalen_test::XvfbServer server;
    static const bool started = [] {
        std::string why;
        return server.Start(1280, 1024, &why);
    }();
    return started ? &server : nullptr;
}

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

InstallWindow& Window() {
    static InstallWindow window;
    static const bool opened = [] {
        char root[] = "/tmp/installer_window_bench_XXXXXX";
        if (::mkdtemp(root) == nullptr) return false;
        ::setenv("KORVALEN_ROOT", root, 1);
        Bootstrapper::RunStaticStartup();
        auto& options = Bootstrapper::GetInstallerCommandLine().options;
        options.locale = "enUS";
        options.region = "US";
        std::string error;
        return window.Open(&error);
    }();
    (void)opened;
    return window;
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
    Display* dpy = XOpenDisplay(Server()->display().c_str());
    XVisualInfo vi;
    XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &vi);
    XSetWindowAttributes a{};
    a.colormap = XCreateColormap(dpy, DefaultRootWindow(dpy), vi.visual, AllocNone);
    ::Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, width, height, 0, 32,
                                 InputOutput, vi.visual, CWColormap | CWBorderPixel, &a);
    XMapWindow(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(dpy, vi.visual, 32, ZPixmap, nullptr, &shm, width, height);
    shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    XShmAttach(dpy, &shm);
    XSync(dpy, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    uint32_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        frame[size_t(width) * 4 * (height / 2) + 4 * (n++ % width)] ^= 0xFF;
        std::memcpy(image->data, frame.data(), frame.size());
        XShmPutImage(dpy, win, gc, image, 0, 0, 0, 0, width, height, False);
        XSync(dpy, False);
    }
    g_bare_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        double(state.iterations());
    XShmDetach(dpy, &shm);
    shmdt(shm.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(dpy);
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
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        double(state.iterations());
    if (g_bare_seconds > 0) state.counters["per_frame_ratio"] = ours / g_bare_seconds;
}
BENCHMARK(BM_RenderAndPresent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
