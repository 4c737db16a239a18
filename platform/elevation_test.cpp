/*
 * Checks the elevation queries against real files, environment variables and user ids. Tests that
 * need settings create a ScopedTestRoot and write files below it, and the code under test reads
 * them afresh on each call. Several checks depend on who runs them: as root, AsPlainUser moves a
 * check into an unprivileged child, while a plain user runs it directly. Environment variables are
 * shared by the whole process, so the tests that change them put them back or unset them.
 */
#include "platform/elevation.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/test_root.h"

namespace platform {
namespace {

TEST(ElevationTest, TestHookComesFromTheRootsSettings) {
    EXPECT_EQ(ElevationTestHook(), ElevationHook::kNone);  // no root at all
    ScopedTestRoot root("elevation");
    EXPECT_EQ(ElevationTestHook(), ElevationHook::kNone);
    std::filesystem::create_directories(root.path() / "Settings");
    // The words cover a trailing line feed, no line feed, and an unknown word, which has to act
    // like no hook.
    for (auto [word, hook] : {std::pair{"decline\n", ElevationHook::kDecline},
                              std::pair{"record", ElevationHook::kRecord},
                              std::pair{"unavailable", ElevationHook::kUnavailable},
                              std::pair{"maybe", ElevationHook::kNone}}) {
        // The temporary stream is destroyed at the end of this statement, so the word is on disk
        // before the hook is read.
        std::ofstream(root.path() / "Settings" / "elevation") << word;
        EXPECT_EQ(ElevationTestHook(), hook) << word;
    }
    // A hook file that others can change is ignored.
    const auto file = root.path() / "Settings" / "elevation";
    // Writes a word that would count, so the kNone expected below can come only from the file's
    // mode or owner.
    std::ofstream(file) << "decline";
    ::chmod(file.c_str(), 0666);
    EXPECT_EQ(ElevationTestHook(), ElevationHook::kNone);
    ::chmod(file.c_str(), 0644);
    // Giving a file away needs root, so for other users this part is passed over. The mode is back
    // at 0644 here, which leaves the foreign owner as the reason for refusal.
    if (::geteuid() == 0 && ::chown(file.c_str(), 65534, 65534) == 0) {
        EXPECT_EQ(ElevationTestHook(), ElevationHook::kNone);
    }
}

TEST(ElevationTest, HelperIsNeverTakenFromThePath) {
    ScopedTestRoot root("elevation");
    const auto bin = root.path() / "bin";
    std::filesystem::create_directories(bin);
    // The decoy is made executable and put first in PATH, so a search of PATH would find it.
    std::ofstream(bin / "pkexec") << "#!/bin/sh\n";
    ::chmod((bin / "pkexec").c_str(), 0755);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
    const std::string helper = FindElevationHelper();
    ::setenv("PATH", saved.c_str(), 1);
    // An empty answer is accepted too, as pkexec need not be installed where the test runs. PATH
    // is restored before this check, so a failure does not affect later tests.
    EXPECT_TRUE(helper.empty() || helper == "/usr/bin/pkexec" || helper == "/bin/pkexec") << helper;
}

TEST(ElevationTest, RecordedRequestsReadBackExactly) {
    ScopedTestRoot root("elevation");
    EXPECT_TRUE(ReadElevationRequests().empty());
    // The arguments hold what the record format has to protect: a tab, a line feed, a backslash at
    // the end of a field, and an empty last argument.
    ASSERT_EQ(RecordElevationRequest("/opt/a b/setup", {"--elevated", "x\ty\nz\\", ""}), 0u);
    ASSERT_EQ(RecordElevationRequest("/bin/other", {}), 0u);
    const auto requests = ReadElevationRequests();
    // Stops the test on a wrong count, before the elements are indexed. A line feed left unescaped
    // would show up here as a third request.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0],
              (std::vector<std::string>{"/opt/a b/setup", "--elevated", "x\ty\nz\\", ""}));
    EXPECT_EQ(requests[1], (std::vector<std::string>{"/bin/other"}));
}

// Runs `body` as the unprivileged user when this is root (in a forked child),
// else as this user; its answer, or -1 when the user cannot be changed.
int AsPlainUser(const std::function<int()>& body) {
    if (::geteuid() != 0) return body();
    // Giving up root cannot be undone in a process, so a child does it and the test itself stays
    // root. The body's answer travels back as the exit status, so it must lie between 0 and 254;
    // expectations failing inside the child would go unnoticed here.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Status 255 is reserved for this failure.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

TEST(ElevationTest, FurtherAdministratorsComeFromTheRoot) {
    ScopedTestRoot root("elevation");
    std::filesystem::create_directories(root.path() / "Settings");
    ::chmod(root.path().c_str(), 0755);
    const auto file = root.path() / "Settings" / "administrators";
    // The id the check will run under: 65534 in the child when this is root, else the current
    // user's own.
    const std::string user = std::to_string(::geteuid() == 0 ? 65534 : ::geteuid());
    // The texts cover an empty file, a match on the second word, an id that merely begins with the
    // right digits (655340 for 65534), a word that is no number, and a right id in a file others
    // can write.
    struct Case {
        std::string text;
        mode_t mode;
        bool admin;
    } cases[] = {
        {"", 0644, false},         {"1 " + user + "\n", 0644, true},
        {user + "0", 0644, false}, {"x", 0644, false},
        {user, 0666, false},  // others could make themselves one
    };
    for (const Case& c : cases) {
        std::ofstream(file) << c.text;
        ::chmod(file.c_str(), c.mode);
        EXPECT_EQ(AsPlainUser([] { return IsAdministrator() ? 1 : 0; }), c.admin ? 1 : 0) << c.text;
    }
    // Such an administrator has no rights to drop.
    std::ofstream(file) << user;
    ::chmod(file.c_str(), 0644);
    // Sets SUDO_UID to show that the variable alone is not enough: FindInvokingUser must still
    // refuse, since the effective user is not 0. The body returns 0 when both answers are right.
    EXPECT_EQ(AsPlainUser([&] {
                  ::setenv("SUDO_UID", user.c_str(), 1);
                  InvokingUser invoking;
                  const bool found = FindInvokingUser(&invoking);
                  ::unsetenv("SUDO_UID");
                  return IsAdministrator() && !found ? 0 : 1;
              }),
              0);
}

// Needs root, and an account named "nobody" with the id 65534. The variables are cleared first,
// because running the tests through sudo would set them.
TEST(ElevationTest, InvokingUserAndSid) {
    EXPECT_EQ(UserSidText(1000), "S-1-22-1-1000");
    if (!IsAdministrator()) GTEST_SKIP() << "the invoking user is only looked for as root";
    ::unsetenv("SUDO_UID");
    ::unsetenv("PKEXEC_UID");
    InvokingUser user;
    EXPECT_FALSE(FindInvokingUser(&user));
    ::setenv("PKEXEC_UID", "65534", 1);
    ASSERT_TRUE(FindInvokingUser(&user));
    EXPECT_EQ(user.uid, 65534u);
    EXPECT_EQ(user.name, "nobody");
    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("SUDO_GID", "4", 1);
    ASSERT_TRUE(FindInvokingUser(&user));
    // PKEXEC_UID is still set to the same user, so the group 4 shows that the sudo variables were
    // the ones used.
    EXPECT_EQ(user.gid, 4u);
    ::setenv("SUDO_UID", "junk", 1);
    ::unsetenv("PKEXEC_UID");
    // SUDO_UID does not parse and PKEXEC_UID is gone, so no user is found, although SUDO_GID still
    // holds a valid number.
    EXPECT_FALSE(FindInvokingUser(&user));
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
}

}  // namespace
}  // namespace platform
