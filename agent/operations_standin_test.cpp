// Operations, messages and game resources driven by the message run and the
// policy pass against the stand-in Agent, started and signed by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "agent/game_resource.h"
#include "agent/message_run.h"
#include "agent/messages.h"
#include "agent/operations.h"
#include "agent/standin_agent_test_support.h"

namespace Agent {
namespace {

using testing::StandinAgent;

// Every event as one line of text, in order.
class EventLog : public AgentEvents {
public:
    // Holds the formatted text the tests compare against. A changed format in a callback below
    // breaks the expectations that spell out that line.
    std::vector<std::string> lines;
    // Kept whole beside the text line, because that line carries just the target and code. The
    // error message can be checked only through this list.
    std::vector<AgentErrorData> errors;
    // Empty until the first form request, and replaced by each later one, so a test checks it
    // before reading from it.
    Scoped<InstallForm> lastForm;

    // Matches a whole line exactly, wherever it stands in the log. It says nothing about order or
    // repeats: a line logged twice, or before the step under test, counts just the same.
    bool Has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string All() const {
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        return all;
    }
    void OnError(const AgentErrorData& e) override {
        errors.push_back(e);
        Add("OnError " + e.target + " " + std::to_string(e.code));
    }
    void OnRegisterStatus(const std::string& uid, int s) override {
        Add("OnRegisterStatus " + uid + " " + std::to_string(s));
    }
    void OnErrorCleared(const std::string& uid, int p) override {
        Add("OnErrorCleared " + uid + " " + std::to_string(p));
    }
    // The suffix is added only for background work, so "OnProgress newgame 1002" matches a
    // foreground report and not a background one in the same state.
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& p,
                    bool bg) override {
        Add("OnProgress " + uid + " " + std::to_string(p->state) + (bg ? " background" : ""));
    }
    void OnGameData(const std::string& uid, const std::shared_ptr<GameData>&) override {
        Add("OnGameData " + uid);
    }
    void OnGameChanged(const std::string& uid) override { Add("OnGameChanged " + uid); }
    void OnGameText(const std::string& uid, const std::string& t) override {
        Add("OnGameText " + uid + " " + t);
    }
    void OnInstallStarted(const std::string& uid) override { Add("OnInstallStarted " + uid); }
    // Type and status are logged as their numeric enum values: "OnOperationStatus wow 3 1" is type
    // 3 (AGENT_OP_GAMESESSION) with status 1. Renumbering either enum breaks these expectations.
    void OnOperationStatus(const std::string& uid, AgentOpType t, OperationStatus s) override {
        Add("OnOperationStatus " + uid + " " + std::to_string(t) + " " + std::to_string(s));
    }
    void OnInstallRunning(const std::string& uid, bool n) override {
        Add("OnInstallRunning " + uid + " " + std::to_string(n));
    }
    void OnInstallComplete(const std::string& uid, const std::string& v, bool n) override {
        Add("OnInstallComplete " + uid + " " + v + " " + std::to_string(n));
    }
    void OnInstallEnded(const std::string& uid, bool n) override {
        Add("OnInstallEnded " + uid + " " + std::to_string(n));
    }
    void OnPlayable(const std::string& uid) override { Add("OnPlayable " + uid); }
    void OnNotPlayable(const std::string& uid) override { Add("OnNotPlayable " + uid); }
    void OnBackgroundRunning(const std::string& uid) override { Add("OnBackgroundRunning " + uid); }
    void OnBackgroundComplete(const std::string& uid) override {
        Add("OnBackgroundComplete " + uid);
    }
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& f) override {
        lastForm = f;
        Add("OnInstallFormRequest " + uid);
    }
    void OnInstallPending(const std::string& uid) override { Add("OnInstallPending " + uid); }
    void OnGameRemoved(const std::string& uid) override { Add("OnGameRemoved " + uid); }
    // Keeps the order it is given and puts a space before each name, so two games give
    // "OnGamesList broken wow" and an empty list gives "OnGamesList" with no trailing space.
    void OnGamesList(const std::vector<std::string>& uids) override {
        std::string all;
        for (const std::string& u : uids) all += " " + u;
        Add("OnGamesList" + all);
    }
    void OnGameLoaded(const std::string& uid) override { Add("OnGameLoaded " + uid); }

private:
    void Add(std::string line) { lines.push_back(std::move(line)); }
};

