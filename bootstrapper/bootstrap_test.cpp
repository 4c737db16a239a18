/*
 * Drives the setup flow's state machine with scripted handlers and checks which states run, which
 * error reaches the controller, and how the worker deals with requests, quitting and destruction.
 * Most flow tests fill a script of steps per state and call RunFrom, which runs the worker's body
 * on the test's own thread, so results can be read as soon as it returns. The two tests about
 * waiting and destruction start the real worker and synchronise with it instead. The options and
 * settings are shared by all flows and read during construction, so a test writes them before it
 * makes its controller.
 */
#include "bootstrapper/bootstrap.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/test_support_for_test.h"
#include "core/file/file_system.h"
#include "core/log/log_capture_for_test.h"
#include "core/thread/thread.h"
#include "platform/known_folders.h"

namespace Bootstrapper {
namespace {

using namespace testing;
using State = Bootstrap::State;

// Each line keeps its own line end, so a search text that ends in a newline matches only where the
// logged line ends too.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// ---- construction ----

TEST_F(FlowTest, FirstStateBySavedLocaleAndLanguageChoice) {
    // The rows fix the precedence. Without a locale the language screen comes first whatever else
    // is given. With one, selectlang asks for the screen only when neither cmdver nor processpath
    // is set: deDE with selectlang alone gives the screen, and adding cmdver 1 or a process path
    // gives the environment check.
    struct Case {
        const char* locale;
        bool selectlang;
        int cmdver;
        const char* processpath;
        State first;
    } cases[] = {
        {"", false, 0, "", Bootstrap::STATE_SELECT_LANGUAGE},
        {"deDE", false, 0, "", Bootstrap::STATE_CHECK_ENVIRONMENT},
        {"deDE", true, 0, "", Bootstrap::STATE_SELECT_LANGUAGE},
        {"deDE", true, 1, "", Bootstrap::STATE_CHECK_ENVIRONMENT},
        {"deDE", true, 0, "/opt/Tarnwick-Setup.exe", Bootstrap::STATE_CHECK_ENVIRONMENT},
        {"", false, 2, "/opt/Tarnwick-Setup.exe", Bootstrap::STATE_SELECT_LANGUAGE},
    };
    // Settings without a default locale: only the option gives one.
    platform::AddTestResource("JSON", "SETTINGS.JSON",
                              R"({"BaseSetupName": "Tarnwick-Setup", "ClientProductCode": "Qpa",
        "ProductCode": "qpa", "ProductUid": "tarnwick", "DefaultLocale": "", "DefaultRegion": ""})");
    // Each row's options must be in place before the controller and its flow exist, because the
    // first state is chosen during construction.
    for (const Case& c : cases) {
        Settings::Reset();
        Options().locale = c.locale;
        Options().selectlang = c.selectlang;
        Options().cmdver = c.cmdver;
        Options().processpath = c.processpath;
        ScriptedController controller;
        ScriptedBootstrap& flow = controller.Flow();
        EXPECT_EQ(flow.GetRequestedState(), c.first)
            << c.locale << " " << c.selectlang << " " << c.cmdver << " " << c.processpath;
        // Construction only requests a state. The current state stays invalid until the worker
        // runs a handler.
        EXPECT_EQ(flow.GetCurrentState(), Bootstrap::STATE_INVALID_PROGRESS_STATE);
        if (*c.locale) {
            EXPECT_EQ(flow.GetLocator()->GetCurrentLocale(), c.locale);
        }
    }
}

TEST_F(FlowTest, SetupModeByOptionProcessPathAndSetting) {
    // The mode option wins when it is not empty: "launcher" in any letter case gives 0, any other
    // text gives 1, even against the IsLauncher setting. Next comes the process path, where only
    // the file name without its extension is searched for "setup", ignoring case; a match in a
    // folder name or in the extension does not count. The IsLauncher setting decides only when
    // both are empty.
    struct Case {
        const char* mode;
        const char* processpath;
        bool isLauncherSetting;
        int setupMode;
    } cases[] = {
        {"Launcher", "", false, 0},
        {"LAUNCHER", "/opt/Tarnwick-Setup.exe", false, 0},
        {"setup", "", true, 1},
        {"anything", "", true, 1},
        {"", "/opt/Tarnwick-Setup.exe", true, 1},
        {"", "/opt/my.setup.files/Tarnwick.exe", false, 0},
        {"", "/opt/Tarnwick.setup", false, 0},
        {"", "/opt/tarnwick_SeTuP.exe", true, 1},
        // No file name: the stem of this program's own name, which lacks it.
        {"", "/opt/", false, 0},
        {"", "", false, 1},
        {"", "", true, 0},
    };
    for (const Case& c : cases) {
        Options().mode = c.mode;
        Options().processpath = c.processpath;
        // Drops the previous row's SETTINGS.JSON, so that IsLauncher does not carry over into a
        // row that leaves it unset. The settings are reset after the resource is changed, and the
        // controller is made last.
        platform::ResetTestResources();
        if (c.isLauncherSetting) {
            platform::AddTestResource("JSON", "SETTINGS.JSON",
                                      R"({"BaseSetupName": "Tarnwick-Setup",
                "ClientProductCode": "Qpa", "ProductCode": "qpa", "ProductUid": "tarnwick",
                "DefaultLocale": "enUS", "DefaultRegion": "US", "IsLauncher": true})");
        }
        Settings::Reset();
        ScriptedController controller;
        ScriptedBootstrap& flow = controller.Flow();
        EXPECT_EQ(flow.setupMode, c.setupMode) << c.mode << " " << c.processpath;
        // Both flags start out equal to the setup mode. Tests that need another starting point
        // overwrite them after construction.
        EXPECT_EQ(flow.agentUpdateWanted, c.setupMode == 1);
        EXPECT_EQ(flow.updateClientBeforeLaunch, c.setupMode == 1);
    }
}

