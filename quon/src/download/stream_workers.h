#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/zc/zc_thread.h"

// A small pool of threads that take the work of received download data off
// the downloader's thread: a batch download hands each received piece to the
// pool, where its files' streamers verify, decode and store it, while the
// downloader goes on receiving. Tasks run in the order posted, several at a
// time; callers that need one task after another (a batch's pieces) chain
// them themselves. The threads start with the first task and stop in Stop.
class quonStreamWorkers {
public:
    using Task = void (*)(void* data);

    quonStreamWorkers() = default;
    ~quonStreamWorkers();
    quonStreamWorkers(const quonStreamWorkers&) = delete;
    quonStreamWorkers& operator=(const quonStreamWorkers&) = delete;

    // False when no thread runs or can be started (stopping, or a failed
    // start): the caller then runs the task itself.
    bool Post(Task task, void* data);
    // Runs the tasks already posted, then ends and joins the threads; a
    // later Post starts them again.
    void Stop();

    // How many threads the pool starts: one per processor.
    static uint32_t ThreadCount();

private:
    static void Procedure(void* self);
    void Run();

    struct Entry {
        Task task;
        void* data;
    };
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Entry> tasks_;
    std::vector<std::unique_ptr<zcThread>> threads_;
    bool stopping_ = false;
};
