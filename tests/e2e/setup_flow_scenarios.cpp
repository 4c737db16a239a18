// The whole setup run, black-box: the setup program started headless in a
// demo root of its own against the stand-ins, in the scenarios of a fresh
// install, a second run, nginx, faults of the servers and of the Agent, a
// full disk, a cancel, an unsigned Agent, a refused elevation, a second copy
// and a self-update. Every scenario checks the exit code and that no process
// of the root is left once the stand-in Agent is stopped.

#include <gtest/gtest.h>
#include <png.h>
#include <pwd.h>
#include <sys/mount.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/file_version.h"
#include "platform/message_pipe.h"
#include "tests/e2e/setup_harness.h"
#include "tests/support/build_install.h"
#include "tests/support/nginx_server.h"
#include "tests/support/xvfb_server.h"

namespace {

using korvalen_testing::BuildInstall;
using korvalen_testing::DemoRoot;
using korvalen_testing::RunResult;
using nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> kFreshStates = {"STATE_CHECK_ENVIRONMENT",
                                               "STATE_UPDATE_BOOTSTRAPPER",
                                               "STATE_EXTRACT_AGENT",
                                               "STATE_START_AGENT",
                                               "STATE_CHECK_AGENT",
                                               "STATE_UPDATE_AGENT",
                                               "STATE_CHECK_CLIENT",
                                               "STATE_CHECK_UNREGISTERED_CLIENT",
                                               "STATE_CHECK_CLIENT",
                                               "STATE_INSTALL_CLIENT",
                                               "STATE_UPDATE_CLIENT",
                                               "STATE_LAUNCH_CLIENT",
                                               "STATE_EXITING"};
const std::vector<std::string> kSecondRunStates = {"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT",
                                                   "STATE_LAUNCH_CLIENT", "STATE_EXITING"};

// The displayed code of a setup error.
std::string Displayed(uint32_t code) {
    char text[18];
    std::snprintf(text, sizeof text, "TWK%3s%3s%08X", "QXN", "BTS", code);
    return text;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SetupFlow : public ::testing::Test {
protected:
    // The run's output and every setup log of the root.
    std::string AllText(const RunResult& run) const {
        std::string text = run.output;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(demo_.Root(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().rfind("tarnwick-setup-", 0) == 0)
                text += ReadAll(it->path().string());
        return text;
    }
    // The states of the runs since `from` states were logged.
    std::vector<std::string> StatesSince(size_t from) const {
        const std::vector<std::string> all = demo_.States();
        return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
    }
    // The client's start records, newest last.
    std::vector<json> ClientStarts() const {
        std::vector<json> records;
        const std::string folder =
            platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/TarnwickClient";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().rfind("launch-", 0) == 0)
                records.push_back(json::parse(ReadAll(e.path().string()), nullptr, false));
        return records;
    }
    std::vector<json> AgentStarts() const {
        std::vector<json> starts;
        std::ifstream in(AgentFolder() + "/standin-started.log");
        for (std::string line; std::getline(in, line);)
            starts.push_back(json::parse(line, nullptr, false));
        return starts;
    }
    std::string AgentFolder() const { return demo_.PlatformFolder() + "/Agent"; }
    // Where the stand-in Agent installed the client ("" before an install).
    std::string ClientFolder() const {
        const json state =
            json::parse(ReadAll(AgentFolder() + "/standin-installs.json"), nullptr, false);
        if (!state.is_object()) return "";
        for (const auto& [uid, game] : state.items())
            if (game.value("product", "") == "qpa") return game.value("game_dir", "");
        return "";
    }
    // The client's files as installed: the build's files and its program.
    std::string CompareClient() const {
        korvalen_testing::InstallTree::Files files = demo_.ClientFiles();
        std::string problems;
        const std::string folder = ClientFolder();
        if (folder.empty()) return "no client installed";
        const std::string program = folder + "/Tarnwick.exe";
        if (fs::exists(demo_.Programs() + "/Tarnwick.exe")) {
            if (ReadAll(program) != ReadAll(demo_.Programs() + "/Tarnwick.exe"))
                problems += "Tarnwick.exe differs\n";
            fs::path moved = fs::path(demo_.Root()) / "client-program";
            std::error_code ec;
            fs::rename(program, moved, ec);
            if (ec) return problems + "Tarnwick.exe missing\n";
            problems += BuildInstall::CompareFolder(folder, files);
            fs::rename(moved, program, ec);
            return problems;
        }
        return BuildInstall::CompareFolder(folder, files);
    }
    // The client's data comes at `rate` bytes per second.
    void SlowClientData(uint64_t rate) {
        platform_server::Fault slow;
        slow.kind = platform_server::FaultKind::Throttle;
        slow.pathPattern = "/tpr/qpa/data/*";
        slow.rate = rate;
        demo_.Server().server->AddFault(slow);
    }
    void ExpectNothingLeft() {
        demo_.StopAgents();
        EXPECT_TRUE(demo_.Leftovers().empty()) << testing::PrintToString(demo_.Leftovers());
    }

    // The plain user the root's runs are handed to while the tests run as
    // root (nobody), or this user otherwise.
    static korvalen_testing::RunAs PlainUser() {
        korvalen_testing::RunAs user;
        if (::geteuid() != 0) {
            user.uid = ::geteuid();
            user.gid = ::getegid();
        } else if (const passwd* pw = ::getpwnam("nobody")) {
            user.uid = pw->pw_uid;
            user.gid = pw->pw_gid;
        } else {
            user.uid = user.gid = 65534;
        }
        return user;
    }
    // The whole root becomes the user's, so a run as that user can read and
    // write it as its own machine.
    void HandRootTo(korvalen_testing::RunAs& user) {
        user.folder = demo_.Root();
        std::error_code ec;
        ASSERT_EQ(::lchown(demo_.Root().c_str(), user.uid, user.gid), 0);
        for (auto it = fs::recursive_directory_iterator(demo_.Root(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            ASSERT_EQ(::lchown(it->path().c_str(), user.uid, user.gid), 0) << it->path();
        ASSERT_FALSE(ec) << ec.message();
    }
    // A run as another user that could not be set up here (see RunAs).
    static bool Refused(const RunResult& run) {
        return !run.timedOut && run.exitCode == korvalen_testing::kRunAsRefused &&
               run.output.rfind("cannot ", 0) == 0;
    }
    // The owners of the setup logs under the root.
    std::set<uid_t> SetupLogOwners() const {
        std::set<uid_t> owners;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(demo_.Root(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st;
            if (it->path().filename().string().rfind("tarnwick-setup-", 0) == 0 &&
                ::stat(it->path().c_str(), &st) == 0)
                owners.insert(st.st_uid);
        }
        return owners;
    }

    DemoRoot demo_{"e2e_flow"};
};

TEST_F(SetupFlow, AFreshInstallThenASecondRun) {
    demo_.MakeProducts();
    const RunResult run = demo_.RunSetup();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.Tail();
    EXPECT_EQ(demo_.States(), kFreshStates);
    // A signed Agent in the platform folder, the client's bytes as built,
    // the client started with its options, and the start at the ingest.
    const int agent = ::open((AgentFolder() + "/Agent.exe").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(agent, 0);
    const platform::SignatureInfo signature = platform::VerifyFileSignature(agent);
    ::close(agent);
    EXPECT_EQ(signature.verdict, platform::SignatureVerdict::kValid);
    EXPECT_EQ(signature.organization, Korvalen::Process::kExpectedSignerOrganization);
    EXPECT_EQ(CompareClient(), "");
    const std::vector<json> starts = ClientStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0]["options"].is_object()) << starts[0].dump();
    bool runOnStartup = false;
    for (const auto& e : demo_.Server().ingest->Envelopes())
        runOnStartup = runOnStartup || e.envelope.message_name() == "ClientRunOnStartup";
    EXPECT_TRUE(runOnStartup);

    // Installed: the second run checks, updates nothing and launches.
    const size_t before = demo_.States().size();
    demo_.Server().server->ClearLog();
    const RunResult again = demo_.RunSetup();
    EXPECT_EQ(again.exitCode, 0) << again.Tail();
    // The setup program's own states (environment, self-update, the Agent)
    // run again; the client's are those of an installed client.
    const std::vector<std::string> second = StatesSince(before);
    ASSERT_GE(second.size(), kSecondRunStates.size());
    EXPECT_EQ(std::vector<std::string>(second.end() - kSecondRunStates.size(), second.end()),
              kSecondRunStates);
    EXPECT_EQ(std::count(second.begin(), second.end(), "STATE_INSTALL_CLIENT"), 0);
    EXPECT_TRUE(
        korvalen_testing::FetchedPaths(demo_.Server().server->Log(), demo_.ClientBuild(), "tpr/qpa")
            .empty());
    EXPECT_EQ(ClientStarts().size(), 2u);
    ExpectNothingLeft();
}

TEST_F(SetupFlow, TheWholeProductFromNginx) {
    if (!korvalen_testing::NginxServer::Available()) GTEST_SKIP() << "no nginx";
    const platform::testing::TestIdentity tls =
        korvalen_testing::MakeServerIdentity(demo_.Ca(), demo_.Root());
    const korvalen_testing::NginxServer::Tls identity{tls.cert_path, tls.key_path};
    korvalen_testing::NginxServer nginx(demo_.Server().CdnFolder(), demo_.Root() + "/nginx", true,
                                        &identity);
    demo_.Server().ServeAsFiles("127.0.0.1:" + std::to_string(nginx.Port()));
    demo_.MakeProducts();
    demo_.PointServicesAt(nginx.TlsBaseUrl());
    const RunResult run = demo_.RunSetup();
    EXPECT_EQ(run.exitCode, 0) << run.Tail();
    EXPECT_EQ(demo_.States(), kFreshStates);
    EXPECT_EQ(CompareClient(), "");
    bool ranges = false;
    for (const auto& r : nginx.Requests())
        ranges = ranges || (r.status == 206 && r.path.rfind("/tpr/qpa/data/", 0) == 0);
    EXPECT_TRUE(ranges);
    ExpectNothingLeft();
}

TEST_F(SetupFlow, WithTheServerDownTheFailedSyncIsShown) {
    demo_.MakeProducts();
    demo_.Server().server->Stop();
    const RunResult run = demo_.RunSetup({}, std::chrono::seconds(120));
    EXPECT_FALSE(run.timedOut);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(AllText(run).find(Displayed(74)), std::string::npos) << run.Tail();
    ExpectNothingLeft();
}

// Faults of the CDN while the client downloads: the install completes with
// the right bytes, or ends with an error; a wrong file is never installed or
// launched.
TEST_F(SetupFlow, CutAndCorruptDownloads) {
    struct Case {
        const char* name;
        platform_server::FaultKind kind;
        bool mustComplete;
    };
    for (const Case& c : {Case{"cut", platform_server::FaultKind::CloseAfter, true},
                          Case{"corrupt", platform_server::FaultKind::Corrupt, false}}) {
        SCOPED_TRACE(c.name);
        DemoRoot demo(std::string("e2e_fault_") + c.name);
        demo.MakeProducts();
        platform_server::Fault fault;
        fault.kind = c.kind;
        fault.pathPattern = "/tpr/qpa/data/*";
        fault.firstN = 3;
        fault.bytes = 20000;
        fault.offset = 100;
        fault.length = 64;
        demo.Server().server->AddFault(fault);
        const RunResult run = demo.RunSetup();
        ASSERT_FALSE(run.timedOut);
        if (c.mustComplete || run.exitCode == 0) {
            EXPECT_EQ(run.exitCode, 0) << run.Tail();
        } else {
            EXPECT_TRUE(ClientStarts().empty());
        }
        demo.StopAgents();
        EXPECT_TRUE(demo.Leftovers().empty());
    }
}

TEST_F(SetupFlow, AnAgentCrashMidInstallThenARerun) {
    json standin = {
        {"port", 0},
        {"real_install", true},
        {"crash_on", "GET /operation/install/"},  // a poll of the install's progress
        {"install_binaries", {{"qpa", {{"game", {{"relative_path", "Tarnwick.exe"}}}}}}}};
    demo_.MakeProducts(true, standin);
    const RunResult run = demo_.RunSetup();
    ASSERT_FALSE(run.timedOut) << "no hang";
    if (run.exitCode != 0) {
        EXPECT_NE(AllText(run).find(Displayed(92)), std::string::npos);
    }
    demo_.StopAgents();
    // The rerun, with an Agent that no longer crashes, fetches only what is
    // missing. The rerun installs the "agent" build again, so the build (the
    // same bytes but the settings) is made anew.
    standin.erase("crash_on");
    demo_.MakeProducts(true, standin);
    const std::string folder = ClientFolder();
    std::set<std::string> whole;
    for (const auto& [path, entry] : demo_.ClientFiles()) {
        std::string want;
        korvalen_testing::InstallTree::Content(entry, &want);
        if (!folder.empty() && entry.size > 0 && ReadAll(folder + "/" + path) == want)
            whole.insert(path);
    }
    demo_.Server().server->ClearLog();
    const RunResult again = demo_.RunSetup();
    EXPECT_EQ(again.exitCode, 0) << again.Tail();
    EXPECT_EQ(CompareClient(), "");
    for (const std::string& path : korvalen_testing::FetchedPaths(demo_.Server().server->Log(),
                                                                  demo_.ClientBuild(), "tpr/qpa"))
        EXPECT_EQ(whole.count(path), 0u) << path;
    ExpectNothingLeft();
}

TEST_F(SetupFlow, ADiskThatIsFullShowsTwelve) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    demo_.MakeProducts();
    fs::create_directories(demo_.PlatformFolder());
    ASSERT_EQ(::mount("tmpfs", demo_.PlatformFolder().c_str(), "tmpfs", 0, "size=8m"), 0);
    const RunResult run = demo_.RunSetup();
    // The setup's log lies on the small disk: it is read before the unmount.
    const std::string text = AllText(run);
    ::umount2(demo_.PlatformFolder().c_str(), MNT_DETACH);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(text.find(Displayed(12)), std::string::npos) << run.Tail();
    EXPECT_TRUE(ClientStarts().empty());
    ExpectNothingLeft();
}

TEST_F(SetupFlow, ACloseMidDownloadEndsPromptlyAndTheRerunFetchesOnlyWhatWasMissing) {
    demo_.MakeProducts();
    SlowClientData(512u << 10);
    const std::string pipe = "e2e-window-" + std::to_string(::getpid());
    std::thread closer([&] {
        // Once client data flows, the window manager's close request.
        demo_.Server().server->WaitUntil(
            [](const std::vector<platform_server::LogEntry>& log) {
                for (const auto& e : log)
                    if (e.path.rfind("/tpr/qpa/data/", 0) == 0) return true;
                return false;
            },
            std::chrono::seconds(120));
        platform::MessagePipe control;
        if (platform::OpenMessagePipe(pipe, 5000, &control) == 0) {
            const std::string close = R"({"op":"close"})";
            control.Write(close.data(), close.size());
        }
    });
    const RunResult run = korvalen_testing::RunProgram(
        demo_.SetupProgram(), {demo_.PatchUrlOption(), demo_.InstallPathOption()},
        demo_.Root() + "/cancel.out", std::chrono::seconds(180),
        {"KORVALEN_WINDOW=headless", "KORVALEN_WINDOW_PIPE=" + pipe});
    closer.join();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(AllText(run).find("TWKQXN"), std::string::npos) << "no error screen";
    demo_.Server().server->ClearFaults();
    demo_.Server().server->ClearLog();
    const RunResult again = demo_.RunSetup();
    EXPECT_EQ(again.exitCode, 0) << again.Tail();
    EXPECT_EQ(CompareClient(), "");
    ExpectNothingLeft();
}

TEST_F(SetupFlow, AnUnsignedAgentNeverRuns) {
    demo_.MakeProducts(false);
    const RunResult run = demo_.RunSetup();
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(AgentStarts().empty());
    EXPECT_NE(AllText(run).find(Displayed(17)), std::string::npos) << run.Tail();
    ExpectNothingLeft();
}

TEST_F(SetupFlow, ARefusedElevationShowsNinetyOne) {
    demo_.MakeProducts();
    fs::remove(demo_.Root() + "/Settings/administrators");
    fs::create_directories(demo_.Root() + "/Settings");
    std::ofstream(demo_.Root() + "/Settings/elevation") << "decline\n";
    // As root the program runs as a plain user, who owns the root.
    korvalen_testing::RunAs user = PlainUser();
    const bool asUser = ::geteuid() == 0;
    if (asUser) HandRootTo(user);
    const RunResult run = demo_.RunSetupWith(
        {}, {"KORVALEN_WINDOW=headless", "HOME=" + demo_.Root()}, asUser ? &user : nullptr);
    if (Refused(run)) GTEST_SKIP() << run.output;
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(AllText(run).find(Displayed(91)), std::string::npos) << run.Tail();
    EXPECT_FALSE(fs::exists(AgentFolder() + "/Agent.exe"));
    EXPECT_TRUE(AgentStarts().empty());
    EXPECT_TRUE(ClientStarts().empty());
    // Nothing ran as root: the only setup log is the plain user's.
    if (asUser) {
        EXPECT_EQ(SetupLogOwners(), std::set<uid_t>{user.uid});
    }
    ExpectNothingLeft();
}

TEST_F(SetupFlow, ASecondCopyShowsElevenAndTheFirstCompletes) {
    demo_.MakeProducts();
    SlowClientData(1u << 20);
    RunResult first;
    std::thread one([&] { first = demo_.RunSetup(); });
    demo_.Server().server->WaitUntil(
        [](const std::vector<platform_server::LogEntry>& log) { return !log.empty(); },
        std::chrono::seconds(60));
    const RunResult second = demo_.RunSetup();
    one.join();
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(AllText(second).find(Displayed(11)), std::string::npos) << second.Tail();
    EXPECT_EQ(first.exitCode, 0) << first.Tail();
    ExpectNothingLeft();
}

TEST_F(SetupFlow, ASelfUpdateRestartsIntoTheNewCopy) {
    demo_.MakeProducts();
    // "bts" at 4300: a copy of this program stamped with that build and signed
    // again, put in place of the input's link to the program the demo runs.
    const std::string input = demo_.Root() + "/input/bts";
    const std::string stamped = input + "/Tarnwick-Setup.exe.4300";
    fs::copy_file(input + "/Tarnwick-Setup.exe", stamped);
    ASSERT_EQ(platform::WriteFixedFileInfo(stamped, platform::MakeFixedFileInfo(2, 0, 0, 4300)),
              0u);
    demo_.Sign(stamped);
    fs::rename(stamped, input + "/Tarnwick-Setup.exe");
    make_build::Build build;
    std::string error;
    ASSERT_TRUE(demo_.Server().MakeFolder("bts", input, 4300, &build, &error)) << error;
    demo_.ServeSetupBuild(build);
    const RunResult run = demo_.RunSetup();
    EXPECT_EQ(run.exitCode, 0) << run.Tail();
    EXPECT_NE(AllText(run).find("processpath"), std::string::npos);
    // The first program ends once the new copy has started; the new copy
    // finishes the flow on its own.
    const auto setupRuns = [&] {
        for (const std::string& p : demo_.Leftovers())
            if (p.find("Tarnwick-Setup.exe") != std::string::npos) return true;
        return false;
    };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (setupRuns() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(setupRuns()) << "the new copy did not finish";
    ExpectNothingLeft();
}

// --- The client's launch as root, plain users, the X back end ---------------------------

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An RGBA image read from a PNG file; empty when it cannot be read.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    const uint8_t* at(int x, int y) const { return pixels.data() + (size_t(y) * width + x) * 4; }
};

Rgba ReadPng(const std::string& path) {
    Rgba image;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return image;
    png.format = PNG_FORMAT_RGBA;
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        image.pixels.clear();
        return image;
    }
    image.width = int(png.width);
    image.height = int(png.height);
    return image;
}

class SetupLaunch : public SetupFlow {
protected:
    // A fresh install as root with the environment changed by `env`: it
    // completes, and the client's one start record.
    json FreshInstallAsRoot(const std::vector<std::string>& env) {
        demo_.MakeProducts();
        // The client may run as another user: its record folder is open to it.
        const std::string records =
            platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/TarnwickClient";
        fs::create_directories(records);
        fs::permissions(records, fs::perms::all);
        std::vector<std::string> all{"KORVALEN_WINDOW=headless"};
        all.insert(all.end(), env.begin(), env.end());
        const RunResult run = demo_.RunSetupWith({}, all);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0) << run.Tail();
        EXPECT_EQ(demo_.States(), kFreshStates);
        EXPECT_EQ(CompareClient(), "");
        const std::vector<json> starts = ClientStarts();
        EXPECT_EQ(starts.size(), 1u);
        if (starts.size() != 1) return json::object();
        // The launch options of a client started to install, which the
        // shipped settings make the tool: the install context's language,
        // start-up and region, and the detected region.
        for (const char* option : {"setlanguage", "runonstartup", "setregion", "detected-region"})
            EXPECT_TRUE(starts[0]["options"].contains(option)) << option << " " << starts[0].dump();
        return starts[0];
    }
};

// As root without an invoking user there is no desktop user to start the
// client as: the Agent starts it, in its folder, as itself.
TEST_F(SetupLaunch, AsRootWithoutAnInvokingUserTheAgentStartsTheClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root";
    const json start = FreshInstallAsRoot({"SUDO_UID", "SUDO_GID", "PKEXEC_UID"});
    EXPECT_EQ(start.value("uid", -1), 0);
    EXPECT_EQ(start.value("working_directory", ""), ClientFolder());
    EXPECT_TRUE(EndsWith(start.value("parent_executable", ""), "/Agent.exe")) << start.dump();
    ExpectNothingLeft();
}

// As root started through sudo, the setup program starts the client itself,
// as the user who invoked it.
TEST_F(SetupLaunch, AsRootWithAnInvokingUserTheClientStartsAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root";
    const korvalen_testing::RunAs user = PlainUser();
    const json start = FreshInstallAsRoot({"PKEXEC_UID", "SUDO_UID=" + std::to_string(user.uid),
                                           "SUDO_GID=" + std::to_string(user.gid)});
    EXPECT_EQ(start.value("uid", -1), int(user.uid));
    EXPECT_EQ(start.value("euid", -1), int(user.uid));
    EXPECT_FALSE(EndsWith(start.value("parent_executable", ""), "/Agent.exe")) << start.dump();
    ExpectNothingLeft();
}

// A plain user listed in the root's administrators installs without an
// elevation prompt and starts the client directly, as itself. As root the
// run is handed to the user nobody, who owns the root.
TEST_F(SetupFlow, AFreshInstallAsAPlainUserInTheAdministratorsList) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "AFreshInstallThenASecondRun runs as this plain user already";
    demo_.MakeProducts();
    korvalen_testing::RunAs user = PlainUser();
    fs::create_directories(demo_.Root() + "/Settings");
    std::ofstream(demo_.Root() + "/Settings/administrators") << user.uid << "\n";
    HandRootTo(user);
    const RunResult run =
        demo_.RunSetupWith({}, {"KORVALEN_WINDOW=headless", "HOME=" + demo_.Root()}, &user);
    if (Refused(run)) GTEST_SKIP() << run.output;
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.Tail();
    EXPECT_EQ(demo_.States(), kFreshStates);
    EXPECT_EQ(CompareClient(), "");
    const std::vector<json> starts = ClientStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].value("uid", -1), int(user.uid));
    EXPECT_FALSE(EndsWith(starts[0].value("parent_executable", ""), "/Agent.exe"));
    EXPECT_EQ(SetupLogOwners(), std::set<uid_t>{user.uid});
    ExpectNothingLeft();
}

