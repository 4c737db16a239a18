// The installer window on a real X server (Xvfb, started by the test): what
// the screen shows of each shipped screen against the frame drawn for it,
// blending under a compositor, input through XTest, and the program itself
// as a child.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/gui/win32_app.h"
#include "bootstrapper/test_support_for_test.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket_wait.h"
#include "tests/support/xvfb_server.h"
#include "ui/button.h"
#include "ui/display_widgets.h"
#include "ui/screen.h"
#include "ui/string_table.h"
// The X headers last: their macros (Status, None, Bool) would break ours.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on
#include "platform/window/x11_desktop_for_test.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using korvalen_test::XvfbServer;
using namespace testing;

// An image as the screen shows it: 0x00RRGGBB pixels.
struct Grab {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

uint32_t ReadBig32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int MaskShift(uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++shift;
    return shift;
}

// Reads an XWD file of a true-colour screen of 24 or 32 bits a pixel (what "xwd -root"
// writes): its header in big-endian words, the window name, the colour
// table, then the rows.
bool ReadXwd(const std::string& path, Grab* grab) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 100) {
        ADD_FAILURE() << "xwd: " << path << " holds " << bytes.size() << " bytes";
        return false;
    }
    auto field = [&](int i) { return ReadBig32(b + 4 * i); };
    const uint32_t headerSize = field(0), width = field(4), height = field(5);
    const uint32_t byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12);
    const uint32_t red = field(14), green = field(15), blue = field(16), colours = field(19);
    if (bitsPerPixel != 24 && bitsPerPixel != 32) {
        ADD_FAILURE() << "xwd: " << bitsPerPixel << " bits a pixel";
        return false;
    }
    const uint32_t step = bitsPerPixel / 8;
    const size_t start = headerSize + size_t(colours) * 12;
    if (bytes.size() < start + size_t(bytesPerLine) * height) return false;
    grab->width = int(width);
    grab->height = int(height);
    grab->pixels.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned char* p = b + start + size_t(y) * bytesPerLine + x * step;
            uint32_t v = 0;
            for (uint32_t i = 0; i < step; ++i) {
                v |= uint32_t{p[i]} << (8 * (byteOrder == 0 ? i : step - 1 - i));
            }
            const uint32_t r = (v & red) >> MaskShift(red), g = (v & green) >> MaskShift(green),
                           bl = (v & blue) >> MaskShift(blue);
            grab->pixels[size_t(y) * width + x] = (r << 16) | (g << 8) | bl;
        }
    }
    return true;
}

// Saves an image as a PNG in KORVALEN_TEST_SCREENSHOTS, when that folder is
// named, for a person to look at: a grab as it is, or a frame (premultiplied
// BGRA) with its alpha.
void WriteScreenshot(const std::string& name, int w, int h,
                     const std::function<void(int, int, uint8_t*)>& rgba) {
    const char* folder = std::getenv("KORVALEN_TEST_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0') return;
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) rgba(x, y, pixels.data() + (size_t(y) * w + x) * 4);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_image_write_to_file(&image, (std::string(folder) + "/" + name).c_str(), 0, pixels.data(), 0,
                            nullptr);
}

void WriteFrameScreenshot(const std::string& name, const platform::draw::Surface& frame) {
    WriteScreenshot(name, frame.width(), frame.height(), [&](int x, int y, uint8_t* out) {
        const uint8_t* p = frame.at(x, y);
        const int a = p[3];
        for (int c = 0; c < 3; ++c) out[c] = a ? uint8_t(std::min(255, p[2 - c] * 255 / a)) : 0;
        out[3] = uint8_t(a);
    });
}

