/*
 * Drives the controller one tick at a time from the test thread and compares what follows: the UI
 * state, the current screen, the texts and the window operations recorded in order in `calls`. A
 * test plays the worker's part by setting the shared fields or calling PostError and SetProgress,
 * then calls Update to let the window side react. Time is simulated by moving startTime and
 * quitTime into the past, so the delays pass without sleeping. Only the quit test starts the
 * flow's worker, because the window may close only after that thread has ended.
 */
#include "bootstrapper/gui/gui_controller.h"

#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "accessibility/registry.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "core/log/log_capture_for_test.h"
#include "core/thread/thread.h"
#include "core/time/time.h"
#include "ui/display_widgets.h"
#include "ui/screen.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

using namespace testing;

// Reads the clock that startTime and quitTime are measured on, so a test can place them in the
// past. The value is signed because the subtraction may go below zero: on a clock at 5000, a start
// 60000 ms ago is -55000, where an unsigned value would wrap to a huge one.
int64_t NowMs() {
    return static_cast<int64_t>(Korvalen::Time::MonotonicMilliseconds());
}

// Counts exact name matches. std::count returns a signed number, and the cast lets the results be
// compared with 1u and 0u without mixing signedness.
size_t Count(const std::vector<std::string>& calls, const std::string& name) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

class ControllerTest : public FlowTest {
protected:
    // Runs before the test body, so the locale is in place before a controller is constructed and
    // looks up its first text.
    void SetUp() override {
        FlowTest::SetUp();
        Options().locale = "enUS";
    }
};

TEST_F(ControllerTest, SetupModeShowsTheBootstrapScreenOnTheFirstTick) {
    ScriptedController controller;
    tarn::log::LogCapture log;
    EXPECT_EQ(controller.startDelay, 0);
    EXPECT_EQ(controller.progressText, StringTable::Lookup("Initializing"));
    controller.Update();
    EXPECT_EQ(controller.uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(controller.currentScreenName, "bootstrap");
    ASSERT_NE(controller.GetCurrentScreen(), nullptr);
    // The whole list is compared, so an additional, missing or reordered call fails: the switch
    // fits the window first, then the refresh of the same tick writes the progress and redraws.
    EXPECT_EQ(controller.calls,
              (std::vector<std::string>{"FitToScreen", "SetProgressText", "Redraw"}));
    const std::vector<std::string> lines = log.Tagged();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "I UI State changed to: UISTATE_RUNNING_BOOTSTRAP"),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "I Active screen changed: bootstrap"),
              lines.end());
    // The automation root stands for the screen shown.
    accessibility::BaseProvider* root = accessibility::GetProviderRegistry().GetScreenProvider();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->screen(), controller.GetCurrentScreen());
    root->Release();
}

