#include "agent/message_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "agent/standin_agent_test_support.h"
#include "core/log/log_capture_for_test.h"

namespace Agent {
namespace {

using tarn::log::LogCapture;
using testing::StandinAgent;

struct NoEvents : AgentEvents {
    void OnError(const AgentErrorData&) override {}
    void OnRegisterStatus(const std::string&, int) override {}
    void OnErrorCleared(const std::string&, int) override {}
    void OnProgress(const std::string&, const Scoped<InstallProgressInfo>&, bool) override {}
    void OnGameData(const std::string&, const std::shared_ptr<GameData>&) override {}
    void OnGameChanged(const std::string&) override {}
    void OnGameText(const std::string&, const std::string&) override {}
    void OnInstallStarted(const std::string&) override {}
    void OnOperationStatus(const std::string&, AgentOpType, OperationStatus) override {}
    void OnInstallRunning(const std::string&, bool) override {}
    void OnInstallComplete(const std::string&, const std::string&, bool) override {}
    void OnInstallEnded(const std::string&, bool) override {}
    void OnPlayable(const std::string&) override {}
    void OnNotPlayable(const std::string&) override {}
    void OnBackgroundRunning(const std::string&) override {}
    void OnBackgroundComplete(const std::string&) override {}
    void OnInstallFormRequest(const std::string&, const Scoped<InstallForm>&) override {}
    void OnInstallPending(const std::string&) override {}
    void OnGameRemoved(const std::string&) override {}
    void OnGamesList(const std::vector<std::string>&) override {}
    void OnGameLoaded(const std::string&) override {}
};

// A request with a path of its own: "no-path" is no path on the Agent, so no
// carrier delivers it.
struct PathMessage : BaseMessage {
    explicit PathMessage(const char* path) : path_(path) {}
    const char* GetPath() override { return path_; }
    const char* path_;
};

size_t Handshakes(const StandinAgent& agent) {
    size_t n = 0;
    for (const nlohmann::json& r : agent.Requests())
        if (r.at("method") == "GET" && r.at("path") == "/agent") ++n;
    return n;
}

// Rounds that get no usable answer (nothing delivered, or 401 for ever) go
// through one bounded back-off: a new handshake at once, then after pauses of
// 100, 200, 400 ... ms up to 5 s; a stop within a pause ends the run with no
// further handshake. The pauses are recorded, not waited out, and the last
// one stops the run.
TEST(MessageRunner, RoundsWithoutAnAnswerBackOffAndEndWhenStopped) {
    struct Case {
        const char* name;
        nlohmann::json settings;
        const char* path;
    } cases[] = {
        {"undeliverable", {{"port", 0}}, "no-path"},
        {"401 for ever", {{"port", 0}, {"statuses", {{"/game", {401, -1}}}}}, "/game/x"},
    };
    const std::vector<uint32_t> expected = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        StandinAgent agent("message_run");
        agent.Install(c.settings);
        agent.Start();
        const std::string hint = agent.root().str() + "/Tarnwick-Setup.exe";
        Scoped<AgentServer> server = MakeScoped<AgentServer>(
            new AgentLauncher("", hint.c_str(), "enUS", "", "default"), Transport::MODE_CURL);
        NoEvents events;
        std::atomic<bool> stopping{false};
        std::vector<uint32_t> pauses;
        // The limit of rounds without an answer lies beyond the pauses looked at.
        MessageRunner runner(*server, events, stopping, 100,
                             [&](uint32_t ms, const std::atomic<bool>&) {
                                 pauses.push_back(ms);
                                 if (pauses.size() == expected.size()) stopping = true;
                             });
        Scoped<BaseMessage> message = MakeScoped<PathMessage>(c.path);
        runner.Run(message.get());

        EXPECT_EQ(pauses, expected);
        // The first handshake, the one at once after the first round, and one
        // after every pause but the stopped one.
        EXPECT_EQ(Handshakes(agent), expected.size() + 1);
        if (std::string(c.path) == "no-path") {
            EXPECT_TRUE(log.Contains("Transport changed to NAMEDPIPE")) << log.All();
            EXPECT_TRUE(log.Contains("Transport changed to CURL")) << log.All();
        } else {
            // A 401 keeps the carrier.
            EXPECT_FALSE(log.Contains("Transport changed to")) << log.All();
        }
    }
}

// An Agent that answers no round of a message, in a few rounds in a row,
// ends the run by itself as an Agent that could not be started: one error of
// target "agent" with the launcher's status 2 and the Agent's path, whether
// nothing is delivered or every answer is 401. Before the limit the run went
// on for ever (only a stop ended it).
TEST(MessageRunner, AnAgentThatAnswersNoRoundEndsTheRunAsNotStarted) {
    struct Errors : NoEvents {
        void OnError(const AgentErrorData& e) override { errors.push_back(e); }
        std::vector<AgentErrorData> errors;
    };
    const std::pair<nlohmann::json, const char*> cases[] = {
        {{{"port", 0}}, "no-path"},
        {{{"port", 0}, {"statuses", {{"/game", {401, -1}}}}}, "/game/x"},
    };
    for (const auto& [settings, path] : cases) {
        SCOPED_TRACE(path);
        LogCapture log;
        StandinAgent agent("message_run");
        agent.Install(settings);
        agent.Start();
        const std::string hint = agent.root().str() + "/Tarnwick-Setup.exe";
        Scoped<AgentServer> server = MakeScoped<AgentServer>(
            new AgentLauncher("", hint.c_str(), "enUS", "", "default"), Transport::MODE_CURL);
        Errors events;
        std::atomic<bool> stopping{false};
        MessageRunner runner(*server, events, stopping, 4);
        Scoped<BaseMessage> message = MakeScoped<PathMessage>(path);
        runner.Run(message.get());
        ASSERT_EQ(events.errors.size(), 1u) << log.All();
        EXPECT_EQ(events.errors[0].target, "agent");
        EXPECT_EQ(events.errors[0].code, 2u);
        EXPECT_NE(events.errors[0].details["filename"].find("Agent.exe"), std::string::npos);
        EXPECT_TRUE(log.Contains("Agent did not answer in 4 rounds")) << log.All();
        // The next message starts counting afresh.
        Scoped<BaseMessage> next = MakeScoped<PathMessage>(path);
        runner.Run(next.get());
        EXPECT_EQ(events.errors.size(), 2u);
    }
}

// The pause of a run waits its time out when nothing stops it, and ends when
// a stop comes, well before a long pause is over.
TEST(MessageRunner, PauseEndsAtAStop) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stopping{false};
    auto started = Clock::now();
    PauseUnlessStopping(50, stopping);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));

    std::thread stop([&] { stopping = true; });
    started = Clock::now();
    PauseUnlessStopping(120000, stopping);
    stop.join();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace Agent
