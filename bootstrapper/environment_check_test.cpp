#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/test_support_for_test.h"
#include "platform/code_signature.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/test_ca.h"

// The environment check and the elevation restart as they run in a setup
// program of their own: copies of this test program (under a name of their
// own, so that no other test's copies count as another instance) run the
// flow with the real environment check and restart; every other state
// stands in.
namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr char kHelperFilter[] = "GTEST_FILTER=HelperMode.RunFlow";
constexpr int kReadyTimeoutMs = 60000;

std::string RootFile(const std::string& name) {
    return platform::MachineRoot() + "/" + name;
}

std::string Other(const CommandLine& commandLine, const std::string& prefix) {
    for (const std::string& a : commandLine.Others())
        if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
    return "";
}

// The shipped settings with the root's "flow-settings.json" merged in.
void ApplySettingsPatch() {
    const std::string patch = ReadFile(RootFile("flow-settings.json"));
    if (patch.empty()) return;
    const auto shipped = platform::FindResource("JSON", "SETTINGS.JSON");
    nlohmann::json settings = nlohmann::json::parse(shipped.begin(), shipped.end());
    settings.merge_patch(nlohmann::json::parse(patch));
    platform::AddTestResource("JSON", "SETTINGS.JSON", settings.dump());
    Settings::Reset();
}

// Appends one line to the root's "results" file in one write.
void AppendResult(const std::string& line) {
    const int fd = ::open(RootFile("results").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// The child side: the process arguments are the setup command line (either
// form the entry point reads); state 1 notes that it was reached and, with
// the argument --role=first, tells the test through the "ready" pipe and
// waits until the test opens the "release" pipe. One line of results per
// process: role, the elevated option, the posted error, whether the window
// stays hidden, the states run.
TEST(HelperMode, RunFlow) {
    std::vector<std::string> arguments;
    GetCommandLineArguments(arguments);
    InstallerCommandLine& commandLine = GetInstallerCommandLine();
    commandLine.Parse(arguments);
    const std::string role = Other(commandLine, "--role=");
    ApplySettingsPatch();
    std::string line;
    {
        ScriptedController controller;
        ScriptedBootstrap& flow = controller.Flow();
        flow.real = {Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_TRIGGER_RESTART};
        flow.script[Bootstrap::STATE_UPDATE_BOOTSTRAPPER] = {[&](Bootstrap& b) {
            if (role == "first") {
                const int ready = ::open(RootFile("ready").c_str(), O_WRONLY);
                [[maybe_unused]] ssize_t n = ::write(ready, "1", 1);
                ::close(ready);
                const int release = ::open(RootFile("release").c_str(), O_RDONLY);
                char c;
                while (::read(release, &c, 1) > 0) {
                }
                ::close(release);
            }
            b.SetRequestedState(Bootstrap::STATE_EXITING);
        }};
        flow.requestedState = Bootstrap::STATE_CHECK_ENVIRONMENT;
        flow.ThreadMain();
        std::ostringstream out;
        out << "role=" << role << " elevated=" << commandLine.options.elevated
            << " code=" << controller.ReadError().code << " hidden=" << controller.stayHidden.load()
            << " visited=";
        for (const Bootstrap::State s : flow.visited) out << s << ",";
        line = out.str() + "\n";
    }
    AppendResult(line);
}

struct FlowResult {
    std::string role, code, visited;
    bool elevated = false, hidden = false;
};

std::vector<FlowResult> ReadResults() {
    std::vector<FlowResult> out;
    std::istringstream lines(ReadFile(RootFile("results")));
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            const size_t eq = w.find('=');
            fields[w.substr(0, eq)] = w.substr(eq + 1);
        }
        out.push_back({fields["role"], fields["code"], fields["visited"], fields["elevated"] == "1",
                       fields["hidden"] == "1"});
    }
    return out;
}

std::string Visited(std::initializer_list<Bootstrap::State> states) {
    std::string out;
    for (const Bootstrap::State s : states) out += std::to_string(s) + ",";
    return out;
}

// This test program signed by the maker under a test authority, made once for
// every test of the file (a restart checks the signature of the program it
// starts, the elevated copy of this one as well).
struct SignedProgram {
    std::string folder;
    std::string path;       // this test program
    std::string setupPath;  // the setup program itself
    std::string caCert;
    std::string error;
};

