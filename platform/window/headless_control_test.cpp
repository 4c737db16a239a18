/*
 * Runs a headless window in a child process and checks it from the parent through the control
 * pipe. The test binary starts itself again with a filter that selects the child test, which opens
 * the window and runs the message loop. The parent sends one request at a time, polls for the
 * state it expects and reads the saved frame back as pixels. Environment variables carry the
 * set-up to the child, and the exit code carries the last result back.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/clock.h"
#include "platform/message_pipe.h"
#include "platform/process.h"
#include "platform/test_root.h"
#include "platform/window.h"
#include "platform/window/control_pipe_for_test.h"
#include "platform/window/window_test_support.h"

namespace platform {
namespace {

using nlohmann::json;
using window_test::ControlPipe;
using window_test::ReadPng;

constexpr int kChildWidth = 200, kChildHeight = 100;
constexpr uint32_t kBlue = 0xFF0000FF, kRed = 0xFFFF0000;  // ARGB

// The child's window: blue, with a red square where it is clicked; Return
// opens the folder picker and shows what was picked in a box; the close
// request quits with 7; a timer puts its tick count in the title.
class ChildWindow : public WindowHandler {
public:
    explicit ChildWindow(WindowSystem* system)
        : system_(system), frame_(window_test::SolidFrame(kChildWidth, kChildHeight, kBlue)) {}

    intptr_t WindowProc(Window& window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) override {
        switch (message) {
            case WM_CREATE:
                window.SetTimer(0, 10);
                break;
            case WM_TIMER:
                window.SetTitle("ticks " + std::to_string(++ticks_));
                break;
            case WM_LBUTTONDOWN:
                Square(GetXLParam(lparam), GetYLParam(lparam));
                window.Present(frame_.view());
                break;
            case WM_KEYDOWN:
                // ChooseFolder does not return until the picker is answered, and it runs the
                // message loop meanwhile. WM_TIMER therefore enters WindowProc again while this
                // case is still on the stack, so ticks_ changes across the call.
                if (wparam == VK_RETURN) {
                    std::string picked;
                    const bool chosen =
                        system_->ChooseFolder({"/games/start/", "Pick", "", nullptr}, &picked);
                    system_->ShowMessageBox(chosen ? "picked " + picked : "cancelled", "Child",
                                            MB_ICONINFORMATION);
                }
                break;
            case WM_CLOSE:
                system_->PostQuitMessage(7);
                break;
            default:
                break;
        }
        return 0;
    }
    const Frame& frame() const { return frame_; }

private:
    // Clips at the right and bottom edges only, since the headless window passes on presses from
    // inside alone and x0 and y0 are then not negative. A press at (195, 95) paints 5 by 5 pixels.
    void Square(int x0, int y0) {
        for (int y = y0; y < y0 + 10 && y < kChildHeight; ++y) {
            for (int x = x0; x < x0 + 10 && x < kChildWidth; ++x) {
                uint8_t* p = frame_.bgra.data() + (size_t(y) * kChildWidth + x) * 4;
                // Frame bytes run blue, green, red, alpha, so shifting from the low end writes 00
                // 00 FF FF for kRed.
                for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(kRed >> (8 * c));
            }
        }
    }
    WindowSystem* system_;
    Frame frame_;
    int ticks_ = 0;
};

// The child side of ServesItsControlPipeInAChildProcess: the window system
// the environment names, with the window above, until it quits.
TEST(HelperMode, HeadlessWindowChild) {
    if (std::getenv("KORVALEN_WINDOW_CHILD") == nullptr) {
        GTEST_SKIP() << "runs as a child of ServesItsControlPipeInAChildProcess";
    }
    std::string error;
    auto system = OpenWindowSystem(&error);
    ASSERT_NE(system, nullptr) << error;
    ASSERT_TRUE(system->IsHeadless());
    ChildWindow handler(system.get());
    auto window = system->CreateWindow({"Child", "child", 30, 40, kChildWidth, kChildHeight},
                                       &handler, &error);
    ASSERT_NE(window, nullptr) << error;
    window->ShowWindow(SW_SHOW);
    window->Present(handler.frame().view());
    const int code = system->RunMessageLoop();
    // std::exit does not destroy local objects, so the window and then the system are released by
    // hand first.
    window.reset();
    system.reset();
    std::exit(code);
}

// "ticks 12" gives 12, and a title without that prefix, such as the first one, gives 0. The state
// must hold a window object, because value() throws on null.
int Ticks(const json& state) {
    const std::string title = state["window"].value("title", "");
    return title.rfind("ticks ", 0) == 0 ? std::stoi(title.substr(6)) : 0;
}

TEST(HeadlessWindow, ServesItsControlPipeInAChildProcess) {
    ScopedTestRoot root("window_control");
    const std::string name = "window-control-test";
    MessagePipeServer server;
    // The server listens before the child starts, so the child finds the pipe when it connects.
    ASSERT_EQ(server.Listen(name), 0u);

    ::setenv("KORVALEN_WINDOW", "headless", 1);
    ::setenv("KORVALEN_WINDOW_PIPE", name.c_str(), 1);
    ::setenv("KORVALEN_SCREEN", "640x480", 1);
    ::setenv("KORVALEN_WINDOW_CHILD", "1", 1);
    SpawnOptions options;
    options.arguments = {"--gtest_filter=HelperMode.HeadlessWindowChild"};
    ChildProcess child;
    const uint32_t spawned = SpawnProcess("/proc/self/exe", options, &child);
    // The variables go before the spawn result is checked, because a failed ASSERT returns at once
    // and would leave them set for later tests.
    for (const char* v :
         {"KORVALEN_WINDOW", "KORVALEN_WINDOW_PIPE", "KORVALEN_SCREEN", "KORVALEN_WINDOW_CHILD"}) {
        ::unsetenv(v);
    }
    ASSERT_EQ(spawned, 0u);
    MessagePipe accepted;
    ASSERT_EQ(server.Accept(20000, &accepted), 0u);
    ControlPipe pipe(std::move(accepted));

    json state = pipe.StateWhen([](const json& s) {
        return s["window"].is_object() && s["window"]["visible"] == true &&
               s["window"]["frame_serial"].get<int>() >= 1;
    });
    EXPECT_EQ(state["screen"]["width"], 640);
    EXPECT_EQ(state["screen"]["height"], 480);
    EXPECT_EQ(state["window"]["x"], 30);
    EXPECT_EQ(state["window"]["width"], kChildWidth);
    EXPECT_EQ(pipe.Ask({{"op", "screen"}, {"width", 1024}, {"height", 768}})["ok"], true);
    EXPECT_EQ(pipe.Ask({{"op", "state"}})["screen"]["width"], 1024);
    EXPECT_EQ(pipe.Ask({{"op", "jump"}})["ok"], false);
    EXPECT_EQ(pipe.Ask({{"op", "mouse"}, {"event", "wiggle"}})["ok"], false);

    // A click draws a square; the saved frame shows it.
    const int serial = state["window"]["frame_serial"];
    EXPECT_EQ(pipe.Ask({{"op", "mouse"}, {"event", "down"}, {"x", 50}, {"y", 40}})["delivered"],
              true);
    pipe.Ask({{"op", "mouse"}, {"event", "up"}, {"x", 50}, {"y", 40}});
    // "delivered" is answered before the handler runs, so the new frame is recognised by a serial
    // above the one noted before the click.
    pipe.StateWhen([&](const json& s) { return s["window"]["frame_serial"].get<int>() > serial; });
    const std::string png = (root.path() / "frame.png").string();
    ASSERT_EQ(pipe.Ask({{"op", "save"}, {"path", png}})["ok"], true);
    int w = 0, h = 0;
    const std::vector<uint32_t> pixels = ReadPng(png, &w, &h);
    ASSERT_EQ(w, kChildWidth);
    ASSERT_EQ(h, kChildHeight);
    // The square covers x 50 to 59 and y 40 to 49, so (55, 45) is red while (5, 5) keeps the
    // background.
    EXPECT_EQ(pixels[45 * w + 55], kRed);
    EXPECT_EQ(pixels[5 * w + 5], kBlue);
    EXPECT_EQ(
        pipe.Ask({{"op", "save"}, {"path", (root.path() / "no/such/dir.png").string()}})["ok"],
        false);

    // Return opens the picker: ticks go on while it waits, input does not
    // reach the window, and the answer comes from the pipe.
    EXPECT_EQ(pipe.Ask({{"op", "key"}, {"event", "down"}, {"vk", VK_RETURN}})["delivered"], true);
    state = pipe.StateWhen([](const json& s) { return s["modal"] == "folder"; });
    const int ticks = Ticks(state);
    // Four more ticks show that the picker's own loop still serves timers.
    pipe.StateWhen([&](const json& s) { return Ticks(s) > ticks + 3; });
    EXPECT_EQ(pipe.Ask({{"op", "mouse"}, {"event", "down"}, {"x", 5}, {"y", 5}})["delivered"],
              false);
    EXPECT_EQ(pipe.Ask({{"op", "picker"}, {"path", "/chosen dir"}})["ok"], true);
    // The picker adds its entry when it opens and the box adds the second once the path is back,
    // so two entries mean the handler has reached the box.
    state = pipe.StateWhen([](const json& s) { return s["dialogs"].size() == 2; });
    EXPECT_EQ(state["modal"], nullptr);
    EXPECT_EQ(state["dialogs"][0]["kind"], "folder");
    EXPECT_EQ(state["dialogs"][0]["text"], "/games/start/");
    EXPECT_EQ(state["dialogs"][1]["kind"], "info");
    EXPECT_EQ(state["dialogs"][1]["text"], "picked /chosen dir");

    // A controller that stays quiet for longer than one exchange may take
    // keeps the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(11000));
    // The child sets its 10 s limit only after a request has arrived, so 11 s of silence do not
    // count.
    EXPECT_EQ(pipe.Ask({{"op", "state"}})["ok"], true);

    // The close request ends the child with the code its window chose.
    EXPECT_EQ(pipe.Ask({{"op", "close"}})["delivered"], true);
    uint32_t exit_code = 0;
    // WM_CLOSE posts quit code 7, RunMessageLoop returns it and the child passes it to std::exit.
    ASSERT_EQ(WaitForProcess(&child, 20000, &exit_code), WaitOutcome::kExited);
    EXPECT_EQ(exit_code, 7u);
}

}  // namespace
}  // namespace platform
