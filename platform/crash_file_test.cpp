/*
 * Walks CreateCrashFile through its outcomes in one scratch directory: a new file, its reuse, a
 * symbolic link, a missing parent directory and a file of another user. The order matters: the
 * reuse step works on the file the first step wrote, and the last step comes at the end because it
 * skips the test for users other than root.
 */
#include "platform/crash_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/test_root.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Gives an empty string for a file that cannot be opened too, so an empty result alone does not
// prove that the file exists.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(CrashFileTest, CreatesAnewButNeverThroughLinksOrOverOthersFiles) {
    ScopedTestRoot root("crash_file");
    const fs::path fresh = root.path() / "fresh.txt";
    uint32_t error = 0;
    int fd = CreateCrashFile(fresh.c_str(), &error);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "new", 3));
    ::close(fd);
    EXPECT_EQ(ReadFile(fresh), "new");
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Our own file is emptied and reused, readable by us only.
    fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    // The file now holds three bytes with mode 0644, so both the truncation and the return to 0600
    // show.
    fd = CreateCrashFile(fresh.c_str(), &error);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(ReadFile(fresh), "");
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A link is refused and its target left alone.
    const fs::path target = root.path() / "target.txt";
    std::ofstream(target) << "keep";
    const fs::path link = root.path() / "link.txt";
    fs::create_symlink(target, link);
    EXPECT_EQ(CreateCrashFile(link.c_str(), &error), -1);
    EXPECT_EQ(error, kErrorAccessDenied);
    EXPECT_EQ(ReadFile(target), "keep");

    EXPECT_EQ(CreateCrashFile((root.path() / "missing" / "x.txt").c_str(), &error), -1);
    EXPECT_EQ(error, kErrorPathNotFound);

    // Another user's file is not emptied.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const fs::path foreign = root.path() / "foreign.txt";
    std::ofstream(foreign) << "theirs";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    // Root gets past the permission bits, so it is the owner check that has to refuse here.
    EXPECT_EQ(CreateCrashFile(foreign.c_str(), &error), -1);
    EXPECT_EQ(error, kErrorAccessDenied);
    EXPECT_EQ(ReadFile(foreign), "theirs");
}

}  // namespace
}  // namespace platform
