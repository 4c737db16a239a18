#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/zc/zc_hash_map.h"
#include "quon/src/async_state/async_cdn_index_read_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/config/cdn_config.h"
#include "quon/src/key.h"
#include "quon/src/memory.h"

class quonCdnIndexSet;

typedef void (*quonCdnIndexProgress)(void* userData, uint64_t bytesDone, uint64_t bytesExpected);

// The index files of a CDN configuration that are not among the present ones
// (the keys of the files found in the indices folder): the members of a group
// index that is not present, and the file indices. Adds them to `toFetch` and
// answers their configured sizes in all. Both sets are hashed, so a build of
// 70,000 archives plans in one pass over its lists.
uint64_t quonPlanCdnIndexFetch(const quonCdnConfig& config, const zcHashSet<quonKey>& present,
                               zcHashSet<quonKey>* toFetch);

// Prepares the instance's CDN index set for one CDN configuration: loads the
// configuration, reads or builds the data and patch group indices, reads the
// file indices, and publishes them in the set.
class quonAsyncCdnIndexInitializeState : public quonAsyncStagedState {
public:
    enum : uint32_t {
        kStageConfig = 3,
        kStagePlan = 4,
        kStageDataGroup = 5,
        kStageDataGroupDone = 6,
        kStagePatchGroup = 7,
        kStagePatchGroupDone = 8,
        kStageDataFile = 9,
        kStageDataFileDone = 10,
        kStagePatchFile = 11,
        kStagePatchFileDone = 12,
        kStageConfigDone = 13,
    };

    quonAsyncCdnIndexInitializeState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                     void* userData, uint64_t opId);

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_CDN_INDEX_INITIALIZE; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    void Start(const quonKey& cdnConfigKey, quonCdnIndexSet* set, quonCdnIndexProgress progress,
               void* progressUserData, quonCdnIndexReadMode mode);

    static void OnMemberIndexRead(void* userData, const quonKey& key, uint64_t size);

    const quonCdnConfig& Config() const { return config_; }

private:
    quonResult LaunchChild(uint32_t doneStage, bool group, bool patch);
    quonResult ChildDone(uint32_t stage);
    quonResult Plan();
    quonResult SetGroupLayout(bool patch);
    void ReportProgress(uint64_t bytes);
    bool ToFetch(const quonKey& key) const;
    static void OnChildComplete(void* self, quonInstance*, uint64_t opId);

    quonKey cdnConfigKey_{};
    quonCdnIndexSet* set_ = nullptr;
    quonCdnIndexProgress progress_ = nullptr;
    void* progressUserData_ = nullptr;
    quonCdnIndexReadMode mode_ = quonCdnIndexReadMode::MemoryFetchStore;
    std::string directory_;
    uint64_t child_ = 0;
    bool childDone_ = false;
    quonCdnConfig config_;
    zcHashSet<quonKey> toFetch_{quonGetPersistentAllocator()};
    uint64_t bytesExpected_ = 0;
    uint64_t bytesDone_ = 0;
};