SignedProgram& Signed() {
    static SignedProgram signedProgram;
    return signedProgram;
}

class EnvironmentFlowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SignedProgram& p = Signed();
        p.folder =
            (fs::temp_directory_path() / ("flow_program_" + std::to_string(::getpid()))).string();
        fs::create_directories(p.folder);
        ::chmod(p.folder.c_str(), 0755);
        auto ca = platform::testing::MakeTestCa(p.folder, "flow-ca");
        platform::testing::CertOptions maker;
        maker.organization = Korvalen::Process::kExpectedSignerOrganization;
        auto signer = platform::testing::MakeTestSigner(ca, p.folder, "flow-signer", maker);
        p.caCert = ca.cert_path;
        p.path = p.folder + "/program";
        p.setupPath = p.folder + "/Tarnwick-Setup.exe";
        fs::copy_file(platform::ExecutablePath(), p.path);
        fs::copy_file(BuildDir() / "bin" / "Tarnwick-Setup.exe", p.setupPath);
        for (const std::string& file : {p.path, p.setupPath}) {
            if (platform::SignFile(file, signer.cert_path, signer.key_path, "", nullptr,
                                   &p.error) != 0u &&
                p.error.empty())
                p.error = "signing " + file + " failed";
        }
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(Signed().folder, ec);
    }

    void SetUp() override {
        ASSERT_EQ(Signed().error, "");
        const std::string store = platform::KnownFolderPath(platform::KnownFolder::TrustStore);
        fs::create_directories(store);
        fs::copy_file(Signed().caCert, store + "/flow-ca.pem");
        asRoot_ = ::geteuid() == 0;
        ::chmod(root_.str().c_str(), 0755);
        const std::string logs = PlatformFolder() + "/Setup/qpa_2/Logs";
        fs::create_directories(logs);
        // The flow's telemetry stays on the machine.
        SetUserText("Tarnwick", "AnalyticsEnabled", "0");
        fs::create_directories(root_.str() + "/Settings");
        WriteFile(RootFile("results"), "");
        ::chmod(RootFile("results").c_str(), 0666);
        if (asRoot_) {
            // The unprivileged copies own the program's folders and can read
            // the registry.
            const std::string data = platform::KnownFolderPath(platform::KnownFolder::ProgramData);
            for (const auto& entry : fs::recursive_directory_iterator(data))
                ::chown(entry.path().c_str(), kNobody, kNobody);
            ::chown(data.c_str(), kNobody, kNobody);
            // The record of elevation requests is written by those copies.
            ::chown((root_.str() + "/Settings").c_str(), kNobody, kNobody);
            const std::string registry = platform::KnownFolderPath(platform::KnownFolder::Registry);
            ::chmod(registry.c_str(), 0755);
            for (const auto& entry : fs::directory_iterator(registry))
                ::chmod(entry.path().c_str(), 0644);
        }
        program_ = LinkProgram(Signed().path, "Tarnwick-Setup-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(counter_++) + ".exe");
        launch_ = {kHelperFilter, program_};
    }

    static std::string PlatformFolder() {
        return platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Tarnwick";
    }
    void Hook(const char* word) { WriteFile(RootFile("Settings/elevation"), word); }

    // The signed program under another name in the root (a hard link where
    // the file system allows one).
    std::string LinkProgram(const std::string& signedPath, const std::string& name) {
        const std::string path = root_.str() + "/Program/" + name;
        fs::create_directories(root_.str() + "/Program");
        std::error_code ec;
        fs::create_hard_link(signedPath, path, ec);
        if (ec) fs::copy_file(signedPath, path);
        return path;
    }

    // Whether the unprivileged user can run the program in this root.
    bool NobodyCanRun() {
        return InChild([&] {
                   if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 1;
                   return ::access(program_.c_str(), X_OK) == 0 &&
                                  ::access(RootFile("results").c_str(), W_OK) == 0
                              ? 0
                              : 1;
               }) == 0;
    }

    // Starts the program with the arguments through env with `launch_` (the
    // helper's filter and this program), as the unprivileged user when
    // `nobody`.
    platform::ChildProcess Start(const std::vector<std::string>& arguments, bool nobody) {
        platform::SpawnOptions options;
        options.arguments = launch_;
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        if (nobody && asRoot_) {
            options.as_user = true;
            options.uid = kNobody;
            options.gid = kNobody;
        }
        platform::ChildProcess child;
        EXPECT_EQ(platform::SpawnProcess("/usr/bin/env", options, &child), 0u);
        return child;
    }

    // Runs the program and every process it leaves behind (the restarted
    // copy) to their end; the first program's exit code.
    int RunTree(const std::vector<std::string>& arguments, bool nobody) {
        return InChild([&] {
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            platform::ChildProcess child = Start(arguments, nobody);
            uint32_t code = 0;
            platform::WaitForProcess(&child, -1, &code);
            int status = 0;
            while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
            }
            return static_cast<int>(code);
        });
    }

    static std::vector<std::string> Standard(std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"--locale=enUS", "--region=US"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    platform::ScopedTestRoot root_{"environment_flow"};
    bool asRoot_ = false;
    std::string program_;
    std::vector<std::string> launch_;
    static inline int counter_ = 0;
};

// A second copy started while the first one waits in state 1.
TEST_F(EnvironmentFlowTest, SingleInstance) {
    Hook("unavailable");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool secondAsOtherUser;
        std::string code;     // the second copy's posted error
        std::string visited;  // the states the second copy ran
    } cases[] = {
        {"standard platform folder", Standard({"--mode=setup"}), false,
         FormatBootstrapperErrorCode(11), Visited({Bootstrap::STATE_CHECK_ENVIRONMENT})},
        {"tarndir", Standard({"--mode=setup", "--tarndir=" + PlatformFolder()}), false, "",
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT})},
        {"processpath",
         Standard({"--mode=setup", "--processpath=" + root_.str() + "/First-Setup.exe"}), false, "",
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_UPDATE_BOOTSTRAPPER})},
        {"elevated", Standard({"--mode=setup", "--elevated"}), false, "",
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_UPDATE_BOOTSTRAPPER})},
        {"launcher mode", Standard({"--mode=launcher"}), false, "",
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_UPDATE_BOOTSTRAPPER})},
        {"another user's copy counts", Standard({"--mode=setup"}), true,
         FormatBootstrapperErrorCode(11), Visited({Bootstrap::STATE_CHECK_ENVIRONMENT})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.secondAsOtherUser && !(asRoot_ && NobodyCanRun())) {
            std::printf(
                "skipped \"%s\": needs root and a test root the unprivileged user can "
                "reach\n",
                c.name);
            continue;
        }
        WriteFile(RootFile("results"), "");
        for (const char* pipe : {"ready", "release"}) {
            fs::remove(RootFile(pipe));
            ASSERT_EQ(::mkfifo(RootFile(pipe).c_str(), 0666), 0);
            ::chmod(RootFile(pipe).c_str(), 0666);
        }
        const int ready = ::open(RootFile("ready").c_str(), O_RDONLY | O_NONBLOCK);
        std::vector<std::string> firstArguments = Standard({"--mode=setup", "--role=first"});
        platform::ChildProcess first = Start(firstArguments, false);
        pollfd waits[2] = {{ready, POLLIN, 0}, {first.pidfd, POLLIN, 0}};
        ASSERT_EQ(::poll(waits, first.pidfd >= 0 ? 2 : 1, kReadyTimeoutMs), 1);
        ASSERT_TRUE(waits[0].revents & POLLIN) << "the first copy ended before state 1";
        ::close(ready);

        platform::ChildProcess second = Start(c.arguments, c.secondAsOtherUser);
        uint32_t secondCode = 0;
        platform::WaitForProcess(&second, -1, &secondCode);
        EXPECT_EQ(secondCode, 0u);

        // The first copy goes on and ends as it would have.
        ::close(::open(RootFile("release").c_str(), O_WRONLY));
        uint32_t firstCode = 0;
        platform::WaitForProcess(&first, -1, &firstCode);
        EXPECT_EQ(firstCode, 0u);

        const std::vector<FlowResult> results = ReadResults();
        ASSERT_EQ(results.size(), 2u) << ReadFile(RootFile("results"));
        EXPECT_EQ(results[0].role, "");
        EXPECT_EQ(results[0].code, c.code);
        EXPECT_EQ(results[0].visited, c.visited);
        EXPECT_EQ(results[1].role, "first");
        EXPECT_EQ(results[1].code, "");
        EXPECT_EQ(results[1].visited, Visited({Bootstrap::STATE_CHECK_ENVIRONMENT,
                                               Bootstrap::STATE_UPDATE_BOOTSTRAPPER}));
    }
}