class AppX11Test : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        Options().locale = "enUS";
        std::string why;
        if (!server_.Start(1024, 768, &why)) GTEST_SKIP() << why;
        if (XvfbServer::Find("xwd").empty()) GTEST_SKIP() << "xwd (x11-apps) is not installed";
        user_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(user_, nullptr);
    }
    void TearDown() override {
        app_.reset();
        system_.reset();
        if (user_ != nullptr) XCloseDisplay(user_);
        StringTable::SetCurrentLanguage("enUS");
        FlowTest::TearDown();
    }

    Win32App& App() {
        if (!app_) {
            std::string error;
            system_ = platform::OpenX11WindowSystem(server_.display(), &error);
            EXPECT_NE(system_, nullptr) << error;
            app_ = std::make_unique<Win32App>(
                [](GuiController* c) { return std::make_shared<ScriptedBootstrap>(c); },
                system_.get());
            app_->Open();
        }
        return *app_;
    }

    bool WaitFor(const std::function<bool()>& done) {
        const uint64_t end = platform::MonotonicNanoseconds() + 10'000'000'000;
        while (!done()) {
            if (platform::MonotonicNanoseconds() > end) return false;
            system_->PumpMessages(10);
        }
        return true;
    }
    void Settle(int ms) {
        const uint64_t end = platform::MonotonicNanoseconds() + uint64_t(ms) * 1'000'000;
        while (platform::MonotonicNanoseconds() < end) system_->PumpMessages(5);
    }

    bool Viewable(uintptr_t id) {
        XWindowAttributes a;
        return XGetWindowAttributes(user_, id, &a) && a.map_state == IsViewable;
    }

    // The whole screen through xwd. It reads a window of another visual (the
    // depth-32 window) from that window's own pixels, not from what a
    // compositor made of them: under a compositor the test reads the root
    // itself (ReadRoot).
    Grab GrabScreen() {
        XSync(user_, False);
        const std::string path = root_.path() / "grab.xwd";
        EXPECT_EQ(RunProgram(XvfbServer::Find("xwd"),
                             {"-root", "-silent", "-display", server_.display(), "-out", path}),
                  0);
        Grab grab;
        EXPECT_TRUE(ReadXwd(path, &grab));
        return grab;
    }

    // The root's pixels as the screen shows them, read through this test's
    // own connection.
    Grab ReadRoot() {
        XSync(user_, False);
        const int w = DisplayWidth(user_, DefaultScreen(user_));
        const int h = DisplayHeight(user_, DefaultScreen(user_));
        Grab grab;
        XImage* image = XGetImage(user_, DefaultRootWindow(user_), 0, 0, w, h, AllPlanes, ZPixmap);
        if (image == nullptr) return grab;
        grab.width = w;
        grab.height = h;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) grab.pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
        XDestroyImage(image);
        return grab;
    }

    // Shows the screen (the controller's tick stopped, so that it stays) and
    // waits until the X server shows its frame.
    const platform::draw::Surface& Show(const std::string& name) {
        App().GetWindow()->KillTimer(Win32App::kTickTimer);
        App().DisplayScreen(name);
        App().Render();
        EXPECT_TRUE(WaitFor([&] { return Viewable(App().GetWindow()->NativeId()); }));
        Settle(50);
        return *App().GetBackBuffer();
    }

    XvfbServer server_;
    Display* user_ = nullptr;
    std::unique_ptr<platform::WindowSystem> system_;
    std::unique_ptr<Win32App> app_;
};

