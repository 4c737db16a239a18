#include "quon/src/update/build_update_patcher.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_file_block_patch_state.h"
#include "quon/src/async_state/async_file_bs_diff_patch_state.h"
#include "quon/src/async_state/async_file_re_encode_patch_state.h"
#include "quon/src/file_descriptor.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/patch/patch_record_lookup.h"
#include "quon/src/update/extract_key_table.h"

namespace {

const char* Text(quonResult r) {
    return r < kQuonResultCount ? quonResultText[r] : "";
}

struct Hex {
    explicit Hex(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

quonKey KeyOf(const uint8_t* bytes) {
    quonKey k;
    memcpy(k.bytes, bytes, 16);
    return k;
}

// The patch of a loose record in the form of the patch manifest's records.
quonPatchRecord BsDiffRecordOf(const quonLooseFileRecord& r) {
    quonPatchRecord p{};
    memcpy(p.baseKey, r.base.eKey, 16);
    p.baseSize = r.base.contentSize;
    p.baseESpec = r.base.eSpec;
    p.extra = r.eHeaderSize;
    memcpy(p.patchKey, r.patchKey.bytes, 16);
    p.patchSize = r.patchSize;
    p.patchEncodedSize = r.secondPatchSize;
    p.patchESpec = r.patchESpec;
    p.baseKeySize = r.base.eKeyLength ? r.base.eKeyLength : 16;
    p.patchKeySize = r.patchKeySize ? r.patchKeySize : 16;
    return p;
}

// ... and in the form of the patch index's block-diff records.
quonPatchIndexRecord BlockRecordOf(const quonLooseFileRecord& r) {
    quonPatchIndexRecord p{};
    memcpy(p.firstKey, r.base.eKey, 16);
    p.value1 = r.baseEHeaderSize;
    memcpy(p.secondKey, r.patchKey.bytes, 16);
    p.value2 = r.patchSize;
    p.value3 = r.secondPatchSize;
    p.eSpec = r.patchESpec;
    p.value4 = r.eHeaderSize;
    p.keySize = r.patchKeySize ? r.patchKeySize : 16;
    return p;
}

}  // namespace

quonBuildUpdatePatcher::~quonBuildUpdatePatcher() {
    if (scanner_ && instance_) instance_->patchManifest.CloseScanner(&scanner_);
}

void quonBuildUpdatePatcher::Initialize(quonInstance* instance, quonTaskScheduler* scheduler,
                                        uint32_t threadCount, uint64_t memoryLimit,
                                        bool trackReferences,
                                        const quonBuildUpdatePatcherCallbacks& callbacks,
                                        quonLooseFileStorage* looseStorage) {
    instance_ = instance;
    scheduler_ = scheduler;
    looseStorage_ = looseStorage;
    limit_ = memoryLimit;
    minimum_ = kMemoryMinimum;
    uint32_t slots = std::max<uint32_t>(threadCount, 1);
    if (memoryLimit < kMemoryMinimum) {
        QUON_LOG(3, "Patch memory limit is below recommended minimum. Limit: %llu bytes",
                 static_cast<unsigned long long>(memoryLimit));
        slots = 1;
        minimum_ = memoryLimit;
    }
    slots_.assign(slots, Slot{});
    for (Slot& s : slots_) s.patcher = this;
    tracking_ = trackReferences;
    callbacks_ = callbacks;
}

void quonBuildUpdatePatcher::AddPending(const quonKey& awaited, const Pending& patch) {
    pending_[awaited].push_back(patch);
    ++registered_[patch.type];
}

void quonBuildUpdatePatcher::CountBase(const quonKey& base) {
    if (tracking_) ++baseRefs_[base];
}

bool quonBuildUpdatePatcher::RegisterContainerTarget(const quonFileDescriptor& target,
                                                     quonFileDescriptor* patchFile) {
    memset(patchFile->eKey, 0, 16);
    quonContainer* c = instance_ ? instance_->mainContainer : nullptr;
    if (!c) return false;  // not initialised: nothing is patched
    // Re-encode: the same content under another encoding, nothing to fetch.
    if (const quonPatchEntry* entry = instance_->patchIndex.FindEntryByKey(target.eKey)) {
        const quonKey base = KeyOf(entry->baseKey);
        if (c->IsFileResident(&base)) {
            if (pending_.count(base)) {
                QUON_LOG(4, "Unable to handle re-encode patch against duplicate base file.");
                return false;
            }
            reEncodeRecords_.push_back(*entry);
            AddPending(base, {target, kReEncode, uint32_t(reEncodeRecords_.size() - 1)});
            CountBase(base);
            ready_.push_back(base);
            return true;
        }
    }
    // Block diff: blocks from the base, a patch file and the CDN.
    if (const quonPatchIndexRecord* record = instance_->patchIndex.FindPatchByKey(target.eKey)) {
        const quonKey base = KeyOf(record->firstKey), patch = KeyOf(record->secondKey);
        if (c->IsFileResident(&base)) {
            blockRecords_.push_back(*record);
            const quonKey awaited = patch.IsZero() ? KeyOf(target.eKey) : patch;
            const bool fresh = pending_.count(awaited) == 0;
            AddPending(awaited, {target, kBlockDiff, uint32_t(blockRecords_.size() - 1)});
            if (patch.IsZero()) {
                ready_.push_back(awaited);
            } else if (fresh) {
                *patchFile = quonFileDescriptor{};
                memcpy(patchFile->eKey, patch.bytes, 16);
                patchFile->cSize = record->value2;
                patchFile->eSize = record->value3;
                patchFile->eSpec = record->eSpec;
            }
            CountBase(base);
            return true;
        }
    }
    // Bsdiff: the patch index, else the patch manifest.
    quonPatchLookupRequest request;
    memcpy(request.contentKey.bytes, target.cKey, 16);
    memcpy(request.targetKey.bytes, target.eKey, 16);
    quonPatchRecord record;
    if (!quonLocatePatchRecord(instance_, request, &record, &scanner_)) return false;
    bsDiffRecords_.push_back(record);
    const quonKey awaited = KeyOf(record.patchKey);
    const bool fresh = pending_.count(awaited) == 0;
    AddPending(awaited, {target, kBsDiff, uint32_t(bsDiffRecords_.size() - 1)});
    if (fresh) {
        *patchFile = quonFileDescriptor{};
        memcpy(patchFile->eKey, record.patchKey, 16);
        patchFile->cSize = record.patchSize;
        patchFile->eSize = record.patchEncodedSize;
        patchFile->eSpec = record.patchESpec;
        patchFile->keySize = record.patchKeySize ? record.patchKeySize : 16;
    }
    CountBase(KeyOf(record.baseKey));
    return true;
}

bool quonBuildUpdatePatcher::RegisterLooseTarget(quonLooseFileRecord* record, bool headerPending) {
    if (!record->hasPatch || record->patchSource == QUON_LOOSE_PATCH_REENCODE) return false;
    Pending patch{quonDescriptorOfInfo(record->info), kBsDiff, 0, record};
    if (record->patchSource == QUON_LOOSE_PATCH_RECORD) {
        bsDiffRecords_.push_back(BsDiffRecordOf(*record));
        patch.record = uint32_t(bsDiffRecords_.size() - 1);
    } else if (record->patchSource == QUON_LOOSE_PATCH_INDEX_KEY_MAP) {
        blockRecords_.push_back(BlockRecordOf(*record));
        patch.type = kBlockDiff;
        patch.record = uint32_t(blockRecords_.size() - 1);
    } else {
        return false;
    }
    const bool ownKey = record->patchKey.IsZero();
    const quonKey awaited = ownKey ? KeyOf(record->info.eKey) : record->patchKey;
    const bool fresh = pending_.count(awaited) == 0;
    AddPending(awaited, patch);
    CountBase(KeyOf(record->base.eKey));
    if (!ownKey) return fresh;
    if (!headerPending) ready_.push_back(awaited);
    return false;
}

uint32_t quonBuildUpdatePatcher::State() {
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
}

void quonBuildUpdatePatcher::FlagReady(const quonKey& key) {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ >= kDraining) {
        QUON_LOG(4, "Attempting to flag a patch as ready after shutdown. patchEKey:%s",
                 Hex(key.bytes).text);
        return;
    }
    if (!pending_.count(key)) return;
    ready_.push_back(key);
    if (state_ == kRunning) {
        if (Slot* slot = TakeReady()) Dispatch(slot);
    }
}

void quonBuildUpdatePatcher::Start() {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != kNotStarted) return;
    state_ = kRunning;
    while (Slot* slot = TakeReady()) Dispatch(slot);
}

