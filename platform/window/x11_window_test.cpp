// gtest before the X headers, whose macros (None, Bool ...) it would not survive.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
// clang-format on
#include <png.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/clock.h"
#include "platform/window.h"
#include "platform/window/window_test_support.h"
#include "platform/window/x11_desktop_for_test.h"
#include "tests/support/xvfb_server.h"

namespace platform {
namespace {

using korvalen_test::XvfbServer;
using window_test::kWindowHeight;
using window_test::kWindowWidth;
using window_test::Recorder;
using window_test::Step;

constexpr int kLeft = 100, kTop = 60;

// A private X server, a second connection to it that plays the user (XTest)
// and reads the screen back, and our window system on it.
class X11WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!server_.Start(640, 480, &why)) GTEST_SKIP() << why;
        user_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(user_, nullptr);
        std::string error;
        system_ = OpenX11WindowSystem(server_.display(), &error);
        ASSERT_NE(system_, nullptr) << error;
    }
    void TearDown() override {
        system_.reset();
        if (user_ != nullptr) XCloseDisplay(user_);
    }

    std::unique_ptr<Window> MakeWindow(WindowHandler* handler, const Frame& frame) {
        std::string error;
        auto window = system_->CreateWindow(
            {"Korvalen Bootstrapper", "Test", kLeft, kTop, frame.width, frame.height}, handler,
            &error);
        EXPECT_NE(window, nullptr) << error;
        window->ShowWindow(SW_SHOW);
        window->Present(frame.view());
        EXPECT_TRUE(WaitFor([&] { return Viewable(window->NativeId()); }))
            << "the window did not become viewable within 5 s";
        return window;
    }

    bool Viewable(uintptr_t id) {
        XWindowAttributes a;
        return XGetWindowAttributes(user_, id, &a) && a.map_state == IsViewable;
    }

    // Runs the loop until `done` or 5 s.
    bool WaitFor(const std::function<bool()>& done) {
        const uint64_t end = MonotonicNanoseconds() + 5'000'000'000;
        while (!done()) {
            if (MonotonicNanoseconds() > end) return false;
            system_->PumpMessages(10);
        }
        return true;
    }
    // Runs the loop for a while, to let whatever is still coming arrive.
    void Settle(int ms) {
        const uint64_t end = MonotonicNanoseconds() + uint64_t(ms) * 1'000'000;
        while (MonotonicNanoseconds() < end) system_->PumpMessages(5);
    }

    // The screen's pixels (0x00RRGGBB) in the rectangle.
    std::vector<uint32_t> ReadScreen(int x, int y, int w, int h) {
        XSync(user_, False);
        XImage* image = XGetImage(user_, DefaultRootWindow(user_), x, y, w, h, AllPlanes, ZPixmap);
        std::vector<uint32_t> pixels;
        if (image == nullptr) return pixels;
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) pixels.push_back(XGetPixel(image, i, j) & 0xFFFFFF);
        }
        XDestroyImage(image);
        return pixels;
    }

    // The window's bounding shape in the form of AlphaMask.
    std::vector<std::string> ShapeMask(uintptr_t window, int width, int height) {
        XSync(user_, False);
        int n = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(user_, window, ShapeBounding, &n, &ordering);
        std::vector<std::string> rows(height, std::string(width, '.'));
        for (int r = 0; r < n; ++r) {
            for (int y = std::max(0, int(rects[r].y));
                 y < std::min(height, rects[r].y + rects[r].height); ++y) {
                for (int x = std::max(0, int(rects[r].x));
                     x < std::min(width, rects[r].x + rects[r].width); ++x) {
                    rows[y][x] = '#';
                }
            }
        }
        if (rects != nullptr) XFree(rects);
        return rows;
    }

    void Perform(const Step& step, uintptr_t window) {
        switch (step.kind) {
            case Step::kMove:
                XTestFakeMotionEvent(user_, 0, kLeft + step.x, kTop + step.y, 0);
                break;
            case Step::kDown:
            case Step::kUp:
                XTestFakeButtonEvent(user_, 1, step.kind == Step::kDown, 0);
                break;
            case Step::kKey: {
                XSetInputFocus(user_, window, RevertToParent, CurrentTime);
                const KeyCode shift = XKeysymToKeycode(user_, XK_Shift_L);
                const KeyCode key = KeyFor(step.keysym);
                if (step.shift) XTestFakeKeyEvent(user_, shift, True, 0);
                XTestFakeKeyEvent(user_, key, True, 0);
                XTestFakeKeyEvent(user_, key, False, 0);
                if (step.shift) XTestFakeKeyEvent(user_, shift, False, 0);
                break;
            }
            case Step::kLoseGrab:
                // The window becomes unviewable: the button's grab ends
                // without a release.
                XUnmapWindow(user_, window);
                break;
            case Step::kClose: {
                // What a window manager sends for its close button.
                XEvent e{};
                e.xclient.type = ClientMessage;
                e.xclient.window = window;
                e.xclient.message_type = XInternAtom(user_, "WM_PROTOCOLS", False);
                e.xclient.format = 32;
                e.xclient.data.l[0] =
                    static_cast<long>(XInternAtom(user_, "WM_DELETE_WINDOW", False));
                e.xclient.data.l[1] = CurrentTime;
                XSendEvent(user_, window, False, NoEventMask, &e);
                break;
            }
        }
        XSync(user_, False);
    }

    // The key code of the keysym; a keysym the keyboard map lacks (the
    // left-tab key) is given a spare key code of its own.
    KeyCode KeyFor(KeySym sym) {
        KeyCode code = XKeysymToKeycode(user_, sym);
        if (code != 0) {
            int per = 0;
            KeySym* map = XGetKeyboardMapping(user_, code, 1, &per);
            const bool first = map != nullptr && map[0] == sym;
            if (map != nullptr) XFree(map);
            if (first) return code;
        }
        int min = 0, max = 0;
        XDisplayKeycodes(user_, &min, &max);
        for (int c = max; c >= min; --c) {
            int per = 0;
            KeySym* map = XGetKeyboardMapping(user_, static_cast<KeyCode>(c), 1, &per);
            const bool spare = map != nullptr && map[0] == NoSymbol;
            if (map != nullptr) XFree(map);
            if (!spare) continue;
            KeySym syms[1] = {sym};
            XChangeKeyboardMapping(user_, c, 1, syms, 1);
            XSync(user_, False);
            Settle(50);  // the window system's connection reads the new map
            return static_cast<KeyCode>(c);
        }
        return 0;
    }

    XvfbServer server_;
    Display* user_ = nullptr;
    std::unique_ptr<WindowSystem> system_;
};

