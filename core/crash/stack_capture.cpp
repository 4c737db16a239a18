/*
 * Captures call stacks of the calling thread, from a saved processor state, or of the whole
 * process. A thread's own stack is walked with the unwind tables under a fault guard; a saved
 * state this cannot serve is followed along its frame pointers with checked reads. Other threads
 * capture themselves in a signal handler: holder and handler pass a slot between them through its
 * state, and the handler then waits for the release. HoldOtherThreads returns with g_holdBusy
 * still set, so ReleaseOtherThreads must follow before another hold can begin.
 */
#include "core/crash/stack_capture.h"

#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/crash/fault_guard.h"
#include "platform/crash_signals.h"
#include "platform/thread_id.h"

namespace Korvalen::Debug {
namespace {

// Bounds both walkers. Skipped frames count too, so a search that never matches still ends.
constexpr uint32_t kMaxSteps = 256;

uintptr_t g_threadStartReturnAddresses[kThreadStartAddressCount] = {};

// Where a fault during this thread's unwind jumps back to; null while no guarded walk runs.
thread_local sigjmp_buf* t_faultGuard = nullptr;
// The calling thread's cached stack bounds.
thread_local uintptr_t t_stackHighEnd = 0;
thread_local uintptr_t t_stackAllocationBase = 0;
thread_local uintptr_t t_stackLowEnd = 0;

// Unfilled entries are 0 and are passed over, so address 0 never counts as a thread start.
bool IsThreadStart(uintptr_t address) {
    for (int i = 1; i < kThreadStartAddressCount; ++i) {
        if (g_threadStartReturnAddresses[i] != 0 && g_threadStartReturnAddresses[i] == address) {
            return true;
        }
    }
    return false;
}

// Appends without a bounds check: the caller must make sure that frameCount is below the limit.
void RecordFrame(ThreadStack* stack, uintptr_t ip, uintptr_t fp, uintptr_t sp) {
    StackFrame& frame = stack->frames[stack->frameCount++];
    frame.instructionAddress = ip;
    frame.framePointer = fp;
    frame.stackPointer = sp;
    frame.hasParameters =
        platform::ReadProcessMemory(sp, frame.parameters, sizeof frame.parameters) ? 1 : 0;
    // CaptureStack resets only the frame count, so words of an earlier capture would otherwise
    // remain here.
    if (!frame.hasParameters) std::memset(frame.parameters, 0, sizeof frame.parameters);
}

struct WalkState {
    ThreadStack* stack;
    uint32_t maxFrames;
    uint32_t steps;
    uintptr_t captureLocals;  // an address among the capture's own locals
    bool matching;            // skip until the frame whose address is matchIp
    bool matched;
    uintptr_t matchIp;
    uintptr_t matchSp;
    uintptr_t stackHighEnd;
};

// Called by the unwinder from the innermost frame outwards. It either skips frames until the one
// with the saved state (matching) or skips the capture's own frames; _URC_NO_REASON asks for the
// next frame, any other answer ends the walk.
_Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* context, void* argument) {
    WalkState& s = *static_cast<WalkState*>(argument);
    if (++s.steps > kMaxSteps) return _URC_END_OF_STACK;
    int beforeInstruction = 0;
    const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    const uintptr_t cfa = _Unwind_GetCFA(context);
    // Once matched is set, neither test applies and every further frame is recorded.
    if (s.matching && !s.matched) {
        // The frame of the saved state: its instruction (a fault inside a
        // signal handler's caller), or the first frame at or above its stack
        // pointer on the same stack (a state saved by the thread itself).
        if (ip != s.matchIp && !(cfa >= s.matchSp && cfa < s.stackHighEnd)) return _URC_NO_REASON;
        s.matched = true;
    } else if (!s.matching && cfa <= s.captureLocals) {
        // The unwinder's frame address is the frame's stack pointer at its
        // call: frames not above the capture's own locals are the capture
        // itself and what it called.
        return _URC_NO_REASON;
    }
    if (ip == 0 || IsThreadStart(ip)) return _URC_END_OF_STACK;
    // Register 6 is RBP in the DWARF numbering of x86-64.
    RecordFrame(s.stack, ip, _Unwind_GetGR(context, 6), cfa);
    // Stopping as soon as the limit is reached keeps the next call from writing past it.
    return s.stack->frameCount >= s.maxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Walks the calling thread's stack with its unwind tables, under a fault
// guard. Answers false when the walk faulted.
bool __attribute__((noinline)) UnwindHere(WalkState* state) {
    sigjmp_buf jump;
    // The former target is put back on both ways out, so guarded walks can nest.
    sigjmp_buf* previous = t_faultGuard;
    bool completed = false;
    // The 1 saves the signal mask as well. A jump out of a signal handler then restores it;
    // otherwise the fault signal would stay blocked and a second fault could not be caught.
    if (sigsetjmp(jump, 1) == 0) {
        t_faultGuard = &jump;
        _Unwind_Backtrace(OnUnwindFrame, state);
        completed = true;
    }
    t_faultGuard = previous;
    return completed;
}

bool IsCode(uintptr_t address) {
    platform::MemoryRegion region;
    return platform::QueryMemoryRegion(address, &region) && region.executable;
}

// Walks the chain of saved frame pointers from a processor state; every read
// is checked, and the chain must climb within the stack.
void WalkFramePointers(ThreadStack* stack, uint32_t maxFrames, const ThreadContext& context) {
    uintptr_t ip = context.instructionPointer;
    uintptr_t sp = context.stackPointer;
    uintptr_t fp = context.framePointer;
    uintptr_t high = 0, low = 0, base = 0;
    if (!GetStackBounds(sp, &high, &low, &base)) {
        // With unknown bounds the chain may climb at most 1 MiB above the stack pointer.
        high = sp + 1024 * 1024;
        low = sp;
    }
    if (ip == 0 || IsThreadStart(ip)) return;
    // No limit check is needed here: CaptureStack has already returned when maxFrames is 0.
    RecordFrame(stack, ip, fp, sp);
    if (!IsCode(ip)) {
        // A call through a bad pointer: the return address is on top of the stack.
        uintptr_t returnAddress = 0;
        if (stack->frameCount < maxFrames &&
            platform::ReadProcessMemory(sp, &returnAddress, sizeof returnAddress) &&
            returnAddress != 0 && !IsThreadStart(returnAddress) && IsCode(returnAddress)) {
            // The bad target never set up a frame, so fp still belongs to the caller; the stack
            // pointer is the one after popping the return address, 0x7000 becoming 0x7008.
            RecordFrame(stack, returnAddress, fp, sp + sizeof(uintptr_t));
        }
    }
    for (uint32_t steps = 0; steps < kMaxSteps && stack->frameCount < maxFrames; ++steps) {
        // The whole pair must lie within the stack and be aligned. With high at 0x8000, fp 0x7FF0
        // passes, as 0x7FF0 + 16 is 0x8000, while 0x7FF8 ends the walk.
        if (fp < low || fp + 2 * sizeof(uintptr_t) > high || (fp & (sizeof(uintptr_t) - 1))) break;
        uintptr_t pair[2];
        if (!platform::ReadProcessMemory(fp, pair, sizeof pair)) break;
        // The usual frame layout: the caller's frame pointer at fp, the return address in the word
        // above it.
        const uintptr_t nextFp = pair[0];
        const uintptr_t returnAddress = pair[1];
        if (returnAddress == 0 || IsThreadStart(returnAddress)) break;
        RecordFrame(stack, returnAddress, nextFp, fp + 2 * sizeof(uintptr_t));
        // Checked after recording, so the outermost frame, whose saved pointer may be 0, is still
        // listed. A pointer that does not climb could lead round in a circle.
        if (nextFp <= fp) break;
        fp = nextFp;
    }
}

// --- holding the other threads --------------------------------------------

enum SlotState : int32_t {
    // The holder moves a slot from free to requested. From there either the handler takes it to
    // capturing and captured, or the holder marks it gone; both use a compare-exchange on
    // requested, so just one of them wins.
    kSlotFree = 0,
    kSlotRequested,
    kSlotCapturing,
    kSlotCaptured,
    kSlotGone
};

// The capture belongs to the handler while the state is capturing, and to the holder once it is
// captured.
struct HoldSlot {
    volatile int32_t threadId;
    volatile int32_t state;
    HeldThread capture;
};

HoldSlot g_slots[kMaxHeldThreads];
// The captures without gaps: if the thread of slot 1 does not answer, slots 0 and 2 become entries
// 0 and 1. The next hold overwrites them.
HeldThread g_held[kMaxHeldThreads];
volatile int32_t g_holdBusy = 0;   // 1 while a hold is in progress
volatile int32_t g_holding = 0;    // 1 while held threads must wait
volatile int32_t g_inHandler = 0;  // threads inside the capture handler
std::atomic<bool> g_handlerInstalled{false};

void OnCaptureSignal(int, siginfo_t*, void* ucontext) {
    // The interrupted code may be about to read errno, which the calls below can change.
    const int savedErrno = errno;
    const int32_t self = static_cast<int32_t>(platform::CurrentThreadId());
    for (HoldSlot& slot : g_slots) {
        if (__atomic_load_n(&slot.threadId, __ATOMIC_ACQUIRE) != self) continue;
        int32_t expected = kSlotRequested;
        // Fails when the holder has given up on this slot; the thread then runs on without
        // touching the capture.
        if (!__atomic_compare_exchange_n(&slot.state, &expected, kSlotCapturing, false,
                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            continue;
        }
        // Counted before the capture is published, so a holder that sees it can rely on
        // ReleaseOtherThreads waiting for this thread.
        __atomic_add_fetch(&g_inHandler, 1, __ATOMIC_ACQ_REL);
        platform::CpuContext cpu;
        platform::CpuContextFromSignal(ucontext, &cpu);
        HeldThread& capture = slot.capture;
        capture.context.Init();
        capture.context.FromContext(cpu);
        // Naming the running thread makes CaptureStack take the unwind-table path.
        capture.context.threadId = static_cast<uint32_t>(self);
        capture.hasFloatState = cpu.hasFloatState;
        if (capture.hasFloatState) {
            std::memcpy(capture.floatState, cpu.floatState, sizeof capture.floatState);
        }
        CaptureStack(&capture.stack, kMaxStackFrames, &capture.context);
        // The release store makes the finished capture visible to the holder, which loads the
        // state with acquire before copying.
        __atomic_store_n(&slot.state, kSlotCaptured, __ATOMIC_RELEASE);
        platform::FutexWakeAll(&slot.state);
        // The flag is tested again after each wait, since a wake alone does not prove the release.
        while (__atomic_load_n(&g_holding, __ATOMIC_ACQUIRE) == 1) {
            platform::FutexWait(&g_holding, 1, -1);
        }
        // The slot is not touched after this point, so the releasing thread may clear it.
        __atomic_sub_fetch(&g_inHandler, 1, __ATOMIC_ACQ_REL);
        platform::FutexWakeAll(&g_inHandler);
        break;
    }
    errno = savedErrno;
}

}  // namespace

// Hands out the calling thread's own variable by reference, so it can be both read and set.
sigjmp_buf*& FaultGuardTarget() {
    return t_faultGuard;
}

uintptr_t* ThreadStartReturnAddresses() {
    return g_threadStartReturnAddresses;
}

// Must come before FromContext, which appends at registerCount.
void ThreadContext::Init() {
    std::memset(this, 0, sizeof *this);
}

namespace {

struct RegisterSource {
    const char* name;
    platform::CpuRegister index;
    uint8_t size;
};

// The registers in capture order.
constexpr RegisterSource kRegisterTable[] = {
    {"RAX", platform::kCpuRax, kRegister64}, {"RBX", platform::kCpuRbx, kRegister64},
    {"RCX", platform::kCpuRcx, kRegister64}, {"RDX", platform::kCpuRdx, kRegister64},
    {"RSI", platform::kCpuRsi, kRegister64}, {"RDI", platform::kCpuRdi, kRegister64},
    {"R8", platform::kCpuR8, kRegister64},   {"R9", platform::kCpuR9, kRegister64},
    {"R10", platform::kCpuR10, kRegister64}, {"R11", platform::kCpuR11, kRegister64},
    {"R12", platform::kCpuR12, kRegister64}, {"R13", platform::kCpuR13, kRegister64},
    {"R14", platform::kCpuR14, kRegister64}, {"R15", platform::kCpuR15, kRegister64},
    {"RBP", platform::kCpuRbp, kRegister64}, {"RSP", platform::kCpuRsp, kRegister64},
    {"RIP", platform::kCpuRip, kRegister64}, {"FLG", platform::kCpuFlags, kRegister32},
    {"CS", platform::kCpuCs, kRegister16},   {"FS", platform::kCpuFs, kRegister16},
    {"GS", platform::kCpuGs, kRegister16},   {"SS", platform::kCpuSs, kRegister16},
};

}  // namespace

// Leaves threadId alone; the caller has to set it, as CaptureStack chooses its walk by it.
void ThreadContext::FromContext(const platform::CpuContext& context) {
    const uint64_t* g = context.registers;
    stackPointer = static_cast<uintptr_t>(g[platform::kCpuRsp]);
    framePointer = static_cast<uintptr_t>(g[platform::kCpuRbp]);
    instructionPointer = static_cast<uintptr_t>(g[platform::kCpuRip]);
    for (const RegisterSource& source : kRegisterTable) {
        // One call adds 22 registers, so five calls fill 110 of the 128 entries and a sixth is cut
        // short.
        if (registerCount >= sizeof registers / sizeof registers[0]) break;
        Register& r = registers[registerCount++];
        r.sizeFlags = source.size;
        std::strncpy(r.name, source.name, sizeof r.name - 1);
        // strncpy writes no terminator when the name fills the space; six characters fit.
        r.name[sizeof r.name - 1] = '\0';
        r.value = g[source.index];
        if (source.size == kRegister32) r.value &= 0xFFFFFFFFu;
        // A stored word of 0x2B0033 gives the selector 0x33.
        if (source.size == kRegister16) r.value &= 0xFFFFu;
    }
}

// Matches by name, so the order of the stored registers does not matter; of two with the same name
// the later wins. Bits masked off by FromContext come back as zero.
void ThreadContext::ToContext(platform::CpuContext* context) const {
    std::memset(context, 0, sizeof *context);
    for (uint32_t i = 0; i < registerCount; ++i) {
        for (const RegisterSource& source : kRegisterTable) {
            if (std::strcmp(registers[i].name, source.name) == 0)
                context->registers[source.index] = registers[i].value;
        }
    }
}

// A 0 can also be the register's real value. Of two entries with the same name the first is
// answered, unlike in ToContext.
uint64_t ThreadContext::Value(const char* name) const {
    for (uint32_t i = 0; i < registerCount; ++i) {
        if (std::strcmp(registers[i].name, name) == 0) return registers[i].value;
    }
    return 0;
}

// Outputs are written only on success, and each may be null. For a stack at 0x7000-0x9000 with its
// guard at 0x6000-0x7000, the high end is 0x9000, the low end 0x7000 and the base 0x6000.
bool GetStackBounds(uintptr_t address, uintptr_t* highEnd, uintptr_t* lowEnd,
                    uintptr_t* allocationBase) {
    platform::MemoryRegion region, below;
    if (!platform::QueryMemoryRegion(address, &region, &below)) return false;
    if (!region.readable || !region.writable || !region.isPrivate) return false;
    uintptr_t base = 0;
    if (region.isStack) {
        // No guard is looked for here, so base and low end are the same.
        base = region.start;
    } else if (below.end == region.start && !below.readable && !below.writable &&
               !below.executable && below.end != 0) {
        // A thread stack: the guard region lies directly below it.
        base = below.start;
    } else {
        return false;
    }
    if (highEnd) *highEnd = region.end;
    if (lowEnd) *lowEnd = region.start;
    if (allocationBase) *allocationBase = base;
    return true;
}

uint32_t __attribute__((noinline))
CaptureStack(ThreadStack* stack, uint32_t maxFrames, const ThreadContext* context) {
    // The frames array has this many entries, and RecordFrame does not check.
    if (maxFrames > kMaxStackFrames) maxFrames = kMaxStackFrames;
    const uint32_t self = platform::CurrentThreadId();
    stack->threadId = context ? context->threadId : self;
    stack->frameCount = 0;
    stack->stackHighEnd = 0;
    stack->stackAllocationBase = 0;
    if (maxFrames == 0) return 0;

    if (context) {
        uintptr_t high, low, base;
        // If this fails, stackHighEnd stays 0. The match by stack pointer can then never hold, and
        // only the exact instruction address finds the frame.
        if (GetStackBounds(context->stackPointer, &high, &low, &base)) {
            stack->stackHighEnd = high;
            stack->stackAllocationBase = base;
        }
        if (context->threadId == self) {
            // Our own state, from inside the signal handler that saved it: the
            // unwind tables lead through the signal frame to the interrupted
            // instruction.
            WalkState state{stack,
                            maxFrames,
                            0,
                            0,
                            true,
                            false,
                            context->instructionPointer,
                            context->stackPointer,
                            stack->stackHighEnd};
            // A walk that faulted or never met the saved state is dropped whole, and the frame
            // pointers start again from an empty list.
            if (UnwindHere(&state) && state.matched) return stack->frameCount;
            stack->frameCount = 0;
        }
        WalkFramePointers(stack, maxFrames, *context);
        return stack->frameCount;
    }

    // A local whose address tells which stack we are on, and which frames belong to the capture.
    volatile char marker = 0;
    const uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
    // Asks for the bounds only when the address is outside the cached range: on a thread's first
    // capture, after the stack has grown downwards, or on another stack such as a signal stack.
    if (!(here >= t_stackLowEnd && here < t_stackHighEnd)) {
        uintptr_t high, low, base;
        if (GetStackBounds(here, &high, &low, &base)) {
            t_stackHighEnd = high;
            t_stackLowEnd = low;
            t_stackAllocationBase = base;
        }
    }
    // Tested again because the query may have failed, leaving bounds that do not cover this stack.
    if (here >= t_stackLowEnd && here < t_stackHighEnd) {
        stack->stackHighEnd = t_stackHighEnd;
        stack->stackAllocationBase = t_stackAllocationBase;
    }
    // This function and what it called are skipped.
    WalkState state{stack, maxFrames, 0, here, false, false, 0, 0, 0};
    // The answer is not needed: frames recorded before a fault remain listed.
    UnwindHere(&state);
    return stack->frameCount;
}

size_t HoldOtherThreads(const HeldThread** threads) {
    *threads = g_held;
    if (!g_handlerInstalled.exchange(true)) {
        platform::InstallThreadCaptureHandler(OnCaptureSignal);
    }
    int32_t expected = 0;
    while (!__atomic_compare_exchange_n(&g_holdBusy, &expected, 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
        platform::FutexWait(&g_holdBusy, 1, -1);
        // The failed exchange stored the 1 it saw; left there, the next try would swap 1 for 1 and
        // let two holders in.
        expected = 0;
    }
    // Set before the first signal goes out, or a handler would find 0 after its capture and run
    // on.
    __atomic_store_n(&g_holding, 1, __ATOMIC_RELEASE);

    // One entry more than can be held, for the caller's own id.
    pid_t ids[kMaxHeldThreads + 1];
    const size_t listed = platform::ListThreadIds(ids, kMaxHeldThreads + 1);
    const pid_t self = static_cast<pid_t>(platform::CurrentThreadId());
    const int signal = platform::ThreadCaptureSignal();
    size_t held = 0;
    size_t used = 0;  // slots taken; one whose thread did not answer is not reused
    for (size_t i = 0; i < listed && used < kMaxHeldThreads; ++i) {
        if (ids[i] == self || ids[i] == 0) continue;
        // A thread that blocks the signal would only be waited for in vain.
        if (platform::ThreadBlocksSignal(ids[i], signal)) continue;
        HoldSlot& slot = g_slots[used];
        // The handler looks for its id first, so the id is stored last: whoever finds it also sees
        // the request.
        __atomic_store_n(&slot.state, kSlotRequested, __ATOMIC_RELEASE);
        __atomic_store_n(&slot.threadId, static_cast<int32_t>(ids[i]), __ATOMIC_RELEASE);
        if (!platform::SignalThread(ids[i], signal)) {
            // The slot was not used up, so the next thread takes it.
            __atomic_store_n(&slot.threadId, 0, __ATOMIC_RELEASE);
            continue;
        }
        platform::FutexWait(&slot.state, kSlotRequested, 1000);
        int32_t state = kSlotRequested;
        // Decides between giving up and a handler that started just now. If the handler was first,
        // the exchange fails and its capture is waited for below.
        if (__atomic_compare_exchange_n(&slot.state, &state, kSlotGone, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            // No answer: the thread has ended, or blocked the signal since.
            // Its slot stays taken, so a late answer cannot land in the slot
            // of the next thread.
            __atomic_store_n(&slot.threadId, 0, __ATOMIC_RELEASE);
            ++used;
            continue;
        }
        while (__atomic_load_n(&slot.state, __ATOMIC_ACQUIRE) == kSlotCapturing) {
            platform::FutexWait(&slot.state, kSlotCapturing, -1);
        }
        std::memcpy(&g_held[held], &slot.capture, sizeof(HeldThread));
        ++held;
        ++used;
    }
    return held;
}

// The order matters: let the handlers go, wait until they have left, clear the slots, and only
// then admit the next holder.
void ReleaseOtherThreads() {
    __atomic_store_n(&g_holding, 0, __ATOMIC_RELEASE);
    platform::FutexWakeAll(&g_holding);
    for (;;) {
        const int32_t inside = __atomic_load_n(&g_inHandler, __ATOMIC_ACQUIRE);
        // Also ends when a wait answers false, so a handler that does not leave cannot block the
        // release forever.
        if (inside == 0 || !platform::FutexWait(&g_inHandler, inside, 1000)) break;
    }
    for (HoldSlot& slot : g_slots) {
        __atomic_store_n(&slot.threadId, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&slot.state, kSlotFree, __ATOMIC_RELEASE);
    }
    // From here on another hold may overwrite the captures, so the caller must have copied what it
    // needs.
    __atomic_store_n(&g_holdBusy, 0, __ATOMIC_RELEASE);
    platform::FutexWakeAll(&g_holdBusy);
}

size_t CaptureAllThreads(ThreadStack* stacks, size_t capacity) {
    if (capacity == 0) return 0;
    CaptureStack(&stacks[0], kMaxStackFrames, nullptr);
    const HeldThread* held = nullptr;
    // Until the release, a held thread may own any lock, the heap's included, so this stretch only
    // copies memory.
    const size_t count = HoldOtherThreads(&held);
    size_t filled = 1;
    // With capacity 3 and five threads held, entries 1 and 2 are filled and the rest are dropped.
    for (size_t i = 0; i < count && filled < capacity; ++i) {
        std::memcpy(&stacks[filled++], &held[i].stack, sizeof(ThreadStack));
    }
    ReleaseOtherThreads();
    return filled;
}

// Answers a pointer into the given path, not a copy. Null and a path that ends in a separator both
// give an empty string.
const char* FileNamePart(const char* path) {
    if (!path) return "";
    const char* part = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') part = p + 1;
    }
    return part;
}

}  // namespace Korvalen::Debug
