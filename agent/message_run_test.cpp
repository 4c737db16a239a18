#include "agent/message_run.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/standin_agent_test_support.h"

namespace Agent {
namespace {

using testing::LogCapture;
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

// A request that no carrier can deliver: its path is no path on the Agent.
struct Undeliverable : BaseMessage {
    const char* GetPath() override { return "no-path"; }
};

TEST(MessageRunner, RoundsThatDeliverNothingBackOffAndEndWhenStopped) {
    LogCapture log;
    StandinAgent agent("message_run");
    agent.Install({{"port", 0}});
    agent.Start();
    const std::string hint = agent.root().str() + "/Tarnwick-Setup.exe";
    Scoped<AgentServer> server = MakeScoped<AgentServer>(
        new AgentLauncher("", hint.c_str(), "enUS", "", "default"), Transport::MODE_CURL);
    NoEvents events;
    std::atomic<bool> stopping{false};
    MessageRunner runner(*server, events, stopping);
    Scoped<BaseMessage> message = MakeScoped<Undeliverable>();

    std::atomic<bool> ended{false};
    std::thread run([&] {
        runner.Run(message.get());
        ended = true;
    });
    // Switch and reconnect at once, then after 100, 200, 400, 800 ms ...: a
    // handful of rounds in 1.2 s, not a busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto stopAt = std::chrono::steady_clock::now();
    stopping = true;
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(500));
    EXPECT_TRUE(ended);
    const std::string all = log.All();
    size_t rounds = 0;
    for (size_t at = all.find("Transport changed to"); at != std::string::npos;
         at = all.find("Transport changed to", at + 1))
        ++rounds;
    EXPECT_GE(rounds, 3u) << all;
    EXPECT_LE(rounds, 7u) << all;
    EXPECT_TRUE(log.Contains("Transport changed to NAMEDPIPE"));
    EXPECT_TRUE(log.Contains("Transport changed to CURL"));
}

}  // namespace
}  // namespace Agent
