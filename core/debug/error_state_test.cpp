#include "core/debug/error_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/thread/thread.h"

namespace {

using Korvalen::Debug::ErrorRecord;

int CountChain(const ErrorRecord* r) {
    int n = 0;
    for (; r; r = r->next) ++n;
    return n;
}

TEST(ErrorRecord, ChainTextsAccumulateAndTheHeadObjectStays) {
    ErrorRecord* head = ErrorRecord::Create(nullptr, 5, "open failed", 1);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->depth, 0);
    EXPECT_STREQ(head->text, "[0] err=5 text=open failed\n");
    EXPECT_EQ(head->flag, 1);

    ErrorRecord* same = ErrorRecord::Create(head, 7, "read failed", 1);
    EXPECT_EQ(same, head);
    EXPECT_EQ(head->depth, 1);
    EXPECT_STREQ(head->text, "[1] err=7 text=read failed\n[0] err=5 text=open failed\n");
    EXPECT_STREQ(head->message, "read failed");
    EXPECT_EQ(head->code, 7);
    ASSERT_NE(head->next, nullptr);
    EXPECT_STREQ(head->next->message, "open failed");
    EXPECT_EQ(head->next->depth, 0);

    ErrorRecord::Create(head, 0, nullptr, 2);
    EXPECT_STREQ(head->message, "");
    ErrorRecord::FreeChain(head);
}

TEST(ErrorRecord, ChainIsCappedAt16WhileDepthsGrow) {
    ErrorRecord* head = nullptr;
    for (int i = 0; i < 17; ++i) head = ErrorRecord::Create(head, i, "step", 0);
    EXPECT_EQ(CountChain(head), 16);
    EXPECT_EQ(head->depth, 16);
    EXPECT_EQ(std::string(head->text).rfind("[16] err=16 ", 0), 0u);
    for (int i = 0; i < 10; ++i) head = ErrorRecord::Create(head, i, "more", 0);
    EXPECT_EQ(CountChain(head), 16);
    EXPECT_EQ(head->depth, 26);
    ErrorRecord::FreeChain(head);
}

TEST(ErrorRecord, LongTextsAreCutTo4095) {
    const std::string message(5000, 'm');
    ErrorRecord* head = ErrorRecord::Create(nullptr, 1, message.c_str(), 0);
    EXPECT_EQ(std::strlen(head->text), 4095u);
    EXPECT_EQ(std::strlen(head->message), 5000u);
    // The older text is cut too, and every text stays terminated.
    head = ErrorRecord::Create(head, 2, "short", 0);
    EXPECT_EQ(std::strlen(head->text), 4095u);
    ErrorRecord::FreeChain(head);
}

int UseErrorState(void* out) {
    auto* state = Korvalen::Debug::GetThreadErrorState();
    EXPECT_EQ(state->errorCode, 0);
    EXPECT_EQ(state->systemError, 0u);
    EXPECT_EQ(state->chain, nullptr);
    state->errorCode = 5;
    state->chain = ErrorRecord::Create(state->chain, 5, "left for the thread's end", 1);
    EXPECT_EQ(Korvalen::Debug::GetThreadErrorState(), state);
    *static_cast<void**>(out) = state;
    return 0;
}

TEST(ThreadErrorState, OnePerThreadFreedWithItsChainAtTheThreadsEnd) {
    void* first = nullptr;
    void* second = nullptr;
    Korvalen::Thread::ThreadRecord* a = Korvalen::Thread::Create("errors a", UseErrorState, &first);
    Korvalen::Thread::Join(a);
    Korvalen::Thread::Release(a);
    Korvalen::Thread::ThreadRecord* b =
        Korvalen::Thread::Create("errors b", UseErrorState, &second);
    Korvalen::Thread::Join(b);
    Korvalen::Thread::Release(b);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    // The leak checker of the test build reports a chain that was not freed.
}

}  // namespace
