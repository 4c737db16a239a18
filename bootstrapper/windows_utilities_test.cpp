/*
 * Tests the rights, identity and null stream functions, and the path permission check that builds
 * on the rights. The rights tests write small settings files below a test root, then run the
 * functions in a forked child, either as root or as the unprivileged user. A child cannot report
 * gtest failures to its parent, so it answers with an exit code in which 0 means success and the
 * other numbers tell which check failed. Cases that need another user are skipped without root.
 */
#include "bootstrapper/windows_utilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "bootstrapper/environment_check.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/test_support_for_test.h"
#include "core/log/log_capture_for_test.h"
#include "platform/test_root.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Takes away the file-access privileges of root (overriding access rights,
// changing what one does not own) while the process stays user 0: an
// administrator for whom a repair can fail.
bool DropFileOverrides() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface splits each set into two 32-bit words, hence two
    // elements. CAP_FOWNER, for example, is 3, so the loop below clears bit 3 of data[0].
    __user_cap_data_struct data[2];
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    // Only the effective set was changed. It applies to the calling process, so callers do this in
    // a forked child and the parent keeps its privileges.
    return ::syscall(SYS_capset, &header, data) == 0;
}

class RightsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run as an administrator and as another user";
        settings_ = root_.str() + "/Settings";
        fs::create_directories(settings_);
        folder_ = root_.str() + "/work";
        fs::create_directories(folder_);
    }
    void Configure(const char* hook, const char* seclogon) {
        // Both files are removed first, so a null argument means that the setting is absent and
        // nothing is left from the previous case.
        fs::remove(settings_ + "/elevation");
        fs::remove(settings_ + "/seclogon");
        if (hook) WriteFile(settings_ + "/elevation", hook);
        if (seclogon) WriteFile(settings_ + "/seclogon", seclogon);
    }
    // Runs `body` as an administrator or as the unprivileged user.
    int As(bool admin, const std::function<int()>& body) {
        // AsNobody also hands `folder_` itself to the unprivileged user, and that ownership
        // remains for the cases that follow.
        return admin ? testing::InChild(body) : testing::AsNobody(folder_, body);
    }

    platform::ScopedTestRoot root_{"windows_utilities"};
    std::string settings_;
    std::string folder_;
};

TEST_F(RightsTest, CanElevateAndSecondaryLogon) {
    const struct {
        const char* name;
        bool admin;
        const char* hook;
        const char* seclogon;
        bool secondaryLogon, canElevate;
    } cases[] = {
        {"administrator", true, "record", nullptr, true, true},
        {"administrator, Secondary Logon off", true, "record", "disabled", false, true},
        {"administrator, no elevation (UAC off)", true, "unavailable", nullptr, true, false},
        {"user", false, "record", nullptr, true, true},
        {"user, Secondary Logon off", false, "record", "disabled\n", false, false},
        {"user, Secondary Logon set to something else", false, "decline", "auto", true, true},
        {"user, no elevation", false, "unavailable", nullptr, true, false},
    };
    // An administrator can elevate even with Secondary Logon off, because that service only counts
    // for other users. The value "disabled" counts with or without a line end, while another value
    // such as "auto" leaves the service enabled.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.hook, c.seclogon);
        const int result = As(c.admin, [&] {
            if (IsNotAdmin() == c.admin) return 1;
            if (IsSecondaryLogonEnabled() != c.secondaryLogon) return 2;
            return CanElevate() == c.canElevate ? 0 : 3;
        });
        if (result == testing::kUnreachable)
            GTEST_SKIP() << "the unprivileged user cannot reach " << folder_;
        EXPECT_EQ(result, 0);
    }
}

