#include "core/process/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/file/file_system.h"
#include "platform/code_signature.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace Korvalen::Process {
namespace {

namespace fs = std::filesystem;

LaunchParams Shell(const std::string& script) {
    LaunchParams p;
    p.arguments = {"-c", script};
    return p;
}

std::string KernelThreadName(uint32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

char ProcessState(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string p, comm;
    char state = 0;
    return (in >> p >> comm >> state) ? state : 0;
}

// Runs this test program again as the unprivileged user with only the test
// `HelperMode.OrdinaryUserScenario`, which plays `scenario`; answers its exit
// code.
// A fresh process, since a forked copy of this threaded one must not start
// threads of its own.
uint32_t RunAsNobody(const std::string& scenario) {
    ::setenv("KORVALEN_LAUNCH_SCENARIO", scenario.c_str(), 1);
    platform::SpawnOptions o;
    o.arguments = {"--gtest_filter=HelperMode.OrdinaryUserScenario"};
    o.as_user = true;
    o.uid = 65534;
    o.gid = 65534;
    platform::ChildProcess child;
    uint32_t code = 99;
    if (platform::SpawnProcess(fs::read_symlink("/proc/self/exe"), o, &child) == 0)
        platform::WaitForProcess(&child, -1, &code);
    ::unsetenv("KORVALEN_LAUNCH_SCENARIO");
    return code;
}

TEST(BuildCommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"a", "c d", "e\"f"}, R"(a "c d" "e\"f")"},
        {{"C:\\Program Files\\x"}, R"("C:\\Program Files\\x")"},
        {{"C:\\dir\\x"}, R"(C:\dir\x)"},
        {{"two\nlines"}, "\"two\nlines\""},  // one argument stays one argument
        {{"tab\there", ""}, "\"tab\there\" "},
    };
    for (const Case& c : cases) {
        std::string line;
        EXPECT_TRUE(BuildCommandLine(c.arguments, &line));
        EXPECT_EQ(line, c.line);
    }
    std::string appended = "prog";
    BuildCommandLine({"x"}, &appended);
    EXPECT_EQ(appended, "prog x");
}

int g_callbackValue = 0;
void OnExit(void* value) {
    g_callbackValue = *static_cast<int*>(value);
}

TEST(Launch, MonitorRecordsTheExitCodeAndCallsBack) {
    int token = 42;
    LaunchParams p = Shell("exit 7");
    p.wait = 1;
    p.exitCallback = OnExit;
    p.userValue = &token;
    LaunchResult r;
    r.monitor = 1;
    ASSERT_TRUE(Launch("/bin/sh", p, &r));
    // With wait set, the process has ended when Launch returns.
    EXPECT_EQ(r.status.load(), LaunchStatus_Ended);
    EXPECT_EQ(r.result.load(), LaunchResult_Ok);
    EXPECT_EQ(r.exitCode.load(), 7u);
    EXPECT_GT(r.processId.load(), 0u);
    EXPECT_EQ(g_callbackValue, 42);
    ASSERT_NE(r.monitorThread, nullptr);
    EXPECT_EQ(std::string(r.monitorThread->Name()),
              "Process Monitor Thread (PID: " + std::to_string(r.processId.load()) + ")");
}

TEST(Launch, ArgumentsArriveWholeInTheWorkingDirectory) {
    LaunchParams p = Shell(
        R"sh([ $# -eq 2 ] && [ "$1" = "$(printf 'x\ny')" ] && [ "$2" = 'a "b"' ] && [ "$(pwd)" = / ])sh");
    p.arguments.insert(p.arguments.end(), {"sh", "x\ny", "a \"b\""});  // "sh" becomes $0
    p.workingDirectory = "/";
    p.wait = 1;
    LaunchResult r;
    r.monitor = 1;
    ASSERT_TRUE(Launch("/bin/sh", p, &r));
    EXPECT_EQ(r.exitCode.load(), 0u);
}

size_t ThreadCount() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.exists() ? 1 : 0;
    return n;
}

uint32_t ParentOf(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string p, comm;
    char state = 0;
    uint32_t parent = 0;
    return (in >> p >> comm >> state >> parent) ? parent : 0;
}