// Without a compositor the screen shows each frame over the black root: its
// pixels of alpha 128 and more as drawn (premultiplied, so over black), the
// rest cut away by the shape. Every shipped screen as its UI state shows it
// (with the progress, texts and error the controller puts in), in English,
// Chinese and Thai.
TEST_F(AppX11Test, EveryScreenShowsItsFrameCutToItsAlphaOverTheBlackRoot) {
    struct Shown {
        UIState state;
        const char* screen;
    } shown[] = {
        {UISTATE_RUNNING_BOOTSTRAP, "bootstrap"},
        {UISTATE_RUNNING_INSTALL_INIT, "splash"},
        {UISTATE_RUNNING_INSTALL_PROGRESS, "install"},
        {UISTATE_RUNNING_LANGUAGE, "language"},
        {UISTATE_RUNNING_ERROR, "error"},
    };
    int translucent = 0;
    for (const char* locale : {"enUS", "zhCN", "thTH"}) {
        StringTable::SetCurrentLanguage(locale);
        ui::SetDefaultFaceForLanguage();
        App().bootstrap->SetLocale(locale);
        for (const Shown& s : shown) {
            SCOPED_TRACE(std::string(s.screen) + " " + locale);
            App().PostError("", "", false);
            if (s.state == UISTATE_RUNNING_ERROR) {
                App().bootstrap->PostException(BootstrapperException(
                    2000, {{"message", "No handler for state: STATE_CHECK_ENVIRONMENT"}}));
            }
            App().requestedUiState = s.state;
            ASSERT_TRUE(WaitFor([&] { return App().currentScreenName == s.screen; }));
            if (s.state == UISTATE_RUNNING_BOOTSTRAP) App().SetProgress(0.4f, ZONE_REPLACESETUP);
            if (s.state == UISTATE_RUNNING_INSTALL_PROGRESS)
                App().SetProgress(0.5f, ZONE_INSTALLCLIENT_WEB);
            if (s.state == UISTATE_RUNNING_INSTALL_INIT) {
                ui::Screen* splash = App().GetCurrentScreen();
                if (auto* l = splash->FindLayer<ui::Label>("tarn_install_location"))
                    l->display_text = "/home/user/Games/Tarnwick with a rather long folder name";
                if (auto* l = splash->FindLayer<ui::Label>("tarn_install_space"))
                    l->display_text = StringTable::FormatLocalized(
                        "Install_Space_Requirements", StringTable::FormatSize(1230000000).c_str(),
                        StringTable::FormatSize(45600000000).c_str());
                App().Render();
            }
            ASSERT_TRUE(WaitFor([&] { return Viewable(App().GetWindow()->NativeId()); }));
            Settle(150);
            const platform::draw::Surface& frame = *App().GetBackBuffer();
            const platform::WindowRect r = App().GetWindow()->GetRect();
            ASSERT_EQ(r.width, frame.width());
            ASSERT_EQ(r.height, frame.height());
            const Grab grab = GrabScreen();
            ASSERT_GE(grab.width, r.x + r.width);
            ASSERT_GE(grab.height, r.y + r.height);
            int mismatches = 0;
            for (int y = 0; y < frame.height(); ++y) {
                for (int x = 0; x < frame.width(); ++x) {
                    const uint8_t* p = frame.at(x, y);
                    if (p[3] > 0 && p[3] < 128) ++translucent;
                    const uint32_t want =
                        p[3] >= 128 ? (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0] : 0;
                    const uint32_t got = grab.at(r.x + x, r.y + y);
                    if (got != want && mismatches++ < 3) {
                        ADD_FAILURE() << x << "," << y << ": " << std::hex << got << " != " << want;
                    }
                }
            }
            EXPECT_EQ(mismatches, 0);
            const std::string stem = std::string(s.screen) + "-" + locale;
            WriteFrameScreenshot(stem + "-frame.png", frame);
            WriteScreenshot(stem + "-x11.png", r.width, r.height, [&](int x, int y, uint8_t* out) {
                const uint32_t v = grab.at(r.x + x, r.y + y);
                out[0] = uint8_t(v >> 16), out[1] = uint8_t(v >> 8), out[2] = uint8_t(v);
                out[3] = 255;
            });
        }
    }
    // The shape matters: the screens have edge pixels it cuts away.
    EXPECT_GT(translucent, 0);
}

// Under a compositor the screen shows the frame blended over the desktop
// (its colour set by the test as a background setter leaves it).
TEST_F(AppX11Test, UnderACompositorTheErrorScreenIsBlendedOverTheDesktop) {
    if (XvfbServer::Find("xcompmgr").empty()) GTEST_SKIP() << "xcompmgr is not installed";
    const uint32_t desktop = 0x3070B0;
    platform::window_test::PaintDesktop(user_, desktop);
    // The compositor starts before the window shows: one that starts after
    // can keep the window's earlier shape (its cut edge pixels) for good,
    // however soon the window drops it.
    ASSERT_GT(server_.Spawn({"xcompmgr"}), 0);
    const platform::draw::Surface& frame = Show("error");
    ASSERT_TRUE(WaitFor([&] { return system_->CompositorActive(); }));
    const platform::WindowRect r = App().GetWindow()->GetRect();
    // The compositor paints on its own time: wait for a transparent corner
    // to show the desktop and the middle the frame.
    const uint8_t* middle = frame.at(frame.width() / 2, frame.height() / 2);
    const uint32_t middleRgb = (uint32_t{middle[2]} << 16) | (uint32_t{middle[1]} << 8) | middle[0];
    ASSERT_EQ(frame.at(0, 0)[3], 0);
    ASSERT_TRUE(WaitFor([&] {
        const Grab g = ReadRoot();
        return g.at(r.x, r.y) == desktop &&
               g.at(r.x + frame.width() / 2, r.y + frame.height() / 2) == middleRgb;
    }));
    // Then for the whole frame to be painted blended: under load the
    // compositor can take several passes over the window.
    const auto blended = [&](const Grab& g, bool report) {
        int mismatches = 0;
        for (int y = 0; y < frame.height(); ++y) {
            for (int x = 0; x < frame.width(); ++x) {
                const uint8_t* p = frame.at(x, y);
                const uint32_t got = g.at(r.x + x, r.y + y);
                // A compositor may keep the shape it first saw the window
                // with: the pixels that shape cuts (alpha below half) then
                // show the desktop as they are.
                if (p[3] < 128 && got == desktop) continue;
                for (int c = 0; c < 3; ++c) {
                    const int under = (desktop >> (8 * c)) & 0xFF;
                    const int want = p[c] + under * (255 - p[3]) / 255;
                    const int have = (got >> (8 * c)) & 0xFF;
                    if (std::abs(have - want) > 1 && mismatches++ < 3 && report) {
                        ADD_FAILURE() << x << "," << y << " channel " << c << ": " << have
                                      << " != " << want;
                    }
                }
            }
        }
        return mismatches;
    };
    Grab grab;
    WaitFor([&] {
        grab = ReadRoot();
        return blended(grab, false) == 0;
    });
    WriteScreenshot("error-enUS-composited.png", r.width, r.height,
                    [&](int x, int y, uint8_t* out) {
                        const uint32_t v = grab.at(r.x + x, r.y + y);
                        out[0] = uint8_t(v >> 16), out[1] = uint8_t(v >> 8), out[2] = uint8_t(v);
                        out[3] = 255;
                    });
    EXPECT_EQ(blended(grab, true), 0);
}

