/*
 * Declares the operation that turns one archive list, data or patch, into a single loaded group
 * index. Initialize picks the mode and queues the first stage, RunStage walks through the stages,
 * and Finish reports the result. The static callbacks run when a child read or the write ends, and
 * they hand control back to a stage. Progress is kept in members, because no stage's local
 * variables survive until the next one.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quon/src/async_state/async_cdn_index_read_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/download/cdn_index.h"

struct quonCdnConfig;

// Told about every member index that was read (its key and file size).
typedef void (*quonCdnIndexMemberNotification)(void* userData, const quonKey& key, uint64_t size);

// Brings the group index of one archive list into a quonCdnIndex: the stored
// group index, else every member index (at most 16 read at once) merged into
// one, checked against the configuration's group key, loaded and stored.
class quonAsyncCdnIndexGroupReadState : public quonAsyncStagedState {
public:
    static constexpr uint32_t kMaxMemberReads = 16;
    // Reading and writing stages come in pairs: the first starts the work, and the second collects
    // it when the callback has queued it. After an in-place write the order goes from 9 back to 3.
    enum : uint32_t {
        kStageReadStored = 3,
        kStageReadingStored = 4,
        kStageReadMembers = 5,
        kStageReadingMembers = 6,
        kStageMerge = 7,
        kStageWrite = 8,
        kStageWriting = 9,
    };

    quonAsyncCdnIndexGroupReadState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                    void* userData, uint64_t opId);
    ~quonAsyncCdnIndexGroupReadState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_CDN_INDEX_GROUP_READ; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    void Initialize(const char* directory, bool patch, quonCdnIndexReadMode mode,
                    const quonCdnConfig* config, quonCdnIndex* group,
                    quonCdnIndexMemberNotification notification, void* notificationUserData);

private:
    // One of up to kMaxMemberReads parallel slots, reused for one member after another. opId is
    // nonzero from a successful launch until the result is collected, and done marks the time
    // between the child's end and that collection.
    struct MemberRead {
        quonAsyncCdnIndexGroupReadState* state;
        uint32_t member;
        uint64_t opId;
        bool done;
    };
    quonResult StartStoredRead();
    quonResult StoredReadDone();
    quonResult StartMembers();
    quonResult MembersDone();
    quonResult Merge();
    quonResult StartWrite();
    quonResult WriteDone();
    void StartMemberRead(MemberRead* record);
    bool ChildrenRunning() const;
    // Collects the results of the children that ended.
    void Reap(bool startMore);
    static void OnStoredRead(void* self, quonInstance*, uint64_t opId);
    static void OnMemberRead(void* record, quonInstance*, uint64_t opId);
    static void OnWriteComplete(void* self, struct wyxInstance*, uint64_t id);

    const quonKey& GroupKey() const;
    const std::vector<quonKey>& Archives() const { return archives_; }

    // Borrowed from the caller of Initialize, not copied.
    const char* directory_ = nullptr;
    bool patch_ = false;
    // Also set after an in-place write, to limit the second read to the stored file.
    bool localOnly_ = false;
    bool inPlace_ = false;
    bool store_ = false;
    const quonCdnConfig* config_ = nullptr;
    quonCdnIndex* group_ = nullptr;
    quonCdnIndexMemberNotification notification_ = nullptr;
    void* notificationUserData_ = nullptr;
    uint64_t storedRead_ = 0;
    bool storedReadDone_ = false;
    // Member reads launched and not yet collected.
    uint32_t running_ = 0;
    std::vector<MemberRead*> records_;
    uint32_t nextMember_ = 0;
    // Merged result of the member reads; anything but success stops new ones.
    quonResult accumulated_ = QUON_RESULT_SUCCESS;
    std::vector<quonCdnIndex> members_;
    std::vector<quonKey> archives_;
    quonKey groupKey_{};
    // Must stay unchanged while pendingWrite_ is nonzero, since the write reads from it.
    std::vector<uint8_t> merged_;
    int writeHandle_ = -1;
    std::string temporaryPath_;
    uint64_t pendingWrite_ = 0;
    bool finishDeferred_ = false;
    quonResult deferredResult_ = QUON_RESULT_SUCCESS;
};
