// The bodies of the local API against the stand-in Agent: what the client
// writes is accepted, and what the Agent answers is read into the model.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/game_state_bodies.h"
#include "agent/json_members.h"
#include "agent/request_bodies.h"
#include "agent/standin_agent_test_support.h"
#include "agent/transport.h"

namespace Agent {
namespace {

using testing::Signer;
using testing::StandinAgent;

// Each test gets its own Agent, since SetUp installs the games, starts it and fetches the token
// before the test body runs. Tests then talk to it only through Exchange, which needs port_ and
// token_ to be filled in that order.
class BodiesAgainstStandin : public ::testing::Test {
protected:
    void SetUp() override {
        // The three entries serve different checks: "wow" starts uninstalled and steps through
        // three progress states, "client" must be left out of the games list, and "broken" carries
        // an error for "/version" requests.
        json games;
        games["wow"] = {{"installed", false},
                        {"local_version", "1.0"},
                        {"current_version", "2.0"},
                        {"binaries", {{"game", {{"relative_path", "Wow.exe"}}}}},
                        {"binary_launch_path", "Wow.exe"},
                        {"form",
                         {{"game_dir",
                           {{"required_space_info", {{"size", 4096}, {"state", 0}}},
                            {"default", "/games/wow"}}},
                          {"language", {{"list", {"enUS", "deDE"}}, {"default", {"enUS"}}}},
                          {"eula", {{"url", "https://eula"}}}}},
                        {"progress", {1001, 1002, 1004}}};
        games["client"] = {{"installed", true}};
        // The spaces around the message are deliberate: the error test expects "no room", so they
        // show that the reader trims it.
        games["broken"]["errors"]["/version"] = {{"error", 2600}, {"error_message", " no room "}};
        agent_.Install({{"port", 0}, {"games", games}}, Signer::kNone);
        // The configured port is 0, so the port to connect to is known only from what Start
        // returns.
        port_ = static_cast<uint16_t>(agent_.Start());
        // This exchange goes out without an Authorization header because token_ is still empty. If
        // the reply has no "authorization" member, at() throws and the test fails here rather than
        // at a later request.
        token_ = Exchange("GET", "/agent").value.at("authorization");
    }

    // One exchange; the reply parsed as the message run parses it.
    ParsedData Exchange(const char* method, const std::string& path, const std::string& body = "",
                        int* status = nullptr) {
        Transport::Request r;
        r.method = method;
        // The path and the body below are handed over as pointers into the caller's strings, which
        // stay alive until Exchange returns, so they are valid for the whole of Send.
        r.path = path.c_str();
        r.host = "127.0.0.1";
        r.port = port_;
        if (!token_.empty()) r.headers["Authorization"] = token_;
        r.body = body.data();
        r.bodyLength = static_cast<uint32_t>(body.size());
        Transport::Response resp;
        // An EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns ParsedData.
        EXPECT_EQ(Transport::Send(r, resp), 1) << path;
        if (status) *status = resp.status;
        ParsedData d;
        // The text is built from pointer and length, so the reply need not end in a null byte.
        const std::string text(reinterpret_cast<const char*>(resp.body.Data()), resp.body.Size());
        // A body that does not parse becomes an empty object, so the readers see missing members.
        // Other JSON that is not an object keeps its value but gets no keys.
        if (!ParseJson(text, d.value)) d.value = json::object();
        if (d.value.is_object())
            for (auto it = d.value.begin(); it != d.value.end(); ++it) d.keys.push_back(it.key());
        return d;
    }

