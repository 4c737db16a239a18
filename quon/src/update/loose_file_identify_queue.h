#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/zc/zc_object_pool.h"
#include "quon/src/loose_file/loose_file_utils.h"
#include "quon/src/queue/priority_work_queue.h"
#include "quon/src/result.h"

struct quonInstance;
struct quonLooseFileStorage;
struct quonLooseFileRecord;

// Called once per identified file, after the queue's lock is released,
// with the record (its action set) and the result passed on: the
// identification's own when it is critical, else 0.
typedef void (*quonLooseFileIdentified)(void* user, quonLooseFileRecord* record, quonResult result);

// Identifies files of the install directory by hashing them, at most eight
// at a time: one identify operation per record, whose op id is kept while
// it runs so that Shutdown can cancel it. A failed identification leaves
// the record at Download.
class quonLooseFileIdentifyQueue {
public:
    static constexpr uint32_t kRunSlots = 8;

    quonLooseFileIdentifyQueue();
    ~quonLooseFileIdentifyQueue();
    quonLooseFileIdentifyQueue(const quonLooseFileIdentifyQueue&) = delete;
    quonLooseFileIdentifyQueue& operator=(const quonLooseFileIdentifyQueue&) = delete;

    // With `background` the identifications change nothing on disk.
    void Bind(quonInstance* instance, quonLooseFileStorage* storage, bool background,
              quonLooseFileIdentified callback, void* user,
              quonLooseFileDeleteCallback removeCallback, void* removeUserData);
    // One identification per record; the records outlive them.
    void Submit(quonLooseFileRecord* const* records, uint32_t count);
    // Completes the waiting ones with 2 and cancels the running ones.
    void Shutdown();
    bool Drain(quonPriorityWorkQueue::DrainCallback callback, void* userData);
    std::vector<uint64_t> RunningOps();

private:
    struct Task {
        quonWorkItem item;  // first: the work queue hands it back
        quonLooseFileIdentifyQueue* queue;
        quonLooseFileRecord* record;
        uint64_t opId;
    };

    static quonResult RunItem(quonWorkItem* item, uint32_t slotValue);
    static quonResult OnItemDone(quonWorkItem* item, quonResult result);
    static void OnSubOpDone(void* task, quonInstance* instance, uint64_t opId);

    std::mutex lock_;
    zcObjectPool pool_;
    std::vector<uint64_t> running_;
    quonPriorityWorkQueue work_;
    quonInstance* instance_ = nullptr;
    quonLooseFileStorage* storage_ = nullptr;
    bool background_ = false;
    quonLooseFileIdentified callback_ = nullptr;
    void* user_ = nullptr;
    quonLooseFileDeleteCallback removeCallback_ = nullptr;
    void* removeUserData_ = nullptr;
};
