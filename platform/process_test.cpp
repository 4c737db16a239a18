#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/test_root.h"

namespace platform {
namespace {

uint32_t RunToEnd(const std::string& path, const SpawnOptions& o, uint32_t* start_error = nullptr) {
    ChildProcess child;
    const uint32_t err = SpawnProcess(path, o, &child);
    if (start_error) *start_error = err;
    if (err) return 0xffffffff;
    uint32_t code = 0xdead;
    EXPECT_EQ(WaitForProcess(&child, -1, &code), WaitOutcome::kExited);
    EXPECT_EQ(child.pid, 0);
    return code;
}

SpawnOptions Shell(const std::string& script, std::vector<std::string> more = {}) {
    SpawnOptions o;
    o.arguments = {"-c", script, "sh"};
    o.arguments.insert(o.arguments.end(), more.begin(), more.end());
    return o;
}

// The process state letter from /proc, or 0 when the process is gone.
char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm;
    char state = 0;
    if (!(in >> pid_text >> comm >> state)) return 0;
    return state;
}

TEST(ProcessTest, ExitCodesAndStartFailures) {
    char data[] = "/tmp/process_test_XXXXXX";
    const int fd = ::mkstemp(data);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(RunToEnd("/bin/sh", Shell("exit 7")), 7u);
    EXPECT_EQ(RunToEnd("/bin/sh", Shell("kill -9 $$")), 128u + 9);

    struct Case {
        const char* path;
        uint32_t error;
    } failures[] = {
        {"/no/such/program", kErrorPathNotFound},
        {"/bin/no-such-program", kErrorFileNotFound},
        {"/tmp", kErrorDirectory},
        {data, kErrorAccessDenied},  // not executable
        {"", kErrorInvalidParameter},
    };
    for (const Case& c : failures) {
        uint32_t err = 0;
        RunToEnd(c.path, SpawnOptions{}, &err);
        EXPECT_EQ(err, c.error) << c.path;
    }
    ::unlink(data);
}

TEST(ProcessTest, ArgumentsArriveWholeAndDirectoryApplies) {
    // A line feed or a blank inside an argument never makes a second argument.
    SpawnOptions o = Shell(
        R"sh([ $# -eq 2 ] && [ "$1" = "$(printf 'a\nb')" ] && [ "$2" = 'c "d" \e' ] && [ "$(pwd)" = / ])sh",
        {"a\nb", "c \"d\" \\e"});
    o.working_directory = "/";
    EXPECT_EQ(RunToEnd("/bin/sh", o), 0u);
}

TEST(ProcessTest, StartsTheOpenFileItWasGiven) {
    const int fd = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    SpawnOptions o = Shell("exit 3");
    o.executable_fd = fd;
    // The path is only argv[0]: it need not even exist.
    EXPECT_EQ(RunToEnd("/nowhere/sh", o), 3u);
    ::close(fd);
}

TEST(ProcessTest, WaitingWithATimeoutAndReleasingARunningChild) {
    ChildProcess child;
    ASSERT_EQ(SpawnProcess("/bin/sh", Shell("exec sleep 30"), &child), 0u);
    uint32_t code = 0;
    EXPECT_EQ(WaitForProcess(&child, 0, &code), WaitOutcome::kRunning);
    EXPECT_EQ(WaitForProcess(&child, 20, &code), WaitOutcome::kRunning);
    const pid_t pid = child.pid;
    ChildProcess copy = child;
    ReleaseProcess(&child);
    EXPECT_EQ(child.pid, 0);
    // The released child is reaped once it ends: it never stays a zombie.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    (void)copy;
    char state = 'Z';
    for (int i = 0; i < 500 && (state = ProcessState(pid)) != 0; ++i) ::usleep(10000);
    EXPECT_EQ(state, 0) << "process " << pid << " left in state " << state;
}

// The child reports on a descriptor it is given, starts a grandchild that
// holds the same descriptor, and the whole group is ended: the pipe ends only
// when both have gone.
TEST(ProcessTest, AProcessGroupEndsWholeAndAChildPipeCarriesItsLines) {
    ChildPipe pipe;
    ASSERT_EQ(pipe.Open(), 0u);
    SpawnOptions o =
        Shell("sleep 60 & printf 'one\\ntwo' >&$1; wait", {std::to_string(pipe.write_end())});
    o.new_process_group = true;
    ChildProcess child;
    ASSERT_EQ(SpawnProcess("/bin/sh", o, &child), 0u);
    pipe.CloseWriteEnd();
    std::string line;
    ASSERT_EQ(pipe.ReadLine(10000, &line), 0u);
    EXPECT_EQ(line, "one");
    // "two" has no end of line yet.
    EXPECT_EQ(pipe.ReadLine(50, &line), kWaitTimeout);
    EXPECT_EQ(KillProcessGroup(child), 0u);
    EXPECT_EQ(pipe.ReadLine(10000, &line), kErrorHandleEof);
    uint32_t code = 0;
    EXPECT_EQ(WaitForProcess(&child, 10000, &code), WaitOutcome::kExited);
    EXPECT_EQ(code, 128u + SIGKILL);
}

TEST(ProcessTest, AChildCanHaveNothingOnItsStandardStreams) {
    SpawnOptions o = Shell(
        "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done");
    o.null_stdio = true;
    EXPECT_EQ(RunToEnd("/bin/sh", o), 0u);
}

TEST(ProcessTest, StartsAsAnotherUserWhenRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
    SpawnOptions o =
        Shell(R"sh([ "$(id -u)" = 65534 ] && [ "$USER" = nobody ] && [ -z "$SUDO_UID" ])sh");
    o.as_user = true;
    o.uid = 65534;
    o.gid = 65534;
    ::setenv("SUDO_UID", "1", 1);
    EXPECT_EQ(RunToEnd("/bin/sh", o), 0u);
    ::unsetenv("SUDO_UID");
}

TEST(ProcessTest, WalkFindsThisProcessAndItsParent) {
    const auto list = ListProcesses();
    bool found = false;
    for (const ProcessEntry& p : list) {
        if (p.pid != static_cast<uint32_t>(::getpid())) continue;
        found = true;
        EXPECT_EQ(p.parent_pid, static_cast<uint32_t>(::getppid()));
        EXPECT_EQ(p.uid, ::getuid());
        EXPECT_EQ(p.name, "platform_tests");
        EXPECT_EQ(p.executable.substr(p.executable.rfind('/') + 1), "platform_tests");
    }
    EXPECT_TRUE(found);
}

// A machine root is a machine of its own: a copy of the program under another
// root is not "another instance" of this one.
TEST(ProcessTest, AProcessSharesTheMachineRootOnlyWhenItsRootIsOurs) {
    ScopedTestRoot root("shares_machine_root");
    const struct {
        const char* script;
        bool shares;
    } cases[] = {
        {"exec sleep 30", true},
        {"KORVALEN_ROOT=\"$KORVALEN_ROOT/\" exec sleep 30", true},
        {"KORVALEN_ROOT=/elsewhere exec sleep 30", false},
        {"unset KORVALEN_ROOT; exec sleep 30", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child;
        ASSERT_EQ(SpawnProcess("/bin/sh", Shell(c.script), &child), 0u);
        // The shell's own environment until it has exec'd the program.
        for (int i = 0; i < 500 && ProcessFirstArgument(child.pid) != "sleep"; ++i) ::usleep(2000);
        EXPECT_EQ(SharesMachineRoot(child.pid), c.shares);
        TerminateProcess(child, true);
        uint32_t code = 0;
        WaitForProcess(&child, -1, &code);
    }
    // A process that is gone (ended after a listing) runs on no machine: a
    // copy that has just ended is not another copy.
    EXPECT_FALSE(SharesMachineRoot(0x7ffffff0u));
}

}  // namespace
}  // namespace platform