// A detached start (the crash handler's) makes no thread: the program is a
// grandchild that the system reaps; a start failure is still answered.
TEST(Launch, ADetachedStartMakesNoThread) {
    LaunchParams p = Shell("exec sleep 5");
    p.detached = 1;
    LaunchResult r;
    const size_t before = ThreadCount();
    ASSERT_TRUE(Launch("/bin/sh", p, &r));
    EXPECT_EQ(ThreadCount(), before);
    const uint32_t pid = r.processId.load();
    ASSERT_GT(pid, 0u);
    EXPECT_NE(ParentOf(pid), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const std::string plain =
        fs::temp_directory_path() / ("not-a-program-" + std::to_string(::getpid()));
    std::ofstream(plain) << "text";
    EXPECT_FALSE(Launch(plain.c_str(), p, &r));  // not executable
    EXPECT_EQ(r.win32Error.load(), 5u);
    fs::remove(plain);
}

TEST(Launch, FailuresStartNothing) {
    platform::ScopedTestRoot root("launch");
    const std::string data = root.str() + "/data.txt";
    std::ofstream(data) << "not a program";
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_write);
    LaunchParams withNul = Shell("exit 0");
    withNul.arguments.push_back(std::string("a\0b", 3));
    struct Case {
        const char* path;
        const LaunchParams* params;
        int32_t result;
    } cases[] = {
        {"/tmp", nullptr, LaunchResult_NotAFile},
        {"/no/such/program", nullptr, LaunchResult_NotAFile},
        {nullptr, nullptr, LaunchResult_NotAFile},
        {data.c_str(), nullptr, LaunchResult_Declined},
        {"/bin/sh", &withNul, LaunchResult_BadCommandLine},
    };
    const LaunchParams plain;
    for (const Case& c : cases) {
        LaunchResult r;
        r.monitor = 1;
        EXPECT_FALSE(Launch(c.path, c.params ? *c.params : plain, &r)) << c.path;
        EXPECT_EQ(r.result.load(), c.result) << (c.path ? c.path : "null");
        EXPECT_EQ(r.status.load(), LaunchStatus_NotStarted);
        EXPECT_EQ(r.monitorThread, nullptr);
    }
}

TEST(Launch, CancelEndsTheMonitorAtOnceAndTheProcessRunsOn) {
    LaunchResult r;
    r.monitor = 1;
    ASSERT_TRUE(Launch("/bin/sh", Shell("exec sleep 5"), &r));
    ASSERT_NE(r.monitorThread, nullptr);
    EXPECT_EQ(KernelThreadName(r.monitorThread->threadId.load()), "Process Monitor");
    const uint32_t pid = r.processId.load();

    const auto start = std::chrono::steady_clock::now();
    r.cancel.store(1);
    Thread::Join(r.monitorThread);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1000));  // one monitor slice, 100 ms
    EXPECT_EQ(r.result.load(), LaunchResult_Cancelled);
    EXPECT_EQ(r.status.load(), LaunchStatus_Running);
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);  // still running

    // Once it ends it is reaped, never left a zombie.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    char state = 'Z';
    for (int i = 0; i < 500 && (state = ProcessState(pid)) != 0; ++i) ::usleep(10000);
    EXPECT_EQ(state, 0);
}

TEST(Launch, TimeoutEndsTheMonitor) {
    LaunchParams p = Shell("exec sleep 5");
    p.timeout = 50;
    p.wait = 1;
    LaunchResult r;
    r.monitor = 1;
    ASSERT_TRUE(Launch("/bin/sh", p, &r));
    EXPECT_EQ(r.result.load(), LaunchResult_TimedOut);
    ::kill(static_cast<pid_t>(r.processId.load()), SIGKILL);
}

int OpenDescriptorCount() {
    int count = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) count += e.exists() ? 1 : 0;
    return count;
}

TEST(Launch, AMonitorWhoseChildIsReapedElsewhereStillClosesItsHandle) {
    // With SIGCHLD ignored the kernel reaps every child itself, so the monitor
    // never gets the exit status.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const int before = OpenDescriptorCount();
    {
        LaunchParams p = Shell("exit 3");
        p.wait = 1;
        LaunchResult r;
        r.monitor = 1;
        ASSERT_TRUE(Launch("/bin/sh", p, &r));
        EXPECT_EQ(r.status.load(), LaunchStatus_Ended);
    }
    const int after = OpenDescriptorCount();
    ::sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(after, before);
}

class ElevationLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to test both sides of elevation";
        fs::create_directories(root_.path() / "Settings");
        ::chown((root_.path() / "Settings").c_str(), 65534, 65534);
        // The ordinary user runs this test binary and writes into the root:
        // a checkout or temporary folder behind a private folder stops it.
        const std::string binary = fs::read_symlink("/proc/self/exe");
        const std::string settings = (root_.path() / "Settings").string();
        if (const char* unreachable =
                UnreachableForNobody({{binary, R_OK | X_OK}, {settings, W_OK | X_OK}}))
            GTEST_SKIP() << "user nobody cannot reach " << unreachable
                         << " (a private folder on its way), so the elevation tests cannot run";
    }
    // The first path that user nobody cannot use as asked, or null.
    static const char* UnreachableForNobody(const std::vector<std::pair<std::string, int>>& paths) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
            for (size_t i = 0; i < paths.size(); ++i)
                if (::access(paths[i].first.c_str(), paths[i].second) != 0)
                    ::_exit(static_cast<int>(i + 1));
            ::_exit(0);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return "the test binary";
        const int code = WEXITSTATUS(status);
        if (code == 0) return nullptr;
        if (code == 255) return "anything (cannot become user nobody)";
        static std::string path;
        path = paths[static_cast<size_t>(code - 1)].first;
        return path.c_str();
    }
    void Hook(const char* word) { std::ofstream(root_.path() / "Settings" / "elevation") << word; }
    platform::ScopedTestRoot root_{"launch_elevation"};
};

// The ordinary user's side of the elevation tests; runs only when started by
// them. A helper mode, kept out of the registered tests (see korvalen_tests).
TEST(HelperMode, OrdinaryUserScenario) {
    const char* scenario = std::getenv("KORVALEN_LAUNCH_SCENARIO");
    if (!scenario) GTEST_SKIP() << "runs only as the child of the elevation tests";
    ASSERT_NE(::geteuid(), 0u);
    LaunchParams p = Shell("exit 4");
    p.mode = LaunchMode_Elevated;
    p.wait = 1;
    LaunchResult r;
    r.monitor = 1;
    if (std::string(scenario) == "pkexec") {
        // The real pkexec, without an authentication agent: it ends at once
        // and nothing runs as root.
        const std::string marker = std::string(std::getenv("KORVALEN_ROOT")) + "/ran-as-root";
        LaunchParams q = Shell("touch " + marker);
        q.mode = LaunchMode_Elevated;
        LaunchResult declined;
        EXPECT_FALSE(Launch("/bin/sh", q, &declined));
        EXPECT_EQ(declined.result.load(), LaunchResult_Declined);
        EXPECT_FALSE(fs::exists(marker));
        return;
    }
    if (std::string(scenario) == "decline") {
        EXPECT_FALSE(Launch("/bin/sh", p, &r));
        EXPECT_EQ(r.result.load(), LaunchResult_Declined);
        EXPECT_EQ(r.win32Error.load(), 1223u);
        // Without elevation the start is a plain one.
        p.mode = LaunchMode_DeElevated;
        LaunchResult plain;
        plain.monitor = 1;
        ASSERT_TRUE(Launch("/bin/sh", p, &plain));
        EXPECT_EQ(plain.exitCode.load(), 4u);
    } else {
        ASSERT_TRUE(Launch("/bin/sh", p, &r));
        EXPECT_EQ(r.exitCode.load(), 4u);
    }
}

TEST_F(ElevationLaunch, DeclinedOrRecordedForAnOrdinaryUser) {
    Hook("decline");
    EXPECT_EQ(RunAsNobody("decline"), 0u);
    EXPECT_TRUE(platform::ReadElevationRequests().empty());
    Hook("record");
    EXPECT_EQ(RunAsNobody("record"), 0u);
    const auto requests = platform::ReadElevationRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (std::vector<std::string>{"/bin/sh", "-c", "exit 4"}));
}

TEST_F(ElevationLaunch, AnAdministratorStartsDirectlyOrAsTheDesktopUser) {
    Hook("decline");
    LaunchParams p = Shell("exit 3");
    p.mode = LaunchMode_Elevated;  // already elevated: no prompt
    p.wait = 1;
    LaunchResult r;
    r.monitor = 1;
    ASSERT_TRUE(Launch("/bin/sh", p, &r));
    EXPECT_EQ(r.exitCode.load(), 3u);

    ::unsetenv("SUDO_UID");
    ::unsetenv("PKEXEC_UID");
    LaunchParams de = Shell(R"sh([ "$(id -u)" = 65534 ])sh");
    de.mode = LaunchMode_DeElevated;
    de.wait = 1;
    LaunchResult none;
    EXPECT_FALSE(Launch("/bin/sh", de, &none));
    EXPECT_EQ(none.result.load(), LaunchResult_DeElevationFailed);

    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("SUDO_GID", "65534", 1);
    LaunchResult asUser;
    asUser.monitor = 1;
    ASSERT_TRUE(Launch("/bin/sh", de, &asUser));
    EXPECT_EQ(asUser.exitCode.load(), 0u);
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
}