TEST_F(FlowTest, SelfUpdateAllowedByForceUpdateAndCommandLineVersion) {
    const std::string line =
        "I We were launched by cmdver=1 and we are cmdver=2, allowing self-patching to occur";
    // Without a process path, setup mode or forceupdate is enough. With one, forceupdate no longer
    // helps: the flow must be in setup mode and the launching program's cmdver must be lower than
    // this program's 2. So setup with cmdver 1 is allowed and logged, while cmdver 2 is refused
    // even with forceupdate.
    struct Case {
        const char* mode;
        bool forceupdate;
        int cmdver;
        const char* processpath;
        bool allowed;
        bool logged;
    } cases[] = {
        {"setup", false, 0, "", true, false},
        {"launcher", false, 0, "", false, false},
        {"launcher", true, 0, "", true, false},
        {"setup", false, 1, "/opt/Tarnwick-Setup.exe", true, true},
        {"setup", false, 2, "/opt/Tarnwick-Setup.exe", false, false},
        {"setup", true, 2, "/opt/Tarnwick-Setup.exe", false, false},
        {"launcher", true, 1, "/opt/Tarnwick-Setup.exe", false, false},
    };
    for (const Case& c : cases) {
        Options().mode = c.mode;
        Options().forceupdate = c.forceupdate;
        Options().cmdver = c.cmdver;
        Options().processpath = c.processpath;
        tarn::log::LogCapture log;
        ScriptedController controller;
        EXPECT_EQ(controller.Flow().selfUpdateAllowed, c.allowed)
            << c.mode << " " << c.forceupdate << " " << c.cmdver << " " << c.processpath;
        const std::vector<std::string> lines = log.Tagged();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), c.logged ? 1 : 0);
    }
}

// ---- main loop ----

// Runs the worker on this thread from the given first state.
void RunFrom(ScriptedController& controller, State first) {
    // Replaces the first state that construction chose. A plain store is enough, since no worker
    // is waiting yet. ThreadMain blocks until the loop ends, so the script has to lead to an exit,
    // an error that no rule takes, or a quit.
    controller.Flow().requestedState = first;
    controller.Flow().ThreadMain();
}

TEST_F(FlowTest, AnInvalidStateEndsTheFlowWithError2000) {
    Options().locale = "enUS";
    ScriptedController controller;
    // 42 is no State enumerator, but the enum's fixed int32_t type can hold it, so the value
    // reaches the loop unchanged and is named "Unknown" in the error.
    RunFrom(controller, static_cast<State>(42));
    const auto posted = controller.ReadError();
    const auto expected = DescribeError(
        BootstrapperException(2000, {{"message", "Invalid transition to state: Unknown"}}));
    EXPECT_EQ(posted.code, expected.first);
    EXPECT_EQ(posted.message, expected.second);
    // The expected text above comes from the same DescribeError, so equality alone would not show
    // that the detail was filled in. This search does.
    EXPECT_NE(posted.message.find("Invalid transition to state: Unknown"), std::string::npos);
    EXPECT_TRUE(controller.bootstrapFinished);
    EXPECT_FALSE(controller.Flow().IsWorkerRunning());
}

