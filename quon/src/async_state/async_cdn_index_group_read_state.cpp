/*
 * Gets one group index by the cheapest route that works, as a chain of stages driven by RunStage.
 * It first tries the stored group index; if that fails and fetching is allowed, it reads the
 * member indices in parallel, merges them, checks the resulting key and, depending on the mode,
 * loads the merge, writes it to disk or does both. Child reads and the file write finish in static
 * callbacks that only mark the work as ended and queue a stage, which then collects the result.
 * Each outstanding child or write holds a reference on the state, and Finish waits until no child
 * can write into the indices.
 */
#include "quon/src/async_state/async_cdn_index_group_read_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "platform/errors.h"
#include "platform/file_ops.h"
#include "quon/src/config/cdn_config.h"
#include "quon/src/download/cdn_index_merge.h"
#include "quon/src/instance.h"
#include "wyx/src/wyx.h"

#define QUON_GROUP_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

wyxInstance* Io(quonInstance* instance) {
    return static_cast<wyxInstance*>(instance->ioContext);
}

// Room for 32 hex digits and the terminator.
std::string Hex(const quonKey& key) {
    char text[33];
    zcKeyToHexString(text, key.bytes);
    return text;
}

}  // namespace

quonAsyncCdnIndexGroupReadState::quonAsyncCdnIndexGroupReadState(
    quonInstance* instance, quonAsyncCompletionCallback callback, void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

// The handle is still open here when the operation ends without reaching WriteDone, for example
// when the write could not be queued. The records are freed only now because the child reads use
// them as their callback data.
quonAsyncCdnIndexGroupReadState::~quonAsyncCdnIndexGroupReadState() {
    if (writeHandle_ >= 0) wyxCloseFile(writeHandle_);
    for (MemberRead* r : records_) delete r;
}

const quonKey& quonAsyncCdnIndexGroupReadState::GroupKey() const {
    return patch_ ? config_->patchArchiveGroupKey : config_->archiveGroupKey;
}

void quonAsyncCdnIndexGroupReadState::Initialize(const char* directory, bool patch,
                                                 quonCdnIndexReadMode mode,
                                                 const quonCdnConfig* config, quonCdnIndex* group,
                                                 quonCdnIndexMemberNotification notification,
                                                 void* notificationUserData) {
    if (directory == nullptr || directory[0] == '\0') {
        storedResult = QUON_RESULT_INVALID_PARAMETER;
        return QueueStage(kStageFinish);
    }
    // Only the pointers to the directory, configuration and group are kept, so what they point to
    // must stay valid until the operation has completed.
    directory_ = directory;
    patch_ = patch;
    config_ = config;
    group_ = group;
    if (GroupKey().IsZero()) {
        storedResult = QUON_RESULT_SUCCESS;  // nothing to read
        return QueueStage(kStageFinish);
    }
    // The three flags split the mode up: InPlaceFetch sets inPlace_ and store_, InPlaceLocal sets
    // localOnly_ and inPlace_, MemoryLocal sets localOnly_, MemoryFetchStore sets store_, and
    // MemoryFetch sets none of them.
    localOnly_ =
        mode == quonCdnIndexReadMode::InPlaceLocal || mode == quonCdnIndexReadMode::MemoryLocal;
    inPlace_ =
        mode == quonCdnIndexReadMode::InPlaceFetch || mode == quonCdnIndexReadMode::InPlaceLocal;
    store_ = mode == quonCdnIndexReadMode::InPlaceFetch ||
             mode == quonCdnIndexReadMode::MemoryFetchStore;
    notification_ = notification;
    notificationUserData_ = notificationUserData;
    const zcArray<quonKey>& list = patch ? config->patchArchiveKeys : config->archiveKeys;
    // The configuration's order is kept: a position in this list also selects the member's index
    // and its expected size, and the merge receives the members in the same order.
    for (uint32_t i = 0; i < list.Count(); ++i) archives_.push_back(list[i]);
    QueueStage(kStageReadStored);
}

// A case either starts work or collects it. Afterwards *pending becomes true only if the step
// succeeded and the next stage waits for something that is still outstanding: the stored read, at
// least one member read, or the write.
quonResult quonAsyncCdnIndexGroupReadState::RunStage(uint32_t stage, bool* pending) {
    quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    switch (stage) {
        case kStageReadStored:
            r = StartStoredRead();
            break;
        case kStageReadingStored:
            r = StoredReadDone();
            break;
        case kStageReadMembers:
            r = StartMembers();
            break;
        case kStageReadingMembers:
            r = MembersDone();
            break;
        case kStageMerge:
            r = Merge();
            break;
        case kStageWrite:
            r = StartWrite();
            break;
        case kStageWriting:
            r = WriteDone();
            break;
        default:
            break;
    }
    *pending = r == QUON_RESULT_SUCCESS &&
               ((nextStage == kStageReadingStored && !storedReadDone_) ||
                (nextStage == kStageReadingMembers && running_ != 0) ||
                (nextStage == kStageWriting && pendingWrite_ != 0 && stage != kStageWriting));
    return r;
}

quonResult quonAsyncCdnIndexGroupReadState::StartStoredRead() {
    nextStage = kStageReadingStored;
    // Cleared before the launch, so that a completion arriving early is not wiped out.
    storedReadDone_ = false;
    AddRef();  // the child's completion comes back here
    zcWriteLockedRef<quonAsyncCdnIndexReadState> read =
        instance->registry.Launch<quonAsyncCdnIndexReadState>(OnStoredRead, this);
    // Without a child no callback will come, so the reference taken for it is given back here.
    if (!read.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    storedRead_ = read.object->opId;
    // The stored group index is never downloaded.
    read.object->Initialize(
        GroupKey(), directory_, patch_, group_,
        inPlace_ ? quonCdnIndexReadMode::InPlaceLocal : quonCdnIndexReadMode::MemoryLocal);
    return QUON_RESULT_SUCCESS;
}

// Only marks the read as ended; StoredReadDone or Reap collects the result. The inner scope ends
// the hold before Release, which may drop the last reference to the state. Once Finish has been
// put off, the callback queues the finish stage instead of the normal one.
void quonAsyncCdnIndexGroupReadState::OnStoredRead(void* self, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncCdnIndexGroupReadState*>(self);
    {
        quonAsyncStateHold held(state);
        state->storedReadDone_ = true;
        state->QueueStage(state->finishDeferred_ ? kStageFinish : kStageReadingStored);
    }
    state->Release();
}

// A failed read of the stored index is not an error while fetching is allowed: it leads on to the
// member indices. With localOnly_ set, the failure is the operation's result. The same function
// handles the second pass after an in-place write, where a success means that the file just
// written could be opened.
quonResult quonAsyncCdnIndexGroupReadState::StoredReadDone() {
    if (!storedReadDone_) return QUON_RESULT_SUCCESS;  // still waiting
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, storedRead_);
    storedRead_ = 0;
    if (r == QUON_RESULT_SUCCESS) {
        nextStage = kStageDone;
        return QUON_RESULT_SUCCESS;
    }
    if (localOnly_) {
        group_->Close();
        return r;
    }
    nextStage = kStageReadMembers;
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncCdnIndexGroupReadState::StartMembers() {
    // A group key without any archives leaves nothing to merge.
    if (archives_.empty()) return QUON_RESULT_INVALID_PARAMETER;
    // Sized before the first read starts, because the children fill the elements through pointers
    // that a later resize would break.
    members_.resize(archives_.size());
    nextMember_ = 0;
    accumulated_ = QUON_RESULT_SUCCESS;
    nextStage = kStageReadingMembers;
    // With 40 archives, 16 records start at once, and the remaining 24 members are read as Reap
    // reuses records that have ended.
    const uint32_t count =
        std::min<uint32_t>(static_cast<uint32_t>(archives_.size()), kMaxMemberReads);
    for (uint32_t i = 0; i < count; ++i) {
        auto* record = new MemberRead{this, 0, 0, false};
        records_.push_back(record);
        StartMemberRead(record);
    }
    return QUON_RESULT_SUCCESS;
}

// Gives the record the next unread member and counts the read as running. The caller must make
// sure that a member is left, since nextMember_ is not checked here.
void quonAsyncCdnIndexGroupReadState::StartMemberRead(MemberRead* record) {
    record->member = nextMember_++;
    record->done = false;
    ++running_;
    AddRef();  // the child's completion comes back here
    zcWriteLockedRef<quonAsyncCdnIndexReadState> read =
        instance->registry.Launch<quonAsyncCdnIndexReadState>(OnMemberRead, record);
    // The record's opId is 0 at this point, so Reap will skip it. The count is taken back, and the
    // merged error keeps further reads from starting.
    if (!read.object) {
        Release();
        --running_;
        accumulated_ = quonMergeResults(accumulated_, QUON_RESULT_UNKNOWN_FAILURE);
        return;
    }
    record->opId = read.object->opId;
    const zcArray<uint64_t>& sizes =
        patch_ ? config_->patchArchiveIndexSizes : config_->archiveIndexSizes;
    // A size list shorter than the key list is accepted: a member without an entry is read with an
    // expected size of 0.
    const uint64_t expected = record->member < sizes.Count() ? sizes[record->member] : 0;
    read.object->Initialize(
        archives_[record->member], directory_, patch_, &members_[record->member],
        store_ ? quonCdnIndexReadMode::MemoryFetchStore : quonCdnIndexReadMode::MemoryFetch,
        expected);
}

void quonAsyncCdnIndexGroupReadState::OnMemberRead(void* data, quonInstance*, uint64_t) {
    auto* record = static_cast<MemberRead*>(data);
    quonAsyncCdnIndexGroupReadState* state = record->state;
    {
        quonAsyncStateHold held(state);
        record->done = true;
        state->QueueStage(state->finishDeferred_ ? kStageFinish : kStageReadingMembers);
    }
    state->Release();
}

// Takes in the children that have ended. A record with done set and a nonzero opId has a result
// waiting; clearing opId makes sure that it is collected and subtracted from running_ only once.
// With startMore, the freed record goes straight on to the next member, but only while no read has
// failed. Finish passes false, so that nothing new starts while the operation winds down.
void quonAsyncCdnIndexGroupReadState::Reap(bool startMore) {
    if (storedRead_ && storedReadDone_) {
        quonGetAsyncOpResult(instance, nullptr, storedRead_);
        storedRead_ = 0;
    }
    for (MemberRead* record : records_) {
        if (!record->done || record->opId == 0) continue;
        const quonResult r = quonGetAsyncOpResult(instance, nullptr, record->opId);
        record->opId = 0;
        --running_;
        if (r != QUON_RESULT_SUCCESS) {
            if (r != QUON_RESULT_CANCELLED)
                QUON_GROUP_LOG(4, "Failed to read sub-index. Error(%u) : %s", r, quonResultText[r]);
            accumulated_ = quonMergeResults(accumulated_, r);
        } else if (notification_) {
            notification_(notificationUserData_, archives_[record->member],
                          members_[record->member].FileSize());
        }
        if (startMore && accumulated_ == QUON_RESULT_SUCCESS && nextMember_ < archives_.size())
            StartMemberRead(record);
    }
}

// After a failure the other reads are still waited for, since they write into members_. Only when
// running_ is 0 does the accumulated error become the result.
quonResult quonAsyncCdnIndexGroupReadState::MembersDone() {
    Reap(true);
    if (running_ != 0) return QUON_RESULT_SUCCESS;  // still waiting
    if (accumulated_ != QUON_RESULT_SUCCESS) {
        group_->Close();
        return accumulated_;
    }
    nextStage = kStageMerge;
    return QUON_RESULT_SUCCESS;
}

// Merges the members into merged_ and compares the key generated from them with the configured
// one. A mismatch is a data error and returns before anything is loaded or written, so a wrong
// merge never takes the place of the stored group index.
quonResult quonAsyncCdnIndexGroupReadState::Merge() {
    merged_.clear();
    quonResult r = quonCdnIndexMergeGroup(members_.data(), static_cast<uint32_t>(members_.size()),
                                          &groupKey_, &merged_);
    if (r == QUON_RESULT_SUCCESS && !(groupKey_ == GroupKey())) {
        QUON_GROUP_LOG(4, "Generated CDN index group key does not match expected.");
        r = QUON_RESULT_DATA_ERROR;
    }
    if (r != QUON_RESULT_SUCCESS) {
        QUON_GROUP_LOG(4, "Failed to merge group index '%s'.", Hex(GroupKey()).c_str());
        return r;
    }
    // In-place modes do not load from memory: they open the stored file once it has been written.
    if (!inPlace_) {
        r = group_->LoadFromMemory(groupKey_, merged_.data(),
                                   static_cast<uint32_t>(merged_.size()));
        if (r != QUON_RESULT_SUCCESS) {
            QUON_GROUP_LOG(4, "Failed to initialize merged index '%s'.", Hex(GroupKey()).c_str());
            return r;
        }
    }
    // MemoryFetch ends here, with the index in memory and nothing written by this state.
    nextStage = inPlace_ || store_ ? kStageWrite : kStageDone;
    return QUON_RESULT_SUCCESS;
}

// Writes under a temporary name, which WriteDone renames, so an interrupted write does not leave a
// partial file under the final name. The write outlives this call, which is why its buffer and
// handle are members.
quonResult quonAsyncCdnIndexGroupReadState::StartWrite() {
    char path[kQuonCdnIndexPathSize];
    const quonResult r = quonCdnIndexMakeGroupTempPath(directory_, path);
    if (r != QUON_RESULT_SUCCESS) return r;
    const wyxError error =
        wyxOpenFile(Io(instance), &writeHandle_, path, wyxOpenMode_WriteCreateAlways);
    if (error != wyxError_Success) {
        // Back to -1, so that the destructor does not close a handle that was never opened.
        writeHandle_ = -1;
        QUON_GROUP_LOG(4, "Failed to open group index file for writing. Error (%u): %s", error,
                       wyxErrorToString(error));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    temporaryPath_ = path;
    nextStage = kStageWriting;
    AddRef();
    pendingWrite_ = wyxWriteAsync(Io(instance), &writeHandle_, merged_.data(), 0,
                                  static_cast<uint32_t>(merged_.size()), OnWriteComplete, this);
    // An id of 0 means that nothing was queued and OnWriteComplete will not run, so its reference
    // is dropped here.
    if (pendingWrite_ == 0) {
        Release();
        QUON_GROUP_LOG(4, "Failed to queue async write for group index.");
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    return QUON_RESULT_SUCCESS;
}

void quonAsyncCdnIndexGroupReadState::OnWriteComplete(void* self, wyxInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncCdnIndexGroupReadState*>(self);
    {
        quonAsyncStateHold held(state);
        state->QueueStage(kStageWriting);
    }
    state->Release();
}

// Collects the write and moves the file to its final name. The handle is closed first, since
// Windows normally refuses to delete or rename a file that is open.
quonResult quonAsyncCdnIndexGroupReadState::WriteDone() {
    uint32_t bytes = 0;
    wyxError error = wyxWait(Io(instance), pendingWrite_, &bytes);
    pendingWrite_ = 0;
    wyxCloseFile(writeHandle_);
    writeHandle_ = -1;
    // A short write counts as a failure even without an error code: 600 bytes written out of 1000
    // must not become the stored index.
    if (error == wyxError_Success && bytes < merged_.size()) error = wyxError_TruncatedRead;
    if (error != wyxError_Success) {
        QUON_GROUP_LOG(4, "Failed to write group index after merge. Error (%u): %s", error,
                       wyxErrorToString(error));
        zcDeleteFile(temporaryPath_.c_str());
        // The step itself returns success; the failure reaches Finish through storedResult.
        storedResult = QUON_RESULT_UNKNOWN_FAILURE;
        nextStage = kStageFinish;
        return QUON_RESULT_SUCCESS;
    }
    char path[kQuonCdnIndexPathSize];
    quonCdnIndexMakePath(path, directory_, GroupKey());
    // An existing file is removed first because rename on Windows does not replace its target. A
    // failure to remove or rename is only logged: in memory modes the index is already loaded, and
    // in-place modes learn from the read that follows whether the file is usable.
    if (platform::GetPathKind(path, true) != platform::PathKind::kMissing) {
        const int32_t removed = zcDeleteFile(path);
        const char* text = platform::Win32ErrorText(static_cast<uint32_t>(removed));
        if (removed != 0)
            QUON_GROUP_LOG(3, "Failed to remove group index after merge. Error (%u): %s",
                           static_cast<unsigned>(removed), text ? text : "");
    }
    if (std::rename(temporaryPath_.c_str(), path) != 0)
        QUON_GROUP_LOG(3, "Failed to rename group index after merge. Error (%u): %s", errno,
                       strerror(errno));
    if (inPlace_) {
        // This also keeps the second pass from looping: if the stored file cannot be opened,
        // StoredReadDone returns the error instead of fetching the members again.
        localOnly_ = true;  // the stored file is opened in place
        nextStage = kStageReadStored;
    } else {
        storedResult = QUON_RESULT_SUCCESS;
        nextStage = kStageFinish;
    }
    return QUON_RESULT_SUCCESS;
}

// running_ still includes reads that have ended but were not collected, so Reap must come before
// this check.
bool quonAsyncCdnIndexGroupReadState::ChildrenRunning() const {
    return running_ != 0 || (storedRead_ != 0 && !storedReadDone_);
}

// Can run more than once. If children are still running, the first result is kept in
// deferredResult_ and they are asked to cancel; their callbacks then queue this stage again. The
// pass that finds none running restores the kept result, so the cancellations do not replace the
// real cause, and closes the group unless that result is a success.
void quonAsyncCdnIndexGroupReadState::Finish(quonResult r) {
    if (finishDeferred_) r = deferredResult_;
    Reap(false);
    if (ChildrenRunning()) {
        // Children still write into the indices: finish when they are back.
        finishDeferred_ = true;
        deferredResult_ = r;
        Cancel();
        return;
    }
    finishDeferred_ = false;
    if (r != QUON_RESULT_SUCCESS && group_) group_->Close();
    nextStage = kStageDone;
    Complete(r);
}

// With nextStage still 0 the operation completes here as cancelled. Otherwise it only asks the
// unfinished children and the write to stop; the state completes later through Finish, after the
// children have let go of the indices.
void quonAsyncCdnIndexGroupReadState::Cancel() {
    if (!pending) return;
    if (nextStage == 0) {
        if (group_) group_->Close();
        Complete(QUON_RESULT_CANCELLED);
        return;
    }
    std::vector<uint64_t> ids;
    if (storedRead_ && !storedReadDone_) ids.push_back(storedRead_);
    for (MemberRead* r : records_)
        if (r->opId && !r->done) ids.push_back(r->opId);
    if (!ids.empty()) instance->ScheduleCancel(ids.data(), static_cast<uint32_t>(ids.size()));
    if (pendingWrite_) wyxCancel(Io(instance), pendingWrite_);
}