// The manager's table of game resources, and nothing else of a manager.
class ResourceTable : public AgentManager {
public:
    // The handler is held as a plain pointer and passed on to every resource made here, so it has
    // to outlive the table.
    explicit ResourceTable(PolicyHandler* handler, bool noAutoPoll)
        : handler_(handler), noAutoPoll_(noAutoPoll) {}
    // Creates the resource on the first request and returns the same object afterwards. operator[]
    // leaves an empty entry for a new uid, which the next line fills, so callers never get an
    // empty pointer from here.
    Scoped<GameResource> GetGameResource(const std::string& uid) override {
        auto& r = resources_[uid];
        if (!r) r = MakeScoped<GameResource>(uid, handler_, noAutoPoll_);
        return r;
    }
    // Pure lookup: an unknown uid gives an empty pointer and adds no entry, unlike
    // GetGameResource.
    Scoped<GameResource> FindGameResource(const std::string& uid) override {
        auto it = resources_.find(uid);
        return it == resources_.end() ? Scoped<GameResource>() : it->second;
    }
    void Start() override {}
    void Stop() override {}
    void RefreshGamesList() override {}
    void UpdateAgent() override {}
    void UpdateProduct(const std::string&, int32_t) override {}
    std::string EnsureAgent() override { return ""; }
    void InstallGame(const std::string&, bool) override {}
    void CancelInstallByUser(const std::string&) override {}
    void CancelInstall(const std::string&) override {}
    using AgentManager::LaunchGame;
    void LaunchGame(const std::string&, std::vector<std::string>) override {}
    void StartBackfill(const std::string&, bool) override {}
    void CancelBackfillByUser(const std::string&) override {}
    void CancelBackfill(const std::string&) override {}
    void CheckVersion(const std::string&) override {}
    void UninstallGame(const std::string&) override {}
    void SetBranch(const std::string&, const std::string&) override {}
    void SetSelectedLanguage(const std::string&, const std::string&) override {}
    void CreateShortcut(const std::string&, const std::string&) override {}
    void CancelGameOperations(const std::string&) override {}
    void SetLocalRequestInfo(const std::string&, std::shared_ptr<LocalRequestInfo>) override {}
    void ApplyInstallAnswers(const std::string&, const ParsedData&) override {}
    void RegisterWithInstructions(const std::string&, const std::string&, const std::string&,
                                  const std::string&, const std::string&,
                                  const std::string&) override {}
    void Register(const std::string&, const std::string&) override {}
    bool AddInstallContext(InstallContext*) override { return false; }
    void RemoveInstallContext(InstallContext*) override {}
    void InstallWithInstructions(const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, uint32_t) override {}
    void AddGamePolicy(const std::string&) override {}
    std::string GetAgentVersion() override { return ""; }
    std::string GetAgentSession() override { return ""; }
    std::string GetAgentUserId() override { return ""; }
    void SetNoAutoPoll(int32_t) override {}

private:
    PolicyHandler* handler_;
    bool noAutoPoll_;
    std::map<std::string, Scoped<GameResource>> resources_;
};

