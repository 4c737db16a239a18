#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "core/zc/zc_string.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/instance_params.h"

// The operation whose id quonCreateInstance answers: it turns a fresh instance
// into a usable one and sets the instance's initialised flag on success.
// Built so far: the start (parameter copy, callbacks, first stage), finishing
// and cancellation. The stages that start downloading, load configurations
// and open the main container come with those parts of the library; until
// then a started initialisation ends with 5 "not supported".
class quonAsyncInstanceInitializeState : public quonAsyncStagedState {
public:
    static constexpr uint32_t kStageDownloading = 3;
    static constexpr uint32_t kStageConfigurations = 4;
    static constexpr uint32_t kStageDraining = 16;

    quonAsyncInstanceInitializeState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                     void* userData, uint64_t opId);

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_INSTANCE_INITIALIZE; }
    bool Dump(zcString* out) override;
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Copies the parameters and their texts, installs the instance's callbacks
    // and queues the first stage. Called while the state is locked.
    void Start(const quonInstanceParams& params);

    const quonInstanceParams& Params() const { return params_; }
    quonResult MergedResult() const { return merged_; }

private:
    quonInstanceParams params_;
    zcString storageDirectory_;
    zcString buildConfigPath_;
    zcString cdnPath_;
    zcString ostrevinKeyName_;
    zcArray<zcString> serverUrls_;
    zcArray<const char*> serverUrlPointers_;
    quonResult merged_ = QUON_RESULT_SUCCESS;
};