TEST_F(FlowTest, QuitDuringAHandlerEndsTheLoopWithoutPosting) {
    Options().locale = "enUS";
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    // The handler sets the quit flag and still requests another state. The loop has to honour the
    // flag before the pending request, so CHECK_CLIENT must not appear among the visited states.
    flow.script[Bootstrap::STATE_CHECK_ENVIRONMENT] = {[&](Bootstrap& b) {
        controller.SetQuitRequested();
        b.SetRequestedState(Bootstrap::STATE_CHECK_CLIENT);
    }};
    RunFrom(controller, Bootstrap::STATE_CHECK_ENVIRONMENT);
    EXPECT_EQ(flow.visited, std::vector<State>{Bootstrap::STATE_CHECK_ENVIRONMENT});
    EXPECT_TRUE(controller.ReadError().code.empty());
    EXPECT_TRUE(controller.bootstrapFinished);
}

TEST_F(FlowTest, CancelAllReachesBothProductsOnlyWhileTheWorkerRuns) {
    Options().locale = "enUS";
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    // RequestQuit is called from inside a handler, while the worker counts as running, so it must
    // cancel each product exactly once.
    flow.script[Bootstrap::STATE_CHECK_ENVIRONMENT] = {
        [&](Bootstrap&) { controller.RequestQuit(); }};
    RunFrom(controller, Bootstrap::STATE_CHECK_ENVIRONMENT);
    EXPECT_EQ(FakeProducts::setupCancels, 1);
    EXPECT_EQ(FakeProducts::agentCancels, 1);
    // The loop has ended and the worker no longer counts as running, so this call must leave both
    // counts at 1.
    flow.CancelAll();
    EXPECT_EQ(FakeProducts::setupCancels, 1);
    EXPECT_EQ(FakeProducts::agentCancels, 1);
}

TEST_F(FlowTest, TheWaitingWorkerWakesOnEveryWriteOfTheOtherThread) {
    Options().locale = "enUS";
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    // Each handler leaves the requested state as it is, so the worker waits
    // again; the UI thread then asks for the other state.
    std::mutex lock;
    std::condition_variable ran;
    int runs = 0;
    // Called on the worker, while the test thread reads the counter, so both sides hold the lock.
    // The notification can arrive before the worker is back in its wait.
    flow.onRun = [&](State) {
        std::lock_guard<std::mutex> hold(lock);
        ++runs;
        ran.notify_all();
    };
    flow.script[Bootstrap::STATE_CHECK_CLIENT] = {Stay()};
    flow.script[Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT] = {Stay()};
    flow.requestedState = Bootstrap::STATE_CHECK_CLIENT;
    ASSERT_TRUE(flow.StartWorker());
    constexpr int kRounds = 500;
    // The first run comes from the state set before StartWorker, and the 499 passes here add one
    // request each, which makes 500 runs. Waiting for exactly i runs shows that each write caused
    // one run. A wake lost between the worker's check of the request and its wait would show up as
    // a timeout after 30 seconds.
    for (int i = 1; i < kRounds; ++i) {
        {
            std::unique_lock<std::mutex> hold(lock);
            ASSERT_TRUE(ran.wait_for(hold, std::chrono::seconds(30), [&] { return runs == i; }))
                << "round " << i;
        }
        // The two states alternate so that each request differs from the state that just ran:
        // after run 1 comes the unregistered check, after run 2 the client check. Asking for the
        // same state again would not give the worker anything new.
        flow.SetRequestedState(i % 2 ? Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT
                                     : Bootstrap::STATE_CHECK_CLIENT);
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(ran.wait_for(hold, std::chrono::seconds(30), [&] { return runs == kRounds; }));
    }
    // The quit flag alone wakes it too.
    controller.SetQuitRequested();
    // The worker must be finished before the results are read, and before the mutex, the condition
    // variable and the counter that onRun uses go out of scope.
    Korvalen::Thread::Join(flow.workerThread);
    EXPECT_TRUE(controller.bootstrapFinished);
    EXPECT_TRUE(controller.ReadError().code.empty());
}