class OperationsAgainstStandin : public ::testing::Test {
protected:
    void TearDown() override {
        // Policies, their messages, operations and resources hold one another;
        // the handler's clear-up breaks the rings, as the manager's stop does.
        table_.reset();
        handler_->Clear();
    }
    // Must run before Resource, Drive or the runner is used, since it creates the server, runner
    // and table behind them. With noAutoPoll left at true, a test starts its operations itself and
    // can rely on which request comes first.
    void Start(const json& games, const json& more = json::object(), bool noAutoPoll = true) {
        json settings = {{"port", 0}, {"games", games}};
        // Merges at the top level, so a key in more replaces the same key above it, including
        // "games", rather than adding to it.
        settings.update(more);
        agent_.Install(settings);
        agent_.Start();
        const std::string hint = agent_.root().str() + "/Tarnwick-Setup.exe";
        server_ = MakeScoped<AgentServer>(
            new AgentLauncher("", hint.c_str(), "enUS", "", "default"), Transport::MODE_CURL);
        runner_ = std::make_unique<MessageRunner>(*server_, events_, stopping_);
        table_ = std::make_unique<ResourceTable>(handler_.get(), noAutoPoll);
    }
    Scoped<GameResource> Resource(const std::string& uid) { return table_->GetGameResource(uid); }
    // Runs policy passes until the condition holds (or 15 s passed), waiting
    // between passes as the policy thread would.
    bool Drive(const std::function<bool()>& done) {
        // A steady clock keeps the limit at 15 s even if the system time is changed during the
        // run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // The condition is tested before any pass, so one that already holds returns true without
        // running messages.
        while (!done()) {
            // Looked at between passes only. A pass that blocks for long can therefore overrun the
            // limit.
            if (std::chrono::steady_clock::now() > deadline) return false;
            const uint32_t wait = handler_->RunPass([this](BaseMessage* m) { runner_->Run(m); });
            // The wait is capped at 1000, so a pass asking for 5000 still gets its condition and
            // the deadline looked at again after 1000. The second test of the condition avoids a
            // pointless wait when the pass has just met it.
            if (!done()) handler_->WakeEvent().Wait(std::min<uint32_t>(wait, 1000));
        }
        return true;
    }
    // A line logged earlier satisfies this at once, so wait for one that cannot have appeared yet.
    // On a timeout it records a non-fatal failure with the whole log; callers wrap it in
    // ASSERT_TRUE where going on would make no sense.
    bool DriveUntil(const std::string& line) {
        const bool ok = Drive([&] { return events_.Has(line); });
        if (!ok) ADD_FAILURE() << "no \"" << line << "\" in\n" << events_.All();
        return ok;
    }
    // Selects by the start of the path, in the order recorded. "/version" therefore leaves out
    // "/operation/version", while "/install" would also take "/install/x".
    std::vector<json> RequestsTo(const std::string& prefix) {
        std::vector<json> out;
        for (const json& r : agent_.Requests())
            if (r.at("path").get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

    StandinAgent agent_{"operations"};
    EventLog events_;
    // No test sets this, so the runner is never told to stop; it exists because the runner has to
    // be given a flag.
    std::atomic<bool> stopping_{false};
    // Made with the fixture rather than in Start, so it is there for Start to hand to the table
    // and for TearDown to clear.
    Scoped<PolicyHandler> handler_ = MakeScoped<PolicyHandler>();
    Scoped<AgentServer> server_;
    std::unique_ptr<MessageRunner> runner_;
    std::unique_ptr<ResourceTable> table_;
};

// Describes an installed game with an update waiting: local 1.0 against current 2.0. Members
// passed in replace the defaults of the same name.
json Game(const json& members) {
    json g = {{"installed", true},
              {"playable", true},
              {"local_version", "1.0"},
              {"current_version", "2.0"},
              {"update_method", "client update"}};
    // Game({}) passes a null value, not an empty object, and update() throws on null. The check
    // lets such a call mean the plain defaults.
    if (members.is_object()) g.update(members);
    return g;
}

TEST_F(OperationsAgainstStandin, GamesListAndGameStateWithTheVersionCheck) {
    // The final false lets new resources poll on their own, which is what this test watches;
    // nothing below triggers an operation by hand.
    Start({{"wow", Game({})}, {"client", Game({})}}, json::object(), false);
    Scoped<BaseMessage> list = MakeScoped<GameListMessage>(table_.get());
    runner_->Run(list.get());
    EXPECT_TRUE(events_.Has("OnGamesList wow")) << events_.All();
    // The new resource reads its state and, the game being known with an
    // update method, checks its version.
    ASSERT_TRUE(DriveUntil("OnGameLoaded wow"));
    EXPECT_TRUE(events_.Has("OnGameData wow"));
    // A request under /operation/version means the check was started and its response URI is being
    // polled. The result of Drive is not looked at; the expectations below decide.
    Drive([&] { return !RequestsTo("/operation/version").empty(); });
    // Counts the starting request alone, since the poll's path begins with /operation. A second
    // one would mean the check had been started twice.
    EXPECT_EQ(RequestsTo("/version").size(), 1u);
    EXPECT_EQ(RequestsTo("/version")[0].at("body"), R"({"uid":"wow"})");
    // A game the Agent does not know: loaded, not removed.
    Resource("ghost");
    ASSERT_TRUE(DriveUntil("OnGameLoaded ghost"));
    EXPECT_FALSE(events_.Has("OnGameRemoved ghost"));
    auto h = Resource("wow")->GetGameData()->Lock();
    EXPECT_TRUE(h.GetGameInfo().known);
    EXPECT_EQ(h.GetGameInfo().current_version, "2.0");
    ASSERT_NE(h.GetGameInfo().FindGameBinary(), nullptr);
}

TEST_F(OperationsAgainstStandin, ANewInstallAsksTheFormPostsTheAnswersAndFollowsProgress) {
    const json form = {
        {"game_dir", {{"required_space_info", {{"size", 1}, {"state", 0}}}, {"default", "/g"}}},
        {"language", {{"list", {"enUS"}}}}};
    Start({{"newgame",
            {{"form", form}, {"progress", {1001, 1002, 1004}}, {"current_version", "3.0"}}}});
    Scoped<GameResource> game = Resource("newgame");
    Scoped<Operation> op = game->GetOrCreateOperation(AGENT_OP_INSTALL, true);
    // The cast holds because the operation was created as AGENT_OP_INSTALL. op keeps the object
    // alive while this plain pointer is in use.
    auto* install = static_cast<InstallOperation*>(op.get());

    // Without instructions nothing is sent: the install waits.
    op->TriggerPolicy();
    ASSERT_TRUE(DriveUntil("OnInstallPending newgame"));
    EXPECT_TRUE(RequestsTo("/install").empty());

    install->instructionsPatchUrl = "http://patch";
    install->instructionsProduct = "prod";
    // The earlier run ended in a waiting state, so new instructions need another trigger before
    // anything is posted.
    op->TriggerPolicy();
    ASSERT_TRUE(DriveUntil("OnInstallFormRequest newgame"));
    ASSERT_TRUE(events_.lastForm);
    EXPECT_EQ(events_.lastForm->game_dir.default_, "/g");
    // Parsed rather than compared as text, so this checks one member and leaves the rest of the
    // body open. Index 0 is the first post, as the list was empty a moment ago.
    EXPECT_EQ(json::parse(RequestsTo("/install")[0].at("body").get<std::string>())
                  .at("instructions_patch_url"),
              "http://patch");

    ParsedData answers;
    answers.value = {{"game_dir", "/games/new"}, {"primary_language", "enUS"}, {"eula", true}};
    // No trigger follows: applying the answers has to be enough to carry the install on, or the
    // next wait times out.
    game->ApplyInstallAnswers(answers);
    // The closing 1 marks a new install. The update of a known game further down ends in 0 with
    // otherwise the same line.
    ASSERT_TRUE(DriveUntil("OnInstallComplete newgame 3.0 1"));
    for (const char* line : {"OnInstallStarted newgame", "OnInstallRunning newgame 1",
                             "OnOperationStatus newgame 1 1", "OnProgress newgame 1002"})
        EXPECT_TRUE(events_.Has(line)) << line << "\n" << events_.All();
    Drive([&] { return events_.Has("OnOperationStatus newgame 1 0"); });
    EXPECT_TRUE(events_.Has("OnOperationStatus newgame 1 0")) << events_.All();
    // The answers go to the operation's own URI, not to /install. Index 0 also requires them to be
    // the first request there: a poll sent ahead of them would take that place and fail the check
    // on game_dir.
    const auto posted = RequestsTo("/operation/install/newgame");
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(json::parse(posted[0].at("body").get<std::string>()).at("game_dir"), "/games/new");
}

// An install that is done by the first poll after the answers (a small
// product on a fast line) was never seen running, and still reports its end:
// the setup program follows the install until that status.
TEST_F(OperationsAgainstStandin, AnInstallDoneAtTheFirstPollReportsItsEnd) {
    const json form = {{"game_dir", {{"default", "/g"}}}, {"language", {{"list", {"enUS"}}}}};
    // The progress list holds just 1004, the state that closes the longer install above, so no
    // running state comes before it.
    Start({{"quick", {{"form", form}, {"progress", {1004}}, {"current_version", "3.0"}}}});
    Scoped<GameResource> game = Resource("quick");
    Scoped<Operation> op = game->GetOrCreateOperation(AGENT_OP_INSTALL, true);
    auto* install = static_cast<InstallOperation*>(op.get());
    install->instructionsPatchUrl = "http://patch";
    install->instructionsProduct = "prod";
    op->TriggerPolicy();
    ASSERT_TRUE(DriveUntil("OnInstallFormRequest quick"));
    ParsedData answers;
    answers.value = {{"game_dir", "/games/quick"}, {"primary_language", "enUS"}, {"eula", true}};
    game->ApplyInstallAnswers(answers);
    ASSERT_TRUE(DriveUntil("OnInstallComplete quick 3.0 1"));
    EXPECT_TRUE(DriveUntil("OnOperationStatus quick 1 0"));
}

TEST_F(OperationsAgainstStandin, AnUpdateOfAKnownGameReportsPlayable) {
    Start({{"wow", Game({{"progress", {1002, 1002, 1004}}})}});
    Scoped<GameResource> game = Resource("wow");
    {
        // The handle lives in its own block so that the game data is unlocked again before the
        // operation runs.
        auto h = game->GetGameData()->Lock();
        h.SetKnown(true);
    }
    Scoped<Operation> op = game->GetOrCreateOperation(AGENT_OP_INSTALL, true);
    op->TriggerPolicy();
    ASSERT_TRUE(DriveUntil("OnInstallComplete wow 2.0 0"));
    EXPECT_TRUE(events_.Has("OnPlayable wow")) << events_.All();
    // Being known sends the same install operation to /update with nothing but the uid, and
    // without the instructions a new install waits for.
    EXPECT_EQ(RequestsTo("/update")[0].at("body"), R"({"uid":"wow"})");
}

// The operations share one game and run in sequence. The uninstall comes last because it removes
// the game the others need.
TEST_F(OperationsAgainstStandin, LaunchUninstallRegisterBackfillAndShortcut) {
    Start({{"wow", Game({{"binary_launch_path", "Wow.exe"}})}});
    Scoped<GameResource> game = Resource("wow");
    {
        auto h = game->GetGameData()->Lock();
        h.SetKnown(true);
    }
    // The returned pointer is a temporary that is gone after this statement. The plain pointer
    // stays valid because the resource keeps the operation and hands out the same one on each
    // request; the shortcut and register below rely on this too.
    auto* launch = static_cast<ExecuteOperation*>(
        game->GetOrCreateOperation(AGENT_OP_GAMESESSION, true).get());
    Scoped<GameSession> session = MakeScoped<GameSession>();
    session->launch_arguments = {"-windowed"};
    // A launch is queued here before the trigger. It shows up in sessions only once a poll has
    // brought the running session back.
    launch->pending.push_back(session);
    launch->TriggerPolicy();
    ASSERT_TRUE(DriveUntil("OnOperationStatus wow 3 1"));
    launch->TriggerPolicy();  // poll now rather than after the 5 s interval
    Drive([&] { return !launch->sessions.empty(); });
    ASSERT_EQ(launch->sessions.size(), 1u);
    EXPECT_EQ(launch->sessions[0]->launch_path, "Wow.exe");
    // Compared as exact text, so it depends on compact output with the keys in alphabetical order.
    EXPECT_EQ(RequestsTo("/gamesession")[0].at("body"),
              R"({"launch_arguments":["-windowed"],"uid":"wow"})");

    auto* shortcut = static_cast<CreateShortcutOperation*>(
        game->GetOrCreateOperation(AGENT_OP_CREATESHORTCUT, true).get());
    // Quotes inside the title check the escaping: the body has to parse as JSON and give back the
    // same text.
    shortcut->title = "World \"of\"";
    shortcut->TriggerPolicy();
    Drive([&] { return !RequestsTo("/createshortcut").empty(); });
    EXPECT_EQ(
        json::parse(RequestsTo("/createshortcut")[0].at("body").get<std::string>()).at("title"),
        "World \"of\"");

    Scoped<Operation> backfill = game->GetOrCreateOperation(AGENT_OP_BACKFILL, true);
    backfill->TriggerPolicy();
    ASSERT_TRUE(DriveUntil("OnBackgroundRunning wow"));
    EXPECT_EQ(RequestsTo("/backfill")[0].at("body"), R"({"background_download":true,"uid":"wow"})");

    auto* reg =
        static_cast<RegisterOperation*>(game->GetOrCreateOperation(AGENT_OP_REGISTER, true).get());
    // Set before the instructions, since SetInstructions may start the register straight away.
    reg->instructionsGivenWhole = true;
    // The odd spacing is deliberate input. The body expected below is compact and has the uid
    // added, so the text is parsed and written again rather than passed through.
    reg->SetInstructions(1, R"({ "instructions_product" : "wow" })");
    ASSERT_TRUE(DriveUntil("OnRegisterStatus wow 1008"));
    ASSERT_TRUE(DriveUntil("OnOperationStatus wow 10 0"));
    EXPECT_EQ(reg->resultUri, "/game/wow");
    EXPECT_EQ(RequestsTo("/register")[0].at("body"),
              R"({"instructions_product":"wow","uid":"wow"})");

    Scoped<Operation> uninstall = game->GetOrCreateOperation(AGENT_OP_UNINSTALL, true);
    uninstall->TriggerPolicy();
    ASSERT_TRUE(DriveUntil("OnGameRemoved wow"));
    // Index 0 has to be the DELETE, which holds only if nothing read /game/wow earlier in this
    // test. Automatic polling would put another request first.
    EXPECT_EQ(RequestsTo("/game/wow")[0].at("method"), "DELETE");
}

TEST_F(OperationsAgainstStandin, AFailingAgent) {
    json broken = Game({});
    broken["errors"]["/update"] = {{"error", 2600}, {"error_message", " disk full "}};
    broken["errors"]["/register"] = {{"error", 2105}};
    broken["errors"]["/game/broken"] = {{"error", 2106}};
    Start({{"wow", Game({})}, {"broken", broken}},
          {{"statuses", {{"/version", {400, 3}}, {"/backfill", {500, -1}}}},
           {"unauthorized_count", 1}});
    Scoped<GameResource> wow = Resource("wow");
    {
        auto h = wow->GetGameData()->Lock();
        h.SetKnown(true);
        // Filled in by hand because polling is off and the resource has not read its state. The
        // version check needs a game that is known and has an update method.
        h.GetGameInfo().update_method = UPDATE_METHOD_CLIENT_UPDATE;
    }
    // Three 400 replies: sent twice more, then the version check completes.
    Scoped<Operation> version = wow->GetOrCreateOperation(AGENT_OP_VERSION, true);
    version->TriggerPolicy();
    Drive([&] { return version->state == OPERATION_COMPLETE; });
    // One refused as unauthorized (then a new handshake), then three 400 replies.
    EXPECT_EQ(RequestsTo("/version").size(), 4u);
    // Reported under "agent" and not under the game's uid, which keeps it apart from the "OnError
    // broken 2300" awaited later.
    EXPECT_TRUE(events_.Has("OnError agent 2300")) << events_.All();

    // An Agent error in the install: ended, reported with its trimmed message.
    Scoped<GameResource> broke = Resource("broken");
    {
        auto h = broke->GetGameData()->Lock();
        h.SetKnown(true);
    }
    Scoped<Operation> install = broke->GetOrCreateOperation(AGENT_OP_INSTALL, true);
    install->TriggerPolicy();
    ASSERT_TRUE(DriveUntil("OnError broken 2600"));
    EXPECT_TRUE(events_.Has("OnInstallEnded broken 0"));
    // Takes the latest error, so this has to stay ahead of the register below, which adds another.
    EXPECT_EQ(events_.errors.back().message, "disk full");

    // A register the Agent refuses ends as a failure, reported.
    auto* reg =
        static_cast<RegisterOperation*>(broke->GetOrCreateOperation(AGENT_OP_REGISTER, true).get());
    reg->instructionsGivenWhole = true;
    reg->SetInstructions(1, R"({"instructions_product": "broken"})");
    ASSERT_TRUE(DriveUntil("OnError broken 2105"));
    EXPECT_TRUE(events_.Has("OnOperationStatus broken 10 0"));
    // Instructions that are no JSON are never sent.
    const size_t sent = RequestsTo("/register").size();
    reg->SetInstructions(1, "{not json");
    ASSERT_TRUE(DriveUntil("OnError broken 2300"));
    EXPECT_EQ(RequestsTo("/register").size(), sent);

    // One-shot requests: the completion hears 0, or the Agent's error code.
    std::vector<int> results;
    for (const char* path : {"/game/wow", "/game/broken"}) {
        // The 2400 passed here reaches neither result: the first request succeeds with 0, and for
        // the second the Agent's own 2106 is heard instead.
        Scoped<BaseMessage> m = MakeScoped<SimpleMessage>(path, "POST", R"({"branch":"ptr"})", 2400,
                                                          [&](int r) { results.push_back(r); });
        runner_->Run(m.get());
    }
    // Can be compared at once, with no pass in between, because Run calls the completion before it
    // returns.
    EXPECT_EQ(results, (std::vector<int>{0, 2106}));
    EXPECT_TRUE(events_.Has("OnError __system__ 2106"));

    // A 500 ends the run without events; nothing crashes on a malformed reply.
    Scoped<Operation> backfill = wow->GetOrCreateOperation(AGENT_OP_BACKFILL, true);
    backfill->TriggerPolicy();
    Drive([&] { return RequestsTo("/backfill").size() == 1; });
    Scoped<BaseMessage> list = MakeScoped<GameListMessage>(table_.get());
    Transport::Request settings;
    runner_->Run(list.get());
    // The names come back sorted, although Start listed "wow" first.
    EXPECT_TRUE(events_.Has("OnGamesList broken wow"));
}

TEST_F(OperationsAgainstStandin, TheAgentsOwnUpdateIsSent) {
    Start(json::object());
    auto data = std::make_shared<GameData>("korvalen_update_agent");
    // Built directly instead of through a game resource, so the test has to supply the data and
    // the policy handler itself, and runs the message without a policy pass.
    Scoped<AgentUpdateOperation> op =
        MakeScoped<AgentUpdateOperation>("korvalen_update_agent", data, true);
    op->SetPolicyHandler(handler_.get());
    Scoped<BaseMessage> message = MakeScoped<OperationMessage>(op.get());
    runner_->Run(message.get());
    const auto sent = RequestsTo("/agent");
    ASSERT_FALSE(sent.empty());
    // Looks at the latest match, so earlier requests under the same prefix do not matter.
    EXPECT_EQ(sent.back().at("method"), "POST");
    EXPECT_EQ(op->responseUri, "/operation/update/korvalen_update_agent");
}

// Builds a parsed reply by hand for messages that are tested without a transport. The member names
// go into keys as well as value, so both views of the reply agree.
ParsedData Reply(const json& value) {
    ParsedData reply;
    reply.value = value;
    for (const auto& member : value.items()) reply.keys.push_back(member.key());
    return reply;
}

// A response URI, a game's operation URI and a games-list link are followed
// only when they are paths on the Agent: one that names another host (or
// could, once joined to the Agent's address) leaves what was followed before.
TEST(OperationsUnit, UrisOfRepliesThatAreNoPathOnTheAgentAreNotFollowed) {
    // The first is a plain path and the only one to be followed. The second carries a scheme, the
    // third starts with the // that introduces a host in a URL, and the last has an empty segment
    // in the middle.
    for (const std::string uri :
         {"/operation/x", "http://x/operation/x", "//x/operation/x", "/operation//x"}) {
        SCOPED_TRACE(uri);
        const bool follows = uri == "/operation/x";
        Scoped<PolicyHandler> handler = MakeScoped<PolicyHandler>();
        ResourceTable table(handler.get(), false);
        Scoped<GameResource> game = table.GetGameResource("wow");
        const ParsedData started = Reply({{"response_uri", uri}});

        Scoped<Operation> install = game->GetOrCreateOperation(AGENT_OP_INSTALL, true);
        // A value set beforehand tells "left alone" from "cleared": a refused URI has to leave
        // "/before" in place.
        install->responseUri = "/before";
        install->OnStartReply(200, started);
        EXPECT_EQ(install->responseUri, follows ? uri : "/before");

        // Without a URI to follow, a 200 ends the uninstall and the register.
        for (uint32_t type : {AGENT_OP_UNINSTALL, AGENT_OP_REGISTER}) {
            Scoped<Operation> op = game->GetOrCreateOperation(type, true);
            op->OnStartReply(200, started);
            // These operations are new and have no earlier URI, so a refused one leaves the text
            // empty.
            EXPECT_EQ(op->responseUri, follows ? uri : "") << type;
            EXPECT_EQ(op->state, follows ? OPERATION_PROGRESS : OPERATION_COMPLETE) << type;
        }

        // The message is given the table that already holds "wow", so a link it accepts lands on
        // the same resource that game points to.
        Scoped<BaseMessage> list = MakeScoped<GameListMessage>(&table);
        list->HandleResponse(200, Reply({{"wow", {{"link", uri}}}}));
        // "/game/wow" is the link the resource has without any list, and a refused link must not
        // replace it.
        EXPECT_EQ(game->GetLink(), follows ? uri : "/game/wow");

        Scoped<BaseMessage> state = MakeScoped<GameMessage>(game.get());
        state->HandleResponse(200, Reply({{"operations", {{{"backfill", uri}}}}}));
        // Looked up without creating, so that a refused URI is seen to produce no operation. The
        // next line reads a missing one as empty text.
        Scoped<Operation> adopted = game->GetOperation(AGENT_OP_BACKFILL);
        EXPECT_EQ(adopted ? adopted->responseUri : "", follows ? uri : "");
        // There is no fixture here to do this, so each round breaks the rings between policies,
        // operations and resources itself.
        handler->Clear();
    }
}

TEST(OperationsUnit, RetriesCancelAndTheFactory) {
    Scoped<PolicyHandler> handler = MakeScoped<PolicyHandler>();
    Scoped<GameResource> game = MakeScoped<GameResource>("wow", handler.get(), true);
    EXPECT_FALSE(game->GetOperation(AGENT_OP_INSTALL));
    Scoped<Operation> a = game->GetOrCreateOperation(AGENT_OP_INSTALL, true);
    // The flag matters only on creation. The second call finds the existing operation and leaves
    // its state at OPERATION_START.
    Scoped<Operation> b = game->GetOrCreateOperation(AGENT_OP_INSTALL, false);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->state, OPERATION_START);
    // For these types the factory still returns an object, but one that is already complete and
    // whose Start has nothing to send, so a caller needs no check for an empty pointer.
    for (uint32_t type : {4u, 8u, 9u, 0u}) {
        Scoped<Operation> ignored = game->CreateOperation(type, true);
        EXPECT_EQ(ignored->state, OPERATION_COMPLETE);
        EXPECT_EQ(ignored->Start(), MESSAGE_DONE);
    }
    Scoped<Operation> reg = game->GetOrCreateOperation(AGENT_OP_REGISTER, false);
    EXPECT_EQ(reg->state, OPERATION_START);
    // Made with false, a version check begins at OPERATION_ATTACH, while the register above begins
    // at OPERATION_START with the same flag.
    EXPECT_EQ(game->GetOrCreateOperation(AGENT_OP_VERSION, false)->state, OPERATION_ATTACH);
    EXPECT_EQ(a->GetPolicyKey().text, "wow Update");

    EXPECT_TRUE(a->ShouldRetry());
    EXPECT_TRUE(a->ShouldRetry());
    // Two retries are granted, which makes three sends in all. The third call refuses and also
    // completes the operation, so asking has a side effect and is no mere query.
    EXPECT_FALSE(a->ShouldRetry());
    EXPECT_EQ(a->state, OPERATION_COMPLETE);
    // The refused retry has completed the operation, and a completed one has nothing left to
    // cancel.
    EXPECT_FALSE(a->Cancel());

    // Cancel-all reaches only the install and the register.
    Scoped<Operation> version = game->GetOperation(AGENT_OP_VERSION);
    // Put into progress by hand to give the cancel something to act on. The install is already
    // complete, so the register is what shows the effect.
    reg->state = OPERATION_PROGRESS;
    game->CancelOperations();
    EXPECT_EQ(reg->state, OPERATION_CANCEL);
    EXPECT_EQ(version->state, OPERATION_ATTACH);

    // Answers: expansion level alone triggers nothing; force_interrupt does.
    auto policy = handler->Find(a->GetPolicyKey());
    // Cleared by hand, so that a true value further down can come only from applying the answers.
    policy->due = false;
    ParsedData level;
    level.value = {{"expansionLevel", 3}};
    game->ApplyInstallAnswers(level);
    EXPECT_FALSE(policy->due);
    ParsedData force;
    // The value is false and the policy still becomes due: the presence of the key counts, not
    // what it holds.
    force.value = {{"force_interrupt", false}};
    game->ApplyInstallAnswers(force);
    EXPECT_TRUE(policy->due);
    ParsedData langs;
    langs.value = {{"add_language", "deDE"}};
    game->ApplyInstallAnswers(langs);
    // Repeated on purpose, to cover adding a language that was already asked for.
    game->ApplyInstallAnswers(langs);
    langs.value = {{"add_language", "frFR"}};
    game->ApplyInstallAnswers(langs);
    {
        auto h = game->GetGameData()->Lock();
        // Adds a copy of deDE behind frFR, whatever the repeated request above did with
        // duplicates. The removal then has to take out every copy, in front and behind, leaving
        // just {"frFR"}.
        h.GetLocalRequestInfo().languages.push_back("deDE");
    }
    langs.value = {{"remove_language", "deDE"}, {"tome_path", ""}};
    game->ApplyInstallAnswers(langs);
    auto h = game->GetGameData()->Lock();
    EXPECT_EQ(h.GetLocalRequestInfo().languages, std::vector<std::string>{"frFR"});
    // The level was stored although that answer did not make the policy due, and the later
    // answers, which do not mention it, left it at 3.
    EXPECT_EQ(h.GetLocalRequestInfo().expansionLevel, 3u);
    EXPECT_EQ(h.GetLocalRequestInfo().tomeKind, 1u);
    handler->Clear();
}

}  // namespace
}  // namespace Agent
