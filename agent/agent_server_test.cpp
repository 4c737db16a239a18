#include "agent/agent_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "agent/handshake_fields.h"
#include "agent/pipe_name.h"
#include "agent/standin_agent_test_support.h"
#include "core/log/log_capture_for_test.h"

namespace Agent {
namespace {

using tarn::log::LogCapture;
using testing::Signer;
using testing::StandinAgent;
namespace fs = std::filesystem;

void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "";
}

std::string Found(AgentLauncher& launcher) {
    char buffer[520];
    return launcher.FindAgentPath(buffer, sizeof buffer) ? buffer : "(none) " + std::string(buffer);
}

TEST(HandshakeFields, ReadMembersSpacedOrCompact) {
    const std::string spaced = "{\n \"version\": \"1.2\",\n \"pid\": 77,\n \"user_id\": \"u\"\n}";
    const std::string compact = R"({"version":"1.2","pid":77,"user_id":"u"})";
    for (const std::string& text : {spaced, compact}) {
        char version[32];
        ASSERT_TRUE(JsonReadString(text, "version", version, sizeof version)) << text;
        EXPECT_STREQ(version, "1.2");
        int32_t pid = 0;
        ASSERT_TRUE(JsonReadInt(text, "pid", &pid));
        EXPECT_EQ(pid, 77);
        EXPECT_FALSE(JsonReadInt(text, "missing", &pid));
    }

    struct StringCase {
        std::string text;
        size_t size;
        bool ok;
        std::string value;
    } strings[] = {
        {R"({"a": "x\"y"})", 32, true, R"(x\"y)"},  // escapes are kept as they stand
        {R"({"a": ""})", 1, true, ""},
        {R"({"a": "abc"})", 3, false, ""},  // needs length + 1
        {R"({"a": "abc"})", 4, true, "abc"},
        {R"({"b": "a", "a": "v"})", 8, true, "v"},  // a value that reads like the key
        {R"({"a": 5})", 8, false, ""},
        {R"({"a": "open)", 8, false, ""},
    };
    for (const StringCase& c : strings) {
        char out[64] = "unchanged";
        EXPECT_EQ(JsonReadString(c.text, "a", out, c.size), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : std::string("unchanged")) << c.text;
    }

