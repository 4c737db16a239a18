/*
 * Carries a build update's planning from the loose files to the per-priority lists, one stage for
 * each RunStage call. The constructor points two target structures at the update's lists and
 * counters, and the preparation, tracker and partial-file objects work through them, so the update
 * must outlive this object. A stage that has to wait answers pending, and Continue later hands the
 * next stage to the owner from the completing thread. lock_ guards the flags and the part count by
 * which Drain learns that the last wait has ended.
 */
#include "quon/src/update/build_update_planning.h"

#include <cstring>

#include "quon/src/instance.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/update/build_update_instance.h"

quonBuildUpdatePlanning::quonBuildUpdatePlanning(const quonBuildUpdatePlanInput& input,
                                                 Resume resume, void* owner)
    : input_(input), resume_(resume), owner_(owner) {
    quonBuildUpdateInstance* u = input.update;
    target_.instance = input.instance;
    target_.alternateContainer = u->alternateContainer;
    target_.looseStorage = u->looseStorage;
    target_.progress = input.progress;
    target_.background = input.background;
    target_.targetTagQuery = u->targetTagQuery.CStr();
    target_.baseTagQuery = u->baseTagQuery.CStr();
    target_.keySize = &u->downloadManifestKeySize;
    target_.containerLists = u->containerLists;
    target_.spanLists = u->spanLists;
    target_.headerLists = u->headerLists;
    target_.patchFileLists = u->patchFileLists;
    target_.alternateCopyLists = u->alternateCopyLists;
    target_.alternateCopyCount = &u->alternateCopyCount;
    target_.alternateCopyBytes = &u->alternateCopyBytes;
    target_.oversizeFileCount = &oversizeFiles_;
    // The container files of priority p are patched by the update's patcher p.
    target_.patches.user = u;
    target_.patches.registerContainerTarget = [](void* user, uint32_t lane,
                                                 const quonFileDescriptor& file,
                                                 quonFileDescriptor* patchFile) {
        return static_cast<quonBuildUpdateInstance*>(user)->patchers[lane].RegisterContainerTarget(
            file, patchFile);
    };
    target_.patches.flagReady = [](void* user, uint32_t lane, const uint8_t* eKey) {
        quonKey key;
        memcpy(key.bytes, eKey, 16);
        static_cast<quonBuildUpdateInstance*>(user)->patchers[lane].FlagReady(key);
    };
    target_.patches.scanner = [](void* user, uint32_t lane, bool open) {
        quonBuildUpdatePatcher& patcher =
            static_cast<quonBuildUpdateInstance*>(user)->patchers[lane];
        if (open)
            patcher.OpenScanner();
        else
            patcher.CloseScanner();
    };

    // Loose files are patched on lane 0.
    loose_.registerLooseTarget = [](void* user, quonLooseFileRecord* record, bool headerPending,
                                    bool* registered) {
        quonBuildUpdatePatcher& patcher = static_cast<quonBuildUpdateInstance*>(user)->patchers[0];
        // RegisterLooseTarget answers only whether a patch file must be fetched, so false may mean
        // a patch that needs no fetch or no patch at all. The count tells them apart: false with
        // the count going from 4 to 5 is a registered patch. No other registration may come in
        // between.
        const uint32_t before = patcher.RegisteredCount();
        const bool fetch = patcher.RegisterLooseTarget(record, headerPending);
        *registered = patcher.RegisteredCount() != before;
        return fetch;
    };
    loose_.storage = u->looseStorage;
    loose_.updateFlags = u->params.updateFlags;
    loose_.removeCallback = u->params.deleteCallback;
    loose_.removeUserData = u->params.deleteUserData;
    loose_.readBaseInstall = input.baseInstallManifest != nullptr;
    loose_.readTargetInstall = input.targetInstallManifest != nullptr;
    loose_.baseEncodingTable = input.baseEncodingTable;
    loose_.looseDownloadList = &u->looseDownloadList;
    loose_.extractList = &u->extractList;
    loose_.looseResumeList = &u->looseResumeList;
    loose_.looseHeaderList = &u->looseHeaderList;
    loose_.looseResumeCount = &u->looseResumeCount;
    loose_.missingFileCount = &u->missingFiles;
    loose_.missingBytes = &u->missingBytes;
    loose_.extractCount = &u->extractCount;
    loose_.extractBytes = &u->extractBytes;
    loose_.reportProgress = input.reportProgress;
    loose_.reportProgressUser = input.reportProgressUser;

    tracker_ = std::make_unique<quonDownloadManifestTracker>(target_);
    partial_ = std::make_unique<quonPartialPriorityFiles>(target_);
    // The tracker gets the map's address, so it works with the map as it stands when the stages
    // run, not as it is now.
    tracker_->SetPartialPriorityMap(&partial_->Map());
}

quonBuildUpdatePlanning::~quonBuildUpdatePlanning() = default;

void quonBuildUpdatePlanning::Continue(uint32_t stage) {
    bool resume;
    {
        std::lock_guard<std::mutex> hold(lock_);
        resume = !stopping_;
    }
    // Called without lock_, because the owner may run the next stage from here, and RunStage takes
    // the same non-recursive mutex.
    if (resume) resume_(owner_, stage);
    // The wait has ended only now: a drain that counted it is told so.
    bool counted;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Cleared only after the resume has returned, so a Drain arriving during it still counts
        // this wait. Flag and draining_ are handled under one lock: either Drain saw the flag and
        // PartEnded is due, or it comes later and does not count it.
        if (stage == kStageLooseClassification) identifying_ = false;
        if (stage == kStageEnd) fetchingHeaders_ = false;
        counted = draining_;
    }
    if (counted) PartEnded();
}

