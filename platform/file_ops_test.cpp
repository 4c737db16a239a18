#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("file_ops_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Put(const std::string& name, const std::string& text) {
        std::string p = (dir_ / name).string();
        std::ofstream(p) << text;
        return p;
    }
    static std::string Read(const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

// A directory already there counts as made; anything else with the name, or
// a missing parent, is the failure.
TEST_F(FileOpsTest, MakeDirectoryTellsMadeFromFound) {
    const std::string made = (dir_ / "made").string();
    bool wasMade = false;
    EXPECT_EQ(MakeDirectory(made.c_str(), 0700, &wasMade), 0);
    EXPECT_TRUE(wasMade);
    EXPECT_EQ(MakeDirectory(made.c_str(), 0700, &wasMade), 0);
    EXPECT_FALSE(wasMade);
    const std::string file = (dir_ / "file").string();
    std::ofstream(file) << "x";
    EXPECT_EQ(MakeDirectory(file.c_str(), 0700), EEXIST);
    EXPECT_EQ(MakeDirectory((dir_ / "missing" / "child").c_str(), 0700), ENOENT);
    EXPECT_EQ(SystemPath("a\\b/c\\"), "a/b/c/");
    EXPECT_EQ(SystemPath(static_cast<const char*>(nullptr)), "");
}

// Every missing parent is made, doubled and trailing separators add nothing,
// and a file in the way is named as what failed.
TEST_F(FileOpsTest, MakeDirectoryPathMakesTheMissingParents) {
    const std::string base = dir_.string();
    std::string failed;
    EXPECT_EQ(MakeDirectoryPath(base + "/a//b/c/", 0, 0700, &failed), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    EXPECT_EQ(MakeDirectoryPath(base + "/a/b/c", 0, 0700, &failed), 0);
    Put("file", "x");
    EXPECT_EQ(MakeDirectoryPath(base + "/file", 0, 0700, &failed), EEXIST);
    EXPECT_EQ(failed, base + "/file");
    EXPECT_EQ(MakeDirectoryPath(base + "/file/below/more", 0, 0700, &failed), ENOTDIR);
    EXPECT_EQ(failed, base + "/file/below");
    // Prefixes before `from` are left to exist: here one that does not.
    const std::string missing = base + "/m/n";
    EXPECT_EQ(MakeDirectoryPath(missing, missing.size() - 1, 0700, &failed), ENOENT);
    EXPECT_EQ(failed, missing);
}

TEST_F(FileOpsTest, RenameNeverReplacesAnExistingTarget) {
    std::string a = Put("a", "first"), b = Put("b", "second");
    EXPECT_EQ(RenameNoReplace(a.c_str(), b.c_str()), EEXIST);
    EXPECT_EQ(Read(a), "first");
    EXPECT_EQ(Read(b), "second");

    std::string c = (dir_ / "c").string();
    EXPECT_EQ(RenameNoReplace(a.c_str(), c.c_str()), 0);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(Read(c), "first");

    // Folders move too, and a folder target is not replaced either.
    fs::create_directories(dir_ / "d1");
    fs::create_directories(dir_ / "d2");
    EXPECT_EQ(RenameNoReplace((dir_ / "d1").c_str(), (dir_ / "d2").c_str()), EEXIST);
    EXPECT_EQ(RenameNoReplace((dir_ / "d1").c_str(), (dir_ / "d3").c_str()), 0);
    EXPECT_EQ(RenameNoReplace((dir_ / "missing").c_str(), (dir_ / "x").c_str()), ENOENT);
}

TEST_F(FileOpsTest, ExclusiveShareLockConflictsWithEveryOtherOpen) {
    std::string p = Put("locked", "x");
    int a = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    int b = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);

    EXPECT_EQ(LockShare(a, ShareLock::kShared), 0);
    EXPECT_EQ(LockShare(b, ShareLock::kShared), 0);  // two sharing opens coexist
    UnlockShare(b);
    EXPECT_EQ(LockShare(a, ShareLock::kExclusive), 0);
    EXPECT_EQ(LockShare(b, ShareLock::kShared), EWOULDBLOCK);

    // Another process is refused as well, and gets the file once it is released.
    auto child_result = [&](ShareLock kind) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(p.c_str(), O_RDONLY);
            ::_exit(LockShare(fd, kind) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(child_result(ShareLock::kShared), 1);
    ::close(a);  // closing the descriptor releases its lock
    EXPECT_EQ(child_result(ShareLock::kExclusive), 0);
    ::close(b);
}

}  // namespace
}  // namespace platform
