/*
 * Tests the allocator in two settings: the process's own chain, reached through Allocate and Free,
 * and small chains that a fixture builds with PushHook. The private chains end in a heap that
 * records what it is given to free, which lets a test inspect bytes that would otherwise be gone.
 * They have no lock hook and are called through CallHook with their own head. Blocks from both
 * settings carry the same size header, so SizeOf works on either. The shut-down test runs in a
 * child process, because the other tests need the process's chain intact.
 */
#include "core/memory/memory.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory/alloc_stl.h"
#include "core/module/module_registry.h"

namespace Korvalen::Memory {
namespace {

bool AllBytesAre(const void* block, size_t size, uint8_t value) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

// Asks the process's chain, whose size header hook answers from the bytes in front of the block,
// without needing to know which chain allocated it.
uint64_t SizeOf(void* block) {
    AllocRequest query;
    query.operation = kOpSizeQuery;
    query.block = block;
    EXPECT_TRUE(Dispatch(&query));
    return query.size;
}

TEST(Memory, FlagsChooseTheFillOfNewBlocks) {
    struct Case {
        uint32_t flags;
        // The third case sets both flags and expects zeros, which fixes their precedence.
        uint8_t fill;
    } cases[] = {{kFlagZero, 0}, {kFlagDebugFill, kNewByteFill}, {kFlagZero | kFlagDebugFill, 0}};
    for (const Case& c : cases) {
        void* block = Allocate(100, c.flags);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AllBytesAre(block, 100, c.fill)) << "flags " << c.flags;
        EXPECT_EQ(SizeOf(block), 100u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
        Free(block);
    }
    // A request for 0 bytes still asks the heap for kHeaderBytes, so a real block comes back with
    // 0 recorded as its size.
    void* empty = Allocate(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SizeOf(empty), 0u);
    FreeBlock(empty);
    Free(nullptr);                             // ignored
    EXPECT_EQ(Allocate(UINT64_MAX), nullptr);  // no room for the size header
}

TEST(Memory, ThreadsShareTheChain) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 1 to 300 and differ between threads: i = 10 with t = 3 gives 1 +
                // 373 % 300 = 74.
                const size_t size = 1 + (i * 37 + t) % 300;
                auto* block = static_cast<uint8_t*>(Allocate(size, kFlagDebugFill));
                ASSERT_NE(block, nullptr);
                ASSERT_TRUE(AllBytesAre(block, size, kNewByteFill));
                // Each thread writes its own number over the block. If two threads were handed
                // overlapping memory, the size or the byte check below could catch the other's
                // writes.
                std::memset(block, t, size);
                ASSERT_EQ(SizeOf(block), size);
                ASSERT_TRUE(AllBytesAre(block, size, static_cast<uint8_t>(t)));
                Free(block);
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

TEST(Memory, IsTheModulesShutdownAndStdContainersUseIt) {
    const Using::Module* module = Using::ProcessRegistry().GetModule("Korvalen::Memory");
    ASSERT_NE(module, nullptr);
    // The action was set by the static ModuleUse in the allocator's source, before the tests
    // started.
    EXPECT_EQ(module->shutdown, &Shutdown);

    // 200 characters are too many for the string's internal buffer, so the text lives in an
    // allocated block. capacity() leaves out the terminating null, hence the 1 added below.
    std::basic_string<char, std::char_traits<char>, AllocSTL<char>> text(200, 'k');
    EXPECT_EQ(SizeOf(text.data()), text.capacity() + 1);
}

TEST(Memory, AfterShutdownAllocationsAnswerNone) {
    // The statement runs in a child process and leaves through _exit, which skips the static
    // destructors. Exit code 0 means that the first allocation worked and the one after Shutdown
    // gave null; 3 means otherwise.
    EXPECT_EXIT(
        {
            void* before = Allocate(16);
            Shutdown();
            const bool none = Allocate(16) == nullptr;
            Free(before);  // the chain is gone: nothing happens
            Shutdown();    // a second shut-down finds nothing to do
            _exit(none && before != nullptr ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// A heap at the bottom of a private chain that remembers the bytes of each
// block it frees, and that can be told to fail.
struct RecordingHeap {
    // Header and contents of the block freed last. The state is static because handlers are plain
    // function pointers with no object behind them, so SetUp has to reset it for each test.
    static inline std::vector<uint8_t> freed_bytes;
    static inline bool fail = false;
    static inline int frees = 0;

    static bool Allocate(AllocatorHook*, AllocRequest* request) {
        if (fail) return false;
        request->block = std::malloc(request->size);
        return request->block != nullptr;
    }
    static bool Free(AllocatorHook*, AllocRequest* request) {
        ++frees;
        uint64_t size;
        std::memcpy(&size, request->block, sizeof(size));  // the size header's record
        const auto* bytes = static_cast<const uint8_t*>(request->block);
        // The copy must come before the free. HeaderFree has already moved the block pointer back,
        // so the copy starts at the header.
        freed_bytes.assign(bytes, bytes + kHeaderBytes + size);
        std::free(request->block);
        return true;
    }
};

class PrivateChain : public testing::Test {
protected:
    void SetUp() override {
        RecordingHeap::freed_bytes.clear();
        RecordingHeap::fail = false;
        RecordingHeap::frees = 0;
        // Starts from the real heap hook, so size query, reallocate and shut-down keep their usual
        // handlers. Reallocating a block from the recording heap works because both use the C
        // heap.
        AllocatorHook heap = kHeapHook;
        heap.allocate = &RecordingHeap::Allocate;
        heap.free = &RecordingHeap::Free;
        ASSERT_TRUE(PushHook(&head, heap));
        ASSERT_TRUE(PushHook(&head, kSizeHeaderHook));
        ASSERT_TRUE(PushHook(&head, kFillHook));
    }
    void TearDown() override {
        while (head != nullptr) {
            AllocatorHook* next = head->next;
            // PushHook takes its records from malloc, so they go back with std::free.
            std::free(head);
            head = next;
        }
    }
    AllocRequest Request(int32_t operation, uint64_t size, void* block, uint32_t flags) {
        AllocRequest request;
        request.operation = operation;
        request.size = size;
        request.block = block;
        request.flags = flags;
        return request;
    }

    AllocatorHook* head = nullptr;
};

TEST_F(PrivateChain, DebugFreeFillsTheWholeBlockAndReportsItsSize) {
    AllocRequest allocate = Request(kOpAllocate, 24, nullptr, 0);
    ASSERT_TRUE(CallHook(head, &allocate));
    std::memset(allocate.block, 'x', 24);

    AllocRequest free = Request(kOpFree, 0, allocate.block, kFlagDebugFill);
    ASSERT_TRUE(CallHook(head, &free));
    EXPECT_EQ(free.oldSize, 24);
    EXPECT_EQ(free.block, allocate.block);
    // The recorded bytes are the header plus the 24 requested, 40 where the header takes 16.
    ASSERT_EQ(RecordingHeap::freed_bytes.size(), kHeaderBytes + 24);
    EXPECT_TRUE(AllBytesAre(RecordingHeap::freed_bytes.data() + kHeaderBytes, 24, kFreedByteFill));

    // Without the flag the bytes are left as they were.
    allocate = Request(kOpAllocate, 8, nullptr, 0);
    ASSERT_TRUE(CallHook(head, &allocate));
    std::memset(allocate.block, 'y', 8);
    free = Request(kOpFree, 0, allocate.block, 0);
    ASSERT_TRUE(CallHook(head, &free));
    EXPECT_TRUE(AllBytesAre(RecordingHeap::freed_bytes.data() + kHeaderBytes, 8, 'y'));
}

TEST_F(PrivateChain, ReallocateKeepsTheBytesAndFillsOnlyWhatWasAdded) {
    AllocRequest request = Request(kOpAllocate, 8, nullptr, 0);
    ASSERT_TRUE(CallHook(head, &request));
    std::memcpy(request.block, "abcdefgh", 8);
    void* old_block = request.block;

    request = Request(kOpReallocate, 32, old_block, kFlagDebugFill);
    // Growing from 8 to 32 bytes must keep the first 8 and fill the 24 behind them.
    ASSERT_TRUE(CallHook(head, &request));
    EXPECT_EQ(request.oldSize, 8);
    EXPECT_EQ(request.oldBlock, old_block);
    EXPECT_EQ(std::memcmp(request.block, "abcdefgh", 8), 0);
    EXPECT_TRUE(AllBytesAre(static_cast<uint8_t*>(request.block) + 8, 24, kNewByteFill));
    EXPECT_EQ(SizeOf(request.block), 32u);  // the process chain reads the same header

    // Shrinking to 4 bytes adds nothing, so the zero flag must not touch the bytes that remain.
    request = Request(kOpReallocate, 4, request.block, kFlagZero);
    ASSERT_TRUE(CallHook(head, &request));
    EXPECT_EQ(request.oldSize, 32);
    EXPECT_EQ(std::memcmp(request.block, "abcd", 4), 0);

    AllocRequest free = Request(kOpFree, 0, request.block, 0);
    ASSERT_TRUE(CallHook(head, &free));
}

TEST_F(PrivateChain, AFailingHeapFailsTheRequestAndNothingIsFilled) {
    RecordingHeap::fail = true;
    AllocRequest request = Request(kOpAllocate, 64, nullptr, kFlagZero);
    // FillAllocate has to stop at the failed pass down, since zeroing would write through a null
    // block.
    EXPECT_FALSE(CallHook(head, &request));
    EXPECT_EQ(request.block, nullptr);
    EXPECT_EQ(request.size, 64u);  // restored by the size header
}

TEST_F(PrivateChain, PushedHooksPassMissingOperationsThrough) {
    static int counted_frees = 0;
    // The counter is static so that the lambda needs no capture and converts to a handler pointer.
    // It therefore outlives one run of the test and is reset here.
    counted_frees = 0;
    AllocatorHook counting{};
    counting.free = [](AllocatorHook* hook, AllocRequest* request) {
        ++counted_frees;
        // Relies on hook being the counting record itself. Were it called with the record above,
        // hook->next would lead back here and count the free twice.
        return CallHook(hook->next, request);
    };
    ASSERT_TRUE(PushHook(&head, counting));
    AllocatorHook allocate_only{};
    allocate_only.allocate = [](AllocatorHook* hook, AllocRequest* request) {
        return CallHook(hook->next, request);
    };
    ASSERT_TRUE(PushHook(&head, allocate_only));
    // The empty positions hold the handlers of the hook below.
    EXPECT_EQ(head->free, head->next->free);
    // The heap's handler has been copied up through each record pushed above it.
    EXPECT_EQ(head->shutdown, kHeapHook.shutdown);

    AllocRequest request = Request(kOpAllocate, 10, nullptr, 0);
    ASSERT_TRUE(CallHook(head, &request));
    AllocRequest free = Request(kOpFree, 0, request.block, 0);
    ASSERT_TRUE(CallHook(head, &free));
    // The inherited free ran once, as the counting hook's own, and passed down once.
    EXPECT_EQ(counted_frees, 1);
    EXPECT_EQ(RecordingHeap::frees, 1);

    AllocRequest shutdown = Request(kOpShutdown, 0, nullptr, 0);
    EXPECT_TRUE(CallHook(head, &shutdown));  // ends at the heap's answer
    // 13 lies between two valid codes and is not a multiple of 4, so no handler is chosen.
    AllocRequest unknown = Request(13, 0, nullptr, 0);
    EXPECT_FALSE(CallHook(head, &unknown));
}

}  // namespace
}  // namespace Korvalen::Memory
