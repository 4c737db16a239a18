/*
 * Serves memory requests by passing one record down a linked chain of hooks, where a hook may act
 * before passing it on, after the answer comes back, or both. Allocate and Free fill in the
 * record, and Dispatch hands it to whatever g_head points at: first the bootstrap hook, which
 * builds the real chain, then that chain, and null after Shutdown. The hooks share the record, so
 * the size header changes size and block for the heap below and puts the caller's view back on the
 * way up. The layer order matters, because the fill code depends on the sizes that the header code
 * reports.
 */
#include "core/memory/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/module/module_registry.h"

namespace Korvalen::Memory {
namespace {

constexpr int kOperations = 5;

// Maps a code to a handler position: 8 gives 0, 20 gives 3, and 13 gives -1 because it is not a
// multiple of 4. The same number is the bit position in the inherited mask.
int OperationIndex(int32_t operation) {
    if (operation < kOpAllocate || operation > kOpShutdown || operation % 4 != 0) return -1;
    return (operation - kOpAllocate) / 4;
}

// Treats the handler fields as an array that starts at allocate, so their order and number in
// AllocatorHook must match the operation codes and kOperations.
HookHandler* Handlers(AllocatorHook* hook) {
    return &hook->allocate;
}

bool PassDown(AllocatorHook* hook, AllocRequest* request) {
    return CallHook(hook->next, request);
}

// ---- lock hook ----

std::atomic<Lock::CriticalSection*> g_lock{nullptr};

// The lock stays held until the hooks below have returned. FillFree sends a size query from inside
// this call, so one thread can enter the lock twice.
bool LockedPassDown(AllocatorHook* hook, AllocRequest* request) {
    Lock::ScopedLock lock(GetLock());
    return PassDown(hook, request);
}

// Does not take the lock, because a ScopedLock here would still refer to it at the end of the
// function, after the delete.
bool LockShutdown(AllocatorHook* hook, AllocRequest* request) {
    delete g_lock.exchange(nullptr);
    return PassDown(hook, request);
}

// ---- fill hook ----

void FillNew(const AllocRequest& request, uint8_t* from, uint64_t count) {
    // Zero is tested first, so it wins when both flags are set.
    if (request.flags & kFlagZero) {
        std::memset(from, 0, count);
    } else if (request.flags & kFlagDebugFill) {
        std::memset(from, kNewByteFill, count);
    }
}

bool FillAllocate(AllocatorHook* hook, AllocRequest* request) {
    if (!PassDown(hook, request)) return false;
    FillNew(*request, static_cast<uint8_t*>(request->block), request->size);
    return true;
}

bool FillFree(AllocatorHook* hook, AllocRequest* request) {
    // The fill has to come before the pass down, where the heap gives the memory up. The size
    // comes from a separate query to the top of the process's chain; if that fails, nothing is
    // overwritten.
    if (request->flags & kFlagDebugFill) {
        AllocRequest query;
        query.operation = kOpSizeQuery;
        query.block = request->block;
        if (Dispatch(&query)) std::memset(request->block, kFreedByteFill, query.size);
    }
    return PassDown(hook, request);
}

bool FillReallocate(AllocatorHook* hook, AllocRequest* request) {
    if (!PassDown(hook, request)) return false;
    // The hooks below have set oldSize by now. Growing from 8 to 32 bytes fills the 24 bytes from
    // offset 8, while shrinking or an old size of -1 fills nothing.
    if (request->oldSize >= 0 && request->size > static_cast<uint64_t>(request->oldSize)) {
        const auto old_size = static_cast<uint64_t>(request->oldSize);
        FillNew(*request, static_cast<uint8_t*>(request->block) + old_size,
                request->size - old_size);
    }
    return true;
}

// ---- size header ----

uint8_t* HeaderOf(void* block) {
    return static_cast<uint8_t*>(block) - kHeaderBytes;
}

uint64_t StoredSize(void* block) {
    uint64_t size;
    std::memcpy(&size, HeaderOf(block), sizeof(size));
    return size;
}

void* StoreSize(void* real_block, uint64_t size) {
    std::memcpy(real_block, &size, sizeof(size));
    return static_cast<uint8_t*>(real_block) + kHeaderBytes;
}

bool HeaderAllocate(AllocatorHook* hook, AllocRequest* request) {
    const uint64_t size = request->size;
    // A larger size would wrap round to a tiny number when the header is added, and the heap would
    // return a block far too small.
    if (size > UINT64_MAX - kHeaderBytes) return false;
    request->size = size + kHeaderBytes;
    const bool ok = PassDown(hook, request);
    // FillAllocate reads this size after the call. Left enlarged, it would make the fill run
    // kHeaderBytes past the end of the block.
    request->size = size;
    if (ok) request->block = StoreSize(request->block, size);
    return ok;
}

bool HeaderSizeQuery(AllocatorHook*, AllocRequest* request) {
    if (request->block == nullptr) return false;
    request->size = StoredSize(request->block);
    return true;
}

bool HeaderFree(AllocatorHook* hook, AllocRequest* request) {
    void* block = request->block;
    // Read before the pass down, since the header goes away with the block. It is stored in
    // oldSize afterwards because HeapFree sets that field to -1.
    const uint64_t stored = StoredSize(block);
    request->block = HeaderOf(block);
    const bool ok = PassDown(hook, request);
    request->block = block;
    request->oldSize = static_cast<int64_t>(stored);
    return ok;
}

bool HeaderReallocate(AllocatorHook* hook, AllocRequest* request) {
    void* block = request->block;
    const uint64_t size = request->size;
    if (size > UINT64_MAX - kHeaderBytes) return false;
    int64_t stored = -1;
    if (block != nullptr) {
        stored = static_cast<int64_t>(StoredSize(block));
        // The heap gets the real start of the block, so the header and the contents move together.
        request->block = HeaderOf(block);
    }
    request->size = size + kHeaderBytes;
    const bool ok = PassDown(hook, request);
    request->size = size;
    request->oldSize = stored;
    request->oldBlock = block;
    // On failure the old block is still the caller's.
    request->block = ok ? StoreSize(request->block, size) : block;
    return ok;
}

// ---- C run-time heap ----

bool HeapAllocate(AllocatorHook*, AllocRequest* request) {
    request->block = std::malloc(request->size);
    return request->block != nullptr;
}

bool HeapSizeQuery(AllocatorHook*, AllocRequest* request) {
    request->size = static_cast<uint64_t>(-1);  // the heap does not tell
    return false;
}

bool HeapFree(AllocatorHook*, AllocRequest* request) {
    request->oldSize = -1;
    std::free(request->block);
    return true;
}

bool HeapReallocate(AllocatorHook*, AllocRequest* request) {
    request->oldSize = -1;
    request->oldBlock = request->block;
    void* grown = std::realloc(request->block, request->size);
    if (grown == nullptr) return false;
    request->block = grown;
    return true;
}

bool HeapShutdown(AllocatorHook*, AllocRequest*) {
    return true;
}

// ---- the chain ----

AllocatorHook g_bootstrap{
    nullptr, &BootstrapOp, &BootstrapOp, &BootstrapOp, &BootstrapOp, &BootstrapOp, 0};
std::atomic<AllocatorHook*> g_head{&g_bootstrap};
std::once_flag g_built;

void FreeChain(AllocatorHook* head) {
    while (head != nullptr) {
        AllocatorHook* next = head->next;
        std::free(head);
        head = next;
    }
}

void BuildChain() {
    // Makes sure the module's record exists for the registry's shut-down order.
    Using::GetModule("Korvalen::Memory");
    AllocatorHook* chain = nullptr;
    // The order is bottom up because PushHook resolves empty handlers against the hook already
    // below.
    for (const AllocatorHook* hook : {&kHeapHook, &kSizeHeaderHook, &kFillHook, &kLockHook}) {
        if (!PushHook(&chain, *hook)) {
            // No partial chain (one without its lock, say): requests keep failing.
            FreeChain(chain);
            return;
        }
    }
    // The release store pairs with the acquire loads of g_head, so a thread that sees the new head
    // also sees the finished records.
    g_head.store(chain, std::memory_order_release);
}

// Registered in the static initialisers, released at exit: when no module
// uses the allocator any more, its chain is shut down.
Using::ModuleUse g_module_use("Korvalen::Memory", &Shutdown);

}  // namespace

const AllocatorHook kLockHook{
    nullptr, &LockedPassDown, &LockedPassDown, &LockedPassDown, &LockedPassDown, &LockShutdown, 0};
const AllocatorHook kFillHook{nullptr,         &FillAllocate, nullptr, &FillFree,
                              &FillReallocate, nullptr,       0};
const AllocatorHook kSizeHeaderHook{
    nullptr, &HeaderAllocate, &HeaderSizeQuery, &HeaderFree, &HeaderReallocate, nullptr, 0};
const AllocatorHook kHeapHook{
    nullptr, &HeapAllocate, &HeapSizeQuery, &HeapFree, &HeapReallocate, &HeapShutdown, 0};

bool PushHook(AllocatorHook** head, const AllocatorHook& hook) {
    // Taken straight from malloc: Allocate would lead back into BootstrapOp while the chain is
    // still being built.
    auto* record = static_cast<AllocatorHook*>(std::malloc(sizeof(AllocatorHook)));
    if (record == nullptr) return false;
    *record = hook;
    record->next = *head;
    record->inherited = 0;
    HookHandler* own = Handlers(record);
    for (int i = 0; i < kOperations; ++i) {
        // The fill hook has no size query (position 1) and no shut-down (position 4), so its mask
        // becomes 2 + 16 = 18. If the hook below has no handler either, the bit stays clear and
        // CallHook answers false.
        if (own[i] == nullptr) {
            own[i] = record->next ? Handlers(record->next)[i] : nullptr;
            if (own[i] != nullptr) record->inherited |= 1u << i;
        }
    }
    *head = record;
    return true;
}

bool CallHook(AllocatorHook* hook, AllocRequest* request) {
    const int index = OperationIndex(request->operation);
    if (hook == nullptr || index < 0) return false;
    // An inherited handler belongs to a hook further down: call it with that hook,
    // so that its own passing down starts below it.
    while (hook->inherited & (1u << index)) hook = hook->next;
    HookHandler handler = Handlers(hook)[index];
    return handler != nullptr && handler(hook, request);
}

bool Dispatch(AllocRequest* request) {
    return CallHook(g_head.load(std::memory_order_acquire), request);
}

bool BootstrapOp(AllocatorHook*, AllocRequest* request) {
    std::call_once(g_built, BuildChain);
    AllocatorHook* head = g_head.load(std::memory_order_acquire);
    // After a failed build the head is still the bootstrap hook, and calling it again would
    // recurse without end.
    return head != &g_bootstrap && CallHook(head, request);
}

Lock::CriticalSection& GetLock() {
    Lock::CriticalSection* lock = g_lock.load(std::memory_order_acquire);
    if (lock != nullptr) return *lock;
    auto* created = new Lock::CriticalSection;
    // When the exchange fails, it loads the winner's pointer into lock, which the last line
    // returns.
    if (g_lock.compare_exchange_strong(lock, created, std::memory_order_acq_rel)) return *created;
    delete created;  // another first caller won
    return *lock;
}

void* Allocate(uint64_t size, uint32_t flags, const char* tag) {
    AllocRequest request;
    request.operation = kOpAllocate;
    request.size = size;
    request.flags = flags;
    request.tag = tag;
    return Dispatch(&request) ? request.block : nullptr;
}

void Free(void* block) {
    if (block == nullptr) return;
    AllocRequest request;
    request.operation = kOpFree;
    request.block = block;
    Dispatch(&request);
}

void FreeBlock(void* block) {
    Free(block);
}

void Shutdown() {
    // Swapping in null first means that later requests find no chain and a second call returns
    // early. The records are freed after the shut-down request has travelled through them.
    AllocatorHook* head = g_head.exchange(nullptr, std::memory_order_acq_rel);
    if (head == nullptr || head == &g_bootstrap) return;  // never built: nothing to shut down
    AllocRequest request;
    request.operation = kOpShutdown;
    CallHook(head, &request);
    FreeChain(head);
}

}  // namespace Korvalen::Memory
