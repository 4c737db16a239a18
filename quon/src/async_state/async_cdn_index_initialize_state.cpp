/*
 * Fills a quonCdnIndexSet from one CDN configuration. Start empties the set and finds the index
 * directory; the stages then read the configuration, plan the expected download size, and load the
 * data group, patch group, data file and patch file indices one after another, skipping those the
 * configuration does not name. One child operation runs at a time: its completion callback queues
 * the stage held in nextStage, and ChildDone collects the result and chooses the next step. The
 * set is marked as initialised only in Finish, after everything has succeeded.
 */
#include "quon/src/async_state/async_cdn_index_initialize_state.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_path.h"
#include "platform/errors.h"
#include "quon/src/async_state/async_cdn_index_group_read_state.h"
#include "quon/src/async_state/async_config_initialize_state.h"
#include "quon/src/download/cdn_index_merge.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/instance.h"
#include "quon/src/temporary_name.h"

#define QUON_INIT_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

std::string Hex(const quonKey& key) {
    char text[33];
    zcKeyToHexString(text, key.bytes);
    return text;
}

}  // namespace

// Collects the index keys that have to be downloaded and returns their total size. A group index
// that is present makes its archive indices unnecessary, so that whole list is skipped. Without
// it, archives A, B and C of 100, 200 and 300 bytes with B present give A and C and a total of
// 400.
uint64_t quonPlanCdnIndexFetch(const quonCdnConfig& config, const zcHashSet<quonKey>& present,
                               zcHashSet<quonKey>* toFetch) {
    uint64_t bytes = 0;
    auto plan = [&](const quonKey& group, const zcArray<quonKey>& keys,
                    const zcArray<uint64_t>& sizes) {
        if (group.IsZero() || present.Find(group) != nullptr) return;
        for (uint32_t i = 0; i < keys.Count(); ++i) {
            if (present.Find(keys[i]) != nullptr) continue;
            toFetch->Insert(keys[i]);
            // A key without a size entry is still planned but adds nothing to the total.
            if (i < sizes.Count()) bytes += sizes[i];
        }
    };
    plan(config.archiveGroupKey, config.archiveKeys, config.archiveIndexSizes);
    plan(config.patchArchiveGroupKey, config.patchArchiveKeys, config.patchArchiveIndexSizes);
    // The two file indices stand alone, with no group to replace them, so each is checked by its
    // own key.
    for (const auto& [key, size] :
         {std::pair{config.fileIndexKey, config.fileIndexSize},
          std::pair{config.patchFileIndexKey, config.patchFileIndexSize}}) {
        if (key.IsZero() || present.Find(key) != nullptr) continue;
        toFetch->Insert(key);
        bytes += size;
    }
    return bytes;
}

