#include "bootstrapper/agent_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/agent_manager.h"
#include "bootstrapper/agent_adapter_test_support_for_test.h"
#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper::testing {
namespace {

using Agent::testing::Await;

Agent::AgentErrorData Error(const std::string& target, uint32_t code,
                            std::map<std::string, std::string> details = {}) {
    Agent::AgentErrorData e;
    e.target = target;
    e.code = code;
    e.details = std::move(details);
    return e;
}

Agent::Scoped<Agent::InstallProgressInfo> Progress(double fraction) {
    auto p = Agent::MakeScoped<Agent::InstallProgressInfo>();
    p->progress = fraction;
    return p;
}

// The listener slots, as the policy thread calls them, and what the trackers
// then hold.
TEST_F(AdapterTest, TheListenerSlotsFillTheTrackersOfTheirUids) {
    AgentManager& a = Adapter();
    a.OnError(Error("AGENT", 7, {{"filename", "/x/Agent.exe"}}));
    for (AgentTracker* t : {&a.GetAgentTracker(), &a.GetClientTracker()}) {
        EXPECT_EQ(t->Read().code, 7);
        EXPECT_EQ(t->Read().details.at("filename"), "/x/Agent.exe");
    }
    EXPECT_TRUE(log_.Contains("Error reported by agent: target=AGENT code=7 message="));

    // A cleared error of another code leaves the client's code; its own code clears it.
    a.OnErrorCleared("tarnwick", 8);
    EXPECT_EQ(a.GetClientTracker().GetCode(), 7);
    a.OnErrorCleared("TARNWICK", 7);
    EXPECT_EQ(a.GetClientTracker().GetCode(), 0);
    EXPECT_EQ(a.GetAgentTracker().GetCode(), 7);

    // Targets and uids that are neither tracker's change nothing.
    a.GetClientTracker().Clear();
    a.OnError(Error("wow", 5));
    a.OnRegisterStatus("wow", 1008);
    a.OnOperationStatus("wow", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_FINISHED);
    EXPECT_EQ(a.GetClientTracker().Read().code, 0);
    EXPECT_EQ(a.GetClientTracker().Read().stateCode, 0);
    EXPECT_FALSE(a.GetClientTracker().IsSucceeded());

    // A finished registration of an undetermined uid, and a running launch, succeed.
    struct Case {
        const char* uid;
        Agent::AgentOpType type;
        Agent::OperationStatus status;
        bool succeeded;
        bool finished;
    } cases[] = {
        {"qpa_undetermined_x", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_FINISHED, true,
         false},
        {"tarnwick", Agent::AGENT_OP_GAMESESSION, Agent::OPERATION_STATUS_RUNNING, true, false},
        {"tarnwick", Agent::AGENT_OP_GAMESESSION, Agent::OPERATION_STATUS_FINISHED, false, false},
        {"tarnwick", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_RUNNING, false, false},
        {"tarnwick", Agent::AGENT_OP_INSTALL, Agent::OPERATION_STATUS_RUNNING, false, false},
        {"tarnwick", Agent::AGENT_OP_INSTALL, Agent::OPERATION_STATUS_FINISHED, false, true},
        {"tarnwick", Agent::AGENT_OP_INSTALL, Agent::OPERATION_STATUS_CANCELLED_BY_USER, false,
         true},
    };
    for (const Case& c : cases) {
        a.GetClientTracker().Clear();
        a.OnOperationStatus(c.uid, c.type, c.status);
        EXPECT_EQ(a.GetClientTracker().IsSucceeded(), c.succeeded) << c.uid << " " << c.type;
        EXPECT_EQ(a.GetClientTracker().IsFinished(), c.finished) << c.uid << " " << c.type;
    }

    // The register status is the state code; progress is the uid's fraction.
    a.OnRegisterStatus("tarnwick", 1008);
    EXPECT_EQ(a.GetClientTracker().Read().stateCode, 1008);
    a.OnProgress("korvalen_update_agent", Progress(0.25));
    a.OnProgress("tarnwick", Progress(0.75));
    EXPECT_EQ(a.GetAgentProgress().load(), 0.25);
    EXPECT_EQ(a.GetClientProgress().load(), 0.75);
    a.OnInstallEnded("KORVALEN_UPDATE_AGENT", false);
    EXPECT_TRUE(a.GetAgentTracker().IsFinished());
}

TEST_F(AdapterTest, AnImpedimentIsLoggedOnceAndSoIsItsEnd) {
    AgentManager& a = Adapter();
    AgentTracker& t = a.GetClientTracker();
    for (int32_t code : {801, 801, 0}) {
        t.SetError(code, {});
        EXPECT_NO_THROW(a.HandleTrackerState(t)) << code;
    }
    int received = 0, resolved = 0;
    for (const std::string& line : log_.Tagged()) {
        received += line.rfind("W Impediment received, but not handled: TWKQXNAGT00000321", 0) == 0;
        resolved += line.rfind("W Agent update impedimente resolved in ", 0) == 0;
    }
    EXPECT_EQ(received, 1);
    EXPECT_EQ(resolved, 1);

    // Any other code is fatal, with the details in the line.
    t.SetError(2101, {{"b", "2"}, {"a", "1"}});
    try {
        a.HandleTrackerState(t);
        ADD_FAILURE() << "no exception";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.GetAgentCode(), 2101);
        EXPECT_EQ(e.GetDetails().at("a"), "1");
    }
    EXPECT_TRUE(log_.Contains("Fatal error occurred while updating: {a=1,b=2}"));
}