    struct IntCase {
        std::string text;
        bool ok;
        int32_t value;
    } ints[] = {
        {R"({"pid": -12})", true, -12},
        {R"({"pid": "34"})", true, 34},
        {R"({"pid": 2147483647})", true, INT32_MAX},
        {R"({"pid": -2147483648})", true, INT32_MIN},
        {R"({"pid": 2147483648})", false, 0},
        {R"({"pid": 99999999999999999999})", false, 0},
        {R"({"pid": "-"})", true, 0},
        {R"({"pid": null})", false, 0},
    };
    for (const IntCase& c : ints) {
        int32_t v = 0;
        EXPECT_EQ(JsonReadInt(c.text, "pid", &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(AgentLauncher, BranchesAndPlatformUids) {
    struct {
        const char* branch;
        int32_t type;
    } branches[] = {{"default", LAUNCH_TYPE_DEFAULT}, {"DEFAULT", LAUNCH_TYPE_DEFAULT},
                    {"Beta", LAUNCH_TYPE_BETA},       {"PTR", LAUNCH_TYPE_PTR},
                    {nullptr, LAUNCH_TYPE_RETAIL},    {"retail", LAUNCH_TYPE_RETAIL},
                    {"betas", LAUNCH_TYPE_RETAIL}};
    for (const auto& b : branches)
        EXPECT_EQ(LaunchTypeOfBranch(b.branch), b.type) << (b.branch ? b.branch : "null");
    for (const char* uid : {"tarnwick", "client"}) EXPECT_TRUE(IsPlatformUid(uid));
    for (const char* uid : {"Tarnwick", "clients", "", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(IsPlatformUid(uid));
}

TEST(AgentLauncher, FindsAgentExeWhereItLooks) {
    platform::ScopedTestRoot root("find_agent");
    const std::string r = root.str();
    const std::string common = r + "/ProgramData/Tarnwick/Agent/Agent.exe";

    // Nothing anywhere: false, with the last candidate built.
    AgentLauncher none("", (r + "/elsewhere/setup.exe").c_str(), "enUS", "", "default");
    EXPECT_EQ(Found(none), "(none) " + common);

    Touch(common);
    AgentLauncher fallback("", (r + "/elsewhere/setup.exe").c_str(), "enUS", "", "default");
    EXPECT_EQ(Found(fallback), common);

    // Beside the hint: a file hint inside Apps/Tarnwick looks below the folder holding Apps.
    const std::string install = r + "/Games/Apps/Tarnwick/Agent/Agent.exe";
    Touch(install);
    Touch(r + "/Games/Apps/Tarnwick/Setup/Tarnwick-Setup.exe");
    AgentLauncher inside("", (r + "/Games/apps/TARNWICK/Setup/Tarnwick-Setup.exe").c_str(), "", "",
                         "");
    // The search is case-insensitive; the text before the segment is kept as written.
    Touch(r + "/Games/apps/TARNWICK/Setup/Tarnwick-Setup.exe");
    EXPECT_EQ(Found(inside), install);
    // A folder hint that holds Apps/Tarnwick/Agent.
    AgentLauncher folder("", (r + "/Games").c_str(), "", "", "");
    EXPECT_EQ(Found(folder), install);
    AgentLauncher backslashes("", (r + "\\Games").c_str(), "", "", "");
    EXPECT_EQ(Found(backslashes), install);

    // The debug side file beside the hint wins: agentdir=, else tarndir= + "/Agent".
    const std::string hint = r + "/dbg/Tarnwick-Setup.exe";
    Touch(hint);
    Touch(r + "/custom/Agent.exe");
    Touch(r + "/tarn/Agent/Agent.exe");
    struct {
        std::string text;
        std::string expected;
    } sideFiles[] = {
        {"x\nagentdir=" + r + "/custom\r\ntarndir=" + r + "/tarn\n", r + "/custom/Agent.exe"},
        {"tarndir=" + r + "/tarn", r + "/tarn/Agent/Agent.exe"},
        {"agentdir=" + r + "/missing\n", common},  // a candidate that is no file falls through
        {"nothing here", common},
    };
    for (const auto& c : sideFiles) {
        std::ofstream(r + "/dbg/Tarnwick-Setup.DEBUG", std::ios::trunc) << c.text;
        AgentLauncher launcher("", hint.c_str(), "", "", "");
        EXPECT_EQ(Found(launcher), c.expected) << c.text;
    }
    // A buffer below 260 bytes never reaches the common folder.
    AgentLauncher small("", (r + "/elsewhere/x.exe").c_str(), "", "", "");
    char tiny[100];
    EXPECT_FALSE(small.FindAgentPath(tiny, sizeof tiny));
}

TEST(AgentLauncher, PortFile) {
    platform::ScopedTestRoot root("port_file");
    const std::string folder = root.str() + "/ProgramData/Tarnwick/Agent";
    AgentLauncher launcher("", "", "enUS", "", "default");
    EXPECT_EQ(launcher.ReadPortFile(), kDefaultAgentPort);  // no Agent.exe
    Touch(folder + "/Agent.exe");
    EXPECT_EQ(launcher.ReadPortFile(), kDefaultAgentPort);  // no port file
    struct {
        const char* text;
        int32_t port;
    } cases[] = {{"4321", 4321}, {"  77\n", 77}, {"", kDefaultAgentPort}, {"port", 0}, {"-5", -5}};
    for (const auto& c : cases) {
        std::ofstream(folder + "/Agent.dat", std::ios::trunc) << c.text;
        EXPECT_EQ(launcher.ReadPortFile(), c.port) << c.text;
    }
}

class ServerAgainstStandin : public ::testing::Test {
protected:
    AgentServer* NewServer(const char* branch = "default", const char* session = "sess-1") {
        const std::string hint = agent_.root().str() + "/setup/Tarnwick-Setup.exe";
        auto* server = new AgentServer(
            new AgentLauncher("enUS", hint.c_str(), "enUS", session, branch), Transport::MODE_CURL);
        server->AddRef();
        servers_.push_back(server);
        return server;
    }
    void TearDown() override {
        for (AgentServer* s : servers_) s->Release();
        agent_.KillAll();
    }
    // An authorized request through the server.
    int Echo(AgentServer* server, uint32_t mode, Transport::Response* resp) {
        Transport::Request r;
        server->PrepareRequest(r);
        r.method = "POST";
        r.path = "/standin/echo";
        r.mode = mode;
        return Transport::Send(r, *resp);
    }

    LogCapture log_;
    StandinAgent agent_{"agent_server"};
    std::vector<AgentServer*> servers_;
};

TEST_F(ServerAgainstStandin, NoAgentAnywhereThrowsWithStatusOne) {
    AgentServer* server = NewServer();
    try {
        server->EnsureRunning();
        FAIL() << "no exception";
    } catch (const AgentLaunchException& e) {
        EXPECT_EQ(e.error(), LAUNCHER_NOT_FOUND_OR_START_FAILED);
        EXPECT_EQ(e.path(), agent_.DefaultFolder() + "/Agent.exe");
        EXPECT_STREQ(e.what(), e.path().c_str());
    }
    EXPECT_TRUE(log_.Contains("No Agent found"));
    EXPECT_TRUE(log_.Contains("Agent launch exception, path='" + agent_.DefaultFolder() +
                              "/Agent.exe' error=1"));
    EXPECT_EQ(server->GetToken(), kNoToken);
    EXPECT_EQ(server->GetPort(), 0);
}

TEST_F(ServerAgainstStandin, AnAgentThatFailsItsSignatureCheckIsNeverStarted) {
    for (Signer signer : {Signer::kNone, Signer::kOther}) {
        agent_.Install({{"port", 0}}, signer);
        AgentServer* server = NewServer();
        try {
            server->EnsureRunning();
            FAIL() << "no exception";
        } catch (const AgentLaunchException& e) {
            EXPECT_EQ(e.error(), LAUNCHER_SIGNATURE_FAILED);
        }
        EXPECT_TRUE(agent_.Starts().empty());
    }
    EXPECT_TRUE(log_.Contains("Code sign verification failed for Agent, err=1"));
    EXPECT_TRUE(log_.Contains("Code sign verification failed for Agent, err=6"));
}

TEST_F(ServerAgainstStandin, StartsTheAgentHandshakesAndCompletesRequests) {
    agent_.Install({{"port", 0}, {"port_file_delay_ms", 300}});
    AgentServer* server = NewServer("BETA");
    server->EnsureRunning();

    // Started once, with the locale, the session and the branch's switch.
    const auto starts = agent_.Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].at("args"),
              nlohmann::json({"--locale=enUS", "--session=sess-1", "--switcherbeta"}));
    const int port = StandinAgent::PortOf(agent_.DefaultFolder());
    EXPECT_EQ(server->GetPort(), port);
    EXPECT_EQ(server->GetAgentPid(), starts[0].at("pid").get<int>());
    EXPECT_EQ(server->GetSession(), "sess-1");
    EXPECT_EQ(server->GetUserId(), "S-1-22-1-" + std::to_string(::getuid()));
    EXPECT_EQ(server->GetAgentPath(), agent_.DefaultFolder() + "/Agent.exe");
    EXPECT_EQ(server->GetLauncher().GetStatus(), LAUNCHER_OK);
    EXPECT_EQ(server->GetToken().size(), 32u);
    EXPECT_NE(server->GetToken(), kNoToken);

    Transport::Request r;
    server->PrepareRequest(r);
    EXPECT_STREQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.port, port);
    EXPECT_EQ(r.headers.at("Authorization"), server->GetToken());
    EXPECT_EQ(r.headers.at("pid"), std::to_string(::getpid()));
    EXPECT_EQ(r.pipeName, MakePipeName(server->GetAgentPath().c_str(), port, true));
    EXPECT_EQ(r.pipeNameAlt, MakePipeName(server->GetAgentPath().c_str(), 0, false));
    EXPECT_EQ(r.mode, Transport::MODE_CURL);

    // Both carriers reach the started Agent with the token.
    for (uint32_t mode : {Transport::MODE_CURL, Transport::MODE_NAMEDPIPE}) {
        Transport::Response resp;
        ASSERT_EQ(Echo(server, mode, &resp), 1);
        EXPECT_EQ(resp.status, 200) << mode;
    }
    const auto requests = agent_.Requests();
    EXPECT_EQ(requests.back().at("headers"),
              nlohmann::json::array({nlohmann::json::array({"Authorization", server->GetToken()}),
                                     nlohmann::json::array({"pid", std::to_string(::getpid())})}));

    // A second server uses the running Agent without starting another.
    AgentServer* second = NewServer();
    second->EnsureRunning();
    EXPECT_EQ(agent_.Starts().size(), 1u);
    EXPECT_EQ(second->GetToken(), server->GetToken());
}

TEST_F(ServerAgainstStandin, HandshakeReplies) {
    agent_.Install({{"port", 0}});
    agent_.Start();
    struct Case {
        nlohmann::json settings;
        bool ok;
        const char* logged;
    } cases[] = {
        {{{"compact", true}}, true, nullptr},
        {{{"compact", false}, {"omit", {"pid"}}}, false, "Agent did not provide a pid"},
        {{{"omit", {"version"}}}, false, "Agent did not provide a version"},
        {{{"omit", nlohmann::json::array()}, {"version", std::string(32, 'v')}},
         false,
         "Agent did not provide a version"},
        {{{"version", std::string(31, 'v')}, {"malformed", true}}, false, nullptr},
        {{{"malformed", false}, {"refuse", true}}, false, "Agent init returned status code=503"},
    };
    AgentServer* server = NewServer();
    AgentLauncher& launcher = server->GetLauncher();
    for (const Case& c : cases) {
        ASSERT_EQ(agent_.PostSettings(c.settings), 200);
        EXPECT_EQ(launcher.Handshake(), c.ok) << c.settings.dump();
        EXPECT_EQ(launcher.GetStatus(), c.ok ? LAUNCHER_OK : LAUNCHER_HANDSHAKE);
        if (c.logged) {
            EXPECT_TRUE(log_.Contains(c.logged)) << c.logged;
        }
    }
}

TEST_F(ServerAgainstStandin, WithoutAnAuthorizationTheTokenIsThirtyTwoZeros) {
    agent_.Install({{"port", 0}, {"omit", {"authorization"}}});
    AgentServer* server = NewServer();
    Transport::Request r;
    server->PrepareRequest(r);
    EXPECT_EQ(r.headers.at("Authorization"), std::string(32, '0'));
    Transport::Response resp;
    r.method = "POST";
    r.path = "/standin/echo";
    ASSERT_EQ(Transport::Send(r, resp), 1);
    EXPECT_EQ(resp.status, 401);
}

TEST_F(ServerAgainstStandin, AnAgentRestartedOnAnotherPortGetsANewHandshake) {
    agent_.Install({{"port", 0}});
    AgentServer* server = NewServer();
    server->EnsureRunning();
    const uint16_t oldPort = server->GetPort();
    const std::string oldToken = server->GetToken();

    agent_.Kill();
    const int newPort = agent_.Start();
    ASSERT_NE(newPort, oldPort);
    Transport::Response resp;
    EXPECT_EQ(Echo(server, Transport::MODE_CURL, &resp), 2);  // the old port is gone

    server->SetConnected(false);
    ASSERT_EQ(Echo(server, Transport::MODE_CURL, &resp), 1);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(server->GetPort(), newPort);
    EXPECT_NE(server->GetToken(), oldToken);
    EXPECT_EQ(agent_.Starts().size(), 2u);  // the test's start only; the server launched none
}

TEST_F(ServerAgainstStandin, AnUnauthorizedReplyIsMendedByANewHandshake) {
    agent_.Install({{"port", 0}});
    AgentServer* server = NewServer();
    server->EnsureRunning();
    agent_.Kill();
    agent_.Start();  // a new Agent with a token of its own, on a new port
    server->SetConnected(false);
    Transport::Request r;
    server->PrepareRequest(r);
    const std::string fresh = server->GetToken();

    // A request that carries an old token is refused; a new handshake mends it.
    r.headers["Authorization"] = "0123456789abcdef0123456789abcdef";
    r.method = "POST";
    r.path = "/standin/echo";
    Transport::Response refused;
    ASSERT_EQ(Transport::Send(r, refused), 1);
    EXPECT_EQ(refused.status, 401);
    Transport::Response ok;
    ASSERT_EQ(Echo(server, Transport::MODE_CURL, &ok), 1);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(server->GetToken(), fresh);
}

TEST_F(ServerAgainstStandin, AnotherProgramOnTheAgentsPortGetsNoToken) {
    // An unsigned program answers on the port that the Agent's port file names.
    const std::string impostorFolder = agent_.root().str() + "/impostor";
    agent_.Install({{"port", 0}}, Signer::kNone, impostorFolder);
    const int impostorPort = agent_.Start(impostorFolder);
    agent_.Install({{"port", 0}});
    std::ofstream(agent_.DefaultFolder() + "/Agent.dat") << impostorPort;

    AgentServer* server = NewServer();
    Transport::Response resp;
    ASSERT_EQ(Echo(server, Transport::MODE_CURL, &resp), 1);
    EXPECT_EQ(resp.status, 200);
    // The real Agent was started and answered on its own port; the impostor heard nothing.
    EXPECT_EQ(agent_.Starts().size(), 1u);
    EXPECT_NE(server->GetPort(), impostorPort);
    EXPECT_TRUE(agent_.Requests(impostorFolder).empty());
}

TEST_F(ServerAgainstStandin, ShutdownStopsTheAgentAndLaunchesNoOther) {
    agent_.Install({{"port", 0}});
    AgentServer* server = NewServer();
    server->EnsureRunning();
    const int pid = server->GetAgentPid();
    server->Shutdown();
    const auto requests = agent_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().at("method"), "DELETE");
    EXPECT_EQ(requests.back().at("path"), "/agent");
    EXPECT_TRUE(testing::Await([pid] { return ::kill(pid, 0) != 0; }));

    server->SetConnected(false);
    EXPECT_THROW(server->EnsureRunning(), AgentLaunchException);
    EXPECT_EQ(agent_.Starts().size(), 1u);
}

}  // namespace
}  // namespace Agent