quonBuildUpdatePatcher::Slot* quonBuildUpdatePatcher::TakeReady() {
    while (!ready_.empty() && inFlight_ < slots_.size() &&
           limit_ - std::min(limit_, inUse_) >= minimum_) {
        const quonKey key = ready_.back();
        // A key that a slot holds is run by that slot, its targets one after
        // another: flagged again (or twice, by two targets that share it), it
        // must not start its first target a second time beside them.
        const auto held =
            std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.key == key; });
        if (held != slots_.end()) {
            ready_.pop_back();
            continue;
        }
        for (Slot& s : slots_) {
            if (!s.key.IsZero()) continue;
            s.key = key;
            ready_.pop_back();
            return &s;
        }
        return nullptr;
    }
    return nullptr;
}

quonKey quonBuildUpdatePatcher::BaseOf(const Pending& p) const {
    switch (p.type) {
        case kReEncode:
            return KeyOf(reEncodeRecords_[p.record].baseKey);
        case kBlockDiff:
            return KeyOf(blockRecords_[p.record].firstKey);
        default:
            return KeyOf(bsDiffRecords_[p.record].baseKey);
    }
}

void quonBuildUpdatePatcher::Dispatch(Slot* slot) {
    auto it = pending_.find(slot->key);
    if (it == pending_.end() || it->second.empty()) {
        slot->key = quonKey{};
        return;
    }
    slot->patch = it->second.front();
    slot->reserved = 0;
    ++inFlight_;
    const quonResult r = Launch(slot);
    if (r != QUON_RESULT_SUCCESS) {
        // No state to complete it: finish the patch on a task like any other.
        slot->opId = 0;
        slot->result = r;
        if (!scheduler_->Post(CompletionTask, slot, 0)) CompletionTask(slot);
        return;
    }
    inUse_ += slot->reserved;
}

quonResult quonBuildUpdatePatcher::Launch(Slot* slot) {
    const uint64_t free = limit_ - std::min(limit_, inUse_);
    const uint32_t budget = uint32_t(std::min<uint64_t>(free, UINT32_MAX));
    if (slot->patch.loose) return LaunchLoose(slot, budget);
    const quonFileTarget target = quonTargetOfDescriptor(slot->patch.target);
    quonAsyncOpRegistry& registry = instance_->registry;
    switch (slot->patch.type) {
        case kReEncode: {
            auto s = registry.Launch<quonAsyncFileReEncodePatchState>(OnStateComplete, slot);
            if (!s.object) return QUON_RESULT_UNKNOWN_FAILURE;
            slot->opId = s.object->opId;
            s.object->Start(
                target, reEncodeRecords_[slot->patch.record],
                [](void* user, uint64_t written, uint64_t total) {
                    OnProgress(user, nullptr, written, total);
                },
                slot, budget, &slot->reserved, scheduler_);
            return QUON_RESULT_SUCCESS;
        }
        case kBlockDiff: {
            auto s = registry.Launch<quonAsyncFileBlockPatchState>(OnStateComplete, slot);
            if (!s.object) return QUON_RESULT_UNKNOWN_FAILURE;
            slot->opId = s.object->opId;
            s.object->Start(
                target, blockRecords_[slot->patch.record], budget, &slot->reserved,
                [](void* user, const quonFileTarget*, uint64_t written, uint64_t total, uint64_t) {
                    OnProgress(user, nullptr, written, total);
                },
                slot, false, scheduler_);
            return QUON_RESULT_SUCCESS;
        }
        default: {
            auto s = registry.Launch<quonAsyncFileBsDiffPatchState>(OnStateComplete, slot);
            if (!s.object) return QUON_RESULT_UNKNOWN_FAILURE;
            slot->opId = s.object->opId;
            s.object->Start(
                nullptr, target, bsDiffRecords_[slot->patch.record], 1,
                [](void* user, const quonFileTarget*, uint64_t, uint64_t, uint64_t written,
                   uint64_t total) { OnProgress(user, nullptr, written, total); },
                slot, budget, &slot->reserved, false, scheduler_);
            return QUON_RESULT_SUCCESS;
        }
    }
}

quonResult quonBuildUpdatePatcher::LaunchLoose(Slot* slot, uint32_t budget) {
    if (!looseStorage_) return QUON_RESULT_INVALID_PARAMETER;
    quonAsyncOpRegistry& registry = instance_->registry;
    if (slot->patch.type == kBlockDiff) {
        auto s = registry.Launch<quonAsyncFileBlockPatchState>(OnStateComplete, slot);
        if (!s.object) return QUON_RESULT_UNKNOWN_FAILURE;
        slot->opId = s.object->opId;
        s.object->StartLoose(
            looseStorage_, slot->patch.loose, blockRecords_[slot->patch.record], budget,
            &slot->reserved,
            [](void* user, const quonFileTarget*, uint64_t written, uint64_t total, uint64_t) {
                OnProgress(user, nullptr, written, total);
            },
            slot, scheduler_);
        return QUON_RESULT_SUCCESS;
    }
    auto s = registry.Launch<quonAsyncFileBsDiffPatchState>(OnStateComplete, slot);
    if (!s.object) return QUON_RESULT_UNKNOWN_FAILURE;
    slot->opId = s.object->opId;
    s.object->StartLoose(
        looseStorage_, slot->patch.loose, bsDiffRecords_[slot->patch.record], 1,
        [](void* user, const quonFileTarget*, uint64_t, uint64_t, uint64_t written,
           uint64_t total) { OnProgress(user, nullptr, written, total); },
        slot, budget, &slot->reserved, scheduler_);
    return QUON_RESULT_SUCCESS;
}

