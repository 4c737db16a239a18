#include "quon/src/task_scheduler.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/system/zc_system_info.h"
#include "core/zc/zc_log.h"
#include "quon/src/memory.h"

quonUserTaskScheduler::quonUserTaskScheduler(quonTaskPostCallback post, void* postUserData,
                                             quonTaskReleaseCallback release, void* releaseUserData)
    : post_(post),
      postUserData_(postUserData),
      release_(release),
      releaseUserData_(releaseUserData) {}

quonUserTaskScheduler::~quonUserTaskScheduler() {
    if (release_) release_(releaseUserData_);
}

bool quonUserTaskScheduler::Post(quonTaskFunction task, void* data, uint32_t priority) {
    post_(postUserData_, task, data, priority);
    return true;
}

quonDefaultTaskScheduler* quonDefaultTaskScheduler::Create() {
    void* memory = quonGetPersistentAllocator()->Allocate(sizeof(quonDefaultTaskScheduler),
                                                          alignof(quonDefaultTaskScheduler));
    return memory ? new (memory) quonDefaultTaskScheduler() : nullptr;
}

quonUserTaskScheduler* quonCreateUserTaskScheduler(quonTaskPostCallback post, void* postUserData,
                                                   quonTaskReleaseCallback release,
                                                   void* releaseUserData) {
    void* memory = quonGetPersistentAllocator()->Allocate(sizeof(quonUserTaskScheduler),
                                                          alignof(quonUserTaskScheduler));
    if (!memory) return nullptr;
    return new (memory) quonUserTaskScheduler(post, postUserData, release, releaseUserData);
}

void quonDestroyTaskScheduler(quonTaskScheduler* scheduler) {
    if (!scheduler) return;
    scheduler->~quonTaskScheduler();
    quonGetPersistentAllocator()->Free(scheduler);
}

quonDefaultTaskScheduler::quonDefaultTaskScheduler() : threads_(quonGetPersistentAllocator()) {
    head_.task = nullptr;
    head_.data = nullptr;
    head_.next = &head_;
    head_.prev = &head_;
    nodes_.Init(quonGetPersistentAllocator(), sizeof(Node), 4, 32, 1);
}

quonDefaultTaskScheduler::~quonDefaultTaskScheduler() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (uint32_t i = 0; i < threads_.Count(); ++i) {
            Node* stop = AllocateNode();
            if (!stop) break;  // the stopping flag below still ends the worker
            stop->task = nullptr;
            stop->data = nullptr;
            LinkBack(stop);
        }
        stopping_ = true;
    }
    wake_.notify_all();
    for (zcThread* thread : threads_) {
        thread->Join();
        thread->~zcThread();
        quonGetPersistentAllocator()->Free(thread);
    }
    threads_.Release();
    while (head_.next != &head_) {
        Node* node = head_.next;
        Unlink(node);
        FreeNode(node);
    }
    nodes_.Trim();
}

uint32_t quonDefaultTaskScheduler::ThreadCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_.Count();
}

bool quonDefaultTaskScheduler::CreateThreadPool(uint32_t threadCount, uint64_t affinityMask,
                                                uint32_t priorityIndex) {
    if (threadCount == 0) threadCount = zcGetSystemInfo().logicalProcessorCount;
    if (threadCount == 0) threadCount = 1;
    std::unique_lock<std::mutex> hold(lock_);
    threads_.Reserve(size_t{threads_.Count()} + threadCount);
    for (uint32_t i = 0; i < threadCount; ++i) {
        void* memory = quonGetPersistentAllocator()->Allocate(sizeof(zcThread), alignof(zcThread));
        int32_t error = ENOMEM;
        zcThread* thread = nullptr;
        if (memory) {
            thread = new (memory) zcThread();
            error = threads_.PushBack(thread) ? 0 : ENOMEM;
            if (error == 0) {
                // The worker waits for the lock held here before it looks at
                // the queue, so it counts as awake from its start.
                error = zcThread::Create(thread, WorkerProcedure, this, 0);
                if (error != 0) threads_.Resize(threads_.Count() - 1);
            }
        }
        if (error != 0) {
            if (thread) {
                thread->~zcThread();
                quonGetPersistentAllocator()->Free(thread);
            }
            hold.unlock();
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed to create thread pool thread. Got error (%u): %s",
                               static_cast<unsigned>(error), strerror(error));
            return false;
        }
        ++awake_;
        zcThread::SetAffinity(thread->handle, affinityMask);
        zcThread::SetPriority(thread, priorityIndex);
    }
    return true;
}

quonDefaultTaskScheduler::Node* quonDefaultTaskScheduler::AllocateNode() {
    std::lock_guard<std::mutex> hold(nodesLock_);
    return static_cast<Node*>(nodes_.Allocate());
}

void quonDefaultTaskScheduler::FreeNode(Node* node) {
    std::lock_guard<std::mutex> hold(nodesLock_);
    nodes_.Free(node);
}

void quonDefaultTaskScheduler::LinkFront(Node* node) {
    node->prev = &head_;
    node->next = head_.next;
    head_.next->prev = node;
    head_.next = node;
}

void quonDefaultTaskScheduler::LinkBack(Node* node) {
    node->next = &head_;
    node->prev = head_.prev;
    head_.prev->next = node;
    head_.prev = node;
}

void quonDefaultTaskScheduler::Unlink(Node* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = node;
}

bool quonDefaultTaskScheduler::Post(quonTaskFunction task, void* data, uint32_t priority) {
    Node* node = AllocateNode();
    if (!node) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to allocate a task queue node; the task is not run.");
        return false;
    }
    node->task = task;
    node->data = data;
    // The wake-up is given under the lock: once the lock is let go, a worker
    // may run the task, and whoever waits for it may destroy the scheduler
    // (a thread outside the pool that posts must not touch it after that).
    std::lock_guard<std::mutex> hold(lock_);
    if (priority == kPriorityFront) {
        LinkFront(node);
    } else {
        LinkBack(node);
    }
    if (awake_ != threads_.Count()) wake_.notify_one();
    return true;
}

void quonDefaultTaskScheduler::WorkerProcedure(void* scheduler) {
    static_cast<quonDefaultTaskScheduler*>(scheduler)->RunWorker();
}

void quonDefaultTaskScheduler::RunWorker() {
    zcThread::SetCurrentThreadName(kThreadName);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        while (head_.next == &head_) {
            if (stopping_) {
                --awake_;
                return;
            }
            --awake_;
            wake_.wait(hold);
            ++awake_;
        }
        Node* node = head_.next;
        Unlink(node);
        hold.unlock();
        const quonTaskFunction task = node->task;
        void* const data = node->data;
        FreeNode(node);
        if (task == nullptr) {
            hold.lock();
            --awake_;
            return;
        }
        task(data);
        hold.lock();
    }
}