TEST_F(AdapterTest, TrackProgressFillsTheZonesShareUntilTheOperationFinishes) {
    AgentManager& a = Adapter();
    std::thread policy([&] {
        a.OnProgress("tarnwick", Progress(0.5));
        const float half = (OverallProgress(ZONE_INSTALLCLIENT_WEB, 0.0f) +
                            OverallProgress(ZONE_INSTALLCLIENT_WEB, 1.0f)) /
                           2;
        EXPECT_TRUE(Await([&] { return controller_.overallProgress.load() == half; }));
        a.OnOperationStatus("tarnwick", Agent::AGENT_OP_INSTALL, Agent::OPERATION_STATUS_FINISHED);
    });
    a.TrackProgress(controller_, ZONE_INSTALLCLIENT_WEB, a.GetClientTracker(),
                    a.GetClientProgress());
    policy.join();
    EXPECT_EQ(controller_.progressZone.load(), ZONE_INSTALLCLIENT_WEB);
    EXPECT_TRUE(log_.Contains("Tracking agent progress for zone: "));
}

// An operation that ends together with an error (the Agent client gave up an
// Agent that no longer answers, and the operation ended with it) has failed:
// the following raises the error instead of returning as if it succeeded.
// Before the mend TrackProgress returned and the flow went on to the update.
TEST_F(AdapterTest, TrackProgressRaisesTheErrorOfAnOperationThatEnded) {
    AgentManager& a = Adapter();
    Agent::AgentErrorData lost;
    lost.target = "agent";
    lost.code = 2;
    lost.details["filename"] = "/x/Agent.exe";
    a.OnError(lost);
    a.OnOperationStatus("tarnwick", Agent::AGENT_OP_INSTALL, Agent::OPERATION_STATUS_FINISHED);
    try {
        a.TrackProgress(controller_, ZONE_INSTALLCLIENT_WEB, a.GetClientTracker(),
                        a.GetClientProgress());
        ADD_FAILURE() << "no exception";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.GetAgentCode(), 2);
        EXPECT_EQ(e.GetDetails().at("filename"), "/x/Agent.exe");
    }
}

TEST_F(AdapterTest, StartAgentKeepsTheSessionAndTheUserTheAgentReported) {
    StartWith(json::object());
    EXPECT_EQ(Adapter().GetAgentSession(), "session-1");
    EXPECT_EQ(Adapter().GetAgentUser(), OwnSid());
    EXPECT_EQ(Adapter().GetAgentTracker().GetCode(), 0);
    EXPECT_TRUE(log_.Contains("Starting agent"));

    // An Agent that runs as another user says so at its handshake.
    ASSERT_EQ(agent_.PostSettings({{"user_id", "S-1-22-1-4242"}}), 200);
    Adapter().StartAgent(2, "session-1");
    EXPECT_EQ(Adapter().GetAgentUser(), "S-1-22-1-4242");
}

