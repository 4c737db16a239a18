#pragma once

#include <cstdint>

#include "quon/src/async_state/async_state.h"
#include "quon/src/config/build_config.h"
#include "quon/src/container/container.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/download/downloader.h"

class quonPatchIndex;

// Brings a patch index into memory: the encoded file from the main
// container, else from the CDN (located through the CDN index set, retried
// on other servers), decoded, parsed into the target index, and a downloaded
// copy stored in the container. Ends with 0 whenever the index was parsed,
// even when the copy could not be stored.
class quonAsyncPatchIndexReadState : public quonAsyncStagedState, public quonCdnDownloadHandler {
public:
    enum : uint32_t {
        kStageReadLocal = 3,
        kStageReadingLocal = 4,
        kStageLocate = 5,
        kStageLocating = 6,
        kStageDownload = 7,
        kStageDownloading = 8,
        kStageStore = 9,
        kStageStoring = 10,
    };

    quonAsyncPatchIndexReadState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                 void* userData, uint64_t opId);
    ~quonAsyncPatchIndexReadState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_PATCH_INDEX_READ; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Called once, right after the launch, under the lock. `filter` is handed
    // to the index's parse (keep only patches whose base the container holds).
    void Start(quonPatchIndex* index, bool filter, const quonConfigKeyEntry& entry);

    bool OnData(quonDownloadRequest* request, const void* data, uint32_t size) override;
    void OnComplete(quonDownloadRequest* request, int32_t status) override;

private:
    // The container request records, each pointing back at the state.
    struct ContainerRequest : quonContainerRequest {
        quonAsyncPatchIndexReadState* owner = nullptr;
    };

    quonResult ReadLocal();
    quonResult Locate();
    quonResult StartDownload();
    quonResult Store();
    // Decodes the encoded buffer and parses it into the target index.
    quonResult DecodeAndParse(bool keepEncoded);
    // A download that failed or brought bad bytes: the next one avoids its server.
    void ExcludeServer(uint32_t serverId);
    void CloseServerExclusion();

    static void OnContainerRead(quonContainerRequest* request, quonResult result, uint32_t bytes,
                                uint32_t reserved);
    static void OnIndexLookup(quonCdnIndexLookup* lookup, quonResult result);
    static void OnWritten(quonContainerRequest* request, quonResult result, uint32_t bytes,
                          uint32_t reserved);

    quonConfigKeyEntry entry_;
    char eKeyText_[33] = {};
    quonPatchIndex* index_ = nullptr;
    uint8_t* encoded_ = nullptr;  // exactly the encoded size
    ContainerRequest readRequest_;
    ContainerRequest writeRequest_;
    bool filter_ = false;
    quonCdnIndexLookup lookup_;
    uint32_t bytesReceived_ = 0;
    bool overrun_ = false;  // the server sent more than the encoded size
    uint32_t exclusionId_ = 0;
    uint32_t serverId_ = UINT32_MAX;
    quonDownloadRequest* download_ = nullptr;
};