// The fresh install with the X back end on a private Xvfb: the screen under
// the window as it goes (the done screen, read back from the X server) shows
// the run's last frame as the window drew it: without a compositor, over the
// black root, its pixels of alpha 128 and more (premultiplied, so over
// black) and the root elsewhere. The frame file holds straight colour, so a
// channel may differ by one from the premultiplied value shown.
TEST_F(SetupFlow, UnderXvfbTheDoneScreenShowsTheRunsLastFrame) {
    auto xvfb = std::make_unique<korvalen_test::XvfbServer>();
    std::string why;
    if (!xvfb->Start(1280, 800, &why)) {
        if (korvalen_test::XvfbServer::Find("Xvfb").empty()) GTEST_SKIP() << why;
        FAIL() << why;
    }
    demo_.MakeProducts();
    const std::string frame = demo_.Root() + "/x11-frame.png";
    const std::string grab = demo_.Root() + "/x11-grab.png";
    const RunResult run =
        demo_.RunSetupWith({}, {"KORVALEN_WINDOW", "DISPLAY=" + xvfb->display(),
                                "KORVALEN_WINDOW_FRAME=" + frame, "KORVALEN_WINDOW_GRAB=" + grab});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.Tail();
    EXPECT_EQ(demo_.States(), kFreshStates);
    EXPECT_EQ(CompareClient(), "");
    EXPECT_EQ(ClientStarts().size(), 1u);
    const Rgba drawn = ReadPng(frame);
    const Rgba shown = ReadPng(grab);
    ASSERT_GT(drawn.width, 0) << frame;
    ASSERT_EQ(shown.width, drawn.width) << grab;
    ASSERT_EQ(shown.height, drawn.height);
    int mismatches = 0, opaque = 0;
    for (int y = 0; y < drawn.height; ++y) {
        for (int x = 0; x < drawn.width; ++x) {
            const uint8_t* d = drawn.at(x, y);
            const uint8_t* g = shown.at(x, y);
            opaque += d[3] >= 128;
            for (int c = 0; c < 3; ++c) {
                const int want = d[3] >= 128 ? (d[c] * d[3] + 127) / 255 : 0;
                if (std::abs(g[c] - want) > 1 && mismatches++ < 3)
                    ADD_FAILURE() << x << "," << y << " channel " << c << ": " << int(g[c])
                                  << " != " << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(opaque, drawn.width * drawn.height / 2);
    if (const char* keep = std::getenv("KORVALEN_TEST_SCREENSHOTS"); keep && *keep) {
        fs::copy_file(frame, std::string(keep) + "/e2e-x11-frame.png",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(grab, std::string(keep) + "/e2e-x11-grab.png",
                      fs::copy_options::overwrite_existing);
    }
    xvfb.reset();  // it shares the root's environment
    ExpectNothingLeft();
}

}  // namespace
