#include "quon/src/download/stream_workers.h"

#include <algorithm>
#include <thread>

namespace {

constexpr const char* kThreadName = "QUON Stream Worker Thread";
constexpr uint32_t kMostThreads = 4;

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