// *next is meant for a successful result: an error may leave it unset, as the missing storage does
// below. Stages 10 and 15 only name a wait; running them ends in the default case with a failure.
quonResult quonBuildUpdatePlanning::RunStage(uint32_t stage, bool* pending, uint32_t* next) {
    *pending = false;
    quonResult r = QUON_RESULT_SUCCESS;
    switch (stage) {
        case kStageLoosePreparation: {
            quonLooseFileStorage* storage = loose_.storage;
            if (storage == nullptr) return QUON_RESULT_INVALID_PARAMETER;
            // The storage gets its own copy of each manifest. A null manifest leaves what the
            // storage held before.
            if (input_.targetInstallManifest)
                storage->targetManifestData.assign(
                    input_.targetInstallManifest,
                    input_.targetInstallManifest + input_.targetInstallManifestSize);
            if (input_.baseInstallManifest)
                storage->baseManifestData.assign(
                    input_.baseInstallManifest,
                    input_.baseInstallManifest + input_.baseInstallManifestSize);
            preparation_ = std::make_unique<quonLooseFilePreparation>(target_, loose_);
            {
                std::lock_guard<std::mutex> hold(lock_);
                // Set before the call, since the last identification can complete on another
                // thread before PrepareLooseFiles returns. Set afterwards, it would undo the
                // clearing in Continue and a later Drain would wait forever.
                identifying_ = true;
            }
            r = preparation_->PrepareLooseFiles(pending,
                                                [this] { Continue(kStageLooseClassification); });
            // Nothing to wait for, so Continue will not come to clear the flag.
            if (!*pending) {
                std::lock_guard<std::mutex> hold(lock_);
                identifying_ = false;
            }
            *next = *pending ? kStageIdentifying : kStageLooseClassification;
            return r;
        }
        case kStageLooseClassification:
            // Without a preparation stage there are no loose files to classify, which counts as
            // success.
            r = preparation_ ? preparation_->ClassifyLooseFiles()
                             : static_cast<quonResult>(QUON_RESULT_SUCCESS);
            *next = kStageTracking;
            return r;
        case kStageTracking:
            // Selection goes first because the tracker reads the map it shares with partial_. If
            // selection fails, no manifest is tracked.
            r = partial_->SelectPartialPriorityFiles();
            if (r == QUON_RESULT_SUCCESS)
                r = tracker_->TrackManifests(
                    input_.targetDownloadManifest, input_.targetDownloadManifestSize,
                    input_.baseDownloadManifest, input_.baseDownloadManifestSize);
            *next = kStageClassification;
            return r;
        case kStageClassification:
            r = tracker_->ClassifyAll();
            // The caller's array is optional and must hold kPriorities entries.
            if (input_.oversizeFiles)
                for (uint32_t p = 0; p < quonPlanningTarget::kPriorities; ++p)
                    input_.oversizeFiles[p] = tracker_->OversizeCount(p);
            *next = partial_->Map().Empty() ? kStageEnd : kStagePartialHeaders;
            return r;
        // Both answers and the flag are written before the fetch begins, because its completion
        // may resume the owner before FetchPartialHeaders returns.
        case kStagePartialHeaders:
            *pending = true;
            *next = kStagePartialHeadersWait;
            {
                std::lock_guard<std::mutex> hold(lock_);
                fetchingHeaders_ = true;
            }
            partial_->FetchPartialHeaders([this] { Continue(kStageEnd); });
            return QUON_RESULT_SUCCESS;
        default:
            *next = kStageEnd;
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

void quonBuildUpdatePlanning::Cancel() {
    // The waits still end through the owner, which then finishes.
    if (preparation_) preparation_->Cancel();
    partial_->Cancel();
}

// Takes one part off the drain. With two left, the first call returns and the second makes the
// callback. A count already at zero is left alone, so it cannot wrap round.
void quonBuildUpdatePlanning::PartEnded() {
    void (*callback)(void*) = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (drainParts_ == 0 || --drainParts_ != 0) return;
        callback = drained_;
        user = drainedUser_;
    }
    // Called from local copies after the lock is released, since the callback may end this
    // object's life.
    if (callback) callback(user);
}

// Answers true or makes the callback, never both. With an identification running and the queue
// busy there are 3 parts: this call drops its own and answers false, and the other two ends bring
// the callback. If both end before the last lock here, this call takes the final part and answers
// true instead.
bool quonBuildUpdatePlanning::Drain(void (*callback)(void*), void* user) {
    // One part held by this call while it counts, one for the identify
    // queue, and one for each of the identifications and the header fetches,
    // which report their end through Continue once stopping.
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        draining_ = true;
        drained_ = callback;
        drainedUser_ = user;
        drainParts_ = 2 + (identifying_ ? 1u : 0u) + (fetchingHeaders_ ? 1u : 0u);
    }
    // Done without lock_, because the queue may report its end through PartEnded, which takes it.
    const bool queueIdle =
        !preparation_ ||
        preparation_->Drain(
            [](void* self) { static_cast<quonBuildUpdatePlanning*>(self)->PartEnded(); }, this);
    std::lock_guard<std::mutex> hold(lock_);
    // An idle queue makes no callback, so its part is taken off here.
    if (queueIdle) --drainParts_;
    return --drainParts_ == 0;
}
