#include "quon/src/download/stream_workers.h"

#include <algorithm>
#include <thread>

namespace {

constexpr const char* kThreadName = "QUON Stream Worker Thread";

}  // namespace

quonStreamWorkers::~quonStreamWorkers() {
    Stop();
}

uint32_t quonStreamWorkers::ThreadCount() {
    // Each file's streamer is fed by one thread at a time, so more threads
    // than processors would only take turns.
    return std::max<uint32_t>(std::thread::hardware_concurrency(), 1);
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
