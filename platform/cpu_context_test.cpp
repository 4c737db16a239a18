#include "platform/cpu_context.h"

#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include <gtest/gtest.h>

namespace platform {
namespace {

ucontext_t g_seen;
unsigned char g_seenFloat[512];
CpuContext g_read;

void OnSignal(int, siginfo_t*, void* ucontext) {
    std::memcpy(&g_seen, ucontext, sizeof g_seen);
    // The float state lies in the signal's frame, gone once the handler returns.
    std::memcpy(g_seenFloat, g_seen.uc_mcontext.fpregs, sizeof g_seenFloat);
    CpuContextFromSignal(ucontext, &g_read);
}

// Every register of the system's context lands in its own slot; the segment
// word is split into its four selectors.
TEST(CpuContextTest, ASignalsContextIsReadRegisterByRegister) {
    struct sigaction action {
    }, previous{};
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    ::sigaction(SIGUSR2, &previous, nullptr);

    const greg_t* g = g_seen.uc_mcontext.gregs;
    const struct {
        CpuRegister ours;
        int system;
    } kPairs[] = {{kCpuRax, REG_RAX}, {kCpuRdi, REG_RDI}, {kCpuR8, REG_R8},  {kCpuR15, REG_R15},
                  {kCpuRbp, REG_RBP}, {kCpuRsp, REG_RSP}, {kCpuRip, REG_RIP}};
    for (const auto& pair : kPairs)
        EXPECT_EQ(g_read.registers[pair.ours], static_cast<uint64_t>(g[pair.system])) << pair.ours;
    EXPECT_EQ(g_read.registers[kCpuFlags], static_cast<uint64_t>(g[REG_EFL]) & 0xFFFFFFFFu);
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    EXPECT_EQ(g_read.registers[kCpuCs], segments & 0xFFFF);
    EXPECT_EQ(g_read.registers[kCpuGs], (segments >> 16) & 0xFFFF);
    EXPECT_EQ(g_read.registers[kCpuFs], (segments >> 32) & 0xFFFF);
    EXPECT_NE(g_read.registers[kCpuCs], 0u);
    ASSERT_TRUE(g_read.hasFloatState);
    EXPECT_EQ(std::memcmp(g_read.floatState, g_seenFloat, sizeof g_seenFloat), 0);
}

// A capture names the code and stack of its caller.
TEST(CpuContextTest, ACaptureIsTheCallersOwnState) {
    CpuContext context;
    const uintptr_t before = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    CaptureCpuContext(&context);
    EXPECT_NE(context.registers[kCpuRip], 0u);
    EXPECT_LE(context.registers[kCpuRsp], before);
    EXPECT_GT(context.registers[kCpuRsp] + 65536, before);
    EXPECT_NE(context.registers[kCpuCs], 0u);
    EXPECT_TRUE(context.hasFloatState);
}

}  // namespace
}  // namespace platform
