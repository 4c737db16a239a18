#include "platform/system_facts.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/test_root.h"

namespace platform {
namespace {

std::string CommandOutput(const char* command) {
    std::string out;
    if (FILE* p = ::popen(command, "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(SystemFactsTest, ProcessorCountsMatchNproc) {
    const std::string nproc = CommandOutput("nproc");
    ASSERT_FALSE(nproc.empty());
    EXPECT_EQ(std::to_string(AvailableProcessorCount()), nproc);
    ProcessorTopology t;
    if (ReadProcessorTopology(&t)) {
        EXPECT_EQ(std::to_string(t.logical), nproc);
        EXPECT_GE(t.cores, t.packages);
        EXPECT_LE(t.cores, t.logical);
    }
}

TEST(SystemFactsTest, OnlineProcessorsMatchNprocAll) {
    EXPECT_EQ(std::to_string(OnlineProcessorCount()), CommandOutput("nproc --all"));
}

// The host name whole or not at all (a cut name would name another machine),
// and the user name cut to the caller's room.
TEST(SystemFactsTest, HostAndUserNames) {
    const std::string host = CommandOutput("uname -n");
    char out[256] = "x";
    ASSERT_EQ(HostName(out, sizeof out), 0u);
    EXPECT_EQ(out, host);
    EXPECT_EQ(HostName(out, host.size() + 1), 0u);
    EXPECT_EQ(HostName(out, host.size()), kErrorInsufficientBuffer);
    EXPECT_STREQ(out, "");

    const std::string user = CommandOutput("id -un");
    ASSERT_TRUE(EffectiveUserName(out, sizeof out));
    EXPECT_EQ(out, user);
    ASSERT_TRUE(EffectiveUserName(out, 2));
    EXPECT_EQ(out, user.substr(0, 1));
}

TEST(SystemFactsTest, OsReleaseOfTheRootWinsAndQuotesGo) {
    ScopedTestRoot root("system_facts");
    std::filesystem::create_directories(root.path() / "etc");
    std::ofstream(root.path() / "etc" / "os-release")
        << "# comment\nNAME=\"Test OS\"\nPRETTY_NAME='Test OS 7 (\"x\")'\nVERSION_ID=7.1\n";
    OsRelease r;
    ASSERT_TRUE(ReadOsRelease(&r));
    EXPECT_EQ(r.name, "Test OS");
    EXPECT_EQ(r.pretty_name, "Test OS 7 (\"x\")");
    EXPECT_EQ(r.version_id, "7.1");
}

TEST(SystemFactsTest, KernelAndProcessor) {
    KernelVersion k;
    ASSERT_TRUE(ReadKernelVersion(&k));
    EXPECT_EQ(k.release, CommandOutput("uname -r"));
    EXPECT_EQ(k.machine, CommandOutput("uname -m"));
    EXPECT_GE(k.major, 3u);
#if defined(__x86_64__)
    CpuidRegisters r;
    ASSERT_TRUE(Cpuid(0, 0, &r));
    EXPECT_GE(r.eax, 1u);
    EXPECT_FALSE(Cpuid(0x7fffffff, 0, &r));  // beyond the highest leaf
#endif
}

}  // namespace
}  // namespace platform
