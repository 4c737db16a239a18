#include "bootstrapper/client_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "bootstrapper/agent_adapter_test_support_for_test.h"
#include "bootstrapper/test_support_for_test.h"
#include "platform/process.h"

namespace Bootstrapper::testing {
namespace {

using Agent::testing::Await;
using Agent::testing::Signer;
using Args = std::vector<std::string>;

// Whole vectors are compared, so the order counts too: the known options stand in alphabetical
// order, and the arguments nobody knows follow them.
TEST(ClientLaunchArguments, TheCommandLinesOfTheTwoLaunches) {
    ClientLaunchInputs base;
    base.processFolder = "/setup/";
    base.moduleFolder = "/module";
    base.productUid = "tarnwick";
    base.locale = "deDE";
    base.startRegion = "eu";
    // --setlanguage is an option the client knows although the setup does not. In the second case
    // it therefore moves ahead of --foo=1, which was given before it, and is not repeated at the
    // end.
    base.others = {"--foo=1", "--setlanguage=frFR"};
    struct Case {
        const char* name;
        std::function<void(ClientLaunchInputs&)> change;
        Args installed;
        Args toInstall;
    } cases[] = {
        {"plain: the setup's unknown arguments after the known options",
         [](ClientLaunchInputs& in) { in.others = {"--foo=1"}; },
         {"--game=tarnwick", "--gamepath=/setup/", "--foo=1"},
         {"--game=tarnwick", "--install", "--installlocale=deDE", "--installregion=eu",
          "--torrentinstall", "--foo=1"}},
        {"a known option among them takes its place once",
         [](ClientLaunchInputs& in) { in.gamepath = "/g/it's"; },
         {"--game=tarnwick", "--gamepath=/g/it\\'s", "--setlanguage=frFR", "--foo=1"},
         {"--game=tarnwick", "--install", "--installlocale=deDE", "--installregion=eu",
          "--setlanguage=frFR", "--torrentinstall", "--foo=1"}},
        {"the language chosen, no context: the locale alone",
         [](ClientLaunchInputs& in) {
             // Without the given --setlanguage=frFR, the value in the result can only come from
             // the current locale, deDE.
             in.others.clear();
             in.languageChosen = true;
             // With neither a gamepath option nor a process folder, the path falls back to the
             // program's own folder, hence --gamepath=/module.
             in.processFolder.clear();
         },
         {"--game=tarnwick", "--gamepath=/module", "--setlanguage=deDE"},
         {"--game=tarnwick", "--install", "--installlocale=deDE", "--installregion=eu",
          "--setlanguage=deDE", "--torrentinstall"}},
        {"an install context: locale, run on start-up and region",
         [](ClientLaunchInputs& in) {
             in.others.clear();
             // The install context is what brings in --runonstartup and --setregion; the cases
             // before this one have the same start region and write neither.
             in.hasInstallContext = true;
             // False is written out like true: the option is present whenever there is a context,
             // and only its value follows the choice.
             in.runOnStartup = false;
         },
         {"--game=tarnwick", "--gamepath=/setup/", "--runonstartup=false", "--setlanguage=deDE",
          "--setregion=eu"},
         {"--game=tarnwick", "--install", "--installlocale=deDE", "--installregion=eu",
          "--runonstartup=false", "--setlanguage=deDE", "--setregion=eu", "--torrentinstall"}},
        {"the tool: no game, path or install options",
         [](ClientLaunchInputs& in) {
             in.others.clear();
             in.vellicorTool = true;
             // An empty start region drops --setregion altogether, even with an install context,
             // instead of writing it without a value.
             in.startRegion.clear();
             in.hasInstallContext = true;
         },
         {"--runonstartup=true", "--setlanguage=deDE"},
         {"--runonstartup=true", "--setlanguage=deDE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy, so that a cleared list or a set flag does not leak into
        // the next one.
        ClientLaunchInputs in = base;
        c.change(in);
        EXPECT_EQ(BuildInstalledClientArguments(in), c.installed);
        EXPECT_EQ(BuildClientToInstallArguments(in), c.toInstall);
    }

    // The launch that installs also passes the geo lookup and the embedded data.
    ClientLaunchInputs in = base;
    in.others.clear();
    // In the table above the detected values and the embedded data are empty, which is why no
    // --detected option and no metadata argument appears there.
    in.detectedRegion = "EU";
    in.detectedCountry = "DE";
    // The closing quote shows that the embedded data is escaped like a path: ' becomes \' in the
    // argument. The data argument comes last and carries no leading dashes.
    in.embeddedData = "eyJzIjoiMSJ9'";
    const Args out = BuildClientToInstallArguments(in);
    EXPECT_EQ(out, (Args{"--detected-country=DE", "--detected-region=EU", "--game=tarnwick",
                         "--install", "--installlocale=deDE", "--installregion=eu",
                         "--torrentinstall", "Client.ExternalMetadata=eyJzIjoiMSJ9\\'"}));
}

TEST(ClientLaunchArguments, LaunchArgumentsAreAddedOnceAndThePathStaysInItsFolder) {
    // --b=1 and --a are already given and are skipped, --c is new, and --B=1 stays because the
    // comparison heeds case. The result is the two given arguments, then --c and --B=1.
    EXPECT_EQ(MergeLaunchArguments({"--a", "--b=1"}, {"--b=1", "--c", "--a", "--B=1"}),
              (Args{"--a", "--b=1", "--c", "--B=1"}));
    // Backslashes count as separators here, so ./bin\x.exe gives /d/bin/x.exe. The ".." parts are
    // cancelled one by one: a/../x.exe stays inside, while a/../../x.exe climbs one step above /d
    // and gives nothing. A leading slash of either kind or a drive letter makes the path absolute,
    // and "." names the folder itself and no program; these are refused as well, as is any name
    // under an empty install folder.
    const std::pair<std::pair<const char*, const char*>, const char*> paths[] = {
        {{"/d", "Tarnwick.exe"}, "/d/Tarnwick.exe"},
        {{"/d/", "./bin\\x.exe"}, "/d/bin/x.exe"},
        {{"/d", "a/../x.exe"}, "/d/x.exe"},
        {{"/d", "../x.exe"}, ""},
        {{"/d", "a/../../x.exe"}, ""},
        {{"/d", "/usr/bin/x"}, ""},
        {{"/d", "\\x"}, ""},
        {{"/d", "C:\\x.exe"}, ""},
        {{"/d", "."}, ""},
        {{"", "x.exe"}, ""},
    };
    for (const auto& [in, expected] : paths)
        EXPECT_EQ(ClientExecutableIn(in.first, in.second), expected)
            << in.first << " " << in.second;
    EXPECT_EQ(FormatLaunchArguments({"--a", "b c"}), "{[0]=--a, [1]=b c}");
    EXPECT_EQ(FormatLaunchArguments({}), "{}");
}

// --- Against the stand-in Agent and client -------------------------------------------------

class LaunchTest : public AdapterTest {
protected:
    // The client's own options are written (the shipped settings make the tool).
    void SetUp() override {
        AdapterTest::SetUp();
        Settings::Get().IsVellicorTool = false;
    }
    // ActAsStartedBySudo sets these variables for the whole process; left in place they would
    // decide the user in later tests.
    void TearDown() override {
        ::unsetenv("SUDO_UID");
        ::unsetenv("SUDO_GID");
        AdapterTest::TearDown();
    }

    // The Agent knows the installed client.
    void StartKnown(const json& game, json extra = json::object()) {
        StartWith({{"tarnwick", game}}, extra);
        // A failed assertion leaves only this helper. The calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(AwaitClientKnown());
    }

    // The one start the client recorded.
    static json AwaitStart() {
        // Waits for exactly one record, so a second start that is already recorded fails the test
        // as much as a missing one. Without a record the result is a null json, on which the
        // callers' at() and value() throw.
        EXPECT_TRUE(Await([] { return ClientStarts().size() == 1; }));
        const std::vector<json> starts = ClientStarts();
        return starts.empty() ? json() : starts.front();
    }

    static std::string RecordFolder() {
        return platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/TarnwickClient";
    }

    // As administrator the client starts as the invoking user (nobody here);
    // false when that user could not reach the client or write its record.
    bool ActAsStartedBySudo(const std::string& client) {
        // The folder is made here and opened to everyone, because one created by root alone would
        // keep the unprivileged client from writing its record.
        fs::create_directories(RecordFolder());
        fs::permissions(RecordFolder(), fs::perms::all);
        // The probe runs in a child process, since a process that has given up root cannot take it
        // back. The group is changed before the user: after setuid the right to change the group
        // is gone.
        const int reached = testing::InChild([&] {
            const bool ok = ::setgid(testing::kNobody) == 0 && ::setuid(testing::kNobody) == 0 &&
                            ::access(client.c_str(), X_OK) == 0 &&
                            ::access(RecordFolder().c_str(), W_OK | X_OK) == 0;
            return ok ? 0 : 1;
        });
        // The variables are set only after the probe succeeded, so a skipped test leaves the
        // environment as it was.
        if (reached != 0) return false;
        ::setenv("SUDO_UID", "65534", 1);
        ::setenv("SUDO_GID", "65534", 1);
        return true;
    }

    std::string Folder(const std::string& name) { return agent_.root().str() + "/" + name; }
};

TEST_F(LaunchTest, AnInstalledClientStartsDirectlyWithItsCommandLine) {
    const std::string dir = InstallClient(Folder("Client"));
    // Run as an ordinary user, the client gets the test's own user id; run as root, it must appear
    // under the invoking user, here nobody.
    uint32_t expectedUid = platform::CurrentRealUserId();
    if (platform::CurrentEffectiveUserId() == 0) {
        if (!ActAsStartedBySudo(dir + "/Tarnwick.exe"))
            GTEST_SKIP() << "the user nobody cannot reach " << dir << " or its record folder";
        expectedUid = testing::kNobody;
    }
    // The quote and the space tell the two treatments apart: the quote gets a backslash, the space
    // stays as it is.
    Options().gamepath = "/games/it's here";
    // The command line object is shared by the process. Parsing is skipped when it already holds
    // unknown arguments, and the assertion then demands exactly --foo=1 in either case.
    if (GetInstallerCommandLine().Others().empty()) GetInstallerCommandLine().Parse({"--foo=1"});
    ASSERT_EQ(GetInstallerCommandLine().Others(), Args{"--foo=1"});
    StartKnown(ClientGame(dir, "Tarnwick.exe", {"--extra=1", "--setlanguage=enUS"}));
    Adapter().SetLanguageChosen(true);
    Adapter().LaunchInstalledClient(controller_);

    const json r = AwaitStart();
    const std::string uid = locator_->GetProductUid();
    // The setup's own arguments come first. Of the two launch arguments in the game record,
    // --setlanguage=enUS equals one that is already there and is dropped, so only --extra=1 is
    // appended.
    const Args expected{"--game=" + uid, "--gamepath=/games/it\\'s here", "--setlanguage=enUS",
                        "--foo=1", "--extra=1"};
    EXPECT_EQ(r.at("arguments"), json(expected));
    // The client's own parser reads the escaped path as one value.
    EXPECT_EQ(r.at("options").at("gamepath"), "--gamepath=/games/it\\'s here");
    EXPECT_EQ(r.at("others"), json(Args{"--foo=1", "--extra=1"}));
    EXPECT_EQ(r.at("uid").get<uint32_t>(), expectedUid);
    EXPECT_TRUE(log_.Contains("Launching client to launch " + uid));
    EXPECT_TRUE(log_.Contains("Launched " + dir + "/Tarnwick.exe with args: --game=" + uid));
    // No /gamesession request means that the setup started the program itself, without the Agent.
    EXPECT_TRUE(BodiesTo("/gamesession").empty());
}

// Three reasons that bar the direct start; in each the launch must still succeed by way of the
// Agent, with a log line that names the reason.
TEST_F(LaunchTest, AClientThatCannotBeStartedDirectlyIsStartedByTheAgent) {
    struct Case {
        const char* name;
        Signer signer;
        const char* relative;
        const char* line;
    } cases[] = {
        {"unsigned", Signer::kNone, "Tarnwick.exe", "not launching. Error=1"},
        {"another signer", Signer::kOther, "Tarnwick.exe", "not launching. Error=6"},
        {"outside its folder", Signer::kMaker, "../Client/Tarnwick.exe", "does not lie inside"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // A new folder for each round, Games0 to Games2, so that no round finds the program of an
        // earlier one.
        const std::string dir = Folder("Games" + std::to_string(round++));
        fs::create_directories(dir);
        // For the path that begins with ".." the program goes into the sibling folder Client. The
        // path then leads to a real file with the accepted signer, and its place outside the
        // install folder is the one thing left to refuse.
        InstallClient(std::string(c.relative).rfind("..", 0) == 0 ? Folder("Client") : dir,
                      c.signer);
        StartKnown(ClientGame(dir, c.relative));
        Adapter().LaunchInstalledClient(controller_);
        const json r = AwaitStart();
        // The Agent starts it in the install folder, as itself.
        EXPECT_EQ(r.value("working_directory", ""), dir);
        EXPECT_EQ(r.at("uid").get<uint32_t>(), platform::CurrentRealUserId());
        EXPECT_TRUE(log_.Contains(c.line));
        EXPECT_TRUE(log_.Contains("Agent launching client to launch "));
        EXPECT_TRUE(log_.Contains("Launching Vellicor: arguments={[0]=--game="));
        EXPECT_TRUE(log_.Contains("Tarnwick launched successfully."));
        // One request only: the fallback asks the Agent once.
        EXPECT_EQ(BodiesTo("/gamesession").size(), 1u);
    }
}

TEST_F(LaunchTest, AsAdministratorWithoutAnInvokingUserTheAgentStartsTheClient) {
    // Only root has to look for an invoking user to start the client as. With both variables gone
    // there is none, so even a properly signed client in its folder cannot be started directly.
    if (platform::CurrentEffectiveUserId() != 0) GTEST_SKIP() << "needs to run as root";
    ::unsetenv("SUDO_UID");
    ::unsetenv("PKEXEC_UID");
    const std::string dir = InstallClient(Folder("Client"));
    StartKnown(ClientGame(dir));
    Adapter().LaunchInstalledClient(controller_);
    const json r = AwaitStart();
    EXPECT_EQ(r.value("working_directory", ""), dir);
    EXPECT_TRUE(log_.Contains("Could not launch " + dir + "/Tarnwick.exe (4)"));
    EXPECT_TRUE(log_.Contains("Tarnwick launched successfully."));
}

TEST_F(LaunchTest, TheClientToInstallGetsTheInstallOptionsAndTheEmbeddedData) {
    // The signature does not matter for this launch, which goes through the Agent at once; an
    // unsigned client is enough to show it.
    const std::string dir = InstallClient(Folder("Client"), Signer::kNone);
    StartKnown(ClientGame(dir));
    locator_->SetEmbeddedData("eyJzZXNzaW9uIjoiMSJ9");
    Adapter().LaunchClientToInstall(controller_);
    const json r = AwaitStart();
    const Args args = r.at("arguments").get<Args>();
    // Needed before back(), which is undefined on an empty vector.
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), "Client.ExternalMetadata=eyJzZXNzaW9uIjoiMSJ9");
    for (const char* option : {"install", "torrentinstall", "game", "installlocale"})
        EXPECT_TRUE(r.at("options").contains(option)) << option << " " << r.dump();
    // The geo lookup failed: its fallback region.
    EXPECT_EQ(r.at("options").value("detected-region", ""), "--detected-region=US");
    EXPECT_TRUE(log_.Contains("Asking Agent to launch client to install "));
}

// The Agent's own code must not reach the caller: 2410 becomes the conflict error 94, and 2
// becomes the general launch error 93.
TEST_F(LaunchTest, TheAgentsRefusalGivesTheSetupError) {
    struct Case {
        int32_t agentCode;
        int32_t error;
        const char* line;
    } cases[] = {
        {2, 93, "Failed to launch Tarnwick via agent: {why=busy}"},
        {2410, 94, "Failed to launch Tarnwick due to conflict: {why=busy}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agentCode);
        Reset();
        StartKnown(ClientGame(Folder("Nowhere")), json::object());
        // The refusal is planted after the Agent has reported the client, so it meets the launch
        // request and not the start-up.
        ASSERT_EQ(
            agent_.PostSettings(
                {{"games",
                  {{"tarnwick",
                    {{"errors",
                      {{"/gamesession",
                        {{"error", c.agentCode}, {"error_details", {{"why", "busy"}}}}}}}}}}}}),
            200);
        try {
            Adapter().LaunchClientViaAgent(controller_, {"--x"});
            ADD_FAILURE() << "no exception";
        } catch (const AgentException&) {
            // An AgentException leaving the launch counts as a failure, because callers are to see
            // the setup's error.
            ADD_FAILURE() << "an Agent error";
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.GetCode(), c.error);
            // The Agent's details, {why=busy}, go into the log line and are not carried by the
            // exception.
            EXPECT_TRUE(e.GetDetails().empty());
        }
        EXPECT_TRUE(log_.Contains(c.line)) << c.line;
    }
}

// An error of another kind while the launch waits (the policy thread reports
// it to the listener) is not a success: 93 after the "ongoing operations" line.
TEST_F(LaunchTest, AnyOtherErrorOfTheClientIsAFailedLaunch) {
    StartKnown(ClientGame(Folder("Nowhere")), {{"silent", {"/gamesession"}}});
    // The thread waits for the line that shows the launch under way and only then reports the
    // error, so that it falls into the wait. The Agent is silent on /gamesession, so no answer can
    // end the wait first.
    std::thread policy([&] {
        EXPECT_TRUE(Await([&] { return log_.Contains("Launching Vellicor: arguments="); }));
        Agent::AgentErrorData e;
        e.target = "tarnwick";
        e.code = 700;
        Adapter().OnError(e);
    });
    try {
        Adapter().LaunchClientViaAgent(controller_, {"--x"});
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), 93);
    }
    // The thread uses the test's objects by reference, and destroying a thread that was not joined
    // would end the process.
    policy.join();
    EXPECT_TRUE(log_.Contains("Failed to launch Tarnwick due to ongoing operations (or unknown)."));
    agent_.KillAll();
}

// An Agent that never answers the launch: after the silence limit 93, with
// the window's quit earlier nothing.
TEST_F(LaunchTest, ASilentAgentEndsTheLaunchAfterItsLimitOrAtTheQuit) {
    StartKnown(ClientGame(Folder("Nowhere")), {{"silent", {"/gamesession"}}});
    Adapter().SetLaunchSilence(500000000);  // 0.5 s
    try {
        Adapter().LaunchClientViaAgent(controller_, {"--x"});
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), 93);
    }
    EXPECT_TRUE(log_.Contains("Failed to launch Tarnwick via agent: the Agent did not answer"));

    // The regular limit is put back so that the quit, and not the short limit with its error 93,
    // ends the second launch.
    Adapter().SetLaunchSilence(AgentManager::kLaunchSilenceNs);
    QuitTimer quit(controller_, 300);
    // A quit by the user is no error: the launch returns normally although the Agent never
    // answered.
    EXPECT_NO_THROW(Adapter().LaunchClientViaAgent(controller_, {"--x"}));
    EXPECT_TRUE(quit.Stop());
    agent_.KillAll();
}

}  // namespace
}  // namespace Bootstrapper::testing