TEST_F(ElevationLaunch, RealPkexecWithoutAnAgentIsDeclined) {
    if (platform::FindElevationHelper().empty()) GTEST_SKIP() << "pkexec is not installed";
    Hook("none");
    EXPECT_EQ(RunAsNobody("pkexec"), 0u);
}

// The elevation helper's process counts as started only once it runs the
// program; ending first, or taking too long, does not.
TEST(ElevationHelper, StartedOnlyOnceTheProgramRuns) {
    struct Case {
        const char* script;
        HelperOutcome outcome;
        uint32_t exitCode;
    } cases[] = {
        {"exit 126", HelperOutcome::kEnded, 126},
        {"exit 127", HelperOutcome::kEnded, 127},
        {"exec /bin/sleep 30", HelperOutcome::kStarted, 0},
        {"/bin/sleep 30; exit 0", HelperOutcome::kTimedOut, 0},  // runs it as a child
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        platform::SpawnOptions options;
        options.arguments = {"-c", c.script};
        platform::ChildProcess child;
        ASSERT_EQ(platform::SpawnProcess("/bin/sh", options, &child), 0u);
        uint32_t exitCode = 0;
        EXPECT_EQ(WaitForHelperExec(child, "/bin/sleep", 300, &exitCode), c.outcome);
        if (c.outcome == HelperOutcome::kEnded) {
            EXPECT_EQ(exitCode, c.exitCode);
        } else {
            platform::TerminateProcess(child, true);
            platform::WaitForProcess(&child, -1, &exitCode);
        }
    }
}

TEST(ElevationHelper, OnlyTheDisplayAndLanguageReachTheProgram) {
    platform::ScopedTestRoot root("elevation_helper");
    ::setenv("DISPLAY", ":7", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::setenv("LD_PRELOAD", "/tmp/x.so", 1);
    const std::vector<std::string> arguments =
        ElevationHelperArguments("/opt/p/setup", {"--elevated", "a=b"});
    ::unsetenv("DISPLAY");
    ::unsetenv("LC_ALL");
    ::unsetenv("LD_PRELOAD");
    ASSERT_GE(arguments.size(), 5u);
    EXPECT_EQ(arguments.front(), "/usr/bin/env");
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 3, arguments.end()),
              (std::vector<std::string>{"/opt/p/setup", "--elevated", "a=b"}));
    const std::vector<std::string> variables(arguments.begin() + 1, arguments.end() - 3);
    EXPECT_NE(std::find(variables.begin(), variables.end(), "DISPLAY=:7"), variables.end());
    EXPECT_NE(std::find(variables.begin(), variables.end(), "LC_ALL=C.UTF-8"), variables.end());
    for (const std::string& v : variables) {
        const std::string name = v.substr(0, v.find('='));
        EXPECT_TRUE(name == "DISPLAY" || name == "XAUTHORITY" || name == "LANG" ||
                    name.rfind("LC_", 0) == 0)
            << v;  // never KORVALEN_ROOT, LD_PRELOAD or PATH
    }
}

