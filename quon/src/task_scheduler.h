#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/zc/zc_array.h"
#include "core/zc/zc_object_pool.h"
#include "core/zc/zc_thread.h"

// A task: a function and its one argument; any return value is ignored.
typedef void (*quonTaskFunction)(void* data);

// Where the library runs everything that is not done on the caller's, the
// downloader's or the file I/O thread.
class quonTaskScheduler {
public:
    // Priority 1 puts a task at the front of the queue, any other value at the back.
    static constexpr uint32_t kPriorityFront = 1;

    virtual ~quonTaskScheduler() = default;
    // False when the task could not be queued: it will never run, and the
    // caller must finish or undo whatever the task was to do.
    virtual bool Post(quonTaskFunction task, void* data, uint32_t priority) = 0;
};

// The embedding program's scheduling callbacks.
typedef void (*quonTaskPostCallback)(void* userData, quonTaskFunction task, void* data,
                                     uint32_t priority);
typedef void (*quonTaskReleaseCallback)(void* userData);

// Forwards every task to the embedding program; ordering and threads are its own.
class quonUserTaskScheduler : public quonTaskScheduler {
public:
    quonUserTaskScheduler(quonTaskPostCallback post, void* postUserData,
                          quonTaskReleaseCallback release, void* releaseUserData);
    // Calls the release callback, when there is one.
    ~quonUserTaskScheduler() override;

    // The program's callback takes every task.
    bool Post(quonTaskFunction task, void* data, uint32_t priority) override;

private:
    quonTaskPostCallback post_;
    void* postUserData_;
    quonTaskReleaseCallback release_;
    void* releaseUserData_;
};

// Runs tasks on the library's own "QUON Task Thread" workers from one queue.
// Destruction runs every task queued before it, then ends the workers.
class quonDefaultTaskScheduler : public quonTaskScheduler {
public:
    static constexpr const char* kThreadName = "QUON Task Thread";

    // Allocated on the persistent allocator, without threads; null when the
    // memory runs out. Destroy with quonDestroyTaskScheduler.
    static quonDefaultTaskScheduler* Create();

    quonDefaultTaskScheduler();
    ~quonDefaultTaskScheduler() override;
    quonDefaultTaskScheduler(const quonDefaultTaskScheduler&) = delete;
    quonDefaultTaskScheduler& operator=(const quonDefaultTaskScheduler&) = delete;

    // Starts `threadCount` workers (0: one per logical processor) with the
    // affinity mask and priority index (0: the calling thread's priority,
    // 1 to 7 idle to time critical). False when a thread cannot be started;
    // the threads already started keep running.
    bool CreateThreadPool(uint32_t threadCount, uint64_t affinityMask, uint32_t priorityIndex);

    // False when no queue node can be allocated.
    bool Post(quonTaskFunction task, void* data, uint32_t priority) override;

    uint32_t ThreadCount();

private:
    struct Node {
        quonTaskFunction task;
        void* data;
        Node* next;
        Node* prev;
    };

    static void WorkerProcedure(void* scheduler);
    void RunWorker();
    Node* AllocateNode();
    void FreeNode(Node* node);
    void LinkFront(Node* node);
    void LinkBack(Node* node);
    static void Unlink(Node* node);

    std::condition_variable wake_;
    std::mutex lock_;  // the queue, the awake count and the thread list
    zcArray<zcThread*> threads_;
    uint32_t awake_ = 0;
    zcObjectPool nodes_;
    std::mutex nodesLock_;
    Node head_;
    bool stopping_ = false;  // set once the stop nodes are queued
};

// Destroys a scheduler made by quonDefaultTaskScheduler::Create or
// quonCreateUserTaskScheduler and frees it through the persistent allocator.
void quonDestroyTaskScheduler(quonTaskScheduler* scheduler);

// A user scheduler on the persistent allocator; null when the memory runs out.
quonUserTaskScheduler* quonCreateUserTaskScheduler(quonTaskPostCallback post, void* postUserData,
                                                   quonTaskReleaseCallback release,
                                                   void* releaseUserData);