// A frame whose quarters hold opaque, mostly opaque, mostly transparent and
// fully transparent pixels, with colour gradients.
Frame TestFrame() {
    Frame f;
    f.width = 96;
    f.height = 64;
    f.bgra.resize(size_t(f.width) * f.height * 4);
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            const int quarter = (x >= f.width / 2) + 2 * (y >= f.height / 2);
            const int alpha[] = {255, 200, 90, 0};
            const int a = alpha[quarter];
            uint8_t* p = f.bgra.data() + (size_t(y) * f.width + x) * 4;
            p[0] = static_cast<uint8_t>(x * 255 / (f.width - 1) * a / 255);   // blue
            p[1] = static_cast<uint8_t>(y * 255 / (f.height - 1) * a / 255);  // green
            p[2] = static_cast<uint8_t>((x + y) * 255 / (f.width + f.height - 2) * a / 255);
            p[3] = static_cast<uint8_t>(a);
        }
    }
    return f;
}

uint32_t Rgb(const uint8_t* p) {
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Saves what the screen showed as a PNG in KORVALEN_TEST_SCREENSHOTS, when
// that folder is named, for a person to look at.
void WriteScreenshot(const std::string& name, const std::vector<uint32_t>& px, int w, int h) {
    const char* folder = std::getenv("KORVALEN_TEST_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0') return;
    const std::string path = std::string(folder) + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> rgb;
    for (uint32_t p : px) {
        rgb.push_back(uint8_t(p >> 16));
        rgb.push_back(uint8_t(p >> 8));
        rgb.push_back(uint8_t(p));
    }
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < h; ++y) png_write_row(png, rgb.data() + size_t(y) * w * 3);
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Which pixels of the frame have alpha >= 128, one row a line of '#' and '.'.
std::vector<std::string> AlphaMask(const Frame& f) {
    std::vector<std::string> rows(f.height, std::string(f.width, '.'));
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            if (f.bgra[(size_t(y) * f.width + x) * 4 + 3] >= 128) rows[y][x] = '#';
        }
    }
    return rows;
}