TEST_F(RightsTest, CheckPathPermissionsAsksForElevationOnlyWhenItCanHelp) {
    const std::string fine = folder_ + "/fine";
    // Neither user can put this folder right: the unprivileged one does not own the folder, and
    // root without its overrides may not change the mode of a file it does not own.
    const std::string locked = folder_ + "/locked";  // root's, holding a file of the other user
    const std::string warnElevate =
        "W Permissions problem detected for path and elevation is required. path=" + locked;
    const std::string warnFailed = "W Failed to repair file/folder permissions: path=" + locked;
    const struct {
        const char* name;
        bool admin;
        const char* hook;
        const char* seclogon;
        bool elevatedOption;
        bool broken;
        bool needsElevation;
        std::string warning;
    } cases[] = {
        {"user, in order", false, "record", nullptr, false, false, false, ""},
        {"user, broken", false, "record", nullptr, false, true, true, warnElevate},
        {"user, broken, already elevated", false, "record", nullptr, true, true, false, warnFailed},
        {"user, broken, no elevation", false, "unavailable", nullptr, false, true, false,
         warnFailed},
        {"user, broken, Secondary Logon off", false, "record", "disabled", false, true, false,
         warnFailed},
        {"administrator, in order", true, "record", nullptr, false, false, false, ""},
        {"administrator, broken", true, "record", nullptr, false, true, false, warnFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.hook, c.seclogon);
        // The parent still has its full privileges here, so it can delete what the previous case
        // locked.
        fs::remove_all(fine);
        fs::remove_all(locked);
        fs::create_directories(fine);
        fs::create_directories(locked);
        // For the user's cases the good folder must belong to that user; for the administrator's
        // it stays root's.
        if (!c.admin) ::chown(fine.c_str(), testing::kNobody, testing::kNobody);
        WriteFile(locked + "/theirs", "x");
        ::chown((locked + "/theirs").c_str(), testing::kNobody, testing::kNobody);
        ::chmod((locked + "/theirs").c_str(), 0);
        const int result = As(c.admin, [&] {
            // Without this step root would bypass the access rights and the broken folder would
            // not count as broken.
            if (c.admin && !DropFileOverrides()) return 10;
            // This changes the child's copy of the options, so the value does not carry over to
            // the next case.
            GetInstallerCommandLine().options.elevated = c.elevatedOption;
            tarn::log::LogCapture log;
            if (CheckPathPermissions(c.broken ? locked : fine, -1) != c.needsElevation) return 1;
            std::string warning;
            // The last warning wins, and the text stays empty when there was none, which is what
            // the cases in good order expect.
            for (const std::string& line : log.Tagged())
                if (line[0] == 'W') warning = line;
            return warning == c.warning ? 0 : 2;
        });
        if (result == testing::kUnreachable)
            GTEST_SKIP() << "the unprivileged user cannot reach " << folder_;
        EXPECT_EQ(result, 0);
    }
}

TEST(SessionHashTest, DecimalHashOfAFreshUuidCutToTheBuffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        char hash[32];
        MakeSessionHash(hash, sizeof hash);
        EXPECT_GT(std::strlen(hash), 0u);
        EXPECT_EQ(std::strspn(hash, "0123456789"), std::strlen(hash)) << hash;
        seen.insert(hash);
    }
    EXPECT_EQ(seen.size(), 3u);
    // Five bytes leave room for four digits and the terminator, so the long number is cut after
    // its fourth digit.
    char small[5] = "xxxx";
    MakeSessionHash(small, sizeof small);
    EXPECT_EQ(std::strlen(small), 4u);
}

TEST(ProcessUserSidTest, TheEffectiveUserOfAProcess) {
    EXPECT_EQ(GetCurrentUserSid(), "S-1-22-1-" + std::to_string(::geteuid()));
    std::string sid = "unchanged";
    // The id lies above the highest process id Linux can assign, so there is no such entry in
    // /proc. The lookup must then leave `sid` as it was.
    EXPECT_FALSE(GetProcessUserSid(0x7FFFFFF0u, sid));
    EXPECT_EQ(sid, "unchanged");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";

    // `ready` tells the parent that the child has changed its user; `hold` keeps the child alive
    // while the parent examines it.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        char c = 0;
        ::close(hold[1]);  // so that the parent's close ends the wait
        if (::setuid(testing::kNobody) != 0) ::_exit(1);
        ::write(ready[1], "r", 1);
        ::read(hold[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Waiting for the byte matters: before the child's setuid the lookup would still find root.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_TRUE(GetProcessUserSid(static_cast<uint32_t>(pid), sid));
    EXPECT_EQ(sid, "S-1-22-1-65534");
    ::close(hold[1]);
    // With the last write end closed, the child's read returns and it exits, so waitpid can
    // collect it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], hold[0]}) ::close(fd);
}

TEST(NullStreamTest, AcceptsAndDiscardsEverything) {
    NullStream& out = GetNullStream();
    // The buffer has no storage: strings go through xsputn, and the single character of endl
    // through overflow. Both report success, so the stream never enters a failed state.
    out << "text" << 42 << std::string(100000, 'x') << std::endl;
    EXPECT_TRUE(out.good());
}

}  // namespace
}  // namespace Bootstrapper