TEST(LaunchSigned, StartsOnlyAFileSignedByTheMaker) {
    platform::ScopedTestRoot root("launch_signed");
    auto ca = platform::testing::MakeTestCa(root.str(), "ca");
    platform::testing::TrustTestCa(ca, "ca");
    platform::testing::CertOptions o;
    o.organization = kExpectedSignerOrganization;
    auto maker = platform::testing::MakeTestSigner(ca, root.str(), "maker", o);

    const std::string signedProgram = root.str() + "/signed-sh";
    const std::string unsignedProgram = root.str() + "/unsigned-sh";
    fs::copy_file(fs::canonical("/bin/sh"), signedProgram);
    fs::copy_file(fs::canonical("/bin/sh"), unsignedProgram);
    std::string error;
    ASSERT_EQ(
        platform::SignFile(signedProgram, maker.cert_path, maker.key_path, "", nullptr, &error), 0u)
        << error;

    LaunchParams p = Shell("exit 5");
    p.wait = 1;
    LaunchResult ok;
    ok.monitor = 1;
    SignatureCheck check;
    ASSERT_TRUE(LaunchSigned(signedProgram.c_str(), p, &ok, &check));
    EXPECT_EQ(check.status, SignatureStatus_Valid);
    EXPECT_EQ(ok.exitCode.load(), 5u);

    LaunchResult refused;
    EXPECT_FALSE(LaunchSigned(unsignedProgram.c_str(), p, &refused, &check));
    EXPECT_EQ(check.status, SignatureStatus_NotSigned);
    EXPECT_EQ(refused.result.load(), LaunchResult_StartFailed);
    EXPECT_EQ(refused.status.load(), LaunchStatus_NotStarted);
}

// Swaps the program at g_swapPath for another once, when the launch resolves
// its path, which it does only after the signature check.
std::string g_swapPath, g_swapWith;
bool SwappingAbsolutePath(File::Stack& cursor, File::OpParams& r) {
    if (!g_swapPath.empty() && r.path && g_swapPath == r.path) {
        EXPECT_EQ(::rename(g_swapWith.c_str(), g_swapPath.c_str()), 0);
        g_swapPath.clear();
    }
    return File::Stack::Dispatch(cursor.Below(), r);
}
constexpr File::LayerOps MakeSwappingTable() {
    File::LayerOps table{};
    table.slots[File::kSlotAbsolutePath] = &SwappingAbsolutePath;
    return table;
}
constexpr File::LayerOps kSwappingOps = MakeSwappingTable();

TEST(LaunchSigned, TheCheckedFileStartsEvenWhenThePathIsSwappedAfterTheCheck) {
    platform::ScopedTestRoot root("launch_signed_swap");
    auto ca = platform::testing::MakeTestCa(root.str(), "ca");
    platform::testing::TrustTestCa(ca, "ca");
    platform::testing::CertOptions o;
    o.organization = kExpectedSignerOrganization;
    auto maker = platform::testing::MakeTestSigner(ca, root.str(), "maker", o);
    const std::string program = root.str() + "/signed-sh";
    fs::copy_file(fs::canonical("/bin/sh"), program);
    std::string error;
    ASSERT_EQ(platform::SignFile(program, maker.cert_path, maker.key_path, "", nullptr, &error), 0u)
        << error;
    const std::string impostor = root.str() + "/impostor";
    std::ofstream(impostor) << "#!/bin/sh\nexit 7\n";
    ::chmod(impostor.c_str(), 0755);

    g_swapPath = program;
    g_swapWith = impostor;
    File::Stack::PushGlobalLayer(kSwappingOps);
    LaunchParams p = Shell("exit 5");
    p.wait = 1;
    LaunchResult r;
    r.monitor = 1;
    SignatureCheck check;
    const bool started = LaunchSigned(program.c_str(), p, &r, &check);
    EXPECT_TRUE(File::Stack::RemoveGlobalLayer(kSwappingOps));
    EXPECT_TRUE(g_swapPath.empty()) << "the path was never resolved after the check";
    ASSERT_TRUE(started);
    EXPECT_EQ(check.status, SignatureStatus_Valid);
    EXPECT_EQ(r.exitCode.load(), 5u);  // the checked program, not the impostor's 7
}

TEST(LaunchSigned, APipeInPlaceOfTheFileIsRefusedAtOnce) {
    platform::ScopedTestRoot root("launch_signed_pipe");
    const std::string pipe = root.str() + "/Agent.exe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::promise<std::pair<SignatureCheck, bool>> answer;
    std::future<std::pair<SignatureCheck, bool>> done = answer.get_future();
    std::thread([answer = std::move(answer), pipe]() mutable {
        const SignatureCheck direct = VerifyCodeSignature(pipe.c_str());
        LaunchResult r;
        const bool started = LaunchSigned(pipe.c_str(), LaunchParams(), &r, nullptr);
        answer.set_value({direct, started});
    }).detach();
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the blocked opens go before failing.
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "the check waited for a writer of the pipe";
    }
    const auto [check, started] = done.get();
    EXPECT_NE(check.status, SignatureStatus_Valid);
    EXPECT_FALSE(started);
}

}  // namespace
}  // namespace Korvalen::Process
