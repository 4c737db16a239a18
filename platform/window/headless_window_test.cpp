/*
 * Checks the headless back end by injecting input and comparing what reaches a recording handler,
 * then checks the message loop's timing on the real clock. The usual path is to open a system,
 * create a window with a handler, inject input or pump the loop, and compare the record
 * afterwards. The handler is stored as a plain pointer and the window calls back into its system,
 * so tests declare the system and handler first and the window last; it is then destroyed before
 * them. Timing tests assert ranges, because the scheduler decides how late a tick arrives.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "platform/clock.h"
#include "platform/test_root.h"
#include "platform/window.h"
#include "platform/window/control_pipe_for_test.h"
#include "platform/window/window_test_support.h"

namespace platform {
namespace {

using window_test::InputCases;
using window_test::kWindowHeight;
using window_test::kWindowWidth;
using window_test::Recorder;
using window_test::Step;

// Tests that look at the monitor size pass their own screen; the others take 800 by 600. The error
// text joins the report when opening fails.
std::unique_ptr<WindowSystem> Headless(ScreenSize screen = {800, 600}) {
    std::string error;
    auto system = OpenHeadlessWindowSystem(screen, "", &error);
    EXPECT_NE(system, nullptr) << error;
    return system;
}

// Leaves the window in the state most input tests start from: shown, so that it accepts input, and
// with one frame presented, so that a last frame exists. The handler stays the caller's and must
// outlive the window.
std::unique_ptr<Window> ShownWindow(WindowSystem& system, WindowHandler* handler) {
    std::string error;
    auto window = system.CreateWindow({"Test", "test", 100, 100, kWindowWidth, kWindowHeight},
                                      handler, &error);
    EXPECT_NE(window, nullptr) << error;
    window->ShowWindow(SW_SHOW);
    // Opaque, with red 0x20, green 0x40 and blue 0x60. The three differ, so a test that reads
    // single bytes back can tell the channels apart.
    Frame f = window_test::SolidFrame(kWindowWidth, kWindowHeight, 0xFF204060);
    window->Present(f.view());
    return window;
}

void Perform(HeadlessControl& control, const Step& step) {
    switch (step.kind) {
        case Step::kMove:
            control.InjectMouse(WM_MOUSEMOVE, step.x, step.y);
            return;
        case Step::kDown:
            control.InjectMouse(WM_LBUTTONDOWN, step.x, step.y);
            return;
        case Step::kUp:
            control.InjectMouse(WM_LBUTTONUP, step.x, step.y);
            return;
        case Step::kKey: {
            // A shifted key becomes four injections: shift down, key down, key up, shift up. The
            // first three carry the shift mask, and the last carries 0 because shift is no longer
            // held once it is released.
            const int mask = step.shift ? kInjectShift : 0;
            if (step.shift) control.InjectKey(VK_SHIFT, true, false, mask);
            control.InjectKey(step.vk, true, false, mask);
            control.InjectKey(step.vk, false, false, mask);
            if (step.shift) control.InjectKey(VK_SHIFT, false, false, 0);
            return;
        }
        case Step::kLoseGrab:
            control.InjectCaptureLoss();
            return;
        case Step::kClose:
            control.InjectClose();
            return;
    }
}

TEST(HeadlessWindow, RoutesInputAsTheDesktopDoes) {
    for (const auto& c : InputCases()) {
        // A fresh system, recorder and window for each case. The time and place of the last press
        // are kept in the window, so a press that ends one case cannot pair with the first press
        // of the next into a double click.
        auto system = Headless();
        Recorder recorder;
        auto window = ShownWindow(*system, &recorder);
        for (const Step& step : c.steps) Perform(*system->Headless(), step);
        EXPECT_EQ(recorder.log, c.expected) << c.name;
        // This binds the case table too: the steps of a case have to end with the capture released
        // or lost.
        EXPECT_FALSE(window->HasCapture()) << c.name;
    }
}

TEST(HeadlessWindow, AHiddenOrMinimizedWindowGetsNoInput) {
    auto system = Headless();
    Recorder recorder;
    std::string error;
    auto window = system->CreateWindow({"Test", "t", 0, 0, 50, 50}, &recorder, &error);
    HeadlessControl& control = *system->Headless();
    // The window exists but has not been shown, so this press must be dropped.
    control.InjectMouse(WM_LBUTTONDOWN, 5, 5);
    window->ShowWindow(SW_SHOW);
    window->ShowWindow(SW_MINIMIZE);
    control.InjectKey(VK_RETURN, true, false, 0);
    EXPECT_TRUE(recorder.log.empty());
    window->ShowWindow(SW_RESTORE);
    control.InjectKey(VK_RETURN, true, false, 0);
    // VK_RETURN is 13. A single entry also shows that the input refused earlier was discarded, not
    // held back until the restore.
    EXPECT_EQ(recorder.log, std::vector<std::string>{"keydown 13"});
}

// Records the WM_SIZE messages.
struct SizeRecorder : WindowHandler {
    // The kind from wParam with the size unpacked from lParam; x and y stay 0 because WM_SIZE
    // carries no position.
    std::vector<std::pair<uintptr_t, WindowRect>> sizes;
    intptr_t WindowProc(Window&, uint32_t m, uintptr_t wp, intptr_t lp) override {
        if (m == WM_SIZE) {
            sizes.push_back({wp, {0, 0, GetXLParam(lp), GetYLParam(lp)}});
        }
        return 0;
    }
};

TEST(HeadlessWindow, PlacementSendsSizeMessagesOnlyForChanges) {
    auto system = Headless({400, 150});
    EXPECT_EQ(system->GetPrimaryMonitor().width, 400);
    EXPECT_EQ(system->GetPrimaryMonitor().height, 150);
    SizeRecorder handler;
    std::string error;
    auto window = system->CreateWindow({"Test", "t", 50, 50, 496, 176}, &handler, &error);
    EXPECT_FALSE(window->IsVisible());
    // Resizes from 496 by 176 to 408 by 108 and shows the window in one call, which must yield one
    // WM_SIZE, not two. The zeros for the position are ignored because of SWP_NOMOVE.
    window->SetWindowPos(0, 0, 408, 108, SWP_SHOWWINDOW | SWP_NOMOVE);
    EXPECT_TRUE(window->IsVisible());
    const WindowRect r = window->GetRect();
    EXPECT_EQ(r.x, 50);  // SWP_NOMOVE kept the corner
    EXPECT_EQ(r.width, 408);
    window->SetWindowPos(10, 20, 408, 108, 0);  // a move alone: no WM_SIZE
    window->ShowWindow(SW_MINIMIZE);
    EXPECT_TRUE(window->IsIconic());
    window->ShowWindow(SW_RESTORE);
    // The resize, the minimise and the restore. Creation and the plain move add nothing. The
    // assertion stops the test here, since the lines below index three entries.
    ASSERT_EQ(handler.sizes.size(), 3u);
    EXPECT_EQ(handler.sizes[0].first, SIZE_RESTORED);
    EXPECT_EQ(handler.sizes[0].second.width, 408);
    EXPECT_EQ(handler.sizes[0].second.height, 108);
    EXPECT_EQ(handler.sizes[1].first, SIZE_MINIMIZED);
    EXPECT_EQ(handler.sizes[2].first, SIZE_RESTORED);
    // The restored window is back at the corner given by the last move, so minimising does not
    // lose the position.
    EXPECT_EQ(window->GetRect().x, 10);
    EXPECT_EQ(window->GetRect().y, 20);
}

// Counts what the loop delivers; timer 9 ends the run.
struct LoopRecorder : WindowHandler {
    // Must be set before the loop runs, because the tick of timer 9 posts the quit through it.
    WindowSystem* system = nullptr;
    // Arrival times of timer 0, taken before any stall, so that a stall shows as the gap to the
    // following entry.
    std::vector<uint64_t> ticks0;
    int ticks1 = 0, paints = 0;
    // How long the fifth tick of timer 0 sleeps; 0 leaves it out.
    uint64_t stall_ns = 0;
    intptr_t WindowProc(Window& w, uint32_t m, uintptr_t wp, intptr_t) override {
        // The timers start during creation, so a test that wants a quiet loop has to kill 0 and 1
        // afterwards.
        if (m == WM_CREATE) {
            w.SetTimer(0, 1);  // raised to the 10 ms minimum
            w.SetTimer(1, 16);
        } else if (m == WM_TIMER && wp == 0) {
            ticks0.push_back(MonotonicNanoseconds());
            if (ticks0.size() == 5 && stall_ns != 0) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(stall_ns));  // a slow tick
            }
        } else if (m == WM_TIMER && wp == 1) {
            ++ticks1;
        } else if (m == WM_TIMER && wp == 9) {
            system->PostQuitMessage(3);
            system->PostQuitMessage(4);  // the first quit counts
        } else if (m == WM_PAINT) {
            ++paints;
        }
        return 0;
    }
};

// Processor time of the whole process, over all its threads. It barely moves while the loop sleeps
// in poll, so the difference of two readings tells waiting from spinning.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST(WindowLoop, TimersKeepTheirPeriodsWithoutBusyWaiting) {
    auto system = Headless();
    LoopRecorder handler;
    handler.system = system.get();
    std::string error;
    auto window = system->CreateWindow({"Test", "t", 0, 0, 50, 50}, &handler, &error);
    // Ends the run after about a second.
    window->SetTimer(9, 1000);
    const double cpu = ProcessCpuSeconds();
    const uint64_t start = MonotonicNanoseconds();
    EXPECT_EQ(system->RunMessageLoop(), 3);
    const double elapsed = double(MonotonicNanoseconds() - start) / 1e9;
    const double used = ProcessCpuSeconds() - cpu;
    // Slightly under one second, because timer 9 was armed before the start time was read.
    EXPECT_GE(elapsed, 0.99);
    // Never faster than the period (10 ms at the least), and not far slower.
    EXPECT_LE(handler.ticks0.size(), size_t(elapsed / 0.010) + 1);
    // For a run of exactly one second the bounds are 60 to 101 ticks. The floor is loose because
    // ticks missed on a busy machine are dropped, not made up.
    EXPECT_GE(handler.ticks0.size(), size_t(elapsed / 0.010 * 0.6));
    // The same bounds for 16 ms: one second allows 37 to 63 ticks.
    EXPECT_LE(handler.ticks1, int(elapsed / 0.016) + 1);
    EXPECT_GE(handler.ticks1, int(elapsed / 0.016 * 0.6));
    // Waiting, not polling: far below one core (loosely, for sanitizer builds).
    EXPECT_LT(used, 0.25 * elapsed) << used << " s of processor time in " << elapsed << " s";
}

TEST(WindowLoop, ALateTimerFiresOnceAndKeepsItsPeriod) {
    auto system = Headless();
    LoopRecorder handler;
    handler.system = system.get();
    handler.stall_ns = 120'000'000;
    std::string error;
    auto window = system->CreateWindow({"Test", "t", 0, 0, 50, 50}, &handler, &error);
    window->SetTimer(9, 400);
    system->RunMessageLoop();
    // Guards the indexing below and proves that the timer went on after the stall.
    ASSERT_GT(handler.ticks0.size(), 8u);
    // The fifth tick stalled for twelve periods. The ticks missed meanwhile
    // come as one, and the next a whole period after it, not in a burst.
    const std::vector<uint64_t>& t = handler.ticks0;
    // t[4] is recorded just before the sleep of 120 ms, so the whole stall lies in this gap.
    EXPECT_GE(t[5] - t[4], 100'000'000u);
    // The next due time counts from the clock reading at the start of the timer pass, while the
    // tick is stamped a little later in its handler. The gap can therefore be just under 10 ms,
    // and 8 leaves room for that.
    EXPECT_GE(t[6] - t[5], 8'000'000u);
    // Counts the ticks after t[5]: if they span 220 ms, at most 23 are allowed, so no missed tick
    // was delivered late as an extra.
    EXPECT_LE(t.size() - 6, (t.back() - t[5]) / 10'000'000 + 1);
}

TEST(WindowLoop, PaintsOnceForAnyNumberOfInvalidationsAndNotAfterDestroy) {
    auto system = Headless();
    LoopRecorder handler;
    handler.system = system.get();
    std::string error;
    auto window = system->CreateWindow({"Test", "t", 0, 0, 50, 50}, &handler, &error);
    // Without the two timers set on creation, the paint is the only thing left to deliver.
    window->KillTimer(0);
    window->KillTimer(1);
    window->InvalidateRect();
    window->InvalidateRect();
    // True only means that no quit was posted; it does not tell whether something was delivered.
    // The paint count below does that.
    EXPECT_TRUE(system->PumpMessages(0));
    EXPECT_TRUE(system->PumpMessages(0));
    EXPECT_EQ(handler.paints, 1);
    // Leaves a paint pending and a timer armed, so that Destroy has both to cancel.
    window->InvalidateRect();
    window->SetTimer(1, 10);
    window->Destroy();
    EXPECT_TRUE(window->IsDestroyed());
    // Waits three times the timer's period, long enough for a surviving timer to fire.
    EXPECT_TRUE(system->PumpMessages(30));
    EXPECT_EQ(handler.paints, 1);
    EXPECT_EQ(handler.ticks1, 0);
}

TEST(HeadlessWindow, KeepsTheLastFrameAndAnswersPickersFromItsQueue) {
    auto system = Headless();
    Recorder recorder;
    auto window = ShownWindow(*system, &recorder);
    const Frame& kept = system->Headless()->LastFrame();
    ASSERT_EQ(kept.width, kWindowWidth);
    // The bytes lie in the order blue, green, red, alpha, so 0xFF204060 starts with 0x60 and has
    // its alpha in byte 3.
    EXPECT_EQ(kept.bgra[0], 0x60);
    EXPECT_EQ(kept.bgra[3], 0xFF);

    std::string picked = "unchanged";
    EXPECT_FALSE(
        system->ChooseFolder({"/start/", "Choose", "", nullptr}, &picked));  // nothing queued
    // Answers are used up in the order they were queued: first an accepted folder, then a cancel.
    system->Headless()->QueuePickerAnswer(true, "/games");
    system->Headless()->QueuePickerAnswer(false, "");
    EXPECT_TRUE(system->ChooseFolder({"/start/", "Choose", "", nullptr}, &picked));
    EXPECT_EQ(picked, "/games");
    EXPECT_FALSE(system->ChooseFolder({"/start/", "Choose", "", nullptr}, &picked));
    // A cancelled picker leaves the caller's string as it was.
    EXPECT_EQ(picked, "/games");
    system->ShowMessageBox("Something failed", "Setup", MB_ICONWARNING);
    // Three pickers and one message box: a picker is recorded even when it answers false.
    ASSERT_EQ(system->ShownDialogs().size(), 4u);
    EXPECT_EQ(system->ShownDialogs()[0].kind, "folder");
    EXPECT_EQ(system->ShownDialogs()[0].text, "/start/");
    EXPECT_EQ(system->ShownDialogs()[3].kind, "warning");
    EXPECT_EQ(system->ShownDialogs()[3].text, "Something failed");
}

TEST(HeadlessWindow, SavesItsLastFrameWhereTheCallerAsksWhenItGoes) {
    ScopedTestRoot root("headless_frame");
    const std::string png = (root.path() / "last.png").string();
    ::setenv("KORVALEN_WINDOW_FRAME", png.c_str(), 1);
    {
        auto system = Headless();
        Recorder recorder;
        auto window = ShownWindow(*system, &recorder);
        // A different colour from the frame that ShownWindow presented, so the picture shows which
        // of the two was saved.
        Frame second = window_test::SolidFrame(kWindowWidth, kWindowHeight, 0xFF00FF00);
        window->Present(second.view());
        EXPECT_FALSE(std::filesystem::exists(png));  // nothing before the window goes
        window->Destroy();
    }
    ::unsetenv("KORVALEN_WINDOW_FRAME");
    int width = 0, height = 0;
    const std::vector<uint32_t> pixels = window_test::ReadPng(png, &width, &height);
    ASSERT_FALSE(pixels.empty()) << png;
    EXPECT_EQ(width, kWindowWidth);
    EXPECT_EQ(height, kWindowHeight);
    EXPECT_EQ(pixels[0], 0xFF00FF00u);
}

TEST(GetKeyState, AnswersTheModifiersOfTheInputBeingHandled) {
    auto system = Headless();
    struct : WindowHandler {
        std::vector<int> seen;
        intptr_t WindowProc(Window&, uint32_t m, uintptr_t, intptr_t) override {
            if (m == WM_KEYDOWN) {
                // A negative result means the key is down. The states are read inside the handler
                // because they belong to the message being handled.
                seen = {GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_CONTROL) < 0,
                        GetKeyState(VK_MENU) < 0,  GetKeyState(VK_LSHIFT) < 0,
                        GetKeyState(VK_LWIN) < 0,  GetKeyState('A') < 0};
            }
            return 0;
        }
    } handler;
    auto window = ShownWindow(*system, &handler);
    system->Headless()->InjectKey(VK_SPACE, true, false, kInjectShift | kInjectAlt);
    // Shift and Alt are down, and the left Shift answers together with the general one.
    EXPECT_EQ(handler.seen, (std::vector<int>{1, 0, 1, 1, 0, 0}));
    system->Headless()->InjectKey(VK_SPACE, true, true, kInjectControl);
    // The second injection replaces the modifiers completely: Shift and Alt do not linger from the
    // first.
    EXPECT_EQ(handler.seen, (std::vector<int>{0, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Another part of the program's descriptor: the loop wakes for it at once
// (well before the far timer), runs its callback with the ready events on
// every pass that finds it ready, and stops after the watch is removed.
TEST(WindowLoop, WatchedDescriptorsWakeTheLoopAndRunTheirCallbacks) {
    auto system = Headless();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<short> seen;
    // Reading the byte empties the pipe again. A byte left there would make the descriptor ready
    // in the next pass and run the callback once more.
    const int id = system->AddFdWatch(fds[0], POLLIN, [&](short revents) {
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        seen.push_back(revents);
    });
    // Real ids are positive, which leaves 0 to report a refused watch, as for the negative
    // descriptor below.
    EXPECT_GT(id, 0);
    EXPECT_EQ(system->AddFdWatch(-1, POLLIN, [](short) {}), 0);
    Recorder handler;
    auto window = ShownWindow(*system, &handler);
    // A minute is far beyond the five seconds allowed below, so a loop that woke only for its
    // timer would fail the test.
    window->SetTimer(1, 60'000);
    // Writes from a second thread, so that the byte can arrive while the loop is already asleep in
    // poll.
    std::thread writer([&] { ASSERT_EQ(::write(fds[1], "x", 1), 1); });
    const uint64_t start = MonotonicNanoseconds();
    while (seen.empty()) system->PumpMessages(-1);
    writer.join();
    EXPECT_LT(MonotonicNanoseconds() - start, 5'000'000'000u);
    EXPECT_EQ(seen, std::vector<short>{POLLIN});

    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    system->PumpMessages(0);
    EXPECT_EQ(seen.size(), 2u);

    system->RemoveFdWatch(id);
    // This byte stays unread in the pipe: the descriptor is ready, but nothing watches it any
    // more.
    ASSERT_EQ(::write(fds[1], "z", 1), 1);
    system->PumpMessages(0);
    EXPECT_EQ(seen.size(), 2u);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(HeadlessWindow, HasTheFocusWhileShownAndNotMinimisedAndAnswersSentMessages) {
    auto system = Headless();
    Recorder handler;
    auto window = ShownWindow(*system, &handler);
    EXPECT_TRUE(window->HasFocus());
    window->ShowWindow(SW_MINIMIZE);
    EXPECT_FALSE(window->HasFocus());
    window->ShowWindow(SW_RESTORE);
    EXPECT_TRUE(window->HasFocus());
    // Reaches the handler before the call returns, without a pass of the loop. The handler only
    // logs the close, so the window lives on until Destroy.
    window->SendMessage(WM_CLOSE, 0, 0);
    EXPECT_EQ(handler.log, std::vector<std::string>{"close"});
    window->Destroy();
    EXPECT_FALSE(window->HasFocus());
    window->SendMessage(WM_CLOSE, 0, 0);
    // Still one entry: a destroyed window no longer calls its handler.
    EXPECT_EQ(handler.log.size(), 1u);
}

}  // namespace
}  // namespace platform
