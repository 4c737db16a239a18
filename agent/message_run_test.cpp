#include "agent/message_run.h"

#include <gtest/gtest.h>

#include <thread>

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
// through one bounded back-off: a new handshake at once, then after 100, 200,
// 400, 800 ms ..., so a window of 1.2 s sees a handful of handshakes, not a
// busy loop; and a stop ends the run at once.
TEST(MessageRunner, RoundsWithoutAnAnswerBackOffAndEndWhenStopped) {
    struct Case {
        const char* name;
        nlohmann::json settings;
        const char* path;
    } cases[] = {
        {"undeliverable", {{"port", 0}}, "no-path"},
        {"401 for ever", {{"port", 0}, {"statuses", {{"/game", {401, -1}}}}}, "/game/x"},
    };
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
        MessageRunner runner(*server, events, stopping);
        Scoped<BaseMessage> message = MakeScoped<PathMessage>(c.path);

        std::atomic<bool> ended{false};
        std::thread run([&] {
            runner.Run(message.get());
            ended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const auto stopAt = std::chrono::steady_clock::now();
        stopping = true;
        run.join();
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(500));
        EXPECT_TRUE(ended);
        const size_t handshakes = Handshakes(agent);
        EXPECT_GE(handshakes, 3u);
        EXPECT_LE(handshakes, 10u);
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

}  // namespace
}  // namespace Agent
