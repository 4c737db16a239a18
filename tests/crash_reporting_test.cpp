// Crash reporting end to end: a forked child installs crash reporting and
// crashes; the test reads what it left behind (report, minidump, the stand-in
// reporter's record of its start).

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crash/crash_handler.h"
#include "core/crash/minidump_writer.h"
#include "core/text/strings.h"
#include "core/thread/thread.h"
#include "core/zc/zc_thread.h"
#include "platform/code_signature.h"
#include "platform/crash_signals.h"
#include "platform/known_folders.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Korvalen::Debug;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// --- ways to crash -------------------------------------------------------------

[[noreturn]] void ReadAddressZero() {
    asm volatile("movl 0, %%eax" ::: "eax", "memory");
    __builtin_unreachable();
}
[[noreturn]] void WriteAddressZero() {
    asm volatile("movl $1, 0" ::: "memory");
    __builtin_unreachable();
}
[[noreturn]] void ExecuteBadAddress() {
    asm volatile("call *%0" ::"r"(uintptr_t{0x10}) : "memory");
    __builtin_unreachable();
}
[[noreturn]] void ThrowRuntimeError() {
    throw std::runtime_error("boom");
}
[[noreturn]] void ThrowInt() {
    throw 7;
}
[[noreturn]] void Abort() {
    std::abort();
}
int __attribute__((noinline)) Overflow(int depth) {
    volatile char block[4096];
    block[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return Overflow(depth + 1) + block[0];
}
[[noreturn]] void OverflowStack() {
    Overflow(0);
    __builtin_unreachable();
}

// An exception that leaves a child's crash function ends there, as uncaught
// (the test framework's own handlers are further up).
void RunUncaught(void (*crash)()) noexcept {
    crash();
}

// A thread started by each of the core library's helpers runs out of stack.
constexpr size_t kSmallThreadStack = 256 * 1024;
// The sanitizer runtime of the test build gives every thread a small
// alternate stack of its own. Taking it down leaves the thread as it is in a
// release build, with only the stack the crash handling gave it.
void DropSanitizerSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size < platform::kAlternateStackSize) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
}
int OverflowOnCoreThread(void*) {
    DropSanitizerSignalStack();
    OverflowStack();
}
void OverflowOnZcThread(void*) {
    DropSanitizerSignalStack();
    OverflowStack();
}
[[noreturn]] void CoreThreadOverflows() {
    Korvalen::Thread::ThreadRecord* record = nullptr;
    if (Korvalen::Thread::Create(OverflowOnCoreThread, nullptr, &record, "Overflow",
                                 kSmallThreadStack)) {
        Korvalen::Thread::Join(record);
    }
    ::_exit(98);
}
[[noreturn]] void ZcThreadOverflows() {
    zcThread thread;
    if (zcThread::Create(&thread, OverflowOnZcThread, nullptr, kSmallThreadStack) == 0) {
        thread.Join();
    }
    ::_exit(98);
}

// Two threads fault at the same moment.
[[noreturn]] void TwoThreadsCrash() {
    static std::atomic<int> waiting{0};
    auto body = [] {
        waiting.fetch_add(1);
        while (waiting.load() < 2) {
        }
        ReadAddressZero();
    };
    std::thread other(body);
    body();
    other.join();
    __builtin_unreachable();
}

class CrashReportingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stand-in reporter comes from the build folder: ctest names it, and a
        // test binary run directly looks beside its own folder (build/tests).
        const char* bin = std::getenv("KORVALEN_TEST_BINARY_DIR");
        buildDir_ = bin && *bin ? fs::path(bin)
                                : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
        if (!fs::exists(buildDir_ / "bin" / "KorvalenError.exe"))
            GTEST_FAIL() << "the stand-in error reporter is missing: no "
                         << (buildDir_ / "bin" / "KorvalenError.exe").string()
                         << " (set KORVALEN_TEST_BINARY_DIR to the build folder, or run the tests"
                            " through ctest)";
        ca_ = platform::testing::MakeTestCa(root_.str(), "ca");
        platform::testing::TrustTestCa(ca_, "ca");
        agentDir_ = root_.path() / "Agent";
        fs::create_directories(agentDir_);
        logPath_ = (root_.path() / "Logs" / "tarnwick-setup-test.log").string();
        fs::create_directories(root_.path() / "Logs");
        std::ofstream(logPath_) << "log\n";
        recordDir_ =
            platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/KorvalenError";
        fs::create_directories(recordDir_);
    }

    // Puts the stand-in reporter into the Agent folder, signed by `organization`.
    void InstallReporter(const std::string& organization) {
        const fs::path reporter = agentDir_ / "KorvalenError.exe";
        fs::copy_file(buildDir_ / "bin" / "KorvalenError.exe", reporter,
                      fs::copy_options::overwrite_existing);
        platform::testing::CertOptions options;
        options.organization = organization;
        auto signer = platform::testing::MakeTestSigner(ca_, root_.str(), "signer", options);
        std::string error;
        ASSERT_EQ(platform::SignFile(reporter.string(), signer.cert_path, signer.key_path, "",
                                     nullptr, &error),
                  0u)
            << error;
    }

    struct ChildResult {
        int status = -1;
        std::string errorOutput;
    };

    // Runs `crash` in a child that set crash reporting up as the setup program does.
    ChildResult RunChild(void (*crash)(), void (*afterInstall)() = nullptr, bool parked = false) {
        int pipeFds[2];
        EXPECT_EQ(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[1], STDERR_FILENO);
            ::close(pipeFds[0]);
            CrashConfig config;
            config.Init(19150001, 4232);
            config.projectId = 127;
            Korvalen::String::Copy(config.buildText, "Bootstrapper 2.0.0.4232",
                                   sizeof config.buildText);
            Korvalen::String::Copy(config.applicationText, "Bootstrapper",
                                   sizeof config.applicationText);
            Korvalen::String::Copy(config.moduleText, "Bootstrapper", sizeof config.moduleText);
            Korvalen::String::Copy(config.platformText, "All PC", sizeof config.platformText);
            const std::string errors = (root_.path() / "Errors").string();
            Korvalen::String::Copy(config.errorsDirectory, errors.c_str(),
                                   sizeof config.errorsDirectory);
            const char* const candidates[] = {"KorvalenError.exe", "../KorvalenError.exe"};
            FindErrorReporter(&config, candidates, 2, agentDir_.c_str());
            AddCrashAttachment(logPath_);
            RunThreadStartProbes();
            InstallCrashHandler(config);
            if (afterInstall) afterInstall();
            if (parked) {
                std::thread([] {
                    for (;;) ::pause();
                }).detach();
            }
            RunUncaught(crash);
            ::_exit(99);
        }
        ::close(pipeFds[1]);
        ChildResult result;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            result.errorOutput.append(buffer, static_cast<size_t>(n));
        }
        ::close(pipeFds[0]);
        ::waitpid(pid, &result.status, 0);
        return result;
    }

    std::vector<fs::path> ErrorFiles(const std::string& extension) {
        std::vector<fs::path> files;
        const fs::path errors = root_.path() / "Errors";
        if (!fs::exists(errors)) return files;
        for (const auto& entry : fs::directory_iterator(errors)) {
            if (entry.path().extension() == extension) files.push_back(entry.path());
        }
        return files;
    }

    std::string OnlyReport() {
        const auto reports = ErrorFiles(".txt");
        EXPECT_EQ(reports.size(), 1u);
        return reports.empty() ? "" : ReadFile(reports[0]);
    }

    // Waits for the stand-in reporter's record of its start.
    nlohmann::json WaitForReporterRecord() {
        const int fd = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(fd, recordDir_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        for (int round = 0; round < 100; ++round) {
            for (const auto& entry : fs::directory_iterator(recordDir_)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("launch-", 0) == 0) {
                    ::close(fd);
                    return nlohmann::json::parse(ReadFile(entry.path()));
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            char events[4096];
            [[maybe_unused]] ssize_t ignored = ::read(fd, events, sizeof events);
        }
        ::close(fd);
        ADD_FAILURE() << "the error reporter did not record a start";
        return {};
    }

    platform::ScopedTestRoot root_{"crash_reporting"};
    fs::path buildDir_;
    platform::testing::TestIdentity ca_;
    fs::path agentDir_;
    std::string logPath_;
    std::string recordDir_;
};

bool ExitedWithOne(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Positions of the markers, each searched after the previous one.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& markers) {
    size_t at = 0;
    for (const std::string& marker : markers) {
        const size_t found = text.find(marker, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << marker;
        at = found + marker.size();
    }
}

template <typename T>
T Read(const std::string& bytes, size_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

struct Stream {
    uint32_t size = 0;
    uint32_t rva = 0;
};

// The stream of the given type, from the file's header and stream directory.
Stream FindStream(const std::string& dump, uint32_t type) {
    const uint32_t count = Read<uint32_t>(dump, 8);
    const uint32_t directory = Read<uint32_t>(dump, 12);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = directory + i * 12;
        if (Read<uint32_t>(dump, entry) == type) {
            return {Read<uint32_t>(dump, entry + 4), Read<uint32_t>(dump, entry + 8)};
        }
    }
    return {};
}

TEST_F(CrashReportingTest, AccessViolationLeavesReportMinidumpAndStartsTheReporter) {
    InstallReporter("Korvalen Entertainment, Inc.");
    const ChildResult child = RunChild(ReadAddressZero, nullptr, /*parked=*/true);
    ASSERT_TRUE(ExitedWithOne(child.status)) << child.status << "\n" << child.errorOutput;

    const auto reports = ErrorFiles(".txt");
    ASSERT_EQ(reports.size(), 1u);
    const std::string stem = reports[0].stem().string();
    EXPECT_TRUE(std::regex_match(stem, std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Crash)")))
        << stem;
    const std::string report = ReadFile(reports[0]);
    ExpectInOrder(report,
                  {std::string(78, '=') + "\n",
                   "Bootstrapper:  (build 4232)\n\n",
                   "Exe:      ",
                   "Time:     ",
                   "User:     ",
                   "Computer: ",
                   std::string(78, '-') + "\n\n",
                   "This application has encountered a critical error:\n\n"
                   "ERROR #1 (0x13370001) Fatal Exception\n",
                   "Exception:\t0xc0000005 (ACCESS_VIOLATION) at 0033:",
                   "referenced memory at \"0x0000000000000000\".\n"
                   "The memory could not be read.\n\n",
                   "Crashed Thread:\t0x",
                   "<Application>Bootstrapper\n<KorvalenError.ProjectId>127\n"
                   "<KorvalenError.Module>Bootstrapper\n"
                   "<KorvalenError.BuildNumber>Bootstrapper 2.0.0.4232\n"
                   "<KorvalenError.Platform>All PC\n<KorvalenError.DesktopOS>Linux\n"
                   "<KorvalenError.IssueType>Exception\n<KorvalenError.Priority>None\n\n",
                   "<Exception.Summary:>\n0xc0000005 (ACCESS_VIOLATION) at 0033:",
                   " : error 1: ERROR #1 (0x13370001) Fatal Exception\n<:Exception.Summary>",
                   "<Exception.Assertion:>\n",
                   " integration_tests (anonymous namespace)::ReadAddressZero()+",
                   "(crash_reporting_test.cpp,",
                   "<Exception.HashBlock:>\nDBG-OPTIONS<FunctionsOnly>\nDBG-ADDR<",
                   "DBG-OPTIONS<>\n\n<:Exception.HashBlock>",
                   "Showing 2 threads...\n======================\n\n",
                   "\nThread 1/2 - Thread Id: ",
                   "\nThread 2/2 - Thread Id: ",
                   "<Exception.DebugModules:>\nDBG-MODULE<",
                   "<:Exception.DebugModules>",
                   "----    x86 Registers\n",
                   "      RAX = ",
                   "----    Memory Dump\n",
                   "Code: 16 bytes starting at (EIP = ",
                   "Stack: 1024 bytes starting at (ESP = ",
                   std::string(78, '-') + "\n"});
    // The crashing thread's frames start at the faulting instruction, inside
    // the function that read address 0.
    std::smatch first;
    ASSERT_TRUE(std::regex_search(
        report, first,
        std::regex(
            R"(<Exception.HashBlock:>\nDBG-OPTIONS<FunctionsOnly>\nDBG-ADDR<([0-9a-f]+)>\("integration_tests"\))")));
    const uintptr_t crashAddress = std::stoull(first[1].str(), nullptr, 16);
    EXPECT_GE(crashAddress, reinterpret_cast<uintptr_t>(&ReadAddressZero));
    EXPECT_LT(crashAddress, reinterpret_cast<uintptr_t>(&ReadAddressZero) + 64);
    // In the thread listing the crashing thread is captured again from the
    // fault's context: its first frame is the function that faulted, not the
    // signal handling.
    std::smatch crashed;
    ASSERT_TRUE(
        std::regex_search(report, crashed, std::regex(R"(Crashed Thread:\t0x([0-9a-f]+))")));
    const std::string crashedId = std::to_string(std::stoul(crashed[1].str(), nullptr, 16));
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(
        report, listed,
        std::regex("Thread [12]/2 - Thread Id: " + crashedId + "\n=+\n\n([^\n]*)\n")))
        << report;
    EXPECT_NE(listed[1].str().find("ReadAddressZero"), std::string::npos) << listed[1].str();

    // The minidump beside it.
    const fs::path dumpPath = reports[0].parent_path() / (stem + ".dmp");
    const std::string dump = ReadFile(dumpPath);
    ASSERT_GE(dump.size(), 32u);
    EXPECT_EQ(Read<uint32_t>(dump, 0), 0x504d444du);
    EXPECT_EQ(Read<uint32_t>(dump, 4) & 0xFFFF, 0xa793u);
    const Stream comment = FindStream(dump, 0x1000);
    const std::string expected("Bootstrapper:  (build 4232)", 28);  // with its NUL
    ASSERT_EQ(comment.size, expected.size());
    EXPECT_EQ(dump.substr(comment.rva, comment.size), expected);
    const Stream exception = FindStream(dump, 6);
    ASSERT_EQ(exception.size, 168u);
    EXPECT_EQ(Read<uint32_t>(dump, exception.rva + 8), 0xC0000005u);
    EXPECT_EQ(Read<uint64_t>(dump, exception.rva + 24), crashAddress);
    EXPECT_EQ(Read<uint32_t>(dump, exception.rva + 32), 2u);      // parameters
    EXPECT_EQ(Read<uint64_t>(dump, exception.rva + 40 + 8), 0u);  // the data address
    const uint32_t contextRva = Read<uint32_t>(dump, exception.rva + 164);
    EXPECT_EQ(Read<uint64_t>(dump, contextRva + 0xF8), crashAddress);  // RIP
    const Stream threads = FindStream(dump, 3);
    ASSERT_NE(threads.rva, 0u);
    EXPECT_EQ(Read<uint32_t>(dump, threads.rva), 2u);
    EXPECT_EQ(Read<uint32_t>(dump, threads.rva + 4), Read<uint32_t>(dump, exception.rva));
    const uint32_t stackSize = Read<uint32_t>(dump, threads.rva + 4 + 32);
    EXPECT_GT(stackSize, 0u);
    const Stream modules = FindStream(dump, 4);
    ASSERT_NE(modules.rva, 0u);
    EXPECT_GT(Read<uint32_t>(dump, modules.rva), 1u);
    const uint32_t cvSize = Read<uint32_t>(dump, modules.rva + 4 + 76);
    const uint32_t cvRva = Read<uint32_t>(dump, modules.rva + 4 + 80);
    EXPECT_GT(cvSize, 4u);
    EXPECT_EQ(dump.substr(cvRva, 4), "BpEL");
    const Stream system = FindStream(dump, 7);
    EXPECT_EQ(Read<uint16_t>(dump, system.rva), 9u);  // 64-bit x86

    // The reporter's arguments.
    const nlohmann::json record = WaitForReporterRecord();
    const std::vector<std::string> arguments =
        record.value("arguments", std::vector<std::string>{});
    EXPECT_EQ(arguments, (std::vector<std::string>{reports[0].string(), "-attachment", logPath_,
                                                   dumpPath.string()}));
}

TEST_F(CrashReportingTest, EachKindOfCrashIsDescribed) {
    const struct {
        const char* name;
        void (*crash)();
        std::vector<std::string> texts;
    } cases[] = {
        {"write",
         WriteAddressZero,
         {"Exception:\t0xc0000005 (ACCESS_VIOLATION) at 0033:",
          "The memory could not be written."}},
        {"execute",
         ExecuteBadAddress,
         {"referenced memory at \"0x0000000000000010\".\nThe memory could not be executed."}},
        {"runtime_error",
         ThrowRuntimeError,
         {"Exception:\tUnhandled C++ Exception at 0033:", "\n\nboom\n\n",
          "<Exception.Summary:>\nUnhandled C++ Exception at "}},
        {"int", ThrowInt, {"Exception:\tUnhandled C++ Exception at ", "\n\nUnknown Exception\n\n"}},
        {"abort", Abort, {"Exception:\t0x40000015 (Aborted) at 0033:"}},
        {"overflow", OverflowStack, {"Exception:\t0xc00000fd (STACK_OVERFLOW) at 0033:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.path() / "Errors");
        const ChildResult child = RunChild(c.crash);
        ASSERT_TRUE(ExitedWithOne(child.status)) << child.status << "\n" << child.errorOutput;
        const std::string report = OnlyReport();
        for (const std::string& text : c.texts) {
            EXPECT_NE(report.find(text), std::string::npos) << text << "\n"
                                                            << report.substr(0, 1500);
        }
        // No reporter in the Agent folder: nothing was started.
        EXPECT_TRUE(fs::is_empty(recordDir_));
    }
}

TEST_F(CrashReportingTest, StackOverflowOnAnyHelperThreadLeavesACompleteReport) {
    const struct {
        const char* name;
        void (*crash)();
    } cases[] = {{"Korvalen::Thread", CoreThreadOverflows}, {"zcThread", ZcThreadOverflows}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.path() / "Errors");
        const ChildResult child = RunChild(c.crash);
        ASSERT_TRUE(ExitedWithOne(child.status)) << child.status << "\n" << child.errorOutput;
        const std::string report = OnlyReport();
        ExpectInOrder(report, {"Exception:\t0xc00000fd (STACK_OVERFLOW) at 0033:",
                               "<Exception.Summary:>\n0xc00000fd (STACK_OVERFLOW)",
                               "<Exception.Assertion:>\n", "Overflow(int)+", "Showing 2 threads...",
                               "<Exception.DebugModules:>\nDBG-MODULE<", "----    x86 Registers\n",
                               "----    Memory Dump\n"});
        EXPECT_TRUE(report.ends_with(std::string(78, '-') + "\n"));
        EXPECT_EQ(ErrorFiles(".dmp").size(), 1u);
    }
}

TEST_F(CrashReportingTest, TwoThreadsCrashingTogetherLeaveOneCompleteReport) {
    const ChildResult child = RunChild(TwoThreadsCrash);
    ASSERT_TRUE(ExitedWithOne(child.status)) << child.status << "\n" << child.errorOutput;
    // Reports of one second share their file name, so a second handling
    // shows in the error lines that each handling writes to the error stream.
    size_t handlings = 0;
    for (size_t at = 0;
         (at = child.errorOutput.find(" : error 1: ERROR #1", at)) != std::string::npos; ++at) {
        ++handlings;
    }
    EXPECT_EQ(handlings, 1u) << child.errorOutput;
    const std::string report = OnlyReport();
    EXPECT_EQ(ErrorFiles(".dmp").size(), 1u);
    ExpectInOrder(report, {"<Exception.Summary:>", "Showing 2 threads...", "Memory Dump"});
    EXPECT_EQ(report.substr(report.size() - 79), std::string(78, '-') + "\n");
}

TEST_F(CrashReportingTest, ReporterOfAnotherSignerIsNotStarted) {
    InstallReporter("Someone Else Ltd.");
    const ChildResult child = RunChild(ReadAddressZero);
    ASSERT_TRUE(ExitedWithOne(child.status)) << child.errorOutput;
    EXPECT_NE(OnlyReport().find("<Exception.Summary:>"), std::string::npos);
    EXPECT_NE(child.errorOutput.find("it is not started"), std::string::npos) << child.errorOutput;
    EXPECT_TRUE(fs::is_empty(recordDir_));
}

// Callbacks run in registration order; a 16th registration is dropped.
int g_callbackPipe = -1;
template <int N>
void Mark(CrashContext*) {
    // The first callback tells with a 'W' that the crash handling armed its
    // watchdog (alarm answers the seconds left of the one pending) and puts
    // the watchdog back.
    if (N == 0) {
        const unsigned left = ::alarm(0);
        if (left > 0) [[maybe_unused]]
            ssize_t ignored = ::write(g_callbackPipe, "W", 1);
        ::alarm(left);
    }
    const char c = static_cast<char>('a' + N);
    [[maybe_unused]] ssize_t ignored = ::write(g_callbackPipe, &c, 1);
}
bool Never(CrashContext*) {
    return false;
}

TEST_F(CrashReportingTest, CallbacksRunInOrderAndTheSixteenthIsDropped) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    g_callbackPipe = fds[1];
    static bool registered[16];
    const ChildResult child = RunChild(ReadAddressZero, [] {
        // After the installation's own three callbacks.
        const CrashCallback marks[] = {Mark<0>,  Mark<1>,  Mark<2>, Mark<3>, Mark<4>,
                                       Mark<5>,  Mark<6>,  Mark<7>, Mark<8>, Mark<9>,
                                       Mark<10>, Mark<11>, Mark<12>};
        for (int i = 0; i < 13; ++i) {
            registered[i] = RegisterCrashCallback(marks[i], i == 5 ? Never : nullptr);
            const char verdict = registered[i] ? 'y' : 'n';
            [[maybe_unused]] ssize_t ignored = ::write(g_callbackPipe, &verdict, 1);
        }
    });
    ::close(fds[1]);
    ASSERT_TRUE(ExitedWithOne(child.status)) << child.errorOutput;
    std::string marks;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        marks.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    // Twelve registrations fit after the installation's three; the 13th would
    // be the 16th and is dropped. The one whose predicate says no is not run.
    // The handling runs under its watchdog ('W').
    EXPECT_EQ(marks,
              "yyyyyyyyyyyyn"
              "Wabcdeghijkl");
    EXPECT_EQ(ErrorFiles(".txt").size(), 1u);
}

}  // namespace

namespace {

std::string g_failureFolder;
void FaultingCallback(CrashContext*) {
    ReadAddressZero();
}

TEST_F(CrashReportingTest, FaultInsideTheHandlingLeavesTheFailureNote) {
    g_failureFolder = root_.str();
    const ChildResult child = RunChild(ReadAddressZero, [] {
        RegisterCrashCallback(FaultingCallback, nullptr);
        ASSERT_EQ(::chdir(g_failureFolder.c_str()), 0);
    });
    // The handling gave up: the system's default action ended the process.
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
    const std::string note = ReadFile(root_.path() / "exception-failed.txt");
    EXPECT_EQ(note.rfind("Exception handler died\r\nOriginal exception:\r\n"
                         "0xc0000005 (ACCESS_VIOLATION) at 0033:",
                         0),
              0u)
        << note;
    EXPECT_NE(note.find("\r\nThe instruction at \"0x"), std::string::npos) << note;
    EXPECT_TRUE(note.ends_with("The memory could not be read.")) << note;
    // The callbacks before the failing one had done their work.
    EXPECT_EQ(ErrorFiles(".txt").size(), 1u);
}

}  // namespace
