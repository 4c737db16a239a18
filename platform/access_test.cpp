/*
 * Exercises the access checks and repairs on real files and folders in a temporary root, comparing
 * the resulting mode bits with exact octal values. Checks that depend on lacking rights run in a
 * forked child that has given up root, and the child reports the failed step as its exit code. The
 * link tests choose starting modes that a wrongly followed link would change.
 */
#include "platform/access.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/test_root.h"

namespace platform {
namespace {

// Follows links and keeps the set-id and sticky bits. A failed stat also gives 0, so a missing
// path looks like one without rights.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs `body` as the unprivileged user in a forked child (the checks pass
// everything for root); its answer is the child's exit code.
int AsNobody(const std::string& owned_folder, int (*body)(const std::string&)) {
    // The folder is handed over while the process is still root. The codes 100 to 102 mark
    // failures of this helper and stay clear of the small numbers the body returns.
    if (::chown(owned_folder.c_str(), 65534, 65534) != 0) return 100;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed first, because after setuid the process would no longer have the
        // right to do it. Leaving through _exit keeps the child from running the test program's
        // exit handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(101);
        ::_exit(body(owned_folder));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

TEST(AccessTest, RepairOfAnUnusableFolderAsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    ScopedTestRoot root("access");
    const std::string folder = root.str() + "/work";
    std::filesystem::create_directory(folder);
    // Has no captures, so it converts to the plain function pointer AsNobody takes. Each step
    // returns its own number, since a gtest failure recorded in the child would not reach the
    // parent.
    const int rc = AsNobody(folder, [](const std::string& f) {
        const std::string dir = f + "/locked";
        if (::mkdir(dir.c_str(), 0) != 0) return 1;
        if (CheckAccess(dir)) return 2;
        if (GrantOwnerAccess(dir) != 0 || !CheckAccess(dir)) return 3;
        if (ModeOf(dir) & (S_IWGRP | S_IWOTH)) return 4;
        // A data file needs read and write, not execute.
        const std::string file = f + "/data";
        std::ofstream(file) << "x";
        // With 0066 the group and others may read and write but the owner may not, and for the
        // owner only the owner bits count, so access is denied.
        if (::chmod(file.c_str(), 0066) != 0 || CheckAccess(file)) return 5;
        if (GrantOwnerAccess(file) != 0 || !CheckAccess(file)) return 6;
        // 0066 plus the owner's 0600 is 0666; without write for others that leaves 0664. Group
        // write survives here and is removed by the exact reset below.
        if (ModeOf(file) != 0666 - 0002) return 7;  // o+w removed, the rest kept
        if (SetAccessExactly(file, true, true) != 0 || ModeOf(file) != 0644) return 8;
        if (CheckAccess(f + "/missing") || GrantOwnerAccess(f + "/missing") == 0) return 9;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(AccessTest, ResetGivesOthersReadAndExecuteOnly) {
    ScopedTestRoot root("access");
    const std::string dir = root.str() + "/d", prog = root.str() + "/prog";
    std::filesystem::create_directory(dir);
    std::ofstream(prog) << "#!/bin/sh\n";
    ::chmod(dir.c_str(), 07777);
    ::chmod(prog.c_str(), 0100);
    // The new mode is built from 0, so the set-id and sticky bits of 07777 vanish: 0700 | 0055 =
    // 0755. The file's 0100 has one execute bit, which is enough to treat it as a program.
    ASSERT_EQ(SetAccessExactly(dir, true, true), 0u);
    ASSERT_EQ(SetAccessExactly(prog, true, true), 0u);
    EXPECT_EQ(ModeOf(dir), 0755u);
    EXPECT_EQ(ModeOf(prog), 0755u);
    EXPECT_TRUE(CheckAccess(dir));
}

TEST(AccessTest, RepairsNeverChangeWhatALinkPointsTo) {
    ScopedTestRoot root("access");
    const std::string secret = root.str() + "/secret", link = root.str() + "/link";
    const std::string dir = root.str() + "/dir", dirLink = root.str() + "/dir-link";
    std::ofstream(secret) << "x";
    ::chmod(secret.c_str(), 0600);
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    std::filesystem::create_symlink(secret, link);
    std::filesystem::create_symlink(dir, dirLink);
    for (const std::string& path : {link, dirLink}) {
        EXPECT_EQ(GrantOwnerAccess(path), kErrorCantResolveFilename) << path;
        EXPECT_EQ(SetAccessExactly(path, true, true), kErrorCantResolveFilename) << path;
        EXPECT_EQ(SetAccessExactly(path, true, true), kErrorCantResolveFilename) << path;
    }
    // Had the reset followed the links, these would now be 0644 and 0755.
    EXPECT_EQ(ModeOf(secret), 0600u);
    EXPECT_EQ(ModeOf(dir), 0700u);
    // The objects themselves are still repaired.
    EXPECT_EQ(SetAccessExactly(secret, true, true), 0u);
    EXPECT_EQ(ModeOf(secret), 0644u);
    EXPECT_EQ(GrantOwnerAccess(dir), 0u);
}

TEST(AccessTest, AProgramGetsExecuteWhereItCanBeReadAndALinkIsRefused) {
    ScopedTestRoot root("access");
    const std::string prog = root.str() + "/prog", own = root.str() + "/own";
    const std::string link = root.str() + "/link", dir = root.str() + "/dir";
    for (const std::string& path : {prog, own}) std::ofstream(path) << "x";
    ::chmod(prog.c_str(), 0644);
    ::chmod(own.c_str(), 0600);
    std::filesystem::create_symlink(own, link);
    std::filesystem::create_directory(dir);
    EXPECT_EQ(MarkAsProgram(prog), 0u);
    EXPECT_EQ(MarkAsProgram(own), 0u);
    // Execute follows read: 0644 is readable by all three classes and becomes 0755, while 0600
    // gains it for the owner alone.
    EXPECT_EQ(ModeOf(prog), 0755u);
    EXPECT_EQ(ModeOf(own), 0700u);
    ::chmod(own.c_str(), 0600);
    EXPECT_EQ(MarkAsProgram(link), kErrorCantResolveFilename);
    // The mode was put back to 0600 before the call through the link, so a followed link would
    // show as 0700.
    EXPECT_EQ(ModeOf(own), 0600u);
    // A folder opens without error but is not a regular file, so it is refused.
    EXPECT_EQ(MarkAsProgram(dir), kErrorAccessDenied);
    EXPECT_EQ(MarkAsProgram(root.str() + "/missing"), kErrorFileNotFound);
}

}  // namespace
}  // namespace platform
