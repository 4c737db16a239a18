#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"
#include "wyx/src/wyx.h"

namespace quon_testing {

// Counts the completions of several container requests.
struct CompletionTally {
    void Add() {
        std::lock_guard<std::mutex> hold(lock);
        ++count;
        done.notify_all();
    }
    void AwaitCount(int n) {
        std::unique_lock<std::mutex> hold(lock);
        done.wait(hold, [&] { return count >= n; });
    }
    int Count() {
        std::lock_guard<std::mutex> hold(lock);
        return count;
    }
    std::mutex lock;
    std::condition_variable done;
    int count = 0;
};

// A container request that records its completion, which may run inside
// the starting call or later on another thread.
struct RecordedRequest : quonContainerRequest {
    explicit RecordedRequest(CompletionTally* tally = nullptr) : tally(tally) {
        completion = [](quonContainerRequest* r, quonResult result, uint32_t bytes, uint32_t) {
            auto* self = static_cast<RecordedRequest*>(r);
            // The waiter may destroy the request as soon as the lock is
            // released, so the tally is taken out before.
            CompletionTally* tally;
            {
                std::lock_guard<std::mutex> hold(self->lock);
                tally = self->tally;
                ++self->calls;
                self->got = result;
                self->gotBytes = bytes;
                self->done.notify_all();
            }
            if (tally) tally->Add();
        };
    }
    void Await() {
        std::unique_lock<std::mutex> hold(lock);
        done.wait(hold, [&] { return calls > 0; });
    }
    std::mutex lock;
    std::condition_variable done;
    int calls = 0;
    quonResult got = 0xFF;
    uint32_t gotBytes = 0;
    CompletionTally* tally;
};

// A memory container whose asynchronous reads can be held back (completed
// later by the test) or refused with would-block, and whose key size can be
// narrowed.
class ScriptedContainer : public quonMemoryContainer {
public:
    struct Pending {
        quonContainerRequest* request;
        quonKey key;
        void* destination;
        uint64_t offset;
        uint32_t size;
    };

    quonResult ReadSpanAsync(const quonKey* key, void* destination, uint64_t offset, uint32_t size,
                             quonContainerRequest* request, bool* wouldBlock,
                             uint8_t option) override {
        started.push_back(*key);
        if (wouldBlockCount > 0) {
            --wouldBlockCount;
            request->container = this;
            *wouldBlock = true;
            return QUON_RESULT_WOULD_BLOCK;
        }
        if (holdReads) {
            request->container = this;
            *wouldBlock = false;
            pending.push_back({request, *key, destination, offset, size});
            return QUON_RESULT_SUCCESS;
        }
        return quonMemoryContainer::ReadSpanAsync(key, destination, offset, size, request,
                                                  wouldBlock, option);
    }
    uint8_t GetKeySize() override { return keySize; }

    // Completes the oldest held read with the bytes the container has.
    void CompleteOldest() {
        Pending p = pending.front();
        pending.pop_front();
        const quonResult result = ReadSpan(&p.key, p.destination, p.offset, p.size);
        p.request->completion(p.request, result, result == 0 ? p.size : 0, 0);
    }

    bool holdReads = false;
    int wouldBlockCount = 0;
    uint8_t keySize = 16;
    std::vector<quonKey> started;  // the key of every read the container was asked for
    std::deque<Pending> pending;
};

// An instance with a main container, its own asynchronous file I/O and a
// scheduler whose tasks wait until the test runs them; the statistics lines
// are recorded.
struct TestInstance {
    TestInstance() {
        wyxInstanceParams io;
        ownIo = wyxCreate(&io, nullptr);
        instance.ioContext = ownIo;
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(ScriptedContainer), 16);
        container = new (block) ScriptedContainer();
        instance.mainContainer = container;
        instance.taskScheduler = quonCreateUserTaskScheduler(
            [](void* user, quonTaskFunction task, void* data, uint32_t) {
                auto* self = static_cast<TestInstance*>(user);
                std::lock_guard<std::mutex> hold(self->tasksLock);
                self->tasks.push_back({task, data});
            },
            this, nullptr, nullptr);
        instance.statsSink.statsCallback = [](void* user, quonInstance*, const char* text) {
            static_cast<TestInstance*>(user)->stats.push_back(text);
        };
        instance.statsSink.statsUserData = this;
    }

    // Runs queued tasks (and those they queue) until none is left; answers
    // how many ran.
    int RunTasks() {
        int ran = 0;
        for (;;) {
            std::pair<quonTaskFunction, void*> task;
            {
                std::lock_guard<std::mutex> hold(tasksLock);
                if (tasks.empty()) return ran;
                task = tasks.front();
                tasks.pop_front();
            }
            task.first(task.second);
            ++ran;
        }
    }

    ~TestInstance() {
        // A test may have put an I/O instance of its own in place.
        if (instance.ioContext == ownIo) instance.ioContext = nullptr;
        wyxDestroy(ownIo);
    }
    TestInstance(const TestInstance&) = delete;
    TestInstance& operator=(const TestInstance&) = delete;

    quonInstance instance;
    wyxInstance* ownIo = nullptr;
    ScriptedContainer* container;
    std::mutex tasksLock;
    std::deque<std::pair<quonTaskFunction, void*>> tasks;
    std::vector<std::string> stats;
};

}  // namespace quon_testing