TEST_F(FlowTest, TheWorkerIsJoinedBeforeTheProductsAreDestroyed) {
    Options().locale = "enUS";
    std::promise<void> entered;
    std::promise<void> release;
    auto controller = std::make_unique<ScriptedController>();
    ScriptedBootstrap& flow = controller->Flow();
    // The two promises hold the handler in place: the first tells the test that it has been
    // entered, the second keeps it there until it is released.
    flow.script[Bootstrap::STATE_CHECK_ENVIRONMENT] = {[&](Bootstrap&) {
        entered.set_value();
        release.get_future().wait();
    }};
    flow.requestedState = Bootstrap::STATE_CHECK_ENVIRONMENT;
    ASSERT_TRUE(flow.StartWorker());
    entered.get_future().wait();
    // The controller goes while the handler still runs; the destructor must
    // wait for the worker before the products go.
    std::thread releaser([&] {
        // The release has to come from another thread, because reset() blocks this one in the
        // destructor. The delay gives the destructor time to get to its wait while the handler is
        // still held.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    controller.reset();
    releaser.join();
    // Two, for the setup product and the Agent product. The next check tells whether either went
    // while the worker was still running.
    EXPECT_EQ(FakeProducts::destroyed, 2);
    EXPECT_FALSE(FakeProducts::destroyedUnderWorker);
}

TEST_F(FlowTest, RequestRestartRecordsTheReasonAndRunsTheRestartNext) {
    Options().locale = "enUS";
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    tarn::log::LogCapture log;
    // The handler writes no next state of its own, so the visit to TRIGGER_RESTART proves that
    // RequestRestart itself requests it, besides storing the reason.
    flow.script[Bootstrap::STATE_CHECK_ENVIRONMENT] = {
        [](Bootstrap& b) { b.RequestRestart(Bootstrap::RESTART_ELEVATE); }};
    RunFrom(controller, Bootstrap::STATE_CHECK_ENVIRONMENT);
    EXPECT_EQ(flow.restartReason, Bootstrap::RESTART_ELEVATE);
    EXPECT_EQ(flow.visited, (std::vector<State>{Bootstrap::STATE_CHECK_ENVIRONMENT,
                                                Bootstrap::STATE_TRIGGER_RESTART}));
    EXPECT_NE(Joined(log.Tagged()).find("D Restart triggered with reason: RESTART_ELEVATE\n"),
              std::string::npos);
}

// ---- recovery ----

struct RecoveryCase {
    // One run of the flow. The steps of a state are used in order on successive visits, and the
    // last one serves all further visits: {Fail(91), Go(STATE_EXITING)} fails once and then ends
    // the flow, while a lone Fail(74) fails on each visit.
    const char* name;
    State first;
    std::map<State, std::vector<Step>> script;
    std::function<void(Bootstrap&)> flags;  // set before the run
    std::vector<State> visited;
    // The posted error (empty: none).
    std::function<BootstrapperException()> posted;
};

// Makes the exception on demand, so that an empty function can stand for a run that must post
// nothing.
std::function<BootstrapperException()> Shown(int32_t code, ErrorDetails details = {}) {
    return [code, details] { return BootstrapperException(code, details); };
}
// For Agent errors that are posted unconverted. They are described from the Agent's own catalogue,
// so Shown with the same number would not match.
std::function<BootstrapperException()> ShownAgent(int32_t code) {
    return [code] { return AgentException(code); };
}

TEST_F(FlowTest, RecoveryRules) {
    using B = Bootstrap;
    const ErrorDetails file{{"filename", "/opt/in-use.dll"}};
    // The outcome depends on the failed state, the code and the flags that limit retries. In
    // UPDATE_CLIENT, 74 still goes on to the launch, while Agent code 2602 ends the flow at once
    // as 13. Agent codes are converted before a rule is chosen: code 1 in CHECK_AGENT acts as 92
    // and leads to the extraction. The rows that carry a filename check that conversion keeps the
    // details.
    const RecoveryCase cases[] = {
        {"extract fails, self-update, fails again: shown",
         B::STATE_EXTRACT_AGENT,
         {{B::STATE_EXTRACT_AGENT, {Fail(74)}},
          {B::STATE_UPDATE_BOOTSTRAPPER, {Go(B::STATE_EXTRACT_AGENT)}}},
         {},
         {B::STATE_EXTRACT_AGENT, B::STATE_UPDATE_BOOTSTRAPPER, B::STATE_EXTRACT_AGENT},
         Shown(74)},
        {"a failed client update still launches",
         B::STATE_UPDATE_CLIENT,
         {{B::STATE_UPDATE_CLIENT, {Fail(74)}}, {B::STATE_LAUNCH_CLIENT, {Go(B::STATE_EXITING)}}},
         {},
         {B::STATE_UPDATE_CLIENT, B::STATE_LAUNCH_CLIENT},
         {}},
        {"a failed launch updates the client first",
         B::STATE_LAUNCH_CLIENT,
         {{B::STATE_LAUNCH_CLIENT, {Fail(91), Go(B::STATE_EXITING)}},
          {B::STATE_UPDATE_CLIENT, {Go(B::STATE_LAUNCH_CLIENT)}}},
         {},
         {B::STATE_LAUNCH_CLIENT, B::STATE_UPDATE_CLIENT, B::STATE_LAUNCH_CLIENT},
         {}},
        {"a failed launch after the update: the Agent is updated",
         B::STATE_LAUNCH_CLIENT,
         {{B::STATE_LAUNCH_CLIENT, {Fail(91), Go(B::STATE_EXITING)}},
          {B::STATE_UPDATE_AGENT, {Go(B::STATE_LAUNCH_CLIENT)}}},
         [](Bootstrap& b) {
             // With the client update already spent and no Agent update asked for yet, the launch
             // rule has to turn to the Agent update.
             b.clientUpdateDone = true;
             b.agentUpdateWanted = false;
         },
         {B::STATE_LAUNCH_CLIENT, B::STATE_UPDATE_AGENT, B::STATE_LAUNCH_CLIENT},
         {}},
        {"Agent code 1 becomes 92: the Agent is fetched again",
         B::STATE_CHECK_AGENT,
         {{B::STATE_CHECK_AGENT, {FailAgent(1)}}, {B::STATE_EXTRACT_AGENT, {Go(B::STATE_EXITING)}}},
         {},
         {B::STATE_CHECK_AGENT, B::STATE_EXTRACT_AGENT},
         {}},
        {"Agent code 2 with the Agent ready: self-update",
         B::STATE_START_AGENT,
         {{B::STATE_START_AGENT, {FailAgent(2)}},
          {B::STATE_UPDATE_BOOTSTRAPPER, {Go(B::STATE_EXITING)}}},
         [](Bootstrap& b) { b.agentReady = true; },
         {B::STATE_START_AGENT, B::STATE_UPDATE_BOOTSTRAPPER},
         {}},
        {"Agent code 3 is shown as 17",
         B::STATE_CHECK_ENVIRONMENT,
         {{B::STATE_CHECK_ENVIRONMENT, {FailAgent(3)}}},
         {},
         {B::STATE_CHECK_ENVIRONMENT},
         Shown(17)},
        {"Agent code 2250 is shown as 74",
         B::STATE_START_AGENT,
         {{B::STATE_START_AGENT, {FailAgent(2250)}}},
         {},
         {B::STATE_START_AGENT},
         Shown(74)},
        {"Agent code 805 passes through without recovery",
         B::STATE_CHECK_CLIENT,
         {{B::STATE_CHECK_CLIENT, {FailAgent(805)}}},
         {},
         {B::STATE_CHECK_CLIENT},
         ShownAgent(805)},
        {"Agent code 2602 is 13 with its details, without recovery",
         B::STATE_UPDATE_CLIENT,
         {{B::STATE_UPDATE_CLIENT, {FailAgent(2602, file)}}},
         {},
         {B::STATE_UPDATE_CLIENT},
         Shown(13, file)},
        {"another Agent code is not converted",
         B::STATE_CHECK_ENVIRONMENT,
         {{B::STATE_CHECK_ENVIRONMENT, {FailAgent(5)}}},
         {},
         {B::STATE_CHECK_ENVIRONMENT},
         ShownAgent(5)},
        {"75 in launcher mode is 77",
         B::STATE_CHECK_ENVIRONMENT,
         {{B::STATE_CHECK_ENVIRONMENT, {Fail(75, file)}}},
         [](Bootstrap& b) { b.setupMode = 0; },
         {B::STATE_CHECK_ENVIRONMENT},
         Shown(77, file)},
        {"75 in setup mode stays",
         B::STATE_CHECK_ENVIRONMENT,
         {{B::STATE_CHECK_ENVIRONMENT, {Fail(75)}}},
         [](Bootstrap& b) { b.setupMode = 1; },
         {B::STATE_CHECK_ENVIRONMENT},
         Shown(75)},
        {"37 in the self-update is shown at once",
         B::STATE_UPDATE_BOOTSTRAPPER,
         {{B::STATE_UPDATE_BOOTSTRAPPER, {[](Bootstrap& b) {
               // Cleared so that an earlier self-update attempt cannot be what ends the flow. The
               // end must come from code 37 itself.
               b.selfUpdateAttempted = false;
               throw BootstrapperException(37);
           }}}},
         {},
         {B::STATE_UPDATE_BOOTSTRAPPER},
         Shown(37)},
        {"37 in the Agent extraction is shown at once",
         B::STATE_EXTRACT_AGENT,
         {{B::STATE_EXTRACT_AGENT, {Fail(37)}}},
         {},
         {B::STATE_EXTRACT_AGENT},
         Shown(37)},
        {"the unregistered check is retried four times, the fifth failure is shown",
         B::STATE_CHECK_UNREGISTERED_CLIENT,
         {{B::STATE_CHECK_UNREGISTERED_CLIENT, {Fail(74)}},
          {B::STATE_CHECK_CLIENT, {Go(B::STATE_CHECK_UNREGISTERED_CLIENT)}}},
         {},
         {B::STATE_CHECK_UNREGISTERED_CLIENT, B::STATE_CHECK_CLIENT,
          B::STATE_CHECK_UNREGISTERED_CLIENT, B::STATE_CHECK_CLIENT,
          B::STATE_CHECK_UNREGISTERED_CLIENT, B::STATE_CHECK_CLIENT,
          B::STATE_CHECK_UNREGISTERED_CLIENT, B::STATE_CHECK_CLIENT,
          B::STATE_CHECK_UNREGISTERED_CLIENT},
         Shown(74)},
        {"a failed Agent update continues once, then fetches the Agent",
         B::STATE_UPDATE_AGENT,
         {{B::STATE_UPDATE_AGENT, {Fail(74)}},
          {B::STATE_CHECK_CLIENT, {Go(B::STATE_UPDATE_AGENT)}},
          {B::STATE_EXTRACT_AGENT, {Go(B::STATE_EXITING)}}},
         {},
         {B::STATE_UPDATE_AGENT, B::STATE_CHECK_CLIENT, B::STATE_UPDATE_AGENT,
          B::STATE_EXTRACT_AGENT},
         {}},
        {"the install has no rule",
         B::STATE_INSTALL_CLIENT,
         {{B::STATE_INSTALL_CLIENT, {Fail(74)}}},
         {},
         {B::STATE_INSTALL_CLIENT},
         Shown(74)},
    };
    Options().locale = "enUS";
    for (const RecoveryCase& c : cases) {
        // The retry flags and the exception count live in the flow, so each row needs a new one.
        // The longest row throws five exceptions, below kMaxExceptions (10), so its end comes from
        // the rule and not from that limit.
        ScriptedController controller;
        ScriptedBootstrap& flow = controller.Flow();
        flow.script = c.script;
        // Must come after construction, which sets these flags itself, and before the run that
        // reads them.
        if (c.flags) c.flags(flow);
        RunFrom(controller, c.first);
        EXPECT_EQ(flow.visited, c.visited) << c.name;
        const auto posted = controller.ReadError();
        if (!c.posted) {
            EXPECT_EQ(posted.code, "") << c.name;
        } else {
            const auto expected = DescribeError(c.posted());
            EXPECT_EQ(posted.code, expected.first) << c.name;
            EXPECT_EQ(posted.message, expected.second) << c.name;
        }
    }
}

TEST_F(FlowTest, AClientFailureThatUpdatesTheAgentForgetsItsTrackedOperations) {
    Options().locale = "enUS";
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    flow.clientUpdateDone = true;
    flow.agentUpdateWanted = false;
    // Leaves the tracker as an earlier Agent operation would, finished and with progress at 0.5.
    // If this survived, the coming update would look finished before it began.
    flow.GetAgentManager()->GetAgentTracker().SetFinished();
    flow.GetAgentManager()->GetAgentProgress() = 0.5;
    flow.script[Bootstrap::STATE_LAUNCH_CLIENT] = {Fail(91)};
    // The checks sit inside the handler because the tracker must already be cleared when the Agent
    // update starts. Looking after the run would not show that order.
    flow.script[Bootstrap::STATE_UPDATE_AGENT] = {[](Bootstrap& b) {
        EXPECT_FALSE(b.GetAgentManager()->GetAgentTracker().IsFinished());
        EXPECT_EQ(b.GetAgentManager()->GetAgentProgress().load(), 0.0);
        b.SetRequestedState(Bootstrap::STATE_EXITING);
    }};
    RunFrom(controller, Bootstrap::STATE_LAUNCH_CLIENT);
    EXPECT_TRUE(flow.agentUpdateWanted);
    EXPECT_EQ(flow.visited.back(), Bootstrap::STATE_UPDATE_AGENT);
}

TEST_F(FlowTest, ALaunchFailureWithoutSecondaryLogonIs37) {
    Options().locale = "enUS";
    const std::string settings = platform::MachineRoot() + "/Settings";
    std::filesystem::create_directories(settings);
    // Launch failure 91 normally leads to a client update, as in RecoveryRules. With the service
    // marked as disabled before the run, the same failure must end the flow as 37.
    WriteFile(settings + "/seclogon", "disabled");
    ScriptedController controller;
    controller.Flow().script[Bootstrap::STATE_LAUNCH_CLIENT] = {Fail(91)};
    RunFrom(controller, Bootstrap::STATE_LAUNCH_CLIENT);
    EXPECT_EQ(controller.ReadError().code, FormatBootstrapperErrorCode(37));
}

// ---- free space ----

std::atomic<bool> gFreeSpaceAnswers{true};
std::atomic<uint64_t> gFreeBytes{0};

// The byte count goes back in the request's offset, and the return value tells whether the query
// succeeded.
bool FakeFreeSpace(Korvalen::File::Stack&, Korvalen::File::OpParams& request) {
    request.offset = gFreeBytes;
    return gFreeSpaceAnswers;
}

const Korvalen::File::LayerOps& FreeSpaceLayer() {
    // One static table, so that pushing and removing the layer refer to the same object and it
    // outlives each scope. Only the free-space slot is filled.
    static const Korvalen::File::LayerOps ops = [] {
        Korvalen::File::LayerOps table{};
        table.slots[Korvalen::File::kSlotFreeSpace] = FakeFreeSpace;
        return table;
    }();
    return ops;
}

struct FreeSpaceLayerScope {
    // The answers are stored before the layer is pushed, so a query never sees the previous row's
    // values. The destructor takes the layer off again, which keeps later tests on the real query.
    FreeSpaceLayerScope(bool answers, uint64_t bytes) {
        gFreeSpaceAnswers = answers;
        gFreeBytes = bytes;
        Korvalen::File::Stack::PushGlobalLayer(FreeSpaceLayer());
    }
    ~FreeSpaceLayerScope() { Korvalen::File::Stack::RemoveGlobalLayer(FreeSpaceLayer()); }
};

TEST_F(FlowTest, FreeSpaceDecidesBeforeAnyRule) {
    // The limit is exclusive: 99999999 bytes is below kMinimumFreeBytes and gives error 12, while
    // exactly 100000000 goes on to the recovery rules.
    struct Case {
        bool answers;
        uint64_t bytes;
        bool diskFull;
    } cases[] = {
        {true, 99999999, true},
        {true, 0, true},
        {true, 100000000, false},
        // A failed query is not a full disk: the check is skipped.
        {false, 0, false},
    };
    Options().locale = "enUS";
    for (const Case& c : cases) {
        ScriptedController controller;
        ScriptedBootstrap& flow = controller.Flow();
        // Without the disk check, 74 in this state leads to the Agent extraction, which here exits
        // without an error. An empty posted code therefore means that the rule ran, and code 12
        // means that the disk check came first.
        flow.script[Bootstrap::STATE_CHECK_CLIENT] = {Fail(74)};
        flow.script[Bootstrap::STATE_EXTRACT_AGENT] = {Go(Bootstrap::STATE_EXITING)};
        tarn::log::LogCapture log;
        {
            FreeSpaceLayerScope layer(c.answers, c.bytes);
            RunFrom(controller, Bootstrap::STATE_CHECK_CLIENT);
        }
        const std::string code = controller.ReadError().code;
        EXPECT_EQ(code, c.diskFull ? FormatBootstrapperErrorCode(12) : "") << c.bytes;
        const bool warned =
            Joined(log.Tagged()).find("the disk-space check is skipped") != std::string::npos;
        EXPECT_EQ(warned, !c.answers);
    }
}

TEST_F(FlowTest, TheFreeSpaceOfAMissingPlatformFolderIsItsAncestors) {
    Options().locale = "enUS";
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    // The folder has to be missing for this test to mean anything. If it existed, the query would
    // succeed without climbing to an ancestor.
    ASSERT_EQ(Korvalen::File::GetPathKind(flow.GetLocator()->GetPlatformFolder().c_str()),
              Korvalen::File::kPathMissing);
    uint64_t bytes = 0;
    EXPECT_TRUE(flow.QueryFreeSpace(bytes));
    EXPECT_GT(bytes, 0u);
}

// ---- PostException ----

TEST_F(FlowTest, PostExceptionFillsTheTextsOfItsCatalogue) {
    Options().locale = "enUS";
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    // A code ends in eight hexadecimal digits: 14 becomes 0000000E and 2000 becomes 000007D0.
    // Agent errors carry AGT instead of BTS. The third row raises kAgentErrorCode (1000, 3E8) as a
    // plain setup error, which must stay with the setup codes.
    struct Case {
        std::function<BootstrapperException()> make;
        std::string code;
        std::string inMessage;
    } cases[] = {
        {[] {
             return BootstrapperException(14, {{"filename", "/x/Tarnwick"}});
         },
         "TWKQXNBTS0000000E", "/x/Tarnwick"},
        {[] { return AgentException(5); }, "TWKQXNAGT00000005", ""},
        {[] { return BootstrapperException(BootstrapperException::kAgentErrorCode); },
         "TWKQXNBTS000003E8", ""},
        {[] {
             return BootstrapperException(2000, {{"message", "bad thing"}});
         },
         "TWKQXNBTS000007D0", "bad thing"},
    };
    for (const Case& c : cases) {
        const BootstrapperException e = c.make();
        // Called directly, without a running loop. Each post replaces the error of the row before.
        flow.PostException(e);
        const auto posted = controller.ReadError();
        EXPECT_EQ(posted.code, c.code);
        EXPECT_EQ(posted.message, DescribeError(e).second);
        EXPECT_FALSE(posted.message.empty());
        // An empty inMessage is found in any text, so for those rows the check for a non-empty
        // message is the one that counts.
        EXPECT_NE(posted.message.find(c.inMessage), std::string::npos) << posted.message;
        EXPECT_FALSE(posted.messageBox);
    }
    // The flow hands exceptions on by copying them, so the message-box flag has to survive a copy
    // to reach the controller.
    BootstrapperException boxed(2000);
    boxed.SetMessageBox(true);
    const BootstrapperException copy = boxed;
    flow.PostException(copy);
    EXPECT_TRUE(controller.ReadError().messageBox);
}

TEST_F(FlowTest, AReaderUnderTheLockNeverSeesHalfAnError) {
    Options().locale = "enUS";
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    // The two errors differ in both code and message, so a code from one beside a message from the
    // other is noticed.
    const BootstrapperException first(14, {{"filename", "/a"}});
    const BootstrapperException second(15, {{"directory", "/b"}});
    const auto one = DescribeError(first);
    const auto two = DescribeError(second);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Even rounds post the first error and odd rounds the second, so nearly each post changes
        // both texts while the other thread reads.
        for (int i = 0; i < 2000; ++i) flow.PostException(i % 2 ? second : first);
        done = true;
    });
    int mismatches = 0;
    while (!done) {
        const auto seen = controller.ReadError();
        // Nothing has been posted yet. The message must then be empty as well, otherwise the
        // reader saw a half-written error.
        if (seen.code.empty()) {
            if (!seen.message.empty()) ++mismatches;
            continue;
        }
        const bool whole = (seen.code == one.first && seen.message == one.second) ||
                           (seen.code == two.first && seen.message == two.second);
        if (!whole) ++mismatches;
    }
    writer.join();
    EXPECT_EQ(mismatches, 0);
}

