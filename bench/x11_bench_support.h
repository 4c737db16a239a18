#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/window/x11_shared_image.h"
#include "tests/support/xvfb_server.h"

// What the window benchmarks share: their private X server and the bare
// reference they measure the window's presentation against.
namespace korvalen_bench {

// The benchmarks' X server, ended with the program; null when Xvfb cannot run.
inline korvalen_test::XvfbServer* Server() {
    static korvalen_test::XvfbServer server;
    static const bool started = [] {
        std::string why;
        return server.Start(1280, 1024, &why);
    }();
    return started ? &server : nullptr;
}

// The mean time of one pass of the loop since `start`.
inline double SecondsPerIteration(std::chrono::steady_clock::time_point start,
                                  const benchmark::State& state) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           double(state.iterations());
}

// The bare reference: the frame (BGRA rows of `width` * 4 bytes) put whole,
// one pixel changed each time, with XShmPutImage and a sync into a depth-32
// window of its size on the benchmarks' server. Answers the time per frame.
inline double BareShmPutImage(benchmark::State& state, int width, int height,
                              std::vector<uint8_t> frame) {
    Display* dpy = XOpenDisplay(Server()->display().c_str());
    XVisualInfo vi;
    XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &vi);
    XSetWindowAttributes a{};
    a.colormap = XCreateColormap(dpy, DefaultRootWindow(dpy), vi.visual, AllocNone);
    ::Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, width, height, 0, 32,
                                 InputOutput, vi.visual, CWColormap | CWBorderPixel, &a);
    XMapWindow(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XShmSegmentInfo segment;
    XImage* image = platform::CreateSharedImage(dpy, vi.visual, width, height, &segment);
    if (image == nullptr) {
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
        state.SkipWithError("no shared memory image");
        return 0;
    }
    uint32_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        frame[size_t(width) * 4 * (height / 2) + 4 * (n++ % width)] ^= 0xFF;
        std::memcpy(image->data, frame.data(), frame.size());
        XShmPutImage(dpy, win, gc, image, 0, 0, 0, 0, width, height, False);
        XSync(dpy, False);
    }
    const double seconds = SecondsPerIteration(start, state);
    platform::ReleaseSharedImage(dpy, image, &segment, true);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    return seconds;
}

}  // namespace korvalen_bench
