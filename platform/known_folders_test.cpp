#include "platform/known_folders.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace platform {
namespace {

class KnownFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ =
            std::filesystem::temp_directory_path() / ("known_folders_" + std::to_string(getpid()));
        std::filesystem::create_directories(root_);
        ::setenv("KORVALEN_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KORVALEN_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST_F(KnownFoldersTest, EveryFolderLiesUnderTheRoot) {
    EXPECT_EQ(MachineRoot(), root_.string());
    for (auto f : {KnownFolder::ProgramData, KnownFolder::RoamingAppData, KnownFolder::LocalAppData,
                   KnownFolder::Temp, KnownFolder::Runtime, KnownFolder::Registry,
                   KnownFolder::TrustStore}) {
        const std::string p = KnownFolderPath(f);
        EXPECT_EQ(p.rfind(root_.string() + "/", 0), 0u) << p;
        EXPECT_NE(p.back(), '/');
    }
    // A trailing slash on the root is not doubled.
    ::setenv("KORVALEN_ROOT", (root_.string() + "/").c_str(), 1);
    EXPECT_EQ(KnownFolderPath(KnownFolder::ProgramData), root_.string() + "/ProgramData");
}

TEST_F(KnownFoldersTest, WithoutRootTheDefaultsAreUsed) {
    ::unsetenv("KORVALEN_ROOT");
    EXPECT_EQ(MachineRoot(), "");
    EXPECT_EQ(KnownFolderPath(KnownFolder::ProgramData), "/var/lib/korvalen");
    ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
    EXPECT_EQ(KnownFolderPath(KnownFolder::RoamingAppData), "/xdg/config");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(KnownFoldersTest, EnsureFolderCreatesParentsAndRefusesAFile) {
    const std::string deep = KnownFolderPath(KnownFolder::ProgramData) + "/a/b/c";
    EXPECT_EQ(EnsureFolder(deep, false), kErrorSuccess);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(EnsureFolder(deep, false), kErrorSuccess);  // already there
    std::filesystem::path file = root_ / "plain";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    EXPECT_NE(EnsureFolder(file.string(), false), kErrorSuccess);
    EXPECT_NE(EnsureFolder((file / "sub").string(), false), kErrorSuccess);
    EXPECT_EQ(EnsureFolder("", false), kErrorInvalidParameter);
}

// The executable's path whole as a string, and cut to the room of a buffer.
TEST(ExecutablePathTest, WholeAndCutToFit) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(ExecutablePath(), self);
    char out[4096];
    EXPECT_EQ(ExecutablePath(out, sizeof out), self.size());
    EXPECT_EQ(out, self);
    EXPECT_EQ(ExecutablePath(out, 5), 4u);
    EXPECT_EQ(std::string(out), self.substr(0, 4));
}

}  // namespace
}  // namespace platform
