#include "core/zc/zc_remove_directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_test_folder.h"

namespace {

namespace fs = std::filesystem;

void Touch(const std::string& path) {
    std::ofstream(path) << "data";
}

TEST(ZcRemoveDirectoryRecursive, EmptiesTheTreeAndKeepsTheTop) {
    zcTestFolder folder;
    std::string top = folder / "top";
    fs::create_directories(top + "/a/b/c");
    fs::create_directories(top + "/empty");
    Touch(top + "/f1");
    Touch(top + "/a/f2");
    Touch(top + "/a/b/c/f3");
    Touch(top + "/a/b/readonly");
    ::chmod((top + "/a/b/readonly").c_str(), 0444);
    // Links to outside the tree: removed themselves, their targets stay.
    fs::create_directories(folder / "outside/keep");
    Touch(folder / "outside/keep/precious");
    fs::create_directory_symlink(folder / "outside", top + "/a/dirlink");
    fs::create_symlink(folder / "outside/keep/precious", top + "/filelink");
    fs::create_symlink(folder / "nowhere", top + "/dangling");

    EXPECT_EQ(zcRemoveDirectoryRecursive(top.c_str()), 0);
    EXPECT_TRUE(zcDirectoryExists(top.c_str()));
    EXPECT_TRUE(fs::is_empty(top));
    EXPECT_TRUE(zcFileExists((folder / "outside/keep/precious").c_str()));

    EXPECT_EQ(zcRemoveDirectoryRecursive((top + "\\").c_str(), &folder), 0);
}

// A directory swapped for a link during the walk: core/file/tree_removal_test.cpp.

TEST(ZcRemoveDirectoryRecursive, LeavesFilesAndMissingPathsAlone) {
    zcTestFolder folder;
    Touch(folder / "file");
    EXPECT_EQ(zcRemoveDirectoryRecursive((folder / "file").c_str()), 0);
    EXPECT_TRUE(zcFileExists((folder / "file").c_str()));
    EXPECT_EQ(zcRemoveDirectoryRecursive((folder / "none").c_str()), 0);
}

TEST(ZcRemoveDirectoryRecursive, BackslashNamesAndOverlongChildren) {
    zcTestFolder folder;
    std::string top = folder / "top";
    fs::create_directories(top);
    Touch(folder / "victim");
    // A backslash is an ordinary character of a name: the entry itself goes.
    Touch(top + "/..\\victim");
    EXPECT_EQ(zcRemoveDirectoryRecursive(top.c_str()), 0);
    EXPECT_TRUE(fs::is_empty(top));
    EXPECT_TRUE(zcFileExists((folder / "victim").c_str()));

    // A child path longer than a path buffer is refused instead of being cut.
    std::string deep = folder / "deep";
    std::string segment(200, 'd');
    std::string path = deep;
    for (int i = 0; i < 4; ++i) path += "/" + segment;
    fs::create_directories(path);
    Touch(path + "/leaf");
    EXPECT_EQ(zcRemoveDirectoryRecursive(deep.c_str()), 206);
    EXPECT_TRUE(fs::exists(path + "/leaf"));
}

TEST(ZcRemoveDirectoryRecursive, FirstOtherErrorStopsTheWalk) {
    zcTestFolder folder;
    std::string top = folder / "top";
    fs::create_directories(top + "/locked");
    Touch(top + "/locked/f");
    ::chmod((top + "/locked").c_str(), 0555);
    int32_t result;
    if (::geteuid() == 0) {
        // Root passes every permission check: try as an unprivileged user.
        ::chmod(folder.Path().c_str(), 0777);
        ::chmod(top.c_str(), 0777);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
            ::_exit(zcRemoveDirectoryRecursive(top.c_str()) & 0xff);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 200) GTEST_SKIP() << "cannot drop to user nobody";
        result = WEXITSTATUS(status);
    } else {
        result = zcRemoveDirectoryRecursive(top.c_str());
    }
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(fs::exists(top + "/locked/f"));
}

}  // namespace