void quonBuildUpdatePatcher::OnProgress(void* user, const void*, uint64_t written, uint64_t total) {
    auto* slot = static_cast<Slot*>(user);
    const auto& callbacks = slot->patcher->callbacks_;
    if (callbacks.progress)
        callbacks.progress(callbacks.update, &slot->patch.target, written, total);
}

// A state may complete inside its own start, while the patcher's lock is
// held: the completion always runs as a task of its own.
void quonBuildUpdatePatcher::OnStateComplete(void* user, quonInstance*, uint64_t) {
    auto* slot = static_cast<Slot*>(user);
    if (!slot->patcher->scheduler_->Post(CompletionTask, slot, 0)) CompletionTask(slot);
}

void quonBuildUpdatePatcher::CompletionTask(void* user) {
    auto* slot = static_cast<Slot*>(user);
    slot->patcher->OnPatchComplete(slot);
}

void quonBuildUpdatePatcher::RemoveFromContainer(const quonKey& key) {
    const quonResult r = instance_->mainContainer->Remove(&key);
    if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_NOT_FOUND)
        QUON_LOG(3, "Failed to delete patch artifact [%s]. Error(%u): %s", Hex(key.bytes).text,
                 unsigned(r), Text(r));
}

// A preserved build still needs the key unless the key table marks it as
// one that may leave (flag 0x10) and no second build shares it; without a
// preservation set nothing is kept.
bool quonBuildUpdatePatcher::Preserved(const quonKey& base) const {
    if (!preservation_ || !preservation_->keyTable) return false;
    const quonExtractKeyTable& table = *preservation_->keyTable;
    return table.IsShared(base) || !table.TestFlag(base, quonExtractKeyTable::kFlagExtractable);
}

void quonBuildUpdatePatcher::OnPatchComplete(Slot* slot) {
    quonResult r = slot->result;
    if (slot->opId) {
        r = quonGetAsyncOpResult(instance_, nullptr, slot->opId);
        slot->opId = 0;
    }
    const Pending patch = slot->patch;
    const bool ownKey = memcmp(slot->key.bytes, patch.target.eKey, 16) == 0;
    if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_CANCELLED &&
        !(r == QUON_RESULT_NOT_AVAILABLE && ownKey)) {
        QUON_LOG(4, "Failed to apply patch for file '%s'. Type: %u | Error(%u) : %s",
                 Hex(patch.target.eKey).text, unsigned(patch.type), unsigned(r), Text(r));
    }
    std::vector<Completion> done;
    void (*drained)(void*) = nullptr;
    void* drainedArgument = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (tracking_ && r != QUON_RESULT_CANCELLED) {
            const quonKey base = BaseOf(patch);
            auto ref = baseRefs_.find(base);
            if (ref == baseRefs_.end()) {
                QUON_LOG(4,
                         "Found untracked base file during patching. This file will not be "
                         "cleaned up.");
            } else if (--ref->second == 0) {
                baseRefs_.erase(ref);
                if (!Preserved(base)) RemoveFromContainer(base);
            }
        }
        if (r == QUON_RESULT_SUCCESS) ++applied_[patch.type];
        inUse_ -= std::min<uint64_t>(inUse_, slot->reserved);
        slot->reserved = 0;
        --inFlight_;
        done.push_back({patch.target, patch.loose, r});
        auto it = pending_.find(slot->key);
        if (it != pending_.end() && !it->second.empty()) it->second.erase(it->second.begin());
        if (state_ == kDraining) {
            slot->key = quonKey{};
            if (inFlight_ == 0) {
                state_ = kShutDown;
                ReleaseLocked();
                drained = drained_;
                drainedArgument = drainedArgument_;
            }
        } else if (it == pending_.end() || it->second.empty()) {
            if (it != pending_.end()) pending_.erase(it);
            const bool downloadedPatch =
                patch.type == kBsDiff || (patch.type == kBlockDiff && !ownKey);
            if (tracking_ && r != QUON_RESULT_CANCELLED && downloadedPatch)
                RemoveFromContainer(slot->key);
            slot->key = quonKey{};
            if (Slot* next = TakeReady()) Dispatch(next);
        } else {
            Dispatch(slot);
        }
    }
    Complete(done);
    if (drained) drained(drainedArgument);
}

