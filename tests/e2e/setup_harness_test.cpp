// The harness itself, and the setup program's runs that hold already: a run
// past its wall-clock limit is killed with every process of its group and
// fails the test with its output's tail; the setup program with no listener
// behind its services ends by itself, non-zero, within the limit, and leaves
// no process behind.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/e2e/setup_harness.h"

namespace {

using korvalen_testing::DemoRoot;
using korvalen_testing::RunResult;

RunResult g_hung;

TEST(E2eHarness, ARunPastItsLimitIsKilledWithItsGroupAndFails) {
    platform::ScopedTestRoot root("e2e_harness");
    // A shell whose own child would outlive it, both asleep for ten minutes.
    EXPECT_NONFATAL_FAILURE(
        g_hung = korvalen_testing::RunProgram(
            "/bin/sh", {"-c", "echo first line; echo last line; sleep 600 & sleep 600"},
            std::getenv("KORVALEN_ROOT") + std::string("/hung.out"), std::chrono::seconds(2)),
        "ran past its limit of 2 s");
    EXPECT_TRUE(g_hung.timedOut);
    EXPECT_EQ(g_hung.exitCode, 128 + SIGKILL);
    EXPECT_NE(g_hung.Tail().find("last line"), std::string::npos) << g_hung.output;
    EXPECT_LT(g_hung.seconds, 30);
    // The shell's orphaned child got the kill as well; it ends a moment later.
    EXPECT_TRUE(korvalen_testing::ProcessesOfRootAfterKills(root.str()).empty());
}

TEST(E2eSetup, WithNoServerItEndsNonZeroWithinTheLimitAndLeavesNothing) {
    DemoRoot demo("e2e_no_server");
    demo.MakeProducts();
    demo.Server().server->Stop();  // nothing listens on the service's port any more
    const RunResult run = demo.RunSetup({}, std::chrono::seconds(120));
    EXPECT_FALSE(run.timedOut);
    EXPECT_NE(run.exitCode, 0) << run.Tail();
    demo.StopAgents();
    EXPECT_TRUE(demo.Leftovers().empty());
}

}  // namespace