    StandinAgent agent_{"bodies_standin"};
    uint16_t port_ = 0;
    std::string token_;
};

TEST_F(BodiesAgainstStandin, GamesStateInstallWithAFormAndProgress) {
    const auto games = ReadGamesList(Exchange("GET", "/game"));
    std::vector<std::string> uids;
    // Only the uids are compared here; the link of the second entry is what the next request
    // fetches.
    for (const auto& [uid, link] : games) uids.push_back(uid);
    EXPECT_EQ(uids, (std::vector<std::string>{"broken", "wow"}));  // never "client"

    // This info lives through the whole test: it is filled by a full read now and changed by
    // merging each progress poll later.
    GameInfo info;
    ReadGameInfo(Exchange("GET", games[1].second).value, info);
    EXPECT_EQ(info.current_version, "2.0");
    EXPECT_EQ(info.binaries.at("game").relative_path, "Wow.exe");

    std::string body;
    WriteInstallInstructions(body, "wow", INSTALL_TYPE_TORRENT, "", "", "");
    int status = 0;
    ParsedData reply = Exchange("POST", "/install", body, &status);
    EXPECT_EQ(status, 201);
    std::string uri;
    // The uri names the running operation and is used for the answers and all polls, so the test
    // stops here without it.
    ASSERT_TRUE(Member::Text(reply.value, "response_uri", &uri));
    Scoped<InstallForm> form = MakeScoped<InstallForm>();
    ASSERT_TRUE(ReadInstallForm(reply.value.at("form"), *form));
    EXPECT_EQ(form->game_dir.default_, "/games/wow");
    EXPECT_EQ(form->game_dir.required_space_info.size, 4096);
    EXPECT_EQ(form->eula.url, "https://eula");

    // The running operation shows in the game's state.
    std::vector<std::pair<std::string, std::string>> ops;
    ReadOperationsList(Exchange("GET", "/game/wow").value, ops);
    ASSERT_EQ(ops.size(), 1u);
    // The operation is listed as a name and link pair, and the link must be the same uri that the
    // install request returned.
    EXPECT_EQ(ops[0].second, uri);

    LocalRequestInfo answers;
    // The default folder offered by the form is sent back as the answer, which is why "/games/wow"
    // is looked for in the recorded request at the end.
    answers.game_dir = form->game_dir.default_;
    answers.primary_language = "enUS";
    answers.eula = true;
    answers.finalized = true;
    WriteInstallAnswers(body, answers);
    Exchange("POST", uri, body, &status);
    EXPECT_EQ(status, 200);

    Scoped<InstallProgressInfo> progress = MakeScoped<InstallProgressInfo>();
    std::vector<uint32_t> states;
    // Each poll takes the next entry of the "progress" list from SetUp, giving 1001, 1002 and
    // 1004. The state differs every time, so each merge must report a change.
    for (int i = 0; i < 3; ++i) {
        ParsedData poll = Exchange("GET", uri);
        EXPECT_TRUE(MergeInstallProgress(poll.value, *progress));
        states.push_back(progress->state);
        MergeGameInfo(poll.value, info);
    }
    EXPECT_EQ(states, (std::vector<uint32_t>{1001, 1002, 1004}));
    EXPECT_DOUBLE_EQ(progress->progress, 1.0);
    EXPECT_TRUE(info.installed);

    // The Agent received the answers as the client wrote them.
    bool seen = false;
    // Bodies are recorded as text, so the POST to the operation's uri is parsed again before its
    // game_dir is compared.
    for (const json& r : agent_.Requests())
        if (r.at("path") == uri && r.at("method") == "POST")
            seen = json::parse(r.at("body").get<std::string>()).at("game_dir") == "/games/wow";
    EXPECT_TRUE(seen);
}

TEST_F(BodiesAgainstStandin, SessionsVersionRegisterSettingsAndErrors) {
    std::string body;
    GameSession wanted;
    // The two arguments are sent as a list but come back as one text joined by a space, so the
    // session read below holds a single element, "-windowed -x".
    wanted.launch_arguments = {"-windowed", "-x"};
    WriteGameSessionBody(body, "wow", wanted);
    std::string uri;
    Member::Text(Exchange("POST", "/gamesession", body).value, "response_uri", &uri);
    const auto sessions = ReadGameSessions(Exchange("GET", uri));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->launch_arguments, std::vector<std::string>{"-windowed -x"});
    EXPECT_GT(sessions[0]->pid, 0u);

    WriteUidBody(body, "wow");
    Member::Text(Exchange("POST", "/version", body).value, "response_uri", &uri);
    uint32_t state = 0;
    EXPECT_TRUE(Member::Number32(Exchange("GET", uri).value, "state", &state));
    EXPECT_EQ(state, 1004u);

    ASSERT_TRUE(WriteRegisterBody(body, "", R"({ "instructions_product" : "wow" })", true, "wow"));
    Member::Text(Exchange("POST", "/register", body).value, "response_uri", &uri);
    uint32_t status = 0;
    // The first poll after registering answers 1008 and the second 1009, so the order and number
    // of these GETs matter. The result_uri is checked on the reply that carries 1009.
    Member::Number32(Exchange("GET", uri).value, "status", &status);
    EXPECT_EQ(status, 1008u);
    ParsedData done = Exchange("GET", uri);
    Member::Number32(done.value, "status", &status);
    EXPECT_EQ(status, 1009u);
    std::string result;
    EXPECT_TRUE(Member::Text(done.value, "result_uri", &result));

    ParsedData branch;
    branch.Set("branch", "ptr");
    // The branch is posted to the same path the state is read from, so the following GET must show
    // "ptr".
    Exchange("POST", "/game/wow", branch.Serialize());
    GameInfo info;
    ReadGameInfo(Exchange("GET", "/game/wow").value, info);
    EXPECT_EQ(info.branch, "ptr");

    int httpStatus = 0;
    WriteUidBody(body, "broken");
    ParsedData failed = Exchange("POST", "/version", body, &httpStatus);
    // The error test needs both the HTTP status and the code in the body, here 2600, so httpStatus
    // has to come from this same exchange.
    EXPECT_TRUE(IsErrorReply(httpStatus, failed.value));
    AgentErrorData error;
    ASSERT_TRUE(ReadErrorBody(failed.value, true, error));
    EXPECT_EQ(error.code, 2600u);
    EXPECT_EQ(error.message, "no room");

    Exchange("GET", "/game/nothing", "", &httpStatus);
    EXPECT_EQ(httpStatus, 404);
}

}  // namespace
}  // namespace Agent