// A state the worker asks for while the tick switches on its own (here the
// language choice, asked for as the hidden start shows the bootstrap screen)
// is not overwritten: the next tick shows it.
TEST_F(ControllerTest, ARequestMadeDuringASwitchIsShownOnTheNextTick) {
    ScriptedController controller;
    // The controller starts in UISTATE_RUNNING_INVISIBLE, so this value differs from the current
    // state, and that difference is what makes it a pending request.
    controller.requestedUiState.store(UISTATE_RUNNING_LANGUAGE);
    controller.SetUIState(UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(controller.uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(controller.requestedUiState.load(), UISTATE_RUNNING_LANGUAGE);
    controller.Update();
    EXPECT_EQ(controller.uiState, UISTATE_RUNNING_LANGUAGE);
    EXPECT_EQ(controller.currentScreenName, "language");
    // A switch with no request pending carries the request along.
    controller.SetUIState(UISTATE_RUNNING_BOOTSTRAP);
    // The request was LANGUAGE, equal to the state being left, so it was already served and moves
    // to BOOTSTRAP with the switch. If it stayed behind, the next tick would take it for a new
    // request and go back to the language screen.
    EXPECT_EQ(controller.requestedUiState.load(), UISTATE_RUNNING_BOOTSTRAP);
}

// What the tick makes of the start: the mode's delay, the restart's
// stay-hidden flag, an error or the flow's end before the window showed.
TEST_F(ControllerTest, TheHiddenStartByModeDelayAndFlags) {
    // `elapsedMs` is how long ago the start is placed, the three flags are what the worker has
    // reported by then, and `expected` and `closed` are the outcome after two ticks.
    struct Case {
        const char* name;
        const char* mode;
        int64_t elapsedMs;
        bool stayHidden;
        bool error;
        bool finished;
        UIState expected;
        bool closed;
    } cases[] = {
        {"setup at once", "", 0, false, false, false, UISTATE_RUNNING_BOOTSTRAP, false},
        {"launcher before its delay", "launcher", 1400, false, false, false,
         UISTATE_RUNNING_INVISIBLE, false},
        {"launcher after its delay", "launcher", 1500, false, false, false,
         UISTATE_RUNNING_BOOTSTRAP, false},
        {"launcher finished sooner: never shown", "launcher", 200, false, false, true,
         UISTATE_SHUTDOWN, true},
        {"launcher error sooner: shown at once", "launcher", 200, false, true, false,
         UISTATE_RUNNING_ERROR, false},
        {"stay hidden", "", 60000, true, false, false, UISTATE_RUNNING_INVISIBLE, false},
        {"stay hidden until the end", "", 60000, true, false, true, UISTATE_SHUTDOWN, true},
        {"error before the flow's end", "", 0, false, true, true, UISTATE_RUNNING_ERROR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the controller is constructed, since the constructor derives startDelay
        // from the mode.
        Options().mode = c.mode;
        ScriptedController controller;
        EXPECT_EQ(controller.startDelay, *c.mode ? 1500 : 0);
        // Overrides the start time that the delay is measured from. With 1400 ms gone, 100 of the
        // launcher's 1500 remain and the window stays hidden; with 1500 gone the delay is over on
        // the first tick.
        controller.startTime = NowMs() - c.elapsedMs;
        controller.stayHidden = c.stayHidden;
        if (c.error) controller.PostError("BTS0000000000002", "message", false);
        controller.bootstrapFinished = c.finished;
        controller.Update();
        // The second tick is needed for the shutdown cases, where the first enters
        // UISTATE_SHUTDOWN and the next closes the window. For the others it shows that the state
        // holds, as when an error stays on screen although the flow has finished.
        controller.Update();
        EXPECT_EQ(controller.uiState, c.expected);
        EXPECT_EQ(controller.closed, c.closed);
        // One fit means the window was shown once and not again by the second tick; none means
        // that it never appeared, even when the run went straight to the shutdown.
        EXPECT_EQ(Count(controller.calls, "FitToScreen"),
                  c.expected == UISTATE_RUNNING_BOOTSTRAP || c.expected == UISTATE_RUNNING_ERROR
                      ? 1u
                      : 0u);
    }
}

// A quit on the bootstrap screen shows the waiting text at once, starts the
// shut-down a second after the request, and closes the window only once the
// real worker has stopped.
TEST_F(ControllerTest, AQuitOnTheBootstrapScreenWaitsASecondThenForTheWorker) {
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the worker inside a handler until the test releases it. The lambda refers to the
    // test's locals, so the worker must have left it before they go out of scope, which the
    // release and the join below bring about.
    flow.script[Bootstrap::STATE_CHECK_ENVIRONMENT] = {[&](Bootstrap&) {
        entered.set_value();
        released.wait();
    }};
    flow.requestedState = Bootstrap::STATE_CHECK_ENVIRONMENT;
    ASSERT_TRUE(flow.StartWorker());
    // Without this wait the ticks below could run before the worker has entered its handler, and
    // the wait for a busy worker would not be exercised.
    entered.get_future().wait();

    controller.Update();
    ASSERT_EQ(controller.uiState, UISTATE_RUNNING_BOOTSTRAP);
    controller.RequestQuit();
    EXPECT_EQ(FakeProducts::setupCancels, 1);
    controller.Update();
    EXPECT_EQ(controller.uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(controller.progressText, StringTable::Lookup("Close_Waiting"));

    // At 900 ms the wait of kQuitWaitMs (1000) still has 100 ms to go, so the screen stays; moving
    // the request back to 1000 ms ago lets the next tick start the shutdown.
    controller.quitTime = NowMs() - 900;
    controller.Update();
    EXPECT_EQ(controller.uiState, UISTATE_RUNNING_BOOTSTRAP);
    controller.quitTime = NowMs() - 1000;
    controller.Update();
    EXPECT_EQ(controller.uiState, UISTATE_SHUTDOWN);
    // The worker still runs its handler: asked to exit, not closed yet.
    controller.Update();
    EXPECT_EQ(flow.GetRequestedState(), Bootstrap::STATE_EXITING);
    EXPECT_FALSE(controller.closed);

    // Has to precede the join: the handler is blocked on this promise, so joining first would wait
    // forever. Once the thread has ended, the next tick finds nothing left to wait for and closes
    // the window.
    release.set_value();
    Korvalen::Thread::Join(flow.workerThread);
    controller.Update();
    EXPECT_TRUE(controller.closed);
    EXPECT_FALSE(controller.ShutdownFromError());
    EXPECT_TRUE(controller.ReadError().code.empty());
}

// Which state an error, a quit or the flow's end leads to from each screen.
TEST_F(ControllerTest, TheUiStateTableOfErrorsQuitsAndTheFlowsEnd) {
    enum Event { kError, kQuit, kFinished };
    // One tick after the event must reach `to`. A quit from the bootstrap screen has no row
    // because it first shows its waiting text for kQuitWaitMs, so a single tick does not get
    // there.
    struct Case {
        UIState from;
        Event event;
        UIState to;
    } cases[] = {
        {UISTATE_RUNNING_BOOTSTRAP, kError, UISTATE_RUNNING_ERROR},
        {UISTATE_RUNNING_BOOTSTRAP, kFinished, UISTATE_SHUTDOWN},
        {UISTATE_RUNNING_INSTALL_INIT, kError, UISTATE_RUNNING_ERROR},
        {UISTATE_RUNNING_INSTALL_INIT, kQuit, UISTATE_SHUTDOWN},
        // The install form waits for the user whatever the flow does.
        {UISTATE_RUNNING_INSTALL_INIT, kFinished, UISTATE_RUNNING_INSTALL_INIT},
        {UISTATE_RUNNING_LANGUAGE, kFinished, UISTATE_RUNNING_LANGUAGE},
        {UISTATE_RUNNING_LANGUAGE, kQuit, UISTATE_SHUTDOWN},
        {UISTATE_RUNNING_INSTALL_PROGRESS, kError, UISTATE_RUNNING_ERROR},
        {UISTATE_RUNNING_INSTALL_PROGRESS, kQuit, UISTATE_SHUTDOWN},
        {UISTATE_RUNNING_INSTALL_PROGRESS, kFinished, UISTATE_SHUTDOWN},
        {UISTATE_RUNNING_ERROR, kFinished, UISTATE_RUNNING_ERROR},
        {UISTATE_RUNNING_ERROR, kQuit, UISTATE_SHUTDOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(UIStateName(c.from)) + " event " + std::to_string(c.event));
        ScriptedController controller;
        // The error screen is entered with an error already posted, as in a real run, so that it
        // has a code and a message to show.
        if (c.from == UISTATE_RUNNING_ERROR) controller.PostError("BTS1", "first", false);
        controller.requestedUiState = c.from;
        controller.Update();
        ASSERT_EQ(controller.uiState, c.from);
        // Drops the calls made while entering `from`, so the counts below cover only the tick that
        // handles the event.
        controller.calls.clear();
        switch (c.event) {
            case kError:
                controller.PostError("BTS0000000000002", "message", false);
                break;
            case kQuit:
                controller.RequestQuit();
                break;
            case kFinished:
                controller.bootstrapFinished = true;
                break;
        }
        controller.Update();
        EXPECT_EQ(controller.uiState, c.to);
        // Also holds for the row that starts and stays on the error screen: whether the tick
        // switches to it or only refreshes it, the error is shown once and the redraw comes last.
        if (c.to == UISTATE_RUNNING_ERROR) {
            EXPECT_EQ(controller.currentScreenName, "error");
            EXPECT_EQ(controller.calls.back(), "Redraw");
            EXPECT_EQ(Count(controller.calls, "ShowError"), 1u);
        }
        // A shut-down from the error screen ends the program with code 1.
        EXPECT_EQ(controller.ShutdownFromError(),
                  c.from == UISTATE_RUNNING_ERROR && c.to == UISTATE_SHUTDOWN);
    }
}

TEST_F(ControllerTest, AnErrorForTheMessageBoxHidesTheWindowShowsTheBoxAndQuits) {
    ScriptedController controller;
    controller.Update();
    controller.PostError("BTS0000000000012", "The disk is full", true);
    controller.Update();
    EXPECT_EQ(controller.uiState, UISTATE_RUNNING_ERROR);
    EXPECT_EQ(Count(controller.calls, "HideAndMessageBox"), 1u);
    // Showing the box also sets the quit flag, so the following tick leaves the error screen for
    // the shutdown without further input. The one-second wait belongs to the bootstrap screen and
    // does not apply here.
    EXPECT_TRUE(controller.quitRequested);
    controller.Update();
    EXPECT_EQ(controller.uiState, UISTATE_SHUTDOWN);
    controller.Update();
    EXPECT_TRUE(controller.closed);
    EXPECT_TRUE(controller.ShutdownFromError());
}

TEST_F(ControllerTest, ProgressByZoneAndTheZonesTexts) {
    // `overall` is the point within the zone's range. The UPDATEAGENT rows show its ends: 2.0 is
    // clamped to 1 and gives 0.65, -1.0 is clamped to 0 and gives 0.45. NaN counts as 0 and gives
    // 0.9, the start of UPDATECLIENT_WEB.
    struct Case {
        float fraction;
        ProgressZone zone;
        float overall;
        const char* text;  // nullptr: the text before stays
    } cases[] = {
        {0.5f, ZONE_INSTALLAGENT, 0.35f, "Updating_Agent"},
        {1.0f, ZONE_UPDATECLIENT, 1.0f, "Updating_Client"},
        {0.5f, ZONE_INSTALLCLIENT_DISC_START, 0.5f, ""},
        {0.5f, ZONE_VERSIONCHECK, 0.025f, "Checking_Version"},
        {0.5f, ZONE_REPLACESETUP, 0.15f, "Downloading_Setup"},
        {0.5f, ZONE_INSTALLCLIENT_WEB, 0.45f, "Installing_Client"},
        {0.5f, ZONE_DONE, 1.0f, "Launching_Client"},
        // A fraction beyond the zone stays in the zone; NaN counts as 0.
        {2.0f, ZONE_UPDATEAGENT, 0.65f, "Updating_Agent"},
        {-1.0f, ZONE_UPDATEAGENT, 0.45f, "Updating_Agent"},
        {std::nanf(""), ZONE_UPDATECLIENT_WEB, 0.9f, "Updating_Client"},
        // A zone beyond the table changes neither the bar nor the text.
        {0.5f, static_cast<ProgressZone>(13), 0.9f, nullptr},
        {0.5f, static_cast<ProgressZone>(-1), 0.9f, nullptr},
    };
    // One controller serves all rows, and their order matters: the last two expect 0.9 because
    // that is what the NaN row left behind. The value follows the zone and may fall, as from 1.0
    // to 0.5 between the second and third rows.
    ScriptedController controller;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.zone) + " " + std::to_string(c.fraction));
        const std::string before = controller.progressText;
        // Stores the overall value at once, so it is checked before the tick. The text belongs to
        // the UI thread and changes only in Update.
        controller.SetProgress(c.fraction, c.zone);
        EXPECT_FLOAT_EQ(controller.overallProgress, c.overall);
        controller.Update();
        EXPECT_EQ(controller.progressText, c.text == nullptr ? before
                                           : *c.text         ? StringTable::Lookup(c.text)
                                                             : "");
    }
    // The wait for another update takes precedence over the zone: without the flag,
    // ZONE_UPDATECLIENT would give the "Updating_Client" text.
    controller.waitingForOtherUpdate = true;
    controller.SetProgress(0.5f, ZONE_UPDATECLIENT);
    controller.Update();
    EXPECT_EQ(controller.progressText, StringTable::Lookup("Updating_Wait"));
}

TEST_F(ControllerTest, TheInstallScreenFollowsTheProgressAndHidesItsBarWhenDone) {
    ScriptedController controller;
    controller.SetProgress(0.5f, ZONE_UPDATEAGENT);
    controller.requestedUiState = UISTATE_RUNNING_INSTALL_PROGRESS;
    controller.Update();
    ASSERT_EQ(controller.currentScreenName, "install");
    // The install screen starts its bar again.
    EXPECT_EQ(controller.GetProgressZone(), ZONE_VERSIONCHECK);
    // Reported after the switch, because entering the install screen sets the zone back to
    // ZONE_VERSIONCHECK and an earlier report would be lost.
    controller.SetProgress(0.5f, ZONE_INSTALLCLIENT_WEB);
    controller.Update();
    ui::Screen* screen = controller.GetCurrentScreen();
    auto* bar = screen->FindLayer<ui::Progress>("install_progress");
    auto* text = screen->FindLayer<ui::Label>("install_zone_text");
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(text, nullptr);
    // `percent` holds a fraction, 0.45 and not 45. The f suffix matters: the comparison is made in
    // double, where 0.45 and 0.45f differ by more than EXPECT_DOUBLE_EQ tolerates.
    EXPECT_DOUBLE_EQ(bar->percent, 0.45f);
    EXPECT_TRUE(bar->visible);
    EXPECT_EQ(text->display_text,
              ui::FormatPercent(StringTable::Lookup("Installing_Client"), 0.45f));
    controller.SetProgress(1.0f, ZONE_DONE);
    controller.Update();
    EXPECT_FALSE(bar->visible);
}

// The run followed as text: one line for each change of zone, whole percent
// or text (ticks that change nothing write nothing), one for the error shown.
TEST_F(ControllerTest, TheRunIsFollowedAsProgressLinesAndTheErrorLine) {
    ScriptedController controller;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Set before the first tick, so the line for the starting zone at 0% is captured too.
    controller.progressLines = out;
    controller.requestedUiState = UISTATE_RUNNING_INSTALL_PROGRESS;
    controller.Update();
    const std::string first = controller.progressText;
    controller.SetProgress(0.5f, ZONE_INSTALLCLIENT_WEB);
    controller.Update();
    // Built with the widgets' own formatter, so the expected line gets the same whole percent from
    // the float value without assuming how it is rounded.
    const std::string percent = ui::FormatPercent("%d%%", controller.overallProgress);
    controller.Update();
    controller.SetProgress(0.5f, ZONE_INSTALLCLIENT_WEB);  // the same report again
    controller.Update();
    controller.PostError("BTS0000000000012", "The disk is full", false);
    controller.Update();
    // A second tick with the same error showing must not write the error line again.
    controller.Update();
    // A stream that was just written needs repositioning before it is read; this also returns to
    // the first line.
    std::rewind(out);
    std::string text;
    // `c` is an int so that EOF stays distinct from every byte value.
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    const std::string installing =
        ui::FormatPercent(StringTable::Lookup("Installing_Client"), controller.overallProgress);
    EXPECT_EQ(text, "progress: ZONE_VERSIONCHECK 0% " + first +
                        "\nprogress: ZONE_INSTALLCLIENT_WEB " + percent + " " + installing +
                        "\nerror: BTS0000000000012: The disk is full\n");
}

TEST_F(ControllerTest, WorkFromTwoThreadsRunsOnOneTickInPushOrder) {
    ScriptedController controller;
    std::vector<int> ran;
    controller.workQueue.Push([&] { ran.push_back(1); });
    std::thread other([&] { controller.workQueue.Push([&] { ran.push_back(2); }); });
    // Joining before the next push fixes the order: item 2 is in the queue before item 3. The
    // items themselves run on the test thread inside Update, so `ran` needs no lock.
    other.join();
    controller.workQueue.Push([&] {
        ran.push_back(3);
        // Work pushed while the batch runs waits for the next tick.
        controller.workQueue.Push([&] { ran.push_back(4); });
    });
    controller.Update();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    controller.Update();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

// The refresh only tries the lock: while an install-form update holds it
// the error screen is not refreshed on that tick, and the next one catches up.
TEST_F(ControllerTest, ABusyLockSkipsTheRefreshOfThatTickOnly) {
    ScriptedController controller;
    controller.PostError("BTS0000000000002", "message", false);
    controller.Update();
    ASSERT_EQ(controller.uiState, UISTATE_RUNNING_ERROR);
    controller.calls.clear();
    std::promise<void> held, done;
    // The lock has to be held by another thread. The mutex is recursive, so the test thread could
    // take it again while holding it itself, and the refresh would not be skipped.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> hold(controller.lock);
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    // Must return while the lock is still held: `done` is set only afterwards, so a tick on the
    // error screen that waited for the lock would hang here.
    controller.Update();
    EXPECT_TRUE(controller.calls.empty());
    done.set_value();
    holder.join();
    controller.Update();
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"ShowError", "Redraw"}));
}