TEST_F(AdapterTest, AnUnsignedAgentEndsInAnAgentException) {
    const std::string path = agent_.Install({{"port", 0}}, Agent::testing::Signer::kNone);
    Adapter().StartAgent(2, "session-1");
    EXPECT_EQ(Adapter().GetAgentSession(), "");
    EXPECT_TRUE(agent_.Starts().empty());
    try {
        Adapter().CheckTrackerError(Adapter().GetAgentTracker());
        ADD_FAILURE() << "no exception";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.GetAgentCode(), Agent::LAUNCHER_SIGNATURE_FAILED);
        EXPECT_EQ(e.GetDetails().at("filename"), path);
    }
    EXPECT_NE(Adapter().GetClientTracker().GetCode(), 0);
}

TEST_F(AdapterTest, TheAgentOfAgentdirIsTheOneStarted) {
    const std::string own = agent_.root().str() + "/Downloaded/Agent";
    Options().agentdir = own;
    agent_.Install({{"port", 0}});  // the platform folder's
    agent_.Install({{"port", 0}}, Agent::testing::Signer::kMaker, own);
    Adapter().StartAgent(2, "session-1");
    EXPECT_EQ(Adapter().GetAgentSession(), "session-1");
    EXPECT_EQ(agent_.Starts(own).size(), 1u);
    EXPECT_TRUE(agent_.Starts().empty());
}

TEST_F(AdapterTest, TheAgentsUpdateIsFollowedInItsZoneToItsEnd) {
    StartWith(json::object());
    AgentManager& a = Adapter();
    a.ClearTrackedOperations();
    a.GetAgentClient()->UpdateAgent();
    // Without its end this would wait until the quit.
    QuitTimer guard(controller_, 20000);
    a.TrackProgress(controller_, ZONE_UPDATEAGENT, a.GetAgentTracker(), a.GetAgentProgress());
    EXPECT_FALSE(guard.Stop()) << "the update's end was not seen";
    EXPECT_TRUE(a.GetAgentTracker().IsFinished());
    EXPECT_EQ(controller_.progressZone.load(), ZONE_UPDATEAGENT);
    EXPECT_EQ(BodiesTo("/agent").size(), 1u);
}

