#include "core/file/file_system.h"

#include <cstring>
#include <thread>
#include <vector>

#include "core/debug/error_state.h"
#include "core/file/file_errors.h"
#include "core/file/file_test_support.h"
#include "core/file/streaming_layer.h"
#include "core/file/win32_layer.h"

namespace Korvalen::File {
namespace {

using Testing::FileTest;
using Testing::LastCode;
using Testing::SetLastCode;

// A layer that answers path-kind requests itself and counts them.
int g_fakeCalls = 0;
bool FakePathKind(Stack&, OpParams& r) {
    ++g_fakeCalls;
    r.info->kind = kPathFile;
    return true;
}
// A layer that counts the request and passes it on below itself.
int g_passCalls = 0;
bool PassDown(Stack& cursor, OpParams& r) {
    ++g_passCalls;
    return Stack::Dispatch(cursor.Below(), r);
}

LayerOps OnlySlot(Slot slot, Operation op) {
    LayerOps table{};
    table.slots[slot] = op;
    return table;
}

class FileSystemTest : public FileTest {};

TEST_F(FileSystemTest, FirstCallBuildsTheStackAndAnswersLikeLaterCalls) {
    const PathKind first = GetPathKind(dir_.c_str());
    EXPECT_EQ(first, kPathDirectory);
    EXPECT_EQ(GetPathKind(dir_.c_str()), first);

    Stack global;
    Stack::AcquireGlobal(global);
    ASSERT_NE(global.Top(), nullptr);
    EXPECT_EQ(global.Top()->Source(), &Win32::LayerTable());
    ASSERT_NE(global.Top()->Next(), nullptr);
    EXPECT_EQ(global.Top()->Next()->Source(), &TerminalLayerOps());
    EXPECT_EQ(global.Top()->Next()->Next(), nullptr);
    EXPECT_EQ(GetPathKind(nullptr), kPathMissing);
}

TEST_F(FileSystemTest, ConcurrentFirstCallsAllSeeOneStack) {
    Shutdown();  // back to a bootstrap layer
    std::vector<std::thread> threads;
    std::vector<PathKind> kinds(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { kinds[i] = GetPathKind(dir_.c_str()); });
    for (auto& t : threads) t.join();
    for (PathKind kind : kinds) EXPECT_EQ(kind, kPathDirectory);
    Stack global;
    Stack::AcquireGlobal(global);
    EXPECT_EQ(global.Top()->Source(), &Win32::LayerTable());
}

TEST_F(FileSystemTest, DispatchPassesEmptySlotsDownAndAnswersFalseWhenNobodyServes) {
    const LayerOps fake = OnlySlot(kSlotPathKind, &FakePathKind);
    const LayerOps pass = OnlySlot(kSlotPathKind, &PassDown);
    const LayerOps empty{};
    Layer* bottom = new Layer(fake);
    Layer* middle = new Layer(empty);
    Layer* top = new Layer(pass);
    middle->SetNext(bottom);
    top->SetNext(middle);
    Stack stack(top);

    g_fakeCalls = g_passCalls = 0;
    EXPECT_EQ(stack.GetPathKind("/anything"), kPathFile);
    EXPECT_EQ(g_passCalls, 1);
    EXPECT_EQ(g_fakeCalls, 1);
    EXPECT_EQ(stack.FindLayer(fake), bottom);
    EXPECT_EQ(stack.FindLayer(TerminalLayerOps()), nullptr);

    // No layer fills the delete slot: false, and the error code stays.
    SetLastCode(1234);
    EXPECT_FALSE(stack.Delete(Path("x").c_str()));
    EXPECT_EQ(LastCode(), 1234);
    OpParams bad{};
    bad.operation = 32 * 4;  // past the last slot
    EXPECT_FALSE(Stack::Dispatch(stack, bad));
}

TEST_F(FileSystemTest, LocalStackStartsBelowTheStreamingLayer) {
    Put("f", "data");
    Stack::PushGlobalLayer(StreamingLayerOps());
    Stack global, local;
    Stack::AcquireGlobal(global);
    Stack::AcquireLocal(local);
    EXPECT_EQ(global.Top()->Source(), &StreamingLayerOps());
    EXPECT_EQ(local.Top()->Source(), &Win32::LayerTable());
    EXPECT_EQ(local.FindLayer(StreamingLayerOps()), nullptr);
    // The streaming layer's identity table serves nothing: requests pass down.
    EXPECT_EQ(GetPathKind(Path("f").c_str()), kPathFile);
    EXPECT_EQ(local.GetPathKind(Path("f").c_str()), kPathFile);
    EXPECT_TRUE(Stack::RemoveGlobalLayer(StreamingLayerOps()));
    EXPECT_FALSE(Stack::RemoveGlobalLayer(StreamingLayerOps()));
    Stack after;
    Stack::AcquireGlobal(after);
    EXPECT_EQ(after.Top()->Source(), &Win32::LayerTable());
    // A layer taken off stays valid for those who still hold it.
    EXPECT_EQ(global.Top()->Source(), &StreamingLayerOps());
}

TEST_F(FileSystemTest, ShutdownDropsTheStackAndTheNextCallBuildsItAgain) {
    EXPECT_EQ(GetPathKind(dir_.c_str()), kPathDirectory);
    Stack held;
    Stack::AcquireGlobal(held);
    Shutdown();
    Shutdown();                                                 // nothing left to shut down
    EXPECT_EQ(held.GetPathKind(dir_.c_str()), kPathDirectory);  // held layers stay usable
    EXPECT_EQ(GetPathKind(dir_.c_str()), kPathDirectory);
}

TEST_F(FileSystemTest, GetInfoOfAnInvalidFileIsAllZero) {
    const FileInfo* info = GetInfo(nullptr);
    ASSERT_NE(info, nullptr);
    const FileInfo zero{};
    EXPECT_EQ(std::memcmp(info, &zero, sizeof(FileInfo)), 0);
}

TEST_F(FileSystemTest, CreateParentDirectories) {
    EXPECT_TRUE(CreateParentDirectories("plain-name"));
    EXPECT_EQ(GetPathKind("plain-name"), kPathMissing);

    const std::string file = Path("a/b/c.txt");
    EXPECT_TRUE(CreateParentDirectories(file.c_str()));
    EXPECT_EQ(GetPathKind(Path("a/b").c_str()), kPathDirectory);
    EXPECT_EQ(GetPathKind(file.c_str()), kPathMissing);
    EXPECT_TRUE(CreateParentDirectories(file.c_str()));  // already there

    // A file where the folder should be: nothing can be made, but something exists.
    Put("blocker", "x");
    EXPECT_FALSE(CreateParentDirectories(Path("blocker/sub/x").c_str()));

    // A directory part longer than 260 bytes is refused, not cut.
    const std::string deep = dir_ + "/" + std::string(300, 'd') + "/x";
    EXPECT_FALSE(CreateParentDirectories(deep.c_str()));
    EXPECT_EQ(LastCode(), kErrorInvalid);
}

// Code built on the file layer (the archive and streaming code) reports a
// failure with PushError alone and expects the code to be set with it.
TEST_F(FileSystemTest, PushErrorSetsTheCodeAndKeepsTheChainHead) {
    SetLastCode(0);
    Debug::ErrorRecord* head = Debug::PushError(22, "header unreadable", 22);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(LastCode(), 22);
    EXPECT_EQ(Debug::GetThreadErrorState()->chain, head);
    EXPECT_EQ(Debug::PushError(4, nullptr, 4), head);  // the head object stays
    EXPECT_EQ(LastCode(), 4);
    EXPECT_STREQ(head->message, "");
    EXPECT_STREQ(head->next->message, "header unreadable");
}

}  // namespace
}  // namespace Korvalen::File