TEST_F(X11WindowTest, TheWindowIsAnUndecoratedArgbWindowThatAsksToBeClosed) {
    Recorder recorder;
    auto window = MakeWindow(&recorder, TestFrame());
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(user_, window->NativeId(), &a));
    EXPECT_EQ(a.depth, 32);
    EXPECT_EQ(a.border_width, 0);
    EXPECT_EQ(a.x, kLeft);
    EXPECT_EQ(a.y, kTop);
    XVisualInfo want{};
    want.visualid = XVisualIDFromVisual(a.visual);
    int n = 0;
    XVisualInfo* info = XGetVisualInfo(user_, VisualIDMask, &want, &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(info->c_class, TrueColor);
    EXPECT_EQ(info->red_mask, 0xFF0000u);
    EXPECT_EQ(info->blue_mask, 0xFFu);
    XFree(info);

    // No decorations asked of the window manager (flags 2: decorations 0).
    const Atom motif = XInternAtom(user_, "_MOTIF_WM_HINTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(user_, window->NativeId(), motif, 0, 5, False, motif, &type,
                                 &format, &count, &after, &data),
              Success);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(reinterpret_cast<long*>(data)[0], 2);
    EXPECT_EQ(reinterpret_cast<long*>(data)[2], 0);
    XFree(data);
    Atom* protocols = nullptr;
    int np = 0;
    ASSERT_TRUE(XGetWMProtocols(user_, window->NativeId(), &protocols, &np));
    ASSERT_EQ(np, 1);
    EXPECT_EQ(protocols[0], XInternAtom(user_, "WM_DELETE_WINDOW", False));
    XFree(protocols);
    // The icon goes to the desktop with its colour divided by alpha again.
    const uint8_t icon[] = {0x10, 0x20, 0x40, 0x80, 0, 0, 0, 0};
    window->SetIcon({icon, 2, 1, 8});
    const Atom icon_atom = XInternAtom(user_, "_NET_WM_ICON", False);
    ASSERT_EQ(XGetWindowProperty(user_, window->NativeId(), icon_atom, 0, 4, False, XA_CARDINAL,
                                 &type, &format, &count, &after, &data),
              Success);
    ASSERT_EQ(count, 4u);
    const long* words = reinterpret_cast<long*>(data);
    EXPECT_EQ(words[0], 2);
    EXPECT_EQ(words[1], 1);
    EXPECT_EQ(static_cast<uint32_t>(words[2]), 0x80804020u);  // 32-bit words, sign-extended
    EXPECT_EQ(words[3], 0);
    XFree(data);
    EXPECT_EQ(system_->GetPrimaryMonitor().width, 640);
    EXPECT_EQ(system_->GetPrimaryMonitor().height, 480);
}