TEST_F(ControllerTest, ScreensAreLoadedOnceAndAMissingOneThrows) {
    ScriptedController controller;
    ui::Screen* first = controller.GetScreen("error");
    EXPECT_EQ(controller.GetScreen("error"), first);
    try {
        controller.GetScreen("interstitial");
        // Records a failure without throwing, so it cannot be mistaken for the expected exception
        // by the catch below.
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "missing screen: interstitial");
    }
    // The state that shows it throws out of the tick.
    controller.requestedUiState = UISTATE_RUNNING_INTERSTITIAL;
    EXPECT_THROW(controller.Update(), std::runtime_error);
}

TEST_F(ControllerTest, TextsInBracesResolveThroughTheResourceMapThenTheTable) {
    ScriptedController controller;
    // Takes two steps: the resource map turns this key into another key in braces, which is then
    // looked up in the string table. "{Btn_Close}" below is found in the table directly.
    EXPECT_EQ(controller.ResolveText("{WindowTitle_Setup}"),
              StringTable::Lookup("WindowTitle_VellicorSetup"));
    EXPECT_EQ(controller.ResolveText("{Btn_Close}"), StringTable::Lookup("Btn_Close"));
    // An unknown key comes back with its braces, so a missing text stays visible as its key
    // instead of turning blank.
    EXPECT_EQ(controller.ResolveText("{No_Such_Key}"), "{No_Such_Key}");
    EXPECT_EQ(controller.ResolveText("plain"), "plain");
    EXPECT_EQ(controller.ResolveText("{}"), "{}");
    // The widgets resolve through it.
    EXPECT_EQ(ui::TextHook()("{WindowTitle_Launcher}"),
              StringTable::Lookup("WindowTitle_VellicorLauncher"));
}

TEST_F(ControllerTest, TheControllersEndRetiresTheRootOfItsScreens) {
    {
        ScriptedController controller;
        controller.Update();
        accessibility::BaseProvider* root =
            accessibility::GetProviderRegistry().GetScreenProvider();
        ASSERT_NE(root, nullptr);
        // Given back at once, so the test keeps no hold on the root when the controller is
        // destroyed at the end of this block.
        root->Release();
    }
    // The destructor deletes the screens, so a root still registered here would stand for a screen
    // that no longer exists.
    EXPECT_EQ(accessibility::GetProviderRegistry().GetScreenProvider(), nullptr);
}

}  // namespace
}  // namespace Bootstrapper