void quonBuildUpdatePatcher::Complete(const std::vector<Completion>& done) {
    for (const Completion& c : done) {
        if (c.loose) {
            if (callbacks_.looseComplete)
                callbacks_.looseComplete(callbacks_.update, c.loose, c.result);
        } else if (callbacks_.containerComplete) {
            callbacks_.containerComplete(callbacks_.update, &c.target, c.result);
        }
    }
}

void quonBuildUpdatePatcher::CancelPatch(const quonKey& key) {
    std::vector<Completion> done;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = pending_.find(key);
        if (it == pending_.end()) {
            if (!cancelled_)
                QUON_LOG(4, "Tried to cancel patch for an unknown patch file with key %s.",
                         Hex(key.bytes).text);
            return;
        }
        for (const Pending& p : it->second)
            done.push_back({p.target, p.loose, QUON_RESULT_CANCELLED});
        pending_.erase(it);
        ready_.erase(std::remove(ready_.begin(), ready_.end(), key), ready_.end());
    }
    Complete(done);
}

void quonBuildUpdatePatcher::CancelWaiting() {
    std::vector<Completion> done;
    {
        std::lock_guard<std::mutex> hold(lock_);
        ready_.clear();
        for (auto it = pending_.begin(); it != pending_.end();) {
            const Slot* busy = nullptr;
            for (const Slot& s : slots_)
                if (s.key == it->first) busy = &s;
            std::vector<Pending>& list = it->second;
            for (size_t i = busy ? 1 : 0; i < list.size(); ++i)
                done.push_back({list[i].target, list[i].loose, QUON_RESULT_CANCELLED});
            if (busy) {
                QUON_LOG(1, "Inflight patch target target EKey:%s loose:%s",
                         Hex(list.front().target.eKey).text, list.front().loose ? "1" : "0");
                list.resize(1);
                ++it;
            } else {
                it = pending_.erase(it);
            }
        }
        cancelled_ = true;
    }
    Complete(done);
}

void quonBuildUpdatePatcher::CancelAll() {
    CancelWaiting();
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint64_t> ids;
    for (const Slot& s : slots_)
        if (!s.key.IsZero() && s.opId) ids.push_back(s.opId);
    if (!ids.empty()) instance_->ScheduleCancel(ids.data(), uint32_t(ids.size()));
}

bool quonBuildUpdatePatcher::Finish(void (*drained)(void*), void* argument) {
    std::lock_guard<std::mutex> hold(lock_);
    if (inFlight_ == 0) {
        state_ = kShutDown;
        ReleaseLocked();
        return true;
    }
    state_ = kDraining;
    drained_ = drained;
    drainedArgument_ = argument;
    return false;
}

void quonBuildUpdatePatcher::Release() {
    std::lock_guard<std::mutex> hold(lock_);
    ReleaseLocked();
}

void quonBuildUpdatePatcher::OpenScanner() {
    if (scanner_ || !instance_ || instance_->patchManifest.Key().IsZero()) return;
    scanner_ = instance_->patchManifest.OpenScanner();
}

void quonBuildUpdatePatcher::CloseScanner() {
    if (scanner_) instance_->patchManifest.CloseScanner(&scanner_);
}

uint32_t quonBuildUpdatePatcher::InFlight() {
    std::lock_guard<std::mutex> hold(lock_);
    return inFlight_;
}

uint32_t quonBuildUpdatePatcher::ReadyCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return uint32_t(ready_.size());
}

void quonBuildUpdatePatcher::ReleaseLocked() {
    ready_.clear();
    pending_.clear();
    reEncodeRecords_.clear();
    blockRecords_.clear();
    bsDiffRecords_.clear();
    if (scanner_) instance_->patchManifest.CloseScanner(&scanner_);
}

void quonBuildUpdatePatcher::LogResults(const char* name) {
    QUON_LOG(2, "%s Patch Results | Type: %u - [%u/%u] | Type: %u - [%u/%u] | Type: %u - [%u/%u]",
             name, 0u, applied_[0], registered_[0], 1u, applied_[1], registered_[1], 2u,
             applied_[2], registered_[2]);
}
