#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "quon/src/async_state/async_batch_download_container_state.h"
#include "quon/src/download_manifest/download_manifest.h"
#include "quon/src/file_descriptor.h"
#include "quon/src/key.h"
#include "quon/src/queue/make_resident_queue.h"
#include "quon/src/result.h"
#include "quon/src/update/file_progress_table.h"

struct quonInstance;
struct quonLooseFileStorage;
class quonContainer;
class quonPartialPriorityMap;

// The patch lanes of an update as the planning sees them: one lane per
// priority. RegisterContainerTarget answers true when the lane registered a
// patch that produces the file, and then the descriptor of a patch file to
// fetch first (all-zero E-key when none); FlagReady marks a patch file the
// container already holds; the lane's patch-manifest scanner is opened
// before a priority's files are registered (in C-key order) and closed
// after. Without functions no file is patched.
struct quonPlanningPatchLanes {
    bool (*registerContainerTarget)(void* user, uint32_t lane, const quonFileDescriptor& target,
                                    quonFileDescriptor* patchFile) = nullptr;
    void (*flagReady)(void* user, uint32_t lane, const uint8_t* eKey) = nullptr;
    void (*scanner)(void* user, uint32_t lane, bool open) = nullptr;
    void* user = nullptr;
};

// What the planning of a build update reads and fills: the instance, the
// update's containers, loose-file storage, tag queries and progress, and
// the update's lists and counters, by priority. The update owns all of it.
struct quonPlanningTarget {
    static constexpr uint32_t kPriorities = 3;

    quonInstance* instance = nullptr;
    quonContainer* alternateContainer = nullptr;         // null when the update has none
    const quonLooseFileStorage* looseStorage = nullptr;  // its target E-keys are never tracked
    quonUpdateProgress* progress = nullptr;
    bool background = false;
    const char* targetTagQuery = nullptr;
    const char* baseTagQuery = nullptr;
    quonPlanningPatchLanes patches;

    uint8_t* keySize = nullptr;  // the update's key size, set by tracking
    zcArray<quonFileDescriptor>* containerLists = nullptr;      // [kPriorities]
    zcArray<quonMakeResidentSpan>* spanLists = nullptr;         // [kPriorities]
    zcArray<quonMakeResidentSpan>* headerLists = nullptr;       // [kPriorities], read only
    zcArray<quonFileDescriptor>* patchFileLists = nullptr;      // [kPriorities]
    zcArray<quonFileDescriptor>* alternateCopyLists = nullptr;  // [kPriorities]
    uint32_t* alternateCopyCount = nullptr;
    uint64_t* alternateCopyBytes = nullptr;
    uint32_t* oversizeFileCount = nullptr;
};

// The priority index of a download-manifest priority: 0 for 0 and below, 1
// for 1, 2 for 2 and above.
uint32_t quonPriorityIndexOf(int32_t priority);

// The bytes of the span that the container holds of the key.
uint64_t quonResidentByteCount(quonContainer* container, const quonKey& eKey, quonSpan span);

// Enters a file of `size` bytes of which `resident` are held into a
// progress table: done when all are resident, to download when none are,
// otherwise in flight with the resident bytes written.
void quonCountFileProgress(quonFileProgressTable* table, const quonKey& key, uint64_t size,
                           uint64_t resident);

// True when the instance's build has virtual file system manifests to
// describe files through.
bool quonHasFileManifests(const quonInstance* instance);

// Selects the files of the target build from its download manifest, by
// priority, and sorts every selected file into one list of the update:
// already resident, container batch, span download, patch, patch-file
// download or alternate-container copy.
class quonDownloadManifestTracker {
public:
    static constexpr uint32_t kPriorities = quonPlanningTarget::kPriorities;
    static constexpr uint32_t kOversizeThreshold = 0x8000000;

    explicit quonDownloadManifestTracker(const quonPlanningTarget& target);

    // The partial-priority files that tracking consults and updates; none
    // when not set.
    void SetPartialPriorityMap(quonPartialPriorityMap* map) { partial_ = map; }

    // Parses the target manifest, tracks it (against the base manifest when
    // one is given) and drops the partial-priority files tracking did not see.
    quonResult TrackManifests(const uint8_t* target, uint64_t targetSize, const uint8_t* base,
                              uint64_t baseSize);
    quonResult TrackDownloadManifest(quonDownloadManifest& manifest);
    quonResult TrackManifestDelta(quonDownloadManifest& manifest, const uint8_t* base,
                                  uint64_t baseSize);
    bool TrackManifestEntry(const quonDownloadManifest::Record& entry);

    // FilterKeySet and ClassifyContainerFiles for every priority with keys.
    quonResult ClassifyAll();
    quonResult FilterKeySet(uint32_t p);
    quonResult ClassifyContainerFiles(uint32_t p);
    quonResult FindArtifactByEKey(const quonKey& key, quonInitArtifact* out);

    const zcArray<quonKey>& Keys(uint32_t p) const { return keys_[p]; }
    uint32_t OversizeCount(uint32_t p) const { return oversize_[p]; }

private:
    static bool CountEntry(void* self, const quonDownloadManifest::Record& entry);
    static bool TrackEntry(void* self, const quonDownloadManifest::Record& entry);
    bool IsLooseTarget(const uint8_t* key) const;
    quonKey Padded(const uint8_t* key) const;
    // Sorts every key list and keeps each key once, in the most urgent list
    // that holds it.
    void SortAndDedupe();
    quonResult Describe(uint32_t p);
    void ApplyAlternate(uint32_t p);
    void ClassifyOne(uint32_t p, quonInitArtifact& record);

    quonPlanningTarget t_;
    quonPartialPriorityMap* partial_ = nullptr;
    uint8_t keySize_ = 16;
    uint32_t counts_[kPriorities] = {0, 0, 0};
    zcArray<quonKey> keys_[kPriorities];
    zcArray<quonInitArtifact> records_[kPriorities];
    uint32_t oversize_[kPriorities] = {0, 0, 0};
};