// The elevated copy as root (pkexec names the invoking user) repairs the
// platform folder that --tarndir names only when that user owns it; another
// user's tree and a link to a root tree are left as they are, with the
// warning, and the flow goes on.
TEST_F(EnvironmentFlowTest, TheElevatedCopyRepairsOnlyTheInvokingUsersTree) {
    if (!asRoot_) GTEST_SKIP() << "needs root to run the elevated copy";
    constexpr uid_t kOther = kNobody - 1;
    Hook("unavailable");
    const std::string rootTree = root_.str() + "/roottree";
    fs::create_directories(rootTree);
    WriteFile(rootTree + "/file", "x");
    ::chmod((rootTree + "/file").c_str(), 0);
    struct Case {
        const char* name;
        uid_t owner;  // of the tree, its Setup folder and file
        bool link;    // Setup is a link to a tree of root's
        bool repaired;
    } cases[] = {
        {"the invoking user's tree", kNobody, false, true},
        {"another user's tree", kOther, false, false},
        {"a link to a tree of root's", kNobody, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tree = root_.str() + "/tree" + std::to_string(n++);
        const std::string setup = tree + "/Setup";
        fs::create_directories(tree);
        if (c.link) {
            fs::create_directory_symlink(rootTree, setup);
        } else {
            fs::create_directories(setup);
            WriteFile(setup + "/file", "x");
            for (const std::string& p : {setup + "/file", setup})
                ::chown(p.c_str(), c.owner, c.owner);
            ::chmod((setup + "/file").c_str(), 0);
            ::chmod(setup.c_str(), 0500);
        }
        ::chown(tree.c_str(), c.owner, c.owner);
        WriteFile(RootFile("results"), "");
        const std::vector<std::string> arguments = {
            "PKEXEC_UID=65534",  program_,
            "--elevated",        "--mode=setup",
            "--locale=enUS",     "--region=US",
            "--tarndir=" + tree, "--setupdir=" + PlatformFolder() + "/Setup"};
        EXPECT_EQ(RunProgram("/usr/bin/env",
                             [&] {
                                 std::vector<std::string> a = {kHelperFilter};
                                 a.insert(a.end(), arguments.begin(), arguments.end());
                                 return a;
                             }()),
                  0);
        const std::vector<FlowResult> results = ReadResults();
        ASSERT_EQ(results.size(), 1u) << ReadFile(RootFile("results"));
        EXPECT_EQ(results[0].code, "");
        EXPECT_EQ(results[0].visited, Visited({Bootstrap::STATE_CHECK_ENVIRONMENT,
                                               Bootstrap::STATE_UPDATE_BOOTSTRAPPER}));
        std::string logs;
        for (const auto& e : fs::directory_iterator(PlatformFolder() + "/Setup/qpa_2/Logs")) {
            logs += ReadFile(e.path());
            fs::remove(e.path());
        }
        const bool warned = logs.find("Failed to repair file/folder permissions: path=" + setup) !=
                            std::string::npos;
        EXPECT_EQ(warned, !c.repaired) << logs;
        if (c.link) {
            EXPECT_EQ(fs::read_symlink(setup), rootTree);
        } else {
            EXPECT_EQ((ModeOf(setup) & 0700) == 0700, c.repaired);
            EXPECT_EQ((ModeOf(setup + "/file") & 0600) == 0600, c.repaired);
        }
        EXPECT_EQ(ModeOf(rootTree + "/file"), 0u);
    }
}

class ElevationFlowTest : public EnvironmentFlowTest {
protected:
    void SetUp() override {
        EnvironmentFlowTest::SetUp();
        if (asRoot_ && !NobodyCanRun())
            GTEST_SKIP() << "the unprivileged user cannot reach the test root " << root_.str();
    }
};

// A user without rights in setup mode asks once for the elevated copy, with
// every option and the restart's own; the first process ends without a
// window; the copy, still no administrator, ends on 35 and asks no more.
TEST_F(ElevationFlowTest, SetupModeWithoutRightsRestartsOnceWithElevation) {
    Hook("record");
    const std::vector<std::string> arguments = Standard(
        {"--mode=setup", "--session=5150", "--agentdir=" + PlatformFolder() + "/Agent", "--x=1"});
    EXPECT_EQ(RunTree(arguments, true), 0);

    const auto requests = platform::ReadElevationRequests();
    ASSERT_EQ(requests.size(), 1u) << ReadFile(RootFile("results")) << [&] {
        std::string all;
        for (const auto& e : fs::directory_iterator(PlatformFolder() + "/Setup/qpa_2/Logs"))
            all += ReadFile(e.path());
        return all;
    }();
    EXPECT_EQ(requests[0][0], program_);
    const std::vector<std::string> expected = {
        "--agentdir=" + PlatformFolder() + "/Agent",
        "--cmdver=2",
        "--elevated",
        "--locale=enUS",
        "--mode=setup",
        "--region=US",
        "--session=5150",
        "--x=1",
    };
    EXPECT_EQ(std::vector<std::string>(requests[0].begin() + 1, requests[0].end()), expected);

    const std::vector<FlowResult> results = ReadResults();
    ASSERT_EQ(results.size(), 2u) << ReadFile(RootFile("results"));
    EXPECT_FALSE(results[0].elevated);
    EXPECT_EQ(results[0].code, "");
    EXPECT_TRUE(results[0].hidden);
    EXPECT_EQ(results[0].visited,
              Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_TRIGGER_RESTART}));
    EXPECT_TRUE(results[1].elevated);
    EXPECT_EQ(results[1].code, FormatBootstrapperErrorCode(36));
}

