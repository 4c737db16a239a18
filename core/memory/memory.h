#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lock/critical_section.h"

// The core library's allocator. Each request is a small record with an
// operation code, handed to the top of a chain of hooks; each hook does its
// part and passes the request down to the next hook for the same operation.
// The first request builds the chain from four built-in hooks, top to bottom:
// a lock, fill patterns, a size header and the C run-time heap.
namespace Korvalen::Memory {

// Operation codes of a request.
enum Operation : int32_t {
    kOpAllocate = 8,
    kOpSizeQuery = 12,
    kOpFree = 16,
    kOpReallocate = 20,
    kOpShutdown = 24,
};

// Request flags.
enum : uint32_t {
    kFlagZero = 1,       // new bytes are 0
    kFlagDebugFill = 4,  // new bytes are kNewByteFill, freed bytes kFreedByteFill
};
constexpr uint8_t kNewByteFill = 0xDD;
constexpr uint8_t kFreedByteFill = 0xBB;

// Bytes of the size header in front of every block; blocks keep the heap's
// alignment (16 bytes on this platform).
constexpr size_t kHeaderBytes = alignof(std::max_align_t);

// One request, built on the caller's stack.
struct AllocRequest {
    int32_t operation = 0;
    uint64_t size = 0;      // requested size; for a size query, the answer
    void* block = nullptr;  // the block freed or reallocated; the resulting block
    uint32_t flags = 0;
    int64_t oldSize = -1;       // free, reallocate: the block's size before the call; -1 unknown
    void* oldBlock = nullptr;   // reallocate: the block before the call
    const char* tag = nullptr;  // what the caller allocates for; no built-in hook uses it
};

struct AllocatorHook;
using HookHandler = bool (*)(AllocatorHook* hook, AllocRequest* request);

// One hook of the chain: the hook below, then a handler per operation in code
// order. A handler left empty in the template takes the handler of the hook
// below when the hook is pushed, so the operation passes through.
struct AllocatorHook {
    AllocatorHook* next = nullptr;
    HookHandler allocate = nullptr;
    HookHandler sizeQuery = nullptr;
    HookHandler free = nullptr;
    HookHandler reallocate = nullptr;
    HookHandler shutdown = nullptr;
    // Bit per operation ((code - 8) / 4) whose handler was taken from below.
    uint32_t inherited = 0;
};

// The built-in hooks, as templates for PushHook (the chain is built from
// them bottom up: heap, size header, fill, lock).
extern const AllocatorHook kLockHook;        // runs every operation under GetLock()
extern const AllocatorHook kFillHook;        // zero and debug fill patterns
extern const AllocatorHook kSizeHeaderHook;  // keeps each block's size in front of it
extern const AllocatorHook kHeapHook;        // malloc, free, realloc

// A block of `size` bytes (flags kFlagZero or kFlagDebugFill), or null when
// the allocation fails or the allocator was shut down.
void* Allocate(uint64_t size, uint32_t flags = 0, const char* tag = nullptr);

// Gives a block back; null is ignored, and so is every block after Shutdown.
void Free(void* block);

// Free as a plain one-argument function, for use as a release callback.
void FreeBlock(void* block);

// The shut-down of the "Korvalen::Memory" module: sends the shut-down request
// down the chain, frees every hook record and leaves the chain empty; later
// allocations answer null.
void Shutdown();

// Copies `hook` into a new record on top of the chain at `head` and fills its
// empty handlers from the hook below. False when no record could be had.
bool PushHook(AllocatorHook** head, const AllocatorHook& hook);

// Calls the handler of `hook` for the request's operation (the owner of an
// inherited handler is the one called). False for a null hook, an unknown
// operation or a missing handler.
bool CallHook(AllocatorHook* hook, AllocRequest* request);

// Hands the request to the top of the process's chain. False when the chain
// is empty or the request failed.
bool Dispatch(AllocRequest* request);

// The handler of every operation before the first request: builds the chain
// (once per process) and hands the request to its top.
bool BootstrapOp(AllocatorHook* hook, AllocRequest* request);

// The allocator lock, created by its first user (safe for concurrent first
// callers). Recursive: a request may ask the chain again from inside a hook.
Lock::CriticalSection& GetLock();

}  // namespace Korvalen::Memory
