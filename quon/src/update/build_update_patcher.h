#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "quon/src/file_descriptor.h"
#include "quon/src/instance_params.h"
#include "quon/src/key.h"
#include "quon/src/patch/patch_index.h"
#include "quon/src/patch/patch_manifest.h"
#include "quon/src/patch_record.h"
#include "quon/src/result.h"

struct quonInstance;
struct quonLooseFileRecord;
struct quonLooseFileStorage;
class quonTaskScheduler;

// What the patcher calls back into its build update with; `update` is the
// first argument of each. Completions are always made without the patcher's
// lock held.
struct quonBuildUpdatePatcherCallbacks {
    void* update = nullptr;
    // A container target is done (0), or must be downloaded instead.
    void (*containerComplete)(void* update, const quonFileDescriptor* target,
                              quonResult result) = nullptr;
    // A loose target is done (0), or must be downloaded instead.
    void (*looseComplete)(void* update, quonLooseFileRecord* record, quonResult result) = nullptr;
    // Bytes written of a target so far.
    void (*progress)(void* update, const quonFileDescriptor* target, uint64_t written,
                     uint64_t total) = nullptr;
};

// The patches of one priority of a build update, applied with at most one
// patch per thread of the update's scheduler and within a memory budget:
// type 0 bsdiff, type 1 block diff, type 2 re-encode, each by its own
// asynchronous state. A patch becomes ready when the data it waits for (its
// patch file, or the base itself) is resident; a failed patch hands its
// target back for a plain download. With reference tracking a base that
// served its last patch, and a downloaded patch file, are removed.
class quonBuildUpdatePatcher {
public:
    enum : uint8_t { kBsDiff = 0, kBlockDiff = 1, kReEncode = 2 };
    enum : uint32_t { kNotStarted = 0, kRunning = 1, kDraining = 2, kShutDown = 3 };
    static constexpr uint64_t kMemoryMinimum = 0x200000;

    quonBuildUpdatePatcher() = default;
    ~quonBuildUpdatePatcher();
    quonBuildUpdatePatcher(const quonBuildUpdatePatcher&) = delete;
    quonBuildUpdatePatcher& operator=(const quonBuildUpdatePatcher&) = delete;

    // One slot per scheduler thread (one only when the limit is below the
    // 2 MiB minimum, which then becomes the limit). Loose targets need the
    // update's loose-file storage (its install paths and deletion callback
    // are those of the patches).
    void Initialize(quonInstance* instance, quonTaskScheduler* scheduler, uint32_t threadCount,
                    uint64_t memoryLimit, bool trackReferences,
                    const quonBuildUpdatePatcherCallbacks& callbacks,
                    quonLooseFileStorage* looseStorage = nullptr);

    // The builds whose data the container keeps (may be null): a base they
    // still need stays after its last patch.
    void SetPreservationSet(const quonBuildPreservationSet* set) { preservation_ = set; }

    // Called before the patcher starts, under the caller's own lock. True
    // when a patch will produce the target; `patchFile` then names a patch
    // file the caller must make resident first (its e-key all zero when none
    // is needed).
    bool RegisterContainerTarget(const quonFileDescriptor& target, quonFileDescriptor* patchFile);
    // Called likewise for a loose file whose record carries a bsdiff
    // (source 0) or block-diff (source 1) patch. True when the record's
    // patch file must be made resident first (the first target waiting on
    // it). A block diff without a patch file is ready at once, unless
    // `headerPending`: then the target's e-header is still being fetched and
    // that fetch's completion flags the target's e-key ready. The record
    // outlives the patcher.
    bool RegisterLooseTarget(quonLooseFileRecord* record, bool headerPending);

    // The awaited key's data is resident.
    void FlagReady(const quonKey& key);
    // A patch file could not be made resident: its patches complete with 2.
    void CancelPatch(const quonKey& key);
    // Runs what is ready (state 1).
    void Start();
    // Ends the patcher: at once when nothing is in flight (answers true),
    // else when the last patch completes, which then calls `drained`.
    bool Finish(void (*drained)(void* argument), void* argument);
    void CancelWaiting();
    void CancelAll();
    // Empties every table (background download discards its patches).
    void Release();
    // The patch-manifest scanner the bsdiff lookups of one planning pass
    // share (the targets come in ascending C-key order): opened when the
    // instance has a patch manifest, closed at the pass's end.
    void OpenScanner();
    void CloseScanner();
    // "%s Patch Results | Type: ..." through the update's log.
    void LogResults(const char* name);

    uint32_t State();
    // Registered patches of all three types, patches in flight and keys ready.
    uint32_t RegisteredCount() const { return registered_[0] + registered_[1] + registered_[2]; }
    uint32_t InFlight();
    uint32_t ReadyCount();
    uint32_t SlotCount() const { return uint32_t(slots_.size()); }
    uint32_t Registered(uint8_t type) const { return registered_[type]; }
    uint32_t Applied(uint8_t type) const { return applied_[type]; }

private:
    struct KeyLess {
        bool operator()(const quonKey& a, const quonKey& b) const {
            return memcmp(a.bytes, b.bytes, 16) < 0;
        }
    };
    struct Pending {
        quonFileDescriptor target;
        uint8_t type;
        uint32_t record;                       // index into the type's list
        quonLooseFileRecord* loose = nullptr;  // null for a container target
    };
    struct Slot {
        quonBuildUpdatePatcher* patcher;
        quonKey key;  // all zero when free
        Pending patch;
        uint64_t opId;
        uint32_t reserved;
        quonResult result;
    };
    struct Completion {
        quonFileDescriptor target;
        quonLooseFileRecord* loose;
        quonResult result;
    };

    void AddPending(const quonKey& awaited, const Pending& patch);
    void CountBase(const quonKey& base);
    Slot* TakeReady();
    void Dispatch(Slot* slot);
    quonKey BaseOf(const Pending& patch) const;
    quonResult Launch(Slot* slot);
    void ReleaseLocked();
    quonResult LaunchLoose(Slot* slot, uint32_t budget);
    void RemoveFromContainer(const quonKey& key);
    bool Preserved(const quonKey& base) const;
    void OnPatchComplete(Slot* slot);
    void Complete(const std::vector<Completion>& done);

    static void OnStateComplete(void* slot, quonInstance*, uint64_t);
    static void CompletionTask(void* slot);
    static void OnProgress(void* slot, const void*, uint64_t written, uint64_t total);

    std::mutex lock_;
    quonInstance* instance_ = nullptr;
    quonTaskScheduler* scheduler_ = nullptr;
    quonLooseFileStorage* looseStorage_ = nullptr;
    uint64_t limit_ = 0;
    uint64_t minimum_ = kMemoryMinimum;
    bool tracking_ = false;
    const quonBuildPreservationSet* preservation_ = nullptr;
    quonBuildUpdatePatcherCallbacks callbacks_;
    uint32_t registered_[3] = {}, applied_[3] = {};
    quonPatchManifestScanner* scanner_ = nullptr;
    std::vector<quonPatchEntry> reEncodeRecords_;
    std::vector<quonPatchIndexRecord> blockRecords_;
    std::vector<quonPatchRecord> bsDiffRecords_;
    std::map<quonKey, std::vector<Pending>, KeyLess> pending_;
    std::map<quonKey, uint32_t, KeyLess> baseRefs_;
    std::vector<quonKey> ready_;
    uint32_t state_ = kNotStarted;
    bool cancelled_ = false;
    uint64_t inUse_ = 0;
    uint32_t inFlight_ = 0;
    std::vector<Slot> slots_;
    void (*drained_)(void*) = nullptr;
    void* drainedArgument_ = nullptr;
};
