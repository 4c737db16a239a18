#include "quon/src/download/stream_workers.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

constexpr const char* kThreadName = "QUON Stream Worker Thread";
constexpr uint32_t kMostThreads = 4;

// One ParallelFor: shared by the caller and its helpers, freed by the last.
struct ParallelJob {
    void (*fn)(void*, uint32_t) = nullptr;
    void* context = nullptr;
    uint32_t count = 0;
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> references{1};
    std::mutex lock;
    std::condition_variable finished;
    uint32_t done = 0;

    // Runs indices until none is left.
    void Work() {
        uint32_t ran = 0;
        for (uint32_t i = next++; i < count; i = next++) {
            fn(context, i);
            ++ran;
        }
        if (ran == 0) return;
        std::lock_guard<std::mutex> hold(lock);
        done += ran;
        if (done == count) finished.notify_all();
    }
    void Release() {
        if (references.fetch_sub(1) == 1) delete this;
    }
    static void Help(void* job) {
        auto* self = static_cast<ParallelJob*>(job);
        self->Work();
        self->Release();
    }
};

}  // namespace

quonStreamWorkers::~quonStreamWorkers() {
    Stop();
}

uint32_t quonStreamWorkers::ThreadCount() {
    const uint32_t processors = std::thread::hardware_concurrency();
    return std::clamp<uint32_t>(processors / 2, 1, kMostThreads);
}

bool quonStreamWorkers::Post(Task task, void* data) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return false;
    if (threads_.empty()) {
        for (uint32_t i = 0; i < ThreadCount(); ++i) {
            auto thread = std::make_unique<zcThread>();
            if (zcThread::Create(thread.get(), Procedure, this, 0) != 0) break;
            threads_.push_back(std::move(thread));
        }
        if (threads_.empty()) return false;
    }
    tasks_.push_back({task, data});
    wake_.notify_one();
    return true;
}

void quonStreamWorkers::ParallelFor(uint32_t count, void (*fn)(void*, uint32_t), void* context) {
    auto* job = new ParallelJob();
    job->fn = fn;
    job->context = context;
    job->count = count;
    const uint32_t helpers = std::min(count, ThreadCount()) - (count != 0 ? 1 : 0);
    for (uint32_t i = 0; i < helpers; ++i) {
        job->references.fetch_add(1);
        if (!Post(ParallelJob::Help, job)) {
            job->references.fetch_sub(1);
            break;
        }
    }
    job->Work();
    {
        std::unique_lock<std::mutex> hold(job->lock);
        job->finished.wait(hold, [job] { return job->done == job->count; });
    }
    job->Release();
}

void quonStreamWorkers::Stop() {
    std::vector<std::unique_ptr<zcThread>> threads;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        threads.swap(threads_);
        wake_.notify_all();
    }
    for (auto& thread : threads) thread->Join();
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = false;
}

void quonStreamWorkers::Procedure(void* self) {
    static_cast<quonStreamWorkers*>(self)->Run();
}

void quonStreamWorkers::Run() {
    zcThread::SetCurrentThreadName(kThreadName);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and nothing left to run
        const Entry entry = tasks_.front();
        tasks_.pop_front();
        hold.unlock();
        entry.task(entry.data);
        hold.lock();
    }
}
