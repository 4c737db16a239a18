#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lock/atomic.h"
#include "core/lock/critical_section.h"
#include "core/lock/event.h"
#include "core/lock/ref_counted.h"
#include "core/lock/scoped_handle.h"

namespace Korvalen {
namespace {

template <typename F>
void RunThreads(int count, F body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body);
    for (auto& t : threads) t.join();
}

TEST(Atomic, IncrementAndDecrementAnswerTheNewValueAndLoseNothing) {
    volatile int32_t counter = 1;
    EXPECT_EQ(Atomic::Decrement(&counter), 0);
    EXPECT_EQ(Atomic::Decrement(&counter), -1);
    EXPECT_EQ(Atomic::Increment(&counter), 0);

    RunThreads(8, [&] {
        for (int i = 0; i < 20000; ++i) {
            Atomic::Increment(&counter);
            Atomic::Increment(&counter);
            Atomic::Decrement(&counter);
        }
    });
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(CriticalSection, IsRecursiveAndTryEnterNeverWaits) {
    Lock::CriticalSection section;
    EXPECT_EQ(Lock::TryEnter(nullptr), nullptr);
    {
        Lock::ScopedLock outer(section);
        Lock::ScopedLock inner(&section);  // the holder may enter again
        ASSERT_EQ(Lock::TryEnter(&section), &section);
        section.Leave();
        bool other_entered = true;
        std::thread([&] { other_entered = Lock::TryEnter(&section) != nullptr; }).join();
        EXPECT_FALSE(other_entered);
    }
    bool other_entered = false;
    std::thread([&] {
        Lock::CriticalSection* entered = Lock::TryEnter(&section);
        other_entered = entered != nullptr;
        if (entered) entered->Leave();
    }).join();
    EXPECT_TRUE(other_entered);
}

TEST(CriticalSection, ExcludesOtherThreads) {
    Lock::CriticalSection section;
    int64_t plain = 0;
    RunThreads(8, [&] {
        for (int i = 0; i < 20000; ++i) {
            Lock::ScopedLock lock(section);
            plain = plain + 1;
        }
    });
    EXPECT_EQ(plain, 8 * 20000);
}

TEST(Event, AutoResetsAndLetsOneWaiterPassPerSignal) {
    Lock::Event event;
    EXPECT_FALSE(event.Wait(0));  // created not signalled
    event.Set();
    event.Set();  // a second set of a signalled event adds nothing
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.Wait(20));  // times out

    std::atomic<int> passed{0};
    std::thread a([&] { passed += event.Wait() ? 1 : 0; });
    std::thread b([&] { passed += event.Wait() ? 1 : 0; });
    event.Set();
    while (passed.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(passed.load(), 1);  // the second waiter is still blocked
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 2);
}

TEST(ScopedHandle, ClosesItsDescriptorUnlessReleased) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ScopedHandle write_end(fds[1]);
        ScopedHandle moved(std::move(write_end));
        EXPECT_FALSE(write_end.IsValid());
        EXPECT_EQ(moved.Get(), fds[1]);
    }
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);  // closed exactly once, by the last owner
    {
        ScopedHandle read_end(fds[0]);
        EXPECT_EQ(read_end.Release(), fds[0]);
    }
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    ::close(fds[0]);
}

class Counted : public Lock::RefCounted {
public:
    explicit Counted(std::atomic<int>* deletions) : deletions_(deletions) {}
    ~Counted() override { ++*deletions_; }

private:
    std::atomic<int>* deletions_;
};

TEST(RefCounted, LastReleaseDeletesOnce) {
    std::atomic<int> deletions{0};
    auto* object = new Counted(&deletions);
    EXPECT_EQ(object->RefCount(), 0);
    EXPECT_EQ(object->AddRef(), 1);
    RunThreads(8, [&] {
        for (int i = 0; i < 5000; ++i) {
            object->AddRef();
            object->Release();
        }
    });
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(deletions.load(), 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(deletions.load(), 1);
}

}  // namespace
}  // namespace Korvalen
