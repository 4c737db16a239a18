#pragma once

#include <cstdint>

#include "quon/src/async_state/async_state.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/download/downloader.h"
#include "quon/src/key.h"

// Called after every piece: the archive that holds the span, the file's
// offset in it, the bytes received so far and the span's size.
typedef void (*quonSpanDownloadProgress)(void* user, const quonKey& archiveKey, uint64_t baseOffset,
                                         uint32_t bytesReceived, uint32_t spanSize);

// Downloads one byte range of an encoded file into the caller's buffer,
// neither decoding nor verifying it. When a server fails or ends short, the
// bytes still missing are asked of another server; only a complete range
// completes the state with success.
class quonAsyncSpanDownloadState : public quonAsyncStagedState, public quonCdnDownloadHandler {
public:
    enum : uint32_t {
        kStageLocate = 3,
        kStageLocating = 4,
        kStageRequest = 5,
        kStageDownloading = 6
    };

    quonAsyncSpanDownloadState(quonInstance* instance, quonAsyncCompletionCallback callback,
                               void* userData, uint64_t opId);
    ~quonAsyncSpanDownloadState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_SPAN_DOWNLOAD; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Records the range and queues its first stage: the request when the
    // archive key is known (not all zero), else the lookup of the E-key.
    // `destination` holds at least `spanSize` bytes until the state
    // completes. With downloading off the state finishes with 3. Called once,
    // right after the launch, under the lock.
    void Initialize(const quonKey& eKey, uint32_t spanOffset, uint32_t spanSize, void* destination,
                    quonSpanDownloadProgress progress, void* progressUser,
                    const quonKey& archiveKey = quonKey{}, uint64_t baseOffset = 0);

    bool OnData(quonDownloadRequest* request, const void* data, uint32_t size) override;
    void OnComplete(quonDownloadRequest* request, int32_t status) override;

    quonKey eKey{};
    uint32_t spanOffset = 0;
    uint32_t spanSize = 0;
    uint8_t* destination = nullptr;
    quonSpanDownloadProgress progress = nullptr;
    void* progressUser = nullptr;
    quonKey archiveKey{};
    uint64_t baseOffset = 0;
    quonCdnIndexLookup lookup;
    uint32_t bytesReceived = 0;
    quonDownloadRequest* request = nullptr;
    uint32_t triedListId = 0;

private:
    static void OnLookup(quonCdnIndexLookup* lookup, quonResult result);
    quonResult SubmitRest();
    void FreeRequest();
    void CloseTriedList();
    // Excludes the request's server from the next attempts.
    void ExcludeServer(uint32_t serverId);
};
