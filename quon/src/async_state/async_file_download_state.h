#pragma once

#include <cstdint>

#include "quon/src/async_state/async_state.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/download/downloader.h"

// Receives every piece of a downloaded file: the server node, the bytes and
// their position in the file; false refuses them.
typedef bool (*quonFileDownloadDataCallback)(void* userData, uint32_t serverId, const void* data,
                                             uint32_t size, uint32_t offset);

// Downloads one whole configuration or index file (or a located data or
// patch object) from the CDN and hands its bytes to a data callback,
// retrying on another CDN host after every failure until none is left.
class quonAsyncFileDownloadState : public quonAsyncState, public quonCdnDownloadHandler {
public:
    enum : uint8_t { kNotStarted = 0, kLocating = 2, kDownloading = 3, kFinished = 4 };

    quonAsyncFileDownloadState(quonInstance* instance, quonAsyncCompletionCallback callback,
                               void* userData, uint64_t opId);
    ~quonAsyncFileDownloadState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_FILE_DOWNLOAD; }
    void Cancel() override;

    // Starts the download; called once, right after the launch, under the lock.
    void BeginDownload(const quonKey& key, uint8_t kind, quonFileDownloadDataCallback callback,
                       void* userData);

    bool OnData(quonDownloadRequest* request, const void* data, uint32_t size) override;
    void OnComplete(quonDownloadRequest* request, int32_t status) override;

    uint8_t progress = kNotStarted;
    quonDownloadRequest request;
    uint32_t bytesReceived = 0;
    quonFileDownloadDataCallback dataCallback = nullptr;
    void* dataUserData = nullptr;
    uint32_t triedListId = 0;
    quonCdnIndexLookup lookup;
    uint32_t rangeSize = 0;
    uint32_t rangeOffset = 0;

private:
    static void OnLookup(quonCdnIndexLookup* lookup, quonResult result);
    void Start();  // the cancel check, then Submit
    void End(quonResult result);
    void CloseTriedList();
};
