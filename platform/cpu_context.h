#pragma once

#include <cstdint>

namespace platform {

// The x86-64 registers of a captured processor state, in this order.
enum CpuRegister : uint8_t {
    kCpuRax,
    kCpuRbx,
    kCpuRcx,
    kCpuRdx,
    kCpuRsi,
    kCpuRdi,
    kCpuR8,
    kCpuR9,
    kCpuR10,
    kCpuR11,
    kCpuR12,
    kCpuR13,
    kCpuR14,
    kCpuR15,
    kCpuRbp,
    kCpuRsp,
    kCpuRip,
    kCpuFlags,
    kCpuCs,
    kCpuFs,
    kCpuGs,
    kCpuSs,
    kCpuRegisterCount
};

// A thread's processor state where a signal interrupted it or where it was
// captured: our own record of what the system's context holds.
struct CpuContext {
    uint64_t registers[kCpuRegisterCount];
    // The processor's page-fault error bits of a fault (write 0x2,
    // instruction fetch 0x10); 0 otherwise.
    uint64_t faultErrorCode;
    bool hasFloatState;
    alignas(16) uint8_t floatState[512];  // the FXSAVE layout
};

// Reads the state a signal handler was given (its third argument). Safe in a
// signal handler.
void CpuContextFromSignal(const void* signalContext, CpuContext* out);

// The calling thread's state at the point of the call: the instruction, stack
// and frame pointers, the registers a call keeps, the segment selectors and
// the floating-point state. Inlined, so the state is the caller's own.
[[gnu::always_inline]] inline void CaptureCpuContext(CpuContext* out) {
    for (uint64_t& r : out->registers) r = 0;
    out->faultErrorCode = 0;
    uint64_t* r = out->registers;
    asm volatile("leaq 0(%%rip), %0" : "=r"(r[kCpuRip]));
    asm volatile("movq %%rsp, %0" : "=r"(r[kCpuRsp]));
    asm volatile("movq %%rbp, %0" : "=r"(r[kCpuRbp]));
    asm volatile("movq %%rbx, %0" : "=r"(r[kCpuRbx]));
    asm volatile("movq %%r12, %0" : "=r"(r[kCpuR12]));
    asm volatile("movq %%r13, %0" : "=r"(r[kCpuR13]));
    asm volatile("movq %%r14, %0" : "=r"(r[kCpuR14]));
    asm volatile("movq %%r15, %0" : "=r"(r[kCpuR15]));
    uint16_t cs = 0, ss = 0;
    asm volatile("mov %%cs, %0\n\tmov %%ss, %1" : "=r"(cs), "=r"(ss));
    r[kCpuCs] = cs;
    r[kCpuSs] = ss;
    asm volatile("fxsave %0" : "=m"(out->floatState));
    out->hasFloatState = true;
}

}  // namespace platform
