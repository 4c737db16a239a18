#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "quon/src/update/async_build_update_init_state.h"
#include "quon/src/update/download_manifest_tracking.h"
#include "quon/src/update/loose_file_preparation.h"
#include "quon/src/update/partial_priority_files.h"

// The planning stages of a build update's initialisation, from the loose
// files to the per-priority lists: loose-file preparation (stage 9),
// identification (10), loose classification (11), partial-priority
// selection and download-manifest tracking (12), container classification
// (13) and the partial files' e-headers (14 and 15). Stages that wait for
// identifications or header fetches answer pending; the owner's resume
// function then gets the next stage, on the thread of the last completion.
class quonBuildUpdatePlanning {
public:
    enum : uint32_t {
        kStageLoosePreparation = 9,
        kStageIdentifying = 10,
        kStageLooseClassification = 11,
        kStageTracking = 12,
        kStageClassification = 13,
        kStagePartialHeaders = 14,
        kStagePartialHeadersWait = 15,
        kStageEnd = 16,
    };
    typedef void (*Resume)(void* owner, uint32_t stage);

    quonBuildUpdatePlanning(const quonBuildUpdatePlanInput& input, Resume resume, void* owner);
    ~quonBuildUpdatePlanning();

    // Runs one stage; *next is the stage after it (when not pending).
    quonResult RunStage(uint32_t stage, bool* pending, uint32_t* next);
    // Cancels what runs; the waits still end through the owner's resume.
    void Cancel();
    // True when nothing runs; else `callback` comes once when the last
    // identification and header fetch have ended. Nothing resumes the owner
    // after it was called.
    bool Drain(void (*callback)(void*), void* user);

private:
    void Continue(uint32_t stage);
    void PartEnded();

    quonBuildUpdatePlanInput input_;
    Resume resume_;
    void* owner_;
    quonPlanningTarget target_;
    quonLoosePlanningTarget loose_;
    uint32_t oversizeFiles_ = 0;
    std::unique_ptr<quonDownloadManifestTracker> tracker_;
    std::unique_ptr<quonPartialPriorityFiles> partial_;
    std::unique_ptr<quonLooseFilePreparation> preparation_;

    std::mutex lock_;
    bool stopping_ = false;
    bool draining_ = false;
    bool identifying_ = false;
    bool fetchingHeaders_ = false;
    uint32_t drainParts_ = 0;
    void (*drained_)(void*) = nullptr;
    void* drainedUser_ = nullptr;
};
