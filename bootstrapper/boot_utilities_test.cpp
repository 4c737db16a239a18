#include "bootstrapper/boot_utilities.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrapper/test_support_for_test.h"
#include "build_number.h"
#include "core/log/log_capture_for_test.h"
#include "platform/test_root.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::WriteFile;

TEST(AppendPathTest, JoinsWithOneSeparatorOfTheFolderKind) {
    const std::string longFolder = "C:/" + std::string(252, 'f');
    const struct {
        std::string folder, leaf, expected;
        bool whole;
    } cases[] = {
        {"C:/a\\", "\\\\b/c", "C:/a/b/c", true},
        {"C:\\a", "b/c", "C:\\a\\b\\c", true},
        {"a", "b", "a\\b", true},
        {"/opt/x/", "y", "/opt/x/y", true},
        {"", "x/y", "x/y", true},
        {"/a", "", "/a/", true},
        {longFolder, "leaf/more", (longFolder + "/leaf/more").substr(0, 260), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " + " + c.leaf);
        std::string out = "old";
        EXPECT_EQ(AppendPath(out, c.folder, c.leaf), c.whole);
        EXPECT_EQ(out, c.expected);
    }
    EXPECT_EQ(JoinPathWhole(longFolder, "leaf/more"), longFolder + "/leaf/more");
}

