#include "legacy/archive/io_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "legacy/archive/io_layers.h"
#include "platform/test_root.h"

namespace {

using namespace System_Tessolm;

// The layer kinds from the top down, told by their table's operations.
std::vector<uint32_t> Kinds(IOLayer* top) {
    std::vector<uint32_t> kinds;
    for (IOLayer* l = top; l; l = l->next) kinds.push_back(l->flags);
    return kinds;
}

TEST(IOStack, StacksAreBuiltOncePerFlagWordAndShared) {
    IOLayer* a = IOStackManager::GetStack(0x12);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(IOStackManager::GetStack(0x12), a);
    EXPECT_NE(IOStackManager::GetStack(0x2), a);
    // Flags accumulate downwards: lock over base offset over archive read.
    EXPECT_EQ(Kinds(a), (std::vector<uint32_t>{0x8012, 0x8002, 0x2, 0}));
    EXPECT_EQ(IOStackManager::GetStack(0x212)->flags, 0x8212u);
    // With 0x8000 in the word the base-offset layer is left out.
    EXPECT_EQ(Kinds(IOStackManager::GetStack(0x8001)), (std::vector<uint32_t>{0x1, 0}));

    // Two threads asking for the same new word get the same stack.
    std::atomic<bool> go{false};
    IOLayer* seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            while (!go) {
            }
            seen[i] = IOStackManager::GetStack(0x13);
        });
    go = true;
    for (auto& t : threads) t.join();
    for (IOLayer* s : seen) EXPECT_EQ(s, seen[0]);
    // Both 0x100 and 0x40, from the bottom: base file, base offset,
    // sector-aligned, write verification, IOAlignUnit.
    EXPECT_EQ(Kinds(IOStackManager::GetStack(0x141)),
              (std::vector<uint32_t>{0x81C1, 0x8141, 0x8041, 0x8001, 0x1, 0}));
}

TEST(IOStack, OperationsReachTheFirstImplementationBeneath) {
    // Only the base-offset layer over the terminal: everything fails but the span.
    OpenFile file;
    file.stack = IOStackManager::GetStack(0);
    for (IOSlot slot : {kSlotOpen, kSlotClose, kSlotRead, kSlotWrite, kSlotFlush, kSlotGetSize,
                        kSlotSetSize, kSlotSetPosition, kSlotReopen, kSlotRelease}) {
        IORequest r;
        r.op = OpCode(slot);
        EXPECT_FALSE(Dispatch(&file, r)) << slot;
    }
    IORequest span;
    span.op = OpCode(kSlotPhysicalSpan);
    span.offset = 7;
    EXPECT_TRUE(Dispatch(&file, span));
    EXPECT_EQ(span.offset, 7u);

    // Memory file with the lock layer: every slot the lock wraps reaches the
    // memory layer, a release reaches the terminal.
    OpenFile memory;
    memory.stack = IOStackManager::GetStack(0x14);
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    IORequest r;
    r.op = OpCode(kSlotOpen);
    r.buffer = &bytes;
    ASSERT_TRUE(Dispatch(&memory, r));
    ASSERT_NE(memory.lock, nullptr);
    uint8_t out[8] = {};
    r = IORequest();
    r.op = OpCode(kSlotRead);
    r.buffer = out;
    r.offset = 3;
    r.count = 8;
    ASSERT_TRUE(Dispatch(&memory, r));
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(out[0], 4);
    r = IORequest();
    r.op = OpCode(kSlotWrite);
    const uint8_t more[3] = {9, 9, 9};
    r.buffer = const_cast<uint8_t*>(more);
    r.offset = 6;
    r.count = 3;
    ASSERT_TRUE(Dispatch(&memory, r));
    EXPECT_EQ(bytes.size(), 9u);
    r = IORequest();
    r.op = OpCode(kSlotRead);
    r.offset = 10;
    r.buffer = out;
    r.count = 1;
    EXPECT_FALSE(Dispatch(&memory, r));  // beyond the buffer
    r = IORequest();
    r.op = OpCode(kSlotFlush);
    EXPECT_TRUE(Dispatch(&memory, r));
    r.op = OpCode(kSlotRelease);
    EXPECT_FALSE(Dispatch(&memory, r));
    // The base offset shifts reads.
    memory.baseOffset = 2;
    r = IORequest();
    r.op = OpCode(kSlotRead);
    r.buffer = out;
    r.offset = 0;
    r.count = 1;
    ASSERT_TRUE(Dispatch(&memory, r));
    EXPECT_EQ(out[0], 3);
    r = IORequest();
    r.op = OpCode(kSlotGetSize);
    ASSERT_TRUE(Dispatch(&memory, r));
    EXPECT_EQ(r.offset, 7u);
    r = IORequest();
    r.op = OpCode(kSlotClose);
    EXPECT_TRUE(Dispatch(&memory, r));
    EXPECT_EQ(memory.lock, nullptr);
}

TEST(IOStack, DiskFilesThroughTheBaseFileLayer) {
    platform::ScopedTestRoot root("legacy_io");
    const std::string path = root.str() + "/plain.bin";
    {
        FileRef created = CreateOnDisk(path.c_str(), 0);
        ASSERT_TRUE(created);
        EXPECT_FALSE(CreateOnDisk(path.c_str(), 0));  // create-new while it exists
        ASSERT_TRUE(created.WriteAt("hello world", 0, 11));
        EXPECT_TRUE(created.Flush());
        EXPECT_EQ(created.GetSize(), 11u);
        EXPECT_TRUE(created.SetSize(5));
        EXPECT_EQ(created.GetSize(), 5u);
    }
    FileRef file = OpenOnDisk(path.c_str(), kOptionLock);
    ASSERT_TRUE(file);
    EXPECT_STREQ(file.get()->name, path.c_str());
    EXPECT_EQ(file.get()->entry.fileSize, 5u);
    char out[16] = {};
    uint32_t read = 0;
    ASSERT_TRUE(file.ReadAt(out, 1, 16, &read));
    EXPECT_EQ(std::string(out, read), "ello");
    EXPECT_FALSE(file.WriteAt("x", 0, 1));  // opened for reading
    IORequest reopen;
    reopen.op = OpCode(kSlotReopen);
    EXPECT_TRUE(Dispatch(file.get(), reopen));
    ASSERT_TRUE(file.ReadAt(out, 0, 5, &read));
    EXPECT_EQ(std::string(out, read), "hello");

    FileRef copy = file;
    EXPECT_EQ(file.get()->refs, 2);
    copy.Reset();
    EXPECT_EQ(file.get()->refs, 1);
    // A failed open leaves no handle.
    EXPECT_FALSE(OpenOnDisk((root.str() + "/missing").c_str(), 0));
    FileRef appended = OpenOnDisk((root.str() + "/log.txt").c_str(), kOptionAppend);
    EXPECT_TRUE(appended);
}

}  // namespace