// The pointer and keys of XTest: the drag area moves the window with the
// pointer, a held Return activates the focused button once, and the window
// manager's close request asks to quit.
TEST_F(AppX11Test, DragHeldKeyAndCloseRequestThroughXTest) {
    Show("error");
    ui::Screen* screen = App().GetCurrentScreen();
    auto* frame = dynamic_cast<ui::Frame*>(screen->layers.front().get());
    ASSERT_NE(frame, nullptr);
    frame->drag_handler = [&](float x, float y) { App().DragWindow(x, y); };
    platform::Window& window = *App().GetWindow();
    const platform::WindowRect before = window.GetRect();
    XTestFakeMotionEvent(user_, 0, before.x + 100, before.y + 20, 0);
    XTestFakeButtonEvent(user_, 1, True, 0);
    XSync(user_, False);
    Settle(50);
    XTestFakeMotionEvent(user_, 0, before.x + 150, before.y + 60, 0);
    XSync(user_, False);
    EXPECT_TRUE(WaitFor([&] { return window.GetRect().x == before.x + 50; }));
    XTestFakeMotionEvent(user_, 0, before.x + 170, before.y + 70, 0);
    XTestFakeButtonEvent(user_, 1, False, 0);
    XSync(user_, False);
    EXPECT_TRUE(WaitFor([&] {
        return window.GetRect().x == before.x + 70 && window.GetRect().y == before.y + 50;
    }));

    // The focus order starts on the close button.
    ui::Layer* focused = screen->focus_order.Current();
    ASSERT_NE(focused, nullptr) << screen->focus_order.size();
    auto* button = dynamic_cast<ui::Button*>(focused);
    ASSERT_NE(button, nullptr);
    int clicks = 0;
    button->click_handler = [&](ui::Button&) { ++clicks; };
    XSetInputFocus(user_, window.NativeId(), RevertToParent, CurrentTime);
    XSync(user_, False);
    ASSERT_TRUE(WaitFor([&] { return window.HasFocus(); }));
    const KeyCode ret = XKeysymToKeycode(user_, XK_Return);
    for (int i = 0; i < 4; ++i) XTestFakeKeyEvent(user_, ret, True, 0);  // held: repeats
    XTestFakeKeyEvent(user_, ret, False, 0);
    XSync(user_, False);
    // The keys reach the window only through the loop: it runs until the
    // click, then a while longer for a second one that must not come.
    EXPECT_TRUE(WaitFor([&] { return clicks > 0; })) << "no click within 10 s";
    Settle(100);
    EXPECT_EQ(clicks, 1);

    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window.NativeId();
    e.xclient.message_type = XInternAtom(user_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(user_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(user_, window.NativeId(), False, NoEventMask, &e);
    XSync(user_, False);
    EXPECT_TRUE(WaitFor([&] { return App().quitRequested.load(); }));
    EXPECT_FALSE(window.IsDestroyed());
}

// The window of a 400 x 150 screen opens at 50 on both axes.
TEST_F(AppX11Test, OnAScreenSmallerThanTheWindowItOpensAt50) {
    XvfbServer small;
    std::string why;
    if (!small.Start(400, 150, &why)) GTEST_SKIP() << why;
    std::string error;
    system_ = platform::OpenX11WindowSystem(small.display(), &error);
    ASSERT_NE(system_, nullptr) << error;
    app_ = std::make_unique<Win32App>(
        [](GuiController* c) { return std::make_shared<ScriptedBootstrap>(c); }, system_.get());
    app_->Open();
    EXPECT_EQ(app_->GetWindow()->GetRect().x, 50);
    EXPECT_EQ(app_->GetWindow()->GetRect().y, 50);
    Display* other = XOpenDisplay(small.display().c_str());
    ASSERT_NE(other, nullptr);
    XSync(other, False);
    ::Window rootReturn;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    ASSERT_TRUE(XGetGeometry(other, app_->GetWindow()->NativeId(), &rootReturn, &x, &y, &w, &h,
                             &border, &depth));
    EXPECT_EQ(x, 50);
    EXPECT_EQ(y, 50);
    EXPECT_EQ(depth, 32u);
    XCloseDisplay(other);
    app_.reset();
    system_.reset();
}

// The program as a child on the X server: a depth-32 window of the class
// asked for, idle on its error screen at a small share of a core, ended by
// Escape with code 1.
TEST_F(AppX11Test, TheProgramIdlesOnItsErrorScreenAndEndsWithEscape) {
    // The root's children are looked at again whenever they change.
    XSelectInput(user_, DefaultRootWindow(user_), SubstructureNotifyMask);
    XSync(user_, False);
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    ::unsetenv("KORVALEN_WINDOW");
    platform::SpawnOptions options;
    options.arguments = {"--locale=enUS", "--region=US"};
    platform::ChildProcess child;
    const uint32_t spawned =
        platform::SpawnProcess((BuildDir() / "bin/Tarnwick-Setup.exe").string(), options, &child);
    ::unsetenv("DISPLAY");
    ASSERT_EQ(spawned, 0u);
    // The program's window: the viewable top-level one of 738 x 468.
    const auto programWindow = [&] {
        ::Window rootReturn, parent, *children = nullptr, window = 0;
        unsigned count = 0;
        if (XQueryTree(user_, DefaultRootWindow(user_), &rootReturn, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && window == 0; ++i) {
                XWindowAttributes a;
                if (XGetWindowAttributes(user_, children[i], &a) && a.map_state == IsViewable &&
                    a.width == 738 && a.height == 468) {
                    window = children[i];
                    EXPECT_EQ(a.depth, 32);
                }
            }
            if (children) XFree(children);
        }
        return window;
    };
    platform::WakeSignal wake;
    ASSERT_TRUE(wake.Open());
    ::Window found = programWindow();
    const uint64_t end = platform::MonotonicNanoseconds() + 30'000'000'000;
    for (uint64_t now = platform::MonotonicNanoseconds(); found == 0 && now < end;
         now = platform::MonotonicNanoseconds()) {
        if (XPending(user_) == 0) {
            platform::SocketWatch connection{ConnectionNumber(user_), true};
            platform::WaitForSockets(wake, &connection, 1, int((end - now) / 1'000'000) + 1,
                                     nullptr);
        }
        while (XPending(user_) > 0) {
            XEvent e;
            XNextEvent(user_, &e);
        }
        found = programWindow();
    }
    ASSERT_NE(found, 0u) << "the program's window did not show within 30 s";
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(user_, found, &hint));
    EXPECT_STREQ(hint.res_class, "Korvalen Bootstrapper");
    XFree(hint.res_name);
    XFree(hint.res_class);

    // Idle: the ticks wait on their timers.
    auto cpu = [&] {
        std::ifstream stat("/proc/" + std::to_string(child.pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    };
    const double before = cpu();
    const uint64_t start = platform::MonotonicNanoseconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // measuring what one idle second costs
    const double seconds = double(platform::MonotonicNanoseconds() - start) / 1e9;
    EXPECT_LT(cpu() - before, 0.3 * seconds);

    XSetInputFocus(user_, found, RevertToParent, CurrentTime);
    const KeyCode escape = XKeysymToKeycode(user_, XK_Escape);
    XTestFakeKeyEvent(user_, escape, True, 0);
    XTestFakeKeyEvent(user_, escape, False, 0);
    XSync(user_, False);
    uint32_t code = 0;
    ASSERT_EQ(platform::WaitForProcess(&child, 30000, &code), platform::WaitOutcome::kExited);
    EXPECT_EQ(code, 1u);
}

}  // namespace
}  // namespace Bootstrapper