TEST_F(X11WindowTest, MovesAndSizesAsAskedAndReadsThePointerOnTheScreen) {
    struct : WindowHandler {
        std::vector<std::string> sizes;
        intptr_t WindowProc(Window&, uint32_t m, uintptr_t wp, intptr_t lp) override {
            if (m == WM_SIZE) {
                sizes.push_back(std::to_string(wp) + " " + std::to_string(GetXLParam(lp)) + "x" +
                                std::to_string(GetYLParam(lp)));
            }
            return 0;
        }
    } handler;
    auto window = MakeWindow(&handler, TestFrame());
    window->SetWindowPos(150, 90, 0, 0, SWP_NOSIZE);
    window->SetWindowPos(0, 0, 120, 70, SWP_NOMOVE);
    // The move and resize leave only with the loop's next flush, and this
    // connection's reads may reach a busy server before them: the loop runs
    // until the server shows the new rectangle.
    XWindowAttributes a;
    EXPECT_TRUE(WaitFor([&] {
        return XGetWindowAttributes(user_, window->NativeId(), &a) && a.x == 150 &&
               a.width == 120;
    })) << "the window did not take its new rectangle within 5 s";
    Settle(50);  // the server's notifications of the two changes reach the window
    EXPECT_EQ(a.x, 150);
    EXPECT_EQ(a.y, 90);
    EXPECT_EQ(a.width, 120);
    EXPECT_EQ(a.height, 70);
    const WindowRect r = window->GetRect();
    EXPECT_EQ(r.x, 150);
    EXPECT_EQ(r.height, 70);
    // One WM_SIZE for the one resize, none for the move.
    EXPECT_EQ(handler.sizes, std::vector<std::string>{"0 120x70"});
    XTestFakeMotionEvent(user_, 0, 300, 200, 0);
    XSync(user_, False);
    EXPECT_EQ(window->GetCursorPos().x, 300);
    EXPECT_EQ(window->GetCursorPos().y, 200);
    window->ShowWindow(SW_HIDE);
    EXPECT_TRUE(WaitFor([&] { return !Viewable(window->NativeId()); }))
        << "the window was still shown after 5 s";
    EXPECT_FALSE(window->IsVisible());
}

