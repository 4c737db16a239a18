#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/zc/zc_array.h"
#include "quon/src/loose_file/loose_file_utils.h"
#include "quon/src/result.h"
#include "quon/src/update/download_manifest_tracking.h"
#include "quon/src/update/loose_file_identify_queue.h"

class quonEncodingTable;
struct quonLooseFileRecord;
struct quonLooseFileStorage;

// What the loose-file planning of an update reads and fills beside the
// common planning record: the storage, the update's flags and removal
// callback, which install manifests were read, and the loose lists and
// counters of the update (priority 0 only).
struct quonLoosePlanningTarget {
    quonLooseFileStorage* storage = nullptr;
    uint32_t updateFlags = 0;
    quonLooseFileDeleteCallback removeCallback = nullptr;
    void* removeUserData = nullptr;
    bool readBaseInstall = false;
    bool readTargetInstall = false;
    const quonEncodingTable* baseEncodingTable = nullptr;  // null when not loaded
    // Registers a loose file that a patch produces on lane 0; true when a
    // patch file must be fetched first. `registered` tells whether a patch
    // will produce the file at all (else it is downloaded). Null: loose
    // files are never patched.
    bool (*registerLooseTarget)(void* user, quonLooseFileRecord* record, bool headerPending,
                                bool* registered) = nullptr;
    // Called after each identification, so that the owner can report its
    // progress while the files are hashed. May be null.
    void (*reportProgress)(void* user) = nullptr;
    void* reportProgressUser = nullptr;

    zcArray<quonLooseFileRecord*>* looseDownloadList = nullptr;
    zcArray<quonLooseFileRecord*>* extractList = nullptr;
    zcArray<quonLooseFileRecord*>* looseResumeList = nullptr;
    zcArray<quonLooseFileRecord*>* looseHeaderList = nullptr;
    uint32_t* looseResumeCount = nullptr;
    uint32_t* missingFileCount = nullptr;
    uint64_t* missingBytes = nullptr;
    uint32_t* extractCount = nullptr;
    uint64_t* extractBytes = nullptr;
};

// Works out what every file of the install directory needs: parses the
// install manifests, lets the loose-file storage choose actions, hashes
// the files it must identify (at most eight at a time), and turns every
// action into an entry of the update's loose, container or patch lists.
class quonLooseFilePreparation {
public:
    quonLooseFilePreparation(const quonPlanningTarget& target,
                             const quonLoosePlanningTarget& loose);
    ~quonLooseFilePreparation();

    // Without files to identify it answers with *pending false and
    // ClassifyLooseFiles comes next. Otherwise *pending is true and
    // `identified` runs once, after the last identification has reported,
    // on the thread of that report.
    quonResult PrepareLooseFiles(bool* pending, std::function<void()> identified);
    void OnLooseFileIdentified(quonLooseFileRecord* record, quonResult result);
    // Finishes with the merged result of the identifications when it is
    // not 0.
    quonResult ClassifyLooseFiles();
    quonResult CreateEmptyLooseFile(const quonLooseFileRecord* record);

    // Cancels the identifications; Drain as the work queue's.
    void Cancel() { queue_.Shutdown(); }
    bool Drain(quonPriorityWorkQueue::DrainCallback callback, void* userData) {
        return queue_.Drain(callback, userData);
    }
    quonResult MergedResult();

private:
    void AddLooseResume(quonLooseFileRecord* record);
    void AddLooseDownload(quonLooseFileRecord* record);
    void AddLoosePatch(quonLooseFileRecord* record, bool containerAsked, bool patchFileHeld);
    void CountMissing(uint64_t bytes);
    static void Identified(void* self, quonLooseFileRecord* record, quonResult result);

    quonPlanningTarget t_;
    quonLoosePlanningTarget l_;
    quonLooseFileIdentifyQueue queue_;
    std::mutex lock_;
    quonResult merged_ = QUON_RESULT_SUCCESS;
    uint32_t outstanding_ = 0;
    std::function<void()> identified_;
};
