#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/cpu_context.h"

// Capture of a thread's processor state and call stack, and of every thread
// of the process at once.
namespace Korvalen::Debug {

// The description of one exception in the system's terms: its code (an
// access violation is 0xC0000005), flags, the address where it happened and
// up to 15 parameter words.
struct ExceptionRecord {
    uint32_t code;
    uint32_t flags;
    uintptr_t address;
    uint32_t parameterCount;
    uintptr_t parameters[15];
};

// The exception and the processor state at the point where it happened.
struct ExceptionPointers {
    ExceptionRecord* exceptionRecord;
    const platform::CpuContext* contextRecord;
};

// Size flags of a captured register.
enum RegisterSize : uint8_t {
    kRegister8 = 0x09,
    kRegister16 = 0x11,
    kRegister32 = 0x21,
    kRegister64 = 0x41,
};

struct Register {
    uint8_t sizeFlags;
    char name[7];
    uint64_t value;
};

// The captured state of one thread.
struct ThreadContext {
    uintptr_t stackPointer;
    uintptr_t framePointer;
    uintptr_t instructionPointer;
    uint32_t registerCount;
    Register registers[128];
    uint32_t threadId;
    ExceptionPointers* exceptionPointers;

    // Zero-fills the record.
    void Init();
    // Takes the pointers and appends the registers of the processor state:
    // RAX RBX RCX RDX RSI RDI R8-R15 (integer), RBP RSP RIP FLG CS (control),
    // FS GS (segments), SS.
    void FromContext(const platform::CpuContext& context);
    // Rebuilds a processor state from the stored registers (zero elsewhere).
    void ToContext(platform::CpuContext* context) const;
    // The stored value of a register, or 0 when it was not captured.
    uint64_t Value(const char* name) const;
};

struct StackFrame {
    uintptr_t instructionAddress;
    uintptr_t framePointer;
    uintptr_t stackPointer;
    uint8_t hasParameters;
    uintptr_t parameters[4];  // the four words above the frame's return address
};

constexpr int kMaxStackFrames = 50;

struct ThreadStack {
    uint32_t threadId;
    uintptr_t stackHighEnd;
    uintptr_t stackAllocationBase;
    uint32_t frameCount;
    StackFrame frames[kMaxStackFrames];
};

// Return addresses that mark the start of a thread (entry 0 always 0): a walk
// ends before a frame that returns to one of them. Filled by the thread-start
// probes of the crash handling.
constexpr int kThreadStartAddressCount = 6;
uintptr_t* ThreadStartReturnAddresses();

// Captures a stack of at most `maxFrames` (up to kMaxStackFrames) frames.
// Without a context: the calling thread's, from its caller on (this
// function's own frame is not listed). With a context: the stack of the
// context's thread from the context's instruction on; for another thread than
// the caller's, that thread must be held still (see HoldOtherThreads). Never
// faults on a damaged stack: the walk ends there. Answers the frame count.
uint32_t CaptureStack(ThreadStack* stack, uint32_t maxFrames, const ThreadContext* context);

// Whether the address lies in a thread stack; its high end (one past the last
// byte), its low end and the base of its allocation (including the guard).
bool GetStackBounds(uintptr_t address, uintptr_t* highEnd, uintptr_t* lowEnd,
                    uintptr_t* allocationBase);

// The capture of one other thread while it is held.
struct HeldThread {
    ThreadContext context;  // its registers where the capture interrupted it
    ThreadStack stack;      // its frames
    uint8_t floatState[512];
    bool hasFloatState;
};

// At most this many other threads are held at once.
constexpr size_t kMaxHeldThreads = 128;

// Stops every other thread of the process (at most kMaxHeldThreads): each is
// sent the capture signal, captures its own context and stack, and waits in
// its handler until ReleaseOtherThreads. A thread that does not answer within
// a second is left out. One hold at a time; a second caller waits. Answers
// the number of threads held; `*threads` points at their captures.
size_t HoldOtherThreads(const HeldThread** threads);
void ReleaseOtherThreads();

// Captures the calling thread into stacks[0] and every other thread into the
// next entries (all threads run on afterwards). Answers the number of stacks.
size_t CaptureAllThreads(ThreadStack* stacks, size_t capacity);

// The part of a path after its last '/', '\' or ':'.
const char* FileNamePart(const char* path);

}  // namespace Korvalen::Debug