quonAsyncCdnIndexInitializeState::quonAsyncCdnIndexInitializeState(
    quonInstance* instance, quonAsyncCompletionCallback callback, void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

void quonAsyncCdnIndexInitializeState::Start(const quonKey& key, quonCdnIndexSet* set,
                                             quonCdnIndexProgress progress, void* progressUserData,
                                             quonCdnIndexReadMode mode) {
    // Fails before the set is touched, so a null set is never dereferenced.
    if (key.IsZero() || set == nullptr) {
        storedResult = QUON_RESULT_INVALID_PARAMETER;
        return QueueStage(kStageFinish);
    }
    cdnConfigKey_ = key;
    set_ = set;
    progress_ = progress;
    progressUserData_ = progressUserData;
    mode_ = mode;
    std::string base = instance->storageDirectory.CStr();
    // After the cut, the slash and "indices" add at most 8 characters, so no more than 787 go into
    // the normalisation.
    if (base.size() > 779) base.resize(779);
    // A base that ends in a backslash, in a slash or in neither gets exactly one separator before
    // "indices".
    if (!base.empty() && base.back() == '\\') base.back() = '/';
    if (base.empty() || base.back() != '/') base += '/';
    base += "indices";
    char normalised[kQuonCdnIndexPathSize];
    zcPathNormalize(normalised, base.c_str());
    directory_ = normalised;
    // Created before any child starts, because Plan lists this directory and the index reads are
    // given it as their place for stored files.
    const int32_t error = zcCreateDirectoryRecursive(directory_.c_str());
    if (error != 0) {
        QUON_INIT_LOG(4, "Failed to create CDN indices directory '%s'. Error (%u): %s",
                      directory_.c_str(), static_cast<unsigned>(error), strerror(errno));
        storedResult = QUON_RESULT_UNKNOWN_FAILURE;
        return QueueStage(kStageFinish);
    }
    // Until the set is marked initialised, lookups do not touch its indices.
    set_->initialized = false;
    // Drops what an earlier configuration left behind. The archive lists come back in Finish, and
    // the offset layout in SetGroupLayout.
    set_->directory.clear();
    set_->cdnConfigKey = quonKey{};
    for (quonCdnIndexSet::Kind* kind : {&set_->data, &set_->patch}) {
        kind->group.Close();
        kind->file.Close();
        kind->archives.clear();
        kind->offsetWidth = 0;
        kind->offsetMask = 0;
    }
    QueueStage(kStageConfig);
}

// Stages either launch a child and name the stage that will collect it, or pass straight on to the
// next one when the configuration has no such index. *pending is set only while a launched child
// has not reported back.
quonResult quonAsyncCdnIndexInitializeState::RunStage(uint32_t stage, bool* pending) {
    quonResult r = QUON_RESULT_SUCCESS;
    switch (stage) {
        case kStageConfig: {
            // Set before the launch, since OnChildComplete queues whatever nextStage holds when
            // the child ends. childDone_ is cleared here for the same reason: doing it later could
            // erase a completion.
            nextStage = kStageConfigDone;
            childDone_ = false;
            AddRef();
            auto child =
                instance->registry.Launch<quonAsyncConfigInitializeState>(OnChildComplete, this);
            if (!child.object) {
                Release();
                return QUON_RESULT_UNKNOWN_FAILURE;
            }
            child_ = child.object->opId;
            child.object->InitializeCdn(instance->storageDirectory.CStr(), cdnConfigKey_, &config_,
                                        0);
            break;
        }
        case kStagePlan:
            r = Plan();
            break;
        case kStageDataGroup:
            // With no archives there is no group index to read, and the data layout stays at the
            // zeros set by Start.
            if (config_.archiveKeys.Count() == 0) {
                nextStage = kStagePatchGroup;
                break;
            }
            r = LaunchChild(kStageDataGroupDone, true, false);
            break;
        case kStagePatchGroup:
            if (config_.patchArchiveKeys.Count() == 0) {
                nextStage = kStageDataFile;
                break;
            }
            r = LaunchChild(kStagePatchGroupDone, true, true);
            break;
        case kStageDataFile:
            if (config_.fileIndexKey.IsZero()) {
                nextStage = kStagePatchFile;
                break;
            }
            r = LaunchChild(kStageDataFileDone, false, false);
            break;
        case kStagePatchFile:
            if (config_.patchFileIndexKey.IsZero()) {
                nextStage = kStageDone;
                break;
            }
            r = LaunchChild(kStagePatchFileDone, false, true);
            break;
        case kStageConfigDone:
        case kStageDataGroupDone:
        case kStagePatchGroupDone:
        case kStageDataFileDone:
        case kStagePatchFileDone:
            r = ChildDone(stage);
            break;
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
    *pending = r == QUON_RESULT_SUCCESS && child_ != 0 && !childDone_;
    return r;
}

// Starts the read of one group or file index into the matching half of the set. The child is given
// pointers to directory_, config_ and the set's index; the reference taken here keeps this state,
// and so the first two, alive until OnChildComplete.
quonResult quonAsyncCdnIndexInitializeState::LaunchChild(uint32_t doneStage, bool group,
                                                         bool patch) {
    nextStage = doneStage;
    childDone_ = false;
    quonCdnIndexSet::Kind& kind = patch ? set_->patch : set_->data;
    AddRef();
    if (group) {
        auto child =
            instance->registry.Launch<quonAsyncCdnIndexGroupReadState>(OnChildComplete, this);
        if (!child.object) {
            Release();
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        child_ = child.object->opId;
        // Only group reads take the member callback, which reports progress archive by archive. A
        // file index is reported in one step by ChildDone.
        child.object->Initialize(directory_.c_str(), patch, mode_, &config_, &kind.group,
                                 OnMemberIndexRead, this);
    } else {
        auto child = instance->registry.Launch<quonAsyncCdnIndexReadState>(OnChildComplete, this);
        if (!child.object) {
            Release();
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        child_ = child.object->opId;
        child.object->Initialize(patch ? config_.patchFileIndexKey : config_.fileIndexKey,
                                 directory_.c_str(), patch, &kind.file, mode_,
                                 patch ? config_.patchFileIndexSize : config_.fileIndexSize);
    }
    return QUON_RESULT_SUCCESS;
}

// Leaves the result for ChildDone or Finish to collect. The hold ends before Release, which may
// drop the last reference. If Finish has put itself off, nextStage is already the finish stage, so
// the same line leads back there.
void quonAsyncCdnIndexInitializeState::OnChildComplete(void* self, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncCdnIndexInitializeState*>(self);
    {
        quonAsyncStateHold held(state);
        state->childDone_ = true;
        state->QueueStage(state->nextStage);
    }
    state->Release();
}

// Collects the child that ended and moves the chain on. An error ends the operation at once, so
// later indices are not read; cancellation is returned like other errors but not logged.
quonResult quonAsyncCdnIndexInitializeState::ChildDone(uint32_t stage) {
    if (!childDone_) return QUON_RESULT_SUCCESS;  // still waiting
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, child_);
    // Cleared at once, so that Finish does not collect the same result again.
    child_ = 0;
    const bool patch = stage == kStagePatchGroupDone || stage == kStagePatchFileDone;
    const char* kind = patch ? "patch" : "data";
    switch (stage) {
        case kStageConfigDone:
            if (r != QUON_RESULT_SUCCESS) {
                if (r != QUON_RESULT_CANCELLED)
                    QUON_INIT_LOG(4, "Failed to read CDN config '%s'. Error (%u): %s",
                                  Hex(cdnConfigKey_).c_str(), r, quonResultText[r]);
                return r;
            }
            nextStage = kStagePlan;
            return QUON_RESULT_SUCCESS;
        case kStageDataGroupDone:
        case kStagePatchGroupDone: {
            // A group counts as read only if its offset layout also fits, so both checks share one
            // error path.
            const quonResult layout = r == QUON_RESULT_SUCCESS ? SetGroupLayout(patch) : r;
            if (layout != QUON_RESULT_SUCCESS) {
                if (layout != QUON_RESULT_CANCELLED)
                    QUON_INIT_LOG(4, "Failed to read CDN %s group index. Error (%u): %s", kind,
                                  layout, quonResultText[layout]);
                return layout;
            }
            nextStage = patch ? kStageDataFile : kStagePatchGroup;
            return QUON_RESULT_SUCCESS;
        }
        default:
            if (r != QUON_RESULT_SUCCESS) {
                if (r != QUON_RESULT_CANCELLED)
                    QUON_INIT_LOG(4, "Failed to read CDN %s loose index. Error (%u): %s", kind, r,
                                  quonResultText[r]);
                return r;
            }
            // Counts only indices that Plan expected to download. One that was already on disk is
            // missing from bytesExpected_, and adding it would push the progress past the total.
            if (ToFetch(patch ? config_.patchFileIndexKey : config_.fileIndexKey))
                ReportProgress(patch ? config_.patchFileIndexSize : config_.fileIndexSize);
            nextStage = patch ? kStageDone : kStagePatchFile;
            return QUON_RESULT_SUCCESS;
    }
}

// Splits the group's offset field between the archive number and the offset within the archive.
// With a field width of 6 and an archive number width of 2, a width of 4 is left for the offset.
// At least one unit must remain, so equal widths are a data error. A group that is not loaded
// gives w = 0 and always fails this check.
quonResult quonAsyncCdnIndexInitializeState::SetGroupLayout(bool patch) {
    quonCdnIndexSet::Kind& kind = patch ? set_->patch : set_->data;
    const uint32_t w = kind.group.Loaded() ? kind.group.Footer().OffsetWidth() : 0;
    const uint32_t archives =
        patch ? config_.patchArchiveKeys.Count() : config_.archiveKeys.Count();
    const uint32_t c = quonCdnIndexArchiveNumberWidth(archives);
    if (c >= w) {
        QUON_INIT_LOG(4, "Invalid offset sizes in CDN %s group index.", patch ? "patch" : "data");
        return QUON_RESULT_DATA_ERROR;
    }
    kind.SetLayout(static_cast<uint8_t>(w - c));
    return QUON_RESULT_SUCCESS;
}

// Lists the indices already on disk to work out how much will be downloaded. The result serves
// progress reports only; the index reads find out for themselves whether a stored file can be
// used. A directory that cannot be listed is therefore not fatal: present stays empty, and the
// total covers every index.
quonResult quonAsyncCdnIndexInitializeState::Plan() {
    zcHashSet<quonKey> present(quonGetTemporaryAllocator(),
                               config_.archiveKeys.Count() + config_.patchArchiveKeys.Count() + 4);
    zcDirectoryIterator listing;
    const int32_t opened = listing.Open(directory_.c_str());
    if (opened == 0) {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        for (zcDirectoryEntry e; listing.Next(&e);) {
            const std::string name = e.name;
            uint32_t writer = 0;
            if (quonParseTemporaryName(name.c_str(), &writer)) {
                // An index write that ended before its rename.
                const std::string path = directory_ + "/" + name;
                // A temporary file that is not stale is left alone, since its writer may still be
                // at work. Either way it does not count as a stored index.
                if (quonTemporaryIsStale(path.c_str(), writer, now)) zcDeleteFile(path.c_str());
                continue;
            }
            // An index name is 32 key digits plus the 6 characters of ".index", 38 in all. Other
            // names are ignored.
            if (name.size() != 38 || name.compare(32, 6, ".index") != 0) continue;
            if (!zcFileExists((directory_ + "/" + name).c_str())) continue;
            quonKey key;
            if (quonParseKeyText(name.data(), 32, &key)) present.Insert(key);
        }
    } else {
        QUON_INIT_LOG(4, "Failed to scan indices directory '%s'. Error (%u): %s",
                      directory_.c_str(), static_cast<unsigned>(opened),
                      platform::Win32ErrorText(opened) ? platform::Win32ErrorText(opened) : "");
    }
    toFetch_.Clear();
    bytesExpected_ = quonPlanCdnIndexFetch(config_, present, &toFetch_);
    bytesDone_ = 0;
    // Announces the total with 0 bytes done before the first index is read.
    ReportProgress(0);
    nextStage = kStageDataGroup;
    return QUON_RESULT_SUCCESS;
}

bool quonAsyncCdnIndexInitializeState::ToFetch(const quonKey& key) const {
    return toFetch_.Find(key) != nullptr;
}

void quonAsyncCdnIndexInitializeState::ReportProgress(uint64_t bytes) {
    bytesDone_ += bytes;
    if (progress_) progress_(progressUserData_, bytesDone_, bytesExpected_);
}

// Called by the group read for each member it collects, including those that were already on disk,
// so the plan filters them. The hold is needed because the call comes from the child's processing
// and changes this state's counters.
void quonAsyncCdnIndexInitializeState::OnMemberIndexRead(void* userData, const quonKey& key,
                                                         uint64_t size) {
    auto* state = static_cast<quonAsyncCdnIndexInitializeState*>(userData);
    quonAsyncStateHold held(state);
    if (state->ToFetch(key)) state->ReportProgress(size);
}

// Ends the operation, at once or after the running child. In the second case the result is parked
// in storedResult and nextStage is pointed back here, so the child's completion brings the state
// to this function again with childDone_ set.
void quonAsyncCdnIndexInitializeState::Finish(quonResult r) {
    if (child_ != 0 && !childDone_) {
        // The running child still fills the set's indices: finish once it is back.
        instance->ScheduleCancel(&child_, 1);
        nextStage = kStageFinish;
        storedResult = r;
        return;
    }
    if (child_ != 0) {
        // The child's own result is dropped: r already holds the reason for ending. The call is
        // still made so that the finished child is collected.
        quonGetAsyncOpResult(instance, nullptr, child_);
        child_ = 0;
    }
    if (r == QUON_RESULT_SUCCESS) {
        // The set is shared with lookups, so its lists are filled under the lock and initialized
        // is set last. After a failure it stays false, and the partly filled indices are not used
        // by lookups.
        std::lock_guard<std::mutex> hold(set_->lock);
        set_->directory = directory_;
        set_->cdnConfigKey = cdnConfigKey_;
        set_->data.archives.clear();
        for (uint32_t i = 0; i < config_.archiveKeys.Count(); ++i)
            set_->data.archives.push_back(config_.archiveKeys[i]);
        set_->patch.archives.clear();
        for (uint32_t i = 0; i < config_.patchArchiveKeys.Count(); ++i)
            set_->patch.archives.push_back(config_.patchArchiveKeys[i]);
        set_->initialized = true;
    }
    nextStage = kStageDone;
    Complete(r);
}

// With nextStage still 0 the operation completes directly. Otherwise only the running child is
// asked to cancel, and its result ends the chain through ChildDone.
void quonAsyncCdnIndexInitializeState::Cancel() {
    if (!pending) return;
    if (nextStage == 0) {
        Complete(QUON_RESULT_CANCELLED);
        return;
    }
    if (child_ != 0 && !childDone_) instance->ScheduleCancel(&child_, 1);
}