TEST_F(X11WindowTest, WithoutACompositorTheFrameIsCutToItsAlphaMask) {
    ASSERT_FALSE(system_->CompositorActive());
    Recorder recorder;
    const Frame frame = TestFrame();
    auto window = MakeWindow(&recorder, frame);
    Settle(50);
    const std::vector<uint32_t> screen = ReadScreen(kLeft, kTop, frame.width, frame.height);
    ASSERT_EQ(screen.size(), size_t(frame.width) * frame.height);
    WriteScreenshot("x11_window_no_compositor.png",
                    ReadScreen(kLeft - 20, kTop - 20, frame.width + 40, frame.height + 40),
                    frame.width + 40, frame.height + 40);
    // Inside the shape the pixels are the frame's, as over black; outside it
    // the black root shows.
    int mismatches = 0;
    for (int i = 0; i < frame.width * frame.height; ++i) {
        const uint8_t* p = frame.bgra.data() + size_t(i) * 4;
        const uint32_t want = p[3] >= 128 ? Rgb(p) : 0;
        if (screen[i] != want && mismatches++ < 5) {
            ADD_FAILURE() << "pixel " << i % frame.width << "," << i / frame.width << ": "
                          << std::hex << screen[i] << " != " << want;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // The bounding shape is exactly the pixels with alpha >= 128, and follows
    // a frame whose alpha changes in some rows.
    EXPECT_EQ(ShapeMask(window->NativeId(), frame.width, frame.height), AlphaMask(frame));
    Frame changed = frame;
    for (int y = 10; y < 20; ++y) {
        for (int x = 5; x < 15; ++x) changed.bgra[(size_t(y) * frame.width + x) * 4 + 3] = 0;
    }
    window->Present(changed.view());
    Settle(20);
    EXPECT_EQ(ShapeMask(window->NativeId(), frame.width, frame.height), AlphaMask(changed));
}

TEST_F(X11WindowTest, AFrameGoesOutOnlyWhenItChangesOrTheWindowWasExposed) {
    Recorder recorder;
    const Frame blue = window_test::SolidFrame(kWindowWidth, kWindowHeight, 0xFF0000FF);
    auto window = MakeWindow(&recorder, blue);
    const auto centre = [&] {
        const std::vector<uint32_t> pixel = ReadScreen(kLeft + 50, kTop + 50, 1, 1);
        return pixel.empty() ? 0xFFFFFFFFu : pixel[0];
    };
    ASSERT_TRUE(WaitFor([&] { return centre() == 0x0000FFu; }))
        << "the first frame did not show within 5 s (centre " << std::hex << centre() << ")";
    // Another client paints over the window: the same frame again is not
    // sent. A frame is sent inside Present, and the loop does not run before
    // the check, so an exposure still on its way (the map's) cannot send it.
    GC gc = XCreateGC(user_, window->NativeId(), 0, nullptr);
    XSetForeground(user_, gc, 0xFF00FF00);
    XFillRectangle(user_, window->NativeId(), gc, 0, 0, kWindowWidth, kWindowHeight);
    XFreeGC(user_, gc);
    XSync(user_, False);
    window->Present(blue.view());
    EXPECT_EQ(centre(), 0x00FF00u) << "the unchanged frame was sent again";
    // An exposure brings the last frame back; a changed frame goes out.
    XClearArea(user_, window->NativeId(), 0, 0, 0, 0, True);
    XSync(user_, False);
    EXPECT_TRUE(WaitFor([&] { return centre() == 0x0000FFu; }))
        << "the exposed window did not get its frame back within 5 s";
    const Frame red = window_test::SolidFrame(kWindowWidth, kWindowHeight, 0xFFFF0000);
    window->Present(red.view());
    EXPECT_TRUE(WaitFor([&] { return centre() == 0xFF0000u; }))
        << "the changed frame did not show within 5 s";
}

TEST_F(X11WindowTest, UnderACompositorTheFrameIsBlendedOverTheDesktop) {
    if (XvfbServer::Find("xcompmgr").empty()) GTEST_SKIP() << "xcompmgr is not installed";
    // The desktop's colour, as a background setter leaves it for compositors.
    const uint32_t desktop = 0x3070B0;
    platform::window_test::PaintDesktop(user_, desktop);

    Recorder recorder;
    const Frame frame = TestFrame();
    auto window = MakeWindow(&recorder, frame);
    ASSERT_GT(server_.Spawn({"xcompmgr"}), 0);
    ASSERT_TRUE(WaitFor([&] { return system_->CompositorActive(); }));
    // The compositor paints asynchronously: wait until the window's opaque
    // corner shows.
    const uint8_t* corner = frame.bgra.data() + (size_t(2) * frame.width + 2) * 4;
    ASSERT_TRUE(WaitFor([&] { return ReadScreen(kLeft + 2, kTop + 2, 1, 1)[0] == Rgb(corner); }));
    Settle(100);
    const std::vector<uint32_t> screen = ReadScreen(kLeft, kTop, frame.width, frame.height);
    WriteScreenshot("x11_window_compositor.png",
                    ReadScreen(kLeft - 20, kTop - 20, frame.width + 40, frame.height + 40),
                    frame.width + 40, frame.height + 40);
    int mismatches = 0;
    for (int i = 0; i < frame.width * frame.height; ++i) {
        const uint8_t* p = frame.bgra.data() + size_t(i) * 4;
        for (int c = 0; c < 3; ++c) {
            const int under = (desktop >> (8 * c)) & 0xFF;
            const int want = p[c] + under * (255 - p[3]) / 255;
            const int got = (screen[i] >> (8 * c)) & 0xFF;
            if (std::abs(got - want) > 1 && mismatches++ < 5) {
                ADD_FAILURE() << "pixel " << i % frame.width << "," << i / frame.width
                              << " channel " << c << ": " << got << " != " << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(X11WindowTest, RoutesInputAsTheDesktopDoes) {
    for (const auto& c : window_test::InputCases()) {
        // Start each case with the pointer away from the window, moved there
        // before the window shows: a window mapped under the pointer (where
        // the last case, or the server's start, left it) is entered and then
        // left, and those two could reach the recorder after its clearing.
        XTestFakeMotionEvent(user_, 0, 600, 450, 0);
        XSync(user_, False);
        Recorder recorder;
        auto window =
            MakeWindow(&recorder, window_test::SolidFrame(kWindowWidth, kWindowHeight, 0xFF204060));
        Settle(20);
        recorder.log.clear();
        for (const Step& step : c.steps) Perform(step, window->NativeId());
        WaitFor([&] { return recorder.log.size() >= c.expected.size(); });
        Settle(50);
        EXPECT_EQ(recorder.log, c.expected) << c.name;
        // Let go of anything a case left held before the next window.
        XTestFakeButtonEvent(user_, 1, False, 0);
        XSync(user_, False);
        window.reset();
        Settle(20);
    }
}

TEST_F(X11WindowTest, AHeldKeyRepeatsAsKeyDownsAndIsReleasedOnce) {
    Recorder recorder;
    auto window =
        MakeWindow(&recorder, window_test::SolidFrame(kWindowWidth, kWindowHeight, 0xFF204060));
    XkbSetAutoRepeatRate(user_, XkbUseCoreKbd, 100, 20);
    XSetInputFocus(user_, window->NativeId(), RevertToParent, CurrentTime);
    const KeyCode key = XKeysymToKeycode(user_, XK_Return);
    XTestFakeKeyEvent(user_, key, True, 0);
    XSync(user_, False);
    Settle(400);  // held: the server repeats it from 100 ms on
    XTestFakeKeyEvent(user_, key, False, 0);
    XSync(user_, False);
    WaitFor([&] { return !recorder.log.empty() && recorder.log.back() == "keyup 13"; });
    ASSERT_GE(recorder.log.size(), 3u);
    EXPECT_EQ(recorder.log.front(), "keydown 13");
    for (size_t i = 1; i + 1 < recorder.log.size(); ++i) {
        EXPECT_EQ(recorder.log[i], "keydown 13 repeat") << i;
    }
    EXPECT_EQ(recorder.log.back(), "keyup 13");
}

TEST_F(X11WindowTest, TimersTickWhileIdleWithoutBusyWaiting) {
    Recorder recorder;
    auto window =
        MakeWindow(&recorder, window_test::SolidFrame(kWindowWidth, kWindowHeight, 0xFF204060));
    window->SetTimer(0, 1);
    window->SetTimer(1, 16);
    timespec t0{}, t1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    const uint64_t start = MonotonicNanoseconds();
    Settle(1000);
    const double elapsed = double(MonotonicNanoseconds() - start) / 1e9;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    const double used = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    // Timer 0 at 10 ms and timer 1 at 16 ms: about 162 ticks a second.
    EXPECT_LE(recorder.ticks, int(elapsed / 0.010 + elapsed / 0.016) + 2);
    EXPECT_GE(recorder.ticks, int((elapsed / 0.010 + elapsed / 0.016) * 0.6));
    EXPECT_LT(used, 0.25 * elapsed) << used << " s of processor time in " << elapsed << " s";
}

TEST_F(X11WindowTest, InputThatCameBeforeADueTimerIsDeliveredBeforeItsTick) {
    struct : Recorder {
        intptr_t WindowProc(Window& w, uint32_t m, uintptr_t wp, intptr_t lp) override {
            if (m == WM_TIMER) log.push_back("tick");
            return Recorder::WindowProc(w, m, wp, lp);
        }
    } recorder;
    auto window =
        MakeWindow(&recorder, window_test::SolidFrame(kWindowWidth, kWindowHeight, 0xFF204060));
    Settle(20);
    recorder.log.clear();
    window->SetTimer(0, 10);
    // The loop is busy elsewhere while the timer falls due and a key comes.
    XSetInputFocus(user_, window->NativeId(), RevertToParent, CurrentTime);
    XTestFakeKeyEvent(user_, XKeysymToKeycode(user_, XK_space), True, 0);
    XTestFakeKeyEvent(user_, XKeysymToKeycode(user_, XK_space), False, 0);
    XSync(user_, False);
    const uint64_t end = MonotonicNanoseconds() + 50'000'000;
    while (MonotonicNanoseconds() < end) {
        timespec pause{0, 5'000'000};
        nanosleep(&pause, nullptr);  // not pumping: input and the tick both wait
    }
    system_->PumpMessages(0);
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"keydown 32", "keyup 32", "tick"}));
}

TEST_F(X11WindowTest, TheFolderPickerRunsZenityByItsArgumentsWhileTimersTick) {
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("picker_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string args_file = (dir / "args").string();
    const std::string stub = (dir / "zenity").string();
    {
        std::ofstream s(stub);
        // Records each argument on its own line, takes a moment as a user
        // would, and answers as zenity does: the path on stdout, exit 0, or
        // exit 1 on cancel.
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_file
          << "'\nsleep 0.3\n"
          << "case \"$*\" in *cancel*) exit 1;; esac\nprintf '%s\\n' '/picked/My Games'\n";
    }
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    ::setenv("KORVALEN_ZENITY", stub.c_str(), 1);

    Recorder recorder;
    auto window =
        MakeWindow(&recorder, window_test::SolidFrame(kWindowWidth, kWindowHeight, 0xFF204060));
    window->SetTimer(0, 10);
    const std::string start = (dir / "a $(touch pwned) 'b'").string();
    std::string picked;
    ASSERT_TRUE(
        system_->ChooseFolder({start, "Choose a folder", "Select Folder", window.get()}, &picked));
    EXPECT_EQ(picked, "/picked/My Games");
    EXPECT_GT(recorder.ticks, 10);  // 0.3 s open
    std::ifstream in(args_file);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    EXPECT_EQ(args, (std::vector<std::string>{
                        "--file-selection", "--directory", "--filename=" + start + "/",
                        "--title=Choose a folder", "--ok-label=Select Folder", "--modal",
                        "--attach=" + std::to_string(window->NativeId())}));
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

    // Message boxes: the icon picks the kind; the text is shown as it is.
    const auto box_args = [&] {
        std::ifstream in(args_file);
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    };
    system_->ShowMessageBox("Disk <b>full</b> $(x)", "Setup", MB_ICONERROR);
    EXPECT_EQ(box_args(), (std::vector<std::string>{"--error", "--no-markup", "--title=Setup",
                                                    "--text=Disk <b>full</b> $(x)"}));
    const char* display = std::getenv("DISPLAY");
    const std::string old_display = display != nullptr ? display : "";
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    ShowMessageBoxWithoutWindow("Window creation failed", "Error!", MB_ICONWARNING);
    if (display != nullptr) {
        ::setenv("DISPLAY", old_display.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    EXPECT_EQ(box_args(), (std::vector<std::string>{"--warning", "--no-markup", "--title=Error!",
                                                    "--text=Window creation failed"}));

    picked = "kept";
    EXPECT_FALSE(system_->ChooseFolder({"/x/", "cancel", "", nullptr}, &picked));
    EXPECT_EQ(picked, "kept");
    ::setenv("KORVALEN_ZENITY", (dir / "missing").c_str(), 1);
    EXPECT_FALSE(system_->ChooseFolder({"/x/", "t", "", nullptr}, &picked));
    ::unsetenv("KORVALEN_ZENITY");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
