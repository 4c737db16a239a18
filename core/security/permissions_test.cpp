#include "core/security/permissions.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/test_root.h"

namespace Korvalen::Security {
namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Root passes every check, so the checks run as the unprivileged user in a
// forked child that owns `folder`; the child's exit code is the test's verdict.
int AsNobody(const std::string& folder, int (*body)(const std::string&)) {
    if (::chown(folder.c_str(), 65534, 65534) != 0) return 100;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(101);
        ::_exit(body(folder));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

class PermissionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the checks as another user";
        folder_ = root_.str() + "/work";
        std::filesystem::create_directory(folder_);
    }
    platform::ScopedTestRoot root_{"permissions"};
    std::string folder_;
};

TEST_F(PermissionsTest, LockedFolderFailsAndRepairMakesItPassWithoutWriteForOthers) {
    EXPECT_EQ(
        AsNobody(folder_,
                 [](const std::string& f) {
                     const std::string dir = f + "/locked";
                     if (::mkdir(dir.c_str(), 0) != 0) return 1;
                     if (CheckPathAccess(dir.c_str())) return 2;
                     if (!RepairPathPermissions(dir.c_str())) return 3;
                     if (!CheckPathAccess(dir.c_str())) return 4;
                     if (ModeOf(dir) & (S_IWGRP | S_IWOTH)) return 5;
                     // Back-slashes are separators too.
                     std::string back = dir;
                     back[back.rfind('/')] = '\\';
                     if (!CheckPathAccess(back.c_str())) return 6;
                     // A folder without execute cannot be used.
                     const std::string noExec = f + "/no-exec";
                     if (::mkdir(noExec.c_str(), 0) != 0 || ::chmod(noExec.c_str(), 0600) != 0)
                         return 7;
                     if (CheckPathAccess(noExec.c_str())) return 8;
                     // The repair's first step only adds the owner's rights: the
                     // group's stay, others get no more than they had.
                     const std::string shared = f + "/shared";
                     if (::mkdir(shared.c_str(), 0) != 0 || ::chmod(shared.c_str(), 0071) != 0)
                         return 9;
                     if (!RepairPathPermissions(shared.c_str())) return 10;
                     if (ModeOf(shared) != 0771) return 11;
                     return 0;
                 }),
        0);
}

TEST_F(PermissionsTest, LongPathsAndMissingPaths) {
    EXPECT_EQ(AsNobody(folder_,
                       [](const std::string& f) {
                           std::string dir = f;
                           while (dir.size() <= 320) {
                               dir += "/" + std::string(40, 'd');
                               if (::mkdir(dir.c_str(), 0700) != 0) return 1;
                           }
                           ::chmod(dir.c_str(), 0500);
                           if (CheckPathAccess(dir.c_str())) return 2;
                           if (!RepairPathPermissions(dir.c_str())) return 3;
                           const std::string missing = f + "/missing";
                           if (CheckPathAccess(missing.c_str())) return 4;
                           if (GrantWellKnownAccess(missing.c_str(), missing.c_str())) return 5;
                           GrantEntry e;
                           e.trusteeSid = kUsersSid;
                           if (ReplaceDacl(missing.c_str(), &e, 1)) return 6;
                           if (RepairPathPermissions(missing.c_str())) return 7;
                           if (CheckPathAccess("") || RepairPathPermissions(nullptr)) return 8;
                           return 0;
                       }),
              0);
}

TEST_F(PermissionsTest, GrantKeepsOtherRightsAndReplaceSetsExactlyTheEntries) {
    const std::string file = folder_ + "/data";
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0046);
    ASSERT_TRUE(GrantWellKnownAccess(file.c_str(), file.c_str()));
    EXPECT_EQ(ModeOf(file), 0644u);  // owner added, group kept, write of others gone

    const std::string dir = folder_ + "/d";
    ::mkdir(dir.c_str(), 07777);
    ::chmod(dir.c_str(), 07777);
    GrantEntry entries[3];
    entries[0].trusteeSid = kAdministratorsSid;
    entries[1].trusteeSid = kUsersSid;
    entries[2].trusteeSid = kInteractiveSid;
    ASSERT_TRUE(ReplaceDacl(dir.c_str(), entries, 3));
    EXPECT_EQ(ModeOf(dir), 0755u);
    ASSERT_TRUE(ReplaceDacl(dir.c_str(), entries, 1));  // administrators alone
    EXPECT_EQ(ModeOf(dir), 0u);
    EXPECT_FALSE(ReplaceDacl(dir.c_str(), entries, 0));
    EXPECT_EQ(ModeOf(dir), 0u);
}

}  // namespace
}  // namespace Korvalen::Security
