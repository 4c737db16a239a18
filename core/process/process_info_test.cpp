#include "core/process/process_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace P = Korvalen::Process;

std::string SelfPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

TEST(ProcessInfo, ModuleDirectoryKeepsTheTrailingSeparator) {
    const std::string self = SelfPath();
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    char out[4096];
    ASSERT_TRUE(P::GetModuleDirectory(out, sizeof out));
    EXPECT_EQ(out, dir);

    // A buffer shorter than the path: the cut path's folder part.
    const size_t size = dir.size() + 2;  // the path cut just after the folder's '/'
    std::string small(size, 'x');
    ASSERT_TRUE(P::GetModuleDirectory(small.data(), size));
    EXPECT_STREQ(small.c_str(), dir.c_str());
    const size_t tiny = dir.size() - 1;  // cuts the last '/' away
    ASSERT_TRUE(P::GetModuleDirectory(small.data(), tiny));
    const std::string cut = dir.substr(0, tiny - 1);
    EXPECT_STREQ(small.c_str(), cut.substr(0, cut.rfind('/') + 1).c_str());

    EXPECT_FALSE(P::GetModuleDirectory(out, 0));
}

TEST(ProcessInfo, ComputerNameIsNeverEmpty) {
    char name[P::kComputerNameSize];
    EXPECT_EQ(P::GetComputerName(name), name);
    EXPECT_GT(std::strlen(name), 0u);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    if (host[0]) {
        EXPECT_STREQ(name, host);
    }
    EXPECT_EQ(P::GetComputerName(nullptr), nullptr);
}

// Writes the arguments this process sees to the file named by the
// environment, one per line; the parent test below starts it. A helper mode,
// kept out of the registered tests (see korvalen_tests).
TEST(HelperMode, WriteArguments) {
    const char* out = std::getenv("KORVALEN_ARGUMENTS_OUT");
    if (!out) GTEST_SKIP() << "runs as a child of ArgumentsArriveWholeAsUtf8";
    P::Arguments args;
    std::ofstream file(out);
    for (size_t i = 1; i < args.Count(); ++i) file << args[i] << '\n';
}

pid_t Spawn(const std::string& path, std::vector<std::string> argv,
            std::vector<std::string> env = {}) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (char** p = environ; *p; ++p) e.push_back(*p);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t quiet;  // the child's own test output is not ours
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, path.c_str(), &quiet, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&quiet);
    return error == 0 ? pid : 0;
}

class ProcessFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvalen-process-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

TEST_F(ProcessFolder, ArgumentsArriveWholeAsUtf8) {
    const std::string outFile = dir + "/args.txt";
    const std::string longArg(5000, 'L');
    const std::string utf8 = "--installpath=/home/\xC3\xBCser/\xE6\xB8\xB8\xE6\x88\x8F";
    const pid_t pid =
        Spawn(SelfPath(), {"self", "--gtest_filter=HelperMode.WriteArguments", longArg, utf8, ""},
              {"KORVALEN_ARGUMENTS_OUT=" + outFile});
    ASSERT_NE(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(outFile);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "--gtest_filter=HelperMode.WriteArguments");
    EXPECT_EQ(lines[1], longArg);
    EXPECT_EQ(lines[2], utf8);
    EXPECT_EQ(lines[3], "");
}

TEST_F(ProcessFolder, ProcessWalkAnswersTheWholeExecutableName) {
    // A long, non-ASCII executable name: the kernel keeps only 15 bytes of it.
    const std::string name = "Tarnwick-Setup-\xC3\xA9t\xC3\xA9-long-name.exe";
    const std::string exe = dir + "/" + name;
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    const pid_t pid = Spawn(exe, {exe, "30"});
    ASSERT_NE(pid, 0);

    P::SnapshotHandle snapshot;
    uint32_t id = 0;
    char found[260];
    bool seen = false, seenSelf = false;
    for (bool more = P::FirstProcess(snapshot, &id, found, sizeof found); more;
         more = P::NextProcess(snapshot, &id, found, sizeof found)) {
        if (id == static_cast<uint32_t>(pid)) {
            seen = true;
            EXPECT_EQ(found, name);
        }
        if (id == static_cast<uint32_t>(getpid())) {
            seenSelf = true;
            EXPECT_EQ(found, fs::path(SelfPath()).filename().string());
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(seenSelf);

    // A short name buffer is cut at a character boundary and terminated.
    char shortName[17];  // 16 bytes: the second byte of the accented letter does not fit
    P::SnapshotHandle again;
    for (bool more = P::FirstProcess(again, &id, shortName, sizeof shortName); more;
         more = P::NextProcess(again, &id, shortName, sizeof shortName)) {
        if (id == static_cast<uint32_t>(pid)) {
            EXPECT_STREQ(shortName, "Tarnwick-Setup-");
        }
    }

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace
