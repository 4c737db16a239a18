#pragma once

#include <cstdint>

#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/patch/patch_index.h"

// Progress of a re-encode patch: (user, bytes written, target encoded size).
typedef void (*quonReEncodePatchProgress)(void* user, uint64_t written, uint64_t total);

// Produces a container file whose content the container already holds under
// another encoding (another e-spec, or the same blocks encrypted): the base's
// encoded bytes are decoded and encoded again by the target's e-spec, the
// result is checked against the target's encoding key and written under it.
class quonAsyncFileReEncodePatchState : public quonAsyncStagedState {
public:
    enum : uint32_t { kStageNew = 0, kStageSetUp = 3, kStageFinished = 4 };
    static constexpr uint32_t kBudgetLimit = 104857600;

    quonAsyncFileReEncodePatchState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                    void* userData, uint64_t opId)
        : quonAsyncStagedState(instance, callback, userData, opId) {}

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_FILE_REENCODE_PATCH; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // The entry's e-spec text and the target's must outlive the state.
    // Called once, right after the launch, under the lock.
    void Start(const quonFileTarget& target, const quonPatchEntry& entry,
               quonReEncodePatchProgress progress, void* progressUser, uint32_t budget,
               uint32_t* reserved, quonTaskScheduler* scheduler);

private:
    quonResult Reencode();

    quonFileTarget target_{};
    quonPatchEntry entry_{};
    quonKey baseKey_{};
    quonReEncodePatchProgress progress_ = nullptr;
    void* progressUser_ = nullptr;
    uint32_t budget_ = 0;
    uint32_t baseEncodedSize_ = 0;
    bool reserved_ = false;
};