TEST_F(AdapterTest, ARegistrationThatWaitsForAnotherUpdateShowsTheWaitUntilItEnds) {
    struct Case {
        const char* name;
        json script;
        bool failAfterWait;
    } cases[] = {
        {"success", {{"register_polls", 2}}, false},
        {"error", {{"register_polls", 1000}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        StartWith({{"tarnwick", c.script}});
        std::atomic<bool> sawWait{false}, stop{false};
        std::thread watcher([&] {
            while (!stop) {
                if (controller_.waitingForOtherUpdate.load() && !sawWait.exchange(true) &&
                    c.failAfterWait) {
                    agent_.PostSettings(
                        {{"games",
                          {{"tarnwick",
                            {{"errors", {{"/operation/register", {{"error", 2101}}}}}}}}}});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        QuitTimer guard(controller_, 20000);
        Adapter().RegisterClientWithInstructions(controller_, "tarnwick");
        EXPECT_FALSE(guard.Stop());
        stop = true;
        watcher.join();
        EXPECT_TRUE(sawWait);
        EXPECT_FALSE(controller_.waitingForOtherUpdate.load());
        if (c.failAfterWait) {
            // The error comes before the registration's end: the wait sees it.
            EXPECT_EQ(Adapter().GetClientTracker().GetCode(), 2101);
            EXPECT_TRUE(log_.Contains("Error reported by agent: target=tarnwick code=2101"));
            EXPECT_TRUE(log_.Contains("Registering the client failed with code 2101"));
        } else {
            EXPECT_TRUE(Adapter().GetClientTracker().IsSucceeded());
            EXPECT_EQ(Adapter().GetClientTracker().GetCode(), 0);
        }
    }
}

TEST_F(AdapterTest, ARegistrationAtAPathEndsOnItsErrorWithALine) {
    StartWith({{"tarnwick", {{"errors", {{"/register", {{"error", 2102}}}}}}}});
    QuitTimer guard(controller_, 20000);
    Adapter().RegisterClientAtPath(controller_, "/games/Tarnwick");
    EXPECT_FALSE(guard.Stop());
    EXPECT_EQ(Adapter().GetClientTracker().GetCode(), 2102);
    EXPECT_TRUE(log_.Contains("Error reported by agent: target=tarnwick code=2102"));
    EXPECT_TRUE(log_.Contains("Registering the client at /games/Tarnwick failed with code 2102"));
    const std::vector<json> bodies = BodiesTo("/register");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].at("install_dir"), "/games/Tarnwick");
}

// A refused registration lets the flow go on; the Agent's own failure (the
// target "agent") ends it.
TEST_F(AdapterTest, ARegistrationEndsTheFlowOnlyForTheAgentsOwnFailure) {
    for (const char* target : {"tarnwick", "agent"}) {
        SCOPED_TRACE(target);
        Reset();
        StartWith(json::object(), {{"silent", {"/register"}}});
        std::thread policy([&] {
            EXPECT_TRUE(Await([&] { return !BodiesTo("/register").empty(); }));
            Adapter().OnError(Error(target, 2));
        });
        QuitTimer guard(controller_, 20000);
        bool thrown = false;
        try {
            Adapter().RegisterClientWithInstructions(controller_, "tarnwick");
        } catch (const AgentException& e) {
            thrown = true;
            EXPECT_EQ(e.GetAgentCode(), 2);
        }
        policy.join();
        EXPECT_FALSE(guard.Stop());
        EXPECT_EQ(thrown, std::string(target) == "agent");
        EXPECT_FALSE(controller_.waitingForOtherUpdate.load());
        EXPECT_EQ(log_.Contains("Registering the client failed with code 2"), !thrown);
        agent_.KillAll();
    }
}

// Against an Agent that never answers the requests the waits follow, the
// user's quit ends each of them.
TEST_F(AdapterTest, TheQuitEndsEveryWait) {
    StartWith({{"tarnwick", {{"hidden", true}}}},
              {{"silent", {"/register", "/gamesession", "/install", "/game/tarnwick"}}});
    AgentManager& a = Adapter();
    const std::pair<const char*, std::function<void()>> waits[] = {
        {"WaitForClientInfo", [&] { EXPECT_FALSE(a.WaitForClientInfo(controller_)); }},
        {"RegisterClientAtPath", [&] { a.RegisterClientAtPath(controller_, "/g"); }},
        {"RegisterClientWithInstructions",
         [&] { a.RegisterClientWithInstructions(controller_, "tarnwick"); }},
        {"TrackProgress",
         [&] {
             a.TrackProgress(controller_, ZONE_UPDATECLIENT, a.GetClientTracker(),
                             a.GetClientProgress());
         }},
        {"InstallClient",
         [&] {
             a.InstallClient(controller_, "http://patch", "tarnwick", "enUS", "us", false, "");
         }},
        {"LaunchClientViaAgent", [&] { a.LaunchClientViaAgent(controller_, {"--x"}); }},
    };
    for (const auto& [name, wait] : waits) {
        SCOPED_TRACE(name);
        controller_.quitRequested = false;
        QuitTimer quit(controller_, 300);
        EXPECT_NO_THROW(wait());
        EXPECT_TRUE(quit.Stop());
        EXPECT_FALSE(controller_.waitingForOtherUpdate.load());
    }
    // The Agent goes first, so that the requests it never answered end at once.
    agent_.KillAll();
}

// The adapter goes while the Agent client delivers events to it: no event
// reaches it afterwards (ASan and TSan watch the frees).
TEST_F(AdapterTest, DestroyingTheAdapterWhileEventsFlowIsClean) {
    for (int round = 0; round < 3; ++round) {
        Reset();
        StartWith({{"tarnwick",
                    {{"installed", true},
                     {"progress", json::array({1001, 1001, 1001, 1001, 1001, 1004})}}}});
        ASSERT_TRUE(AwaitClientKnown());
        Adapter().UpdateProduct();
        ASSERT_TRUE(Await([&] { return Adapter().GetClientProgress().load() > 0; }));
        adapter_.reset();
    }
}

}  // namespace
}  // namespace Bootstrapper::testing