TEST_F(ElevationFlowTest, OutcomesOfTheElevationRestart) {
    const std::string agent = PlatformFolder() + "/Agent";
    struct Case {
        const char* name;
        const char* hook;
        std::vector<std::string> arguments;
        std::string settings;  // merged into the shipped settings
        const char* seclogon;
        bool administrator;      // listed in Settings/administrators
        bool lockedAgentFolder;  // the Agent folder is root's, not writable
        std::string code;
        std::string visited;
        size_t requests;
    } cases[] = {
        {"declined", "decline", Standard({"--mode=setup"}), "", nullptr, false, false,
         FormatBootstrapperErrorCode(91),
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_TRIGGER_RESTART}), 0},
        {"elevated, no administrator", "record", Standard({"--mode=setup", "--elevated"}),
         R"({"IsVellicorTool": false})", nullptr, false, false, FormatBootstrapperErrorCode(35),
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_TRIGGER_RESTART}), 0},
        {"elevated, the shipped tool", "record", Standard({"--mode=setup", "--elevated"}), "",
         nullptr, false, false, FormatBootstrapperErrorCode(36),
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_TRIGGER_RESTART}), 0},
        {"elevated, Secondary Logon off", "record", Standard({"--mode=setup", "--elevated"}),
         R"({"IsVellicorTool": true})", "disabled", false, false, FormatBootstrapperErrorCode(37),
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_TRIGGER_RESTART}), 0},
        {"declined, Secondary Logon off", "decline", Standard({"--mode=setup"}), "", "disabled",
         false, false, FormatBootstrapperErrorCode(37),
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_TRIGGER_RESTART}), 0},
        {"administrator, folders in order", "record", Standard({"--mode=setup"}), "", nullptr, true,
         false, "",
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_UPDATE_BOOTSTRAPPER}), 0},
        {"launcher mode, folders in order", "record", Standard({"--mode=launcher"}), "", nullptr,
         false, false, "",
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_UPDATE_BOOTSTRAPPER}), 0},
        {"launcher mode, a folder that needs it", "record", Standard({"--mode=launcher"}), "",
         nullptr, false, true, "",
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_TRIGGER_RESTART}), 1},
        {"administrator, a folder that cannot be repaired", "record", Standard({"--mode=setup"}),
         "", nullptr, true, true, "",
         Visited({Bootstrap::STATE_CHECK_ENVIRONMENT, Bootstrap::STATE_UPDATE_BOOTSTRAPPER}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool needsOtherOwner = c.lockedAgentFolder;
        if (needsOtherOwner && !asRoot_) {
            std::printf("skipped \"%s\": needs root to make a folder the user cannot repair\n",
                        c.name);
            continue;
        }
        Hook(c.hook);
        fs::remove(RootFile("Settings/elevation-requests"));
        fs::remove(RootFile("Settings/seclogon"));
        fs::remove(RootFile("Settings/administrators"));
        fs::remove(RootFile("flow-settings.json"));
        if (c.seclogon) WriteFile(RootFile("Settings/seclogon"), c.seclogon);
        if (c.administrator)
            WriteFile(RootFile("Settings/administrators"),
                      std::to_string(asRoot_ ? kNobody : ::geteuid()) + "\n");
        if (!c.settings.empty()) WriteFile(RootFile("flow-settings.json"), c.settings);
        fs::remove_all(agent);
        fs::create_directories(agent);
        if (asRoot_ && !c.lockedAgentFolder) ::chown(agent.c_str(), kNobody, kNobody);
        WriteFile(RootFile("results"), "");

        EXPECT_EQ(RunTree(c.arguments, true), 0);
        const std::vector<FlowResult> results = ReadResults();
        ASSERT_EQ(results.size(), 1 + c.requests) << ReadFile(RootFile("results"));
        EXPECT_EQ(results[0].code, c.code);
        EXPECT_EQ(results[0].visited, c.visited);
        // Hidden only when the elevated copy started: an error is shown.
        EXPECT_EQ(results[0].hidden, c.requests > 0);
        EXPECT_EQ(platform::ReadElevationRequests().size(), c.requests);
        const std::string logs = [&] {
            std::string all;
            for (const auto& e : fs::directory_iterator(PlatformFolder() + "/Setup/qpa_2/Logs"))
                all += ReadFile(e.path());
            return all;
        }();
        if (c.lockedAgentFolder && c.administrator) {
            EXPECT_NE(logs.find("Failed to repair file/folder permissions: path=" + agent),
                      std::string::npos)
                << logs;
        }
        for (const auto& e : fs::directory_iterator(PlatformFolder() + "/Setup/qpa_2/Logs"))
            fs::remove(e.path());
    }
}