TEST(Base64Test, EncodesWithPaddingAndRefusesAShortBuffer) {
    const struct {
        std::string data, expected;
    } cases[] = {{"abc", "YWJj"},
                 {"a", "YQ=="},
                 {"ab", "YWI="},
                 {"", ""},
                 {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        char out[16];
        uint32_t length = sizeof out;
        ASSERT_TRUE(Base64Encode(out, &length, reinterpret_cast<const uint8_t*>(c.data.data()),
                                 static_cast<uint32_t>(c.data.size())));
        EXPECT_EQ(std::string(out, length), c.expected);
    }
    char out[8] = "unused";
    uint32_t length = 3;
    EXPECT_FALSE(Base64Encode(out, &length, reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(out, "unused");
}

TEST(PermissionSkipFilterTest, LeavesLogsAndFolderMetadataAlone) {
    const struct {
        const char* name;
        bool skipped;
    } cases[] = {{"setup.log", true},  {".DS_Store", true}, {"OLD.LOG", true},
                 {"a.ds_store", true}, {"log", false},      {"setup.log.txt", false},
                 {"Agent.exe", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(DefaultPermissionSkipFilter(c.name), c.skipped) << c.name;
}

class BootFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_.str() + "/work";
        fs::create_directory(folder_);
    }
    platform::ScopedTestRoot root_{"boot_utilities"};
    std::string folder_;
};

TEST_F(BootFilesTest, EnsureDirectoryCreatesParentsAndAnswersFalseOnFailure) {
    EXPECT_TRUE(EnsureDirectory(folder_ + "/a/b/c", true));
    EXPECT_TRUE(fs::is_directory(folder_ + "/a/b/c"));
    EXPECT_TRUE(EnsureDirectory(folder_ + "/a/b", false));  // already there
    WriteFile(folder_ + "/file", "x");
    for (const bool raise : {false, true}) {
        EXPECT_FALSE(EnsureDirectory(folder_ + "/file/sub", raise));
        EXPECT_FALSE(EnsureDirectory(folder_ + "/file", raise));
    }
}

TEST_F(BootFilesTest, NewestVersionedSiblingByKindMask) {
    auto sibling = [&](const std::string& folder, const std::string& exe = "Agent.exe") {
        fs::create_directories(folder_ + "/" + folder);
        WriteFile(folder_ + "/" + folder + "/" + exe, "x");
    };
    const std::string agent = folder_ + "/Agent.exe";
    WriteFile(agent, "x");
    auto search = [&](int mask, const std::string& executable) {
        VersionedSiblingSearch s;
        s.kindMask = mask;
        FindNewestVersionedSibling(s, executable.c_str());
        return s;
    };

    // Only a beta sibling: the plain search finds nothing, the second pass finds it.
    sibling("Agent.beta.14");
    VersionedSiblingSearch s = search(kSiblingPlain, agent);
    EXPECT_EQ(s.bestNumber, 14);
    EXPECT_EQ(s.bestPath, folder_ + "/Agent.beta.14/Agent.exe");
    EXPECT_EQ(s.kindMask, kSiblingAny);

    sibling("Agent.12");
    sibling("Agent.ptr.3");
    sibling("agent.20", "agent.exe");       // another letter case: not a file named Agent.exe
    sibling("Agent.99999999999");           // beyond int
    sibling("Agent.30", "Other.exe");       // no Agent.exe inside
    WriteFile(folder_ + "/Agent.40", "x");  // a file, not a folder
    const struct {
        int mask, number;
    } cases[] = {{kSiblingPlain, 12}, {0, 12},           {kSiblingBeta, 14},
                 {kSiblingPtr, 3},    {kSiblingAny, 14}, {kSiblingPlain | kSiblingPtr, 12}};
    for (const auto& c : cases) EXPECT_EQ(search(c.mask, agent).bestNumber, c.number) << c.mask;

    // The name is text of the pattern, not pattern syntax.
    const std::string odd = folder_ + "/a+(b).exe";
    WriteFile(odd, "x");
    sibling("a+(b).7", "a+(b).exe");
    sibling("aab.9", "a+(b).exe");
    EXPECT_EQ(search(kSiblingPlain, odd).bestNumber, 7);

    // Nothing at all next to another executable.
    EXPECT_EQ(search(kSiblingPlain, folder_ + "/Lonely.exe").bestNumber, -1);
}

TEST_F(BootFilesTest, FileVersionsOfTheSetupProgramAndOfRestampedCopies) {
    const fs::path setup = testing::BuildDir() / "bin" / "Tarnwick-Setup.exe";
    const fs::path stamp = testing::BuildDir() / "bin" / "korvalen_stamp_version";
    ASSERT_TRUE(fs::exists(setup)) << setup << " is missing (run the tests through ctest)";
    int version[4];
    ASSERT_TRUE(GetFileVersion(setup.string(), version));
    const int expected[4] = {2, 0, 0, KORVALEN_BUILD_NUMBER};
    EXPECT_EQ(FormatVersion(version), FormatVersion(expected));
    EXPECT_EQ(FormatVersion(version), "2.0.0." + std::to_string(KORVALEN_BUILD_NUMBER));

    const std::string copy = folder_ + "/Tarnwick-Setup.exe";
    fs::copy_file(setup, copy);
    for (const char* stamped : {"2.0.0.5000", "2.0.0.1", "3.1.4.65535"}) {
        ASSERT_EQ(testing::RunProgram(stamp.string(), {stamped, copy}), 0) << stamped;
        ASSERT_TRUE(GetFileVersion(copy.c_str(), version));
        EXPECT_EQ(FormatVersion(version), stamped);
    }

    const std::string image = testing::ReadFile(setup);
    std::string garbage(4096, '\0');
    std::mt19937 random(3);
    for (char& c : garbage) c = static_cast<char>(random());
    const struct {
        const char* name;
        std::string bytes;
    } broken[] = {
        {"empty", ""},
        {"header only", image.substr(0, 64)},
        {"half", image.substr(0, image.size() / 2)},
        {"last byte missing", image.substr(0, image.size() - 1)},
        {"garbage", garbage},
        {"text", "2.0.0.4232"},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        WriteFile(copy, b.bytes);
        EXPECT_FALSE(GetFileVersion(copy, version));
        EXPECT_EQ(version[3], -1);
    }
    EXPECT_FALSE(GetFileVersion(folder_ + "/missing.exe", version));
    EXPECT_FALSE(GetFileVersion(folder_, version));
    EXPECT_FALSE(GetFileVersion("", version));
    EXPECT_FALSE(GetFileVersion(static_cast<const char*>(nullptr), version));
}

// --- the permission walk ---------------------------------------------------

class PermissionWalkTest : public BootFilesTest {
protected:
    void SetUp() override {
        BootFilesTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the walk as another user";
    }
    static void MakeTree(const std::string& top) {
        fs::create_directories(top + "/sub/deep");
        WriteFile(top + "/sub/deep/file", "x");
        WriteFile(top + "/file", "x");
    }
    static bool TreeUsable(const std::string& top) {
        for (const char* p : {"", "/sub", "/sub/deep"})
            if (::access((top + p).c_str(), R_OK | W_OK | X_OK) != 0) return false;
        return ::access((top + "/sub/deep/file").c_str(), R_OK | W_OK) == 0;
    }
    static void LockTree(const std::string& top) {
        ::chmod((top + "/sub/deep/file").c_str(), 0);
        ::chmod((top + "/sub/deep").c_str(), 0);
        ::chmod((top + "/sub").c_str(), 0);
    }
};

TEST_F(PermissionWalkTest, DepthZeroVisitsOneFolderUnlessItNeedsRepair) {
    const int result = testing::AsNobody(folder_, [&] {
        const std::string top = folder_ + "/tree";
        MakeTree(top);
        LockTree(top);
        // In order at depth 0: only the folder itself is looked at.
        if (!CheckAndRepairPermissions(top, 0, false, {})) return 1;
        if (ModeOf(top + "/sub") != 0) return 2;
        // Depth 1 reaches sub; a folder that had to be repaired is walked whole.
        if (!CheckAndRepairPermissions(top, 1, false, {})) return 3;
        if (!TreeUsable(top)) return 4;
        // A top folder that needs repair at depth 0: the whole tree.
        LockTree(top);
        ::chmod(top.c_str(), 0500);
        tarn::log::LogCapture log;
        if (!CheckAndRepairPermissions(top, 0, false, {})) return 5;
        if (!TreeUsable(top)) return 6;
        const std::vector<std::string> lines = log.Tagged();
        if (lines.empty() ||
            lines[0] != "I Successfully repaired the folder permissions of '" + top + "'")
            return 7;
        // Logs and .DS_Store are left alone, other files are repaired.
        for (const char* name : {"/setup.log", "/.DS_Store", "/data.txt"}) {
            WriteFile(top + name, "x");
            ::chmod((top + name).c_str(), 0);
        }
        if (!CheckAndRepairPermissions(top, -1, false, {})) return 8;
        if (ModeOf(top + "/setup.log") != 0 || ModeOf(top + "/.DS_Store") != 0) return 9;
        if (::access((top + "/data.txt").c_str(), R_OK | W_OK) != 0) return 10;
        // With a filter of the caller's own.
        ::chmod((top + "/data.txt").c_str(), 0);
        if (!CheckAndRepairPermissions(top, -1, false, [](const char*) { return true; })) return 11;
        if (ModeOf(top + "/data.txt") != 0) return 12;
        return 0;
    });
    if (result == testing::kUnreachable)
        GTEST_SKIP() << "the unprivileged user cannot reach " << folder_;
    EXPECT_EQ(result, 0);
}

TEST_F(PermissionWalkTest, WhatCannotBeRepairedIsLoggedAndTheWalkGoesOn) {
    const std::string locked = folder_ + "/locked";  // stays root's
    fs::create_directory(locked);
    WriteFile(locked + "/theirs", "x");
    ::chmod((locked + "/theirs").c_str(), 0444);
    WriteFile(locked + "/readable.log", "x");
    std::vector<std::string> lines;
    const int result = testing::AsNobody(folder_, [&] {
        tarn::log::LogCapture log;
        if (CheckAndRepairPermissions(locked, -1, false, {})) return 1;
        const std::vector<std::string> expected = {
            "E Failed to fix the folder permissions of '" + locked + "'",
            "E Failed to fix the file permissions of '" + locked + "/theirs'",
            "E Failed to set the file attributes of '" + locked + "/theirs'",
        };
        return log.Tagged() == expected ? 0 : 2;
    });
    if (result == testing::kUnreachable)
        GTEST_SKIP() << "the unprivileged user cannot reach " << folder_;
    EXPECT_EQ(result, 0);
}

TEST_F(PermissionWalkTest, RootWalkResetsReadOnlyFilesAndNeverFollowsALink) {
    // A tree of the program's own data folder, which root may repair.
    const std::string top =
        platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Tarnwick/tree";
    const std::string outside = folder_ + "/outside";
    fs::create_directories(top);
    fs::create_directories(outside + "/dir");
    WriteFile(top + "/readonly", "x");
    ::chmod((top + "/readonly").c_str(), 0444);
    WriteFile(outside + "/target", "x");
    ::chmod((outside + "/target").c_str(), 0444);
    WriteFile(outside + "/dir/file", "x");
    ::chmod((outside + "/dir/file").c_str(), 0);
    fs::create_symlink(outside + "/target", top + "/link");
    fs::create_directory_symlink(outside + "/dir", top + "/dirlink");

    {
        tarn::log::LogCapture log;
        EXPECT_TRUE(CheckAndRepairPermissions(top, -1, false, {}));
        EXPECT_EQ(log.Tagged(),
                  (std::vector<std::string>{"I Successfully set the file attributes of '" + top +
                                            "/readonly'"}));
        EXPECT_TRUE(ModeOf(top + "/readonly") & S_IWUSR);
    }
    // Forced, as an elevated process repairs: every entry of the tree, no link.
    EXPECT_TRUE(CheckAndRepairPermissions(top, -1, true, {}));
    EXPECT_EQ(ModeOf(outside + "/target"), 0444u);
    EXPECT_EQ(ModeOf(outside + "/dir/file"), 0u);
    EXPECT_EQ(ModeOf(outside + "/dir"), ModeOf(outside));
    // A link given as the path itself is not walked either; it leads out of
    // the program's folders, so a forced repair there is refused.
    EXPECT_FALSE(CheckAndRepairPermissions(top + "/dirlink", -1, true, {}));
    EXPECT_EQ(ModeOf(outside + "/dir/file"), 0u);
}

// As root the walk repairs only the invoking user's tree (its other users'
// entries and links left alone), and no tree of anyone else.
TEST_F(PermissionWalkTest, RootRepairsOnlyTheInvokingUsersTree) {
    constexpr uid_t kOther = testing::kNobody - 1;
    const std::string mine = folder_ + "/mine";
    const std::string theirs = folder_ + "/theirs";
    const std::string rootTree = folder_ + "/roottree";
    fs::create_directories(mine + "/sub");
    fs::create_directories(mine + "/foreign");
    fs::create_directories(theirs);
    fs::create_directories(rootTree);
    WriteFile(mine + "/sub/file", "x");
    WriteFile(rootTree + "/file", "x");
    fs::create_directory_symlink(rootTree, mine + "/link");
    for (const char* p : {"", "/sub", "/sub/file"})
        ::chown((mine + p).c_str(), testing::kNobody, testing::kNobody);
    ::chown((mine + "/foreign").c_str(), kOther, kOther);
    ::chown(theirs.c_str(), kOther, kOther);
    for (const std::string& p : {mine + "/sub/file", mine + "/foreign", theirs, rootTree + "/file"})
        ::chmod(p.c_str(), 0);
    ::chmod((mine + "/sub").c_str(), 0500);

    struct Case {
        const char* name;
        const char* invokingUser;  // SUDO_UID, null: none
        std::string path;
        bool force;
        bool answer;
        bool repaired;  // mine/sub and mine/sub/file got the owner's rights
    } cases[] = {
        {"no invoking user: checked only", nullptr, mine, false, true, false},
        {"no invoking user, forced", nullptr, mine, true, false, false},
        {"another user's tree, forced", "65534", theirs, true, false, false},
        {"the invoking user's tree", "65534", mine, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int result = testing::InChild([&] {
            if (c.invokingUser) ::setenv("SUDO_UID", c.invokingUser, 1);
            ::setenv("SUDO_GID", "65534", 1);
            tarn::log::LogCapture log;
            if (CheckAndRepairPermissions(c.path, -1, c.force, {}) != c.answer) return 1;
            const bool refusedLine = log.Contains(
                "Permissions are repaired as administrator only in the program's "
                "data folders or in a tree of the invoking user, not in '" +
                c.path + "'");
            return refusedLine == !c.answer ? 0 : 2;
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ((ModeOf(mine + "/sub") & 0700) == 0700, c.repaired);
        EXPECT_EQ((ModeOf(mine + "/sub/file") & 0600) == 0600, c.repaired);
        // Untouched in every case: another user's folders, the link and the
        // root tree behind it.
        EXPECT_EQ(ModeOf(mine + "/foreign"), 0u);
        EXPECT_EQ(ModeOf(theirs), 0u);
        EXPECT_EQ(ModeOf(rootTree + "/file"), 0u);
        EXPECT_EQ(fs::read_symlink(mine + "/link"), rootTree);
    }
}

}  // namespace
}  // namespace Bootstrapper
