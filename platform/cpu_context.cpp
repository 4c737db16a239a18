#include "platform/cpu_context.h"

#include <ucontext.h>

#include <cstring>

namespace platform {
namespace {

// Where each of our registers lies among the system's general registers; the
// segment selectors share one word (CS, GS, FS, SS from the low bits up).
constexpr int kGeneralRegister[kCpuCs] = {
    REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10,
    REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RBP, REG_RSP, REG_RIP, REG_EFL,
};

}  // namespace

void CpuContextFromSignal(const void* signalContext, CpuContext* out) {
    const ucontext_t& uc = *static_cast<const ucontext_t*>(signalContext);
    const greg_t* g = uc.uc_mcontext.gregs;
    for (int i = 0; i < kCpuCs; ++i)
        out->registers[i] = static_cast<uint64_t>(g[kGeneralRegister[i]]);
    out->registers[kCpuFlags] &= 0xFFFFFFFFu;
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    out->registers[kCpuCs] = segments & 0xFFFF;
    out->registers[kCpuGs] = (segments >> 16) & 0xFFFF;
    out->registers[kCpuFs] = (segments >> 32) & 0xFFFF;
    out->registers[kCpuSs] = (segments >> 48) & 0xFFFF;
    out->faultErrorCode = static_cast<uint64_t>(g[REG_ERR]);
    out->hasFloatState = uc.uc_mcontext.fpregs != nullptr;
    if (out->hasFloatState)
        std::memcpy(out->floatState, uc.uc_mcontext.fpregs, sizeof out->floatState);
    else
        std::memset(out->floatState, 0, sizeof out->floatState);
}

}  // namespace platform
