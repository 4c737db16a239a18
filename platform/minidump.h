#pragma once

#include <cstddef>
#include <cstdint>

// The standard minidump file layout: a header, a directory of streams, and the
// streams (system information, thread list with stacks, module list, memory
// list, exception, and user streams such as a comment), as common minidump
// readers expect them for a 64-bit x86 process. The writer reads the thread
// stacks and memory ranges from this process while it writes (unreadable
// bytes become zeros), so a crash handler can dump without copying first.
namespace platform::minidump {

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;

enum StreamType : uint32_t {
    kThreadListStream = 3,
    kModuleListStream = 4,
    kMemoryListStream = 5,
    kExceptionStream = 6,
    kSystemInfoStream = 7,
};

constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

// A thread's processor state in the layout of the file (1232 bytes).
struct Context {
    uint64_t homes[6];
    uint32_t contextFlags;
    uint32_t mxCsr;
    uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
    uint32_t eflags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t floatSave[512];  // the FXSAVE area
    uint8_t vectorRegisters[26 * 16];
    uint64_t vectorControl;
    uint64_t debugControl;
    uint64_t lastBranchToRip, lastBranchFromRip, lastExceptionToRip, lastExceptionFromRip;
};
static_assert(sizeof(Context) == 1232, "the file's context record has 1232 bytes");

// Process memory to include: [start, start + size).
struct MemoryRange {
    uint64_t start = 0;
    uint32_t size = 0;
};

struct Thread {
    uint32_t threadId = 0;
    Context context{};
    MemoryRange stack;  // read from this process while writing
};

struct Module {
    uint64_t base = 0;
    uint32_t size = 0;
    const char* path = "";             // UTF-8
    const uint8_t* buildId = nullptr;  // identifier of the debug information, or none
    size_t buildIdSize = 0;
};

struct Exception {
    uint32_t threadId = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint64_t address = 0;
    uint32_t parameterCount = 0;  // at most 15
    uint64_t parameters[15] = {};
    Context context{};
};

struct UserStream {
    uint32_t type = 0;
    const void* data = nullptr;
    uint32_t size = 0;
};

struct Content {
    const Thread* threads = nullptr;
    size_t threadCount = 0;
    const Module* modules = nullptr;
    size_t moduleCount = 0;
    const MemoryRange* memory = nullptr;  // further ranges beside the stacks
    size_t memoryCount = 0;
    const Exception* exception = nullptr;  // none: no exception stream
    const UserStream* userStreams = nullptr;
    size_t userStreamCount = 0;
    uint32_t timeDateStamp = 0;  // seconds since 1970
};

// Writes the dump to the start of `fd`. False when a write failed.
bool Write(int fd, const Content& content);

}  // namespace platform::minidump