// ---- the controller's worker side ----

TEST(ProgressZones, OverallProgressAndNames) {
    // A fraction is mapped into its zone's share of the whole bar: INSTALLAGENT gives 0.35 at 0.5
    // and, in the next test, 0.4 at 0.75, which fits a share from 0.25 to 0.45. ZONE_DONE is full
    // whatever the fraction, and ZONE_NONE and unknown zones give 0.
    struct Case {
        ProgressZone zone;
        float fraction;
        float overall;
    } cases[] = {
        {ZONE_INSTALLAGENT, 0.5f, 0.35f},
        {ZONE_UPDATECLIENT, 1.0f, 1.0f},
        {ZONE_INSTALLCLIENT_DISC_START, 0.5f, 0.5f},
        {ZONE_NONE, 0.7f, 0.0f},
        {ZONE_VERSIONCHECK, 1.0f, 0.05f},
        {ZONE_DONE, 0.3f, 1.0f},
        {static_cast<ProgressZone>(13), 0.5f, 0.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(OverallProgress(c.zone, c.fraction), c.overall);
    // The leading space belongs to the name, which is why the logged zone change has two spaces
    // after its colon.
    EXPECT_STREQ(ProgressZoneName(ZONE_INSTALLAGENT), " ZONE_INSTALLAGENT");
    EXPECT_STREQ(ProgressZoneName(13), "Unknown");
    EXPECT_STREQ(UIStateName(UISTATE_RUNNING_LANGUAGE), "Unknown");
    EXPECT_STREQ(UIStateName(UISTATE_SHUTDOWN), "UISTATE_SHUTDOWN");
}

TEST_F(FlowTest, SetProgressLogsAZoneChangeOnce) {
    Options().locale = "enUS";
    ScriptedController controller;
    tarn::log::LogCapture log;
    controller.SetProgress(0.5f, ZONE_INSTALLAGENT);
    // Same zone, new fraction: the overall progress must move to 0.4 without a second log line.
    // The capture starts after construction, so the list can be compared whole.
    controller.SetProgress(0.75f, ZONE_INSTALLAGENT);
    EXPECT_FLOAT_EQ(controller.overallProgress, 0.4f);
    EXPECT_EQ(controller.GetProgressZone(), ZONE_INSTALLAGENT);
    EXPECT_EQ(log.Tagged(),
              std::vector<std::string>{"I Progress zone changed to:  ZONE_INSTALLAGENT"});
}

TEST_F(FlowTest, WorkPushedFromTwoThreadsRunsInPushOrderOnTheTick) {
    Options().locale = "enUS";
    ScriptedController controller;
    std::vector<int> ran;
    // Joining this thread before the second push fixes the order of the two. Both items only run
    // in RunQueuedWork, on the test's thread, so the vector needs no lock.
    std::thread other([&] { controller.workQueue.Push([&] { ran.push_back(1); }); });
    other.join();
    controller.workQueue.Push([&] { ran.push_back(2); });
    controller.RunQueuedWork();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // A second tick must find the queue empty. Work that stayed queued would run again and make
    // the size 4.
    controller.RunQueuedWork();
    EXPECT_EQ(ran.size(), 2u);
}

}  // namespace
}  // namespace Bootstrapper