// The same with the setup program itself, without a display: the first
// process asks once and ends with 0; its elevated copy, still no
// administrator, ends on 36.
TEST_F(ElevationFlowTest, TheSetupProgramAsksOnceForItsElevatedCopy) {
    Hook("record");
    const std::string setup = LinkProgram(
        Signed().setupPath, "Tarnwick-Setup-" + std::to_string(::getpid()) + "-real.exe");
    launch_ = {"-u", "DISPLAY", "KORVALEN_WINDOW=headless", setup};
    EXPECT_EQ(RunTree(Standard({"--mode=setup", "--session=5150"}), true), 0);

    const auto requests = platform::ReadElevationRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              (std::vector<std::string>{setup, "--cmdver=2", "--elevated", "--locale=enUS",
                                        "--mode=setup", "--region=US", "--session=5150"}));
    std::string logs;
    for (const auto& e : fs::directory_iterator(PlatformFolder() + "/Setup/qpa_2/Logs"))
        logs += ReadFile(e.path());
    const std::string respawn = "Respawning bootstrapper: path=" + setup + " elevate=1 ";
    const size_t first = logs.find(respawn);
    EXPECT_NE(first, std::string::npos) << logs;
    EXPECT_EQ(logs.find(respawn, first + 1), std::string::npos) << logs;
    EXPECT_NE(logs.find("Posting exception to controller: BootstrapperException(code=" +
                        FormatBootstrapperErrorCode(36)),
              std::string::npos)
        << logs;
}

// The elevated copy's arguments arrive as separate arguments or as the one
// argument "--elevated --..." of the elevation restart; either way the copy
// knows it is the elevated one (not an administrator: 36, no new request).
TEST_F(ElevationFlowTest, TheElevatedCopyReadsBothForms) {
    Hook("record");
    const std::vector<std::vector<std::string>> forms = {
        {"--elevated", "--mode=setup", "--locale=enUS", "--region=US"},
        {"--elevated --mode=setup --locale=enUS --region=US"},
    };
    for (const auto& arguments : forms) {
        SCOPED_TRACE(arguments.size());
        WriteFile(RootFile("results"), "");
        EXPECT_EQ(RunTree(arguments, true), 0);
        const std::vector<FlowResult> results = ReadResults();
        ASSERT_EQ(results.size(), 1u) << ReadFile(RootFile("results"));
        EXPECT_TRUE(results[0].elevated);
        EXPECT_EQ(results[0].code, FormatBootstrapperErrorCode(36));
        EXPECT_TRUE(platform::ReadElevationRequests().empty());
    }
}

}  // namespace
}  // namespace Bootstrapper
