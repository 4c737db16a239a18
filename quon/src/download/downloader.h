#pragma once

#include <cstdint>

#include "quon/src/key.h"

class quonDownloadQueue;
class quonCdnDownloadHandler;

// What a request fetches (selects the URL directory and suffix).
enum : uint8_t {
    QUON_CDN_KIND_DATA = 0,
    QUON_CDN_KIND_DATA_INDEX = 1,
    QUON_CDN_KIND_PATCH = 2,
    QUON_CDN_KIND_PATCH_INDEX = 3,
    QUON_CDN_KIND_CONFIG = 4,
};

// Download statuses besides the HTTP status codes.
enum : int32_t {
    QUON_DOWNLOAD_CANCELLED = 0,
    QUON_DOWNLOAD_FAILED = -1,
    QUON_DOWNLOAD_HOSTS_EXHAUSTED = -2,
};

inline bool quonIsDownloadSuccess(int32_t status) {
    return status == 200 || status == 204 || status == 206;
}

// One range of one CDN object. Owned by the caller for its whole life.
struct quonDownloadRequest {
    // A zero-filled request with no server.
    static quonDownloadRequest* Create();
    static void Destroy(quonDownloadRequest* request);

    bool IsLinked() const { return next != this; }

    quonDownloadRequest* next = this;  // waiting-list links; self when in no list
    quonDownloadRequest* prev = this;
    quonDownloadQueue* queue = nullptr;  // set when handed to the downloader
    uint32_t serverId = UINT32_MAX;
    uint32_t triedListId = 0;  // 0: none
    quonKey cdnKey{};
    quonCdnDownloadHandler* handler = nullptr;
    uint64_t offset = 0;
    uint32_t size = 0;  // 0: to the end of the object
    uint8_t kind = QUON_CDN_KIND_DATA;
    // Set by the queue's Cancel (read and written through std::atomic_ref):
    // a cancel can come while the request is in no list, on its way to the
    // downloader or back from it, and is then honoured where it arrives.
    uint8_t cancelled = 0;
    // Set by the handler (read and written through std::atomic_ref) while it
    // has no room for more bytes: a downloader that can hold a transfer takes
    // no more of it until the handler clears the flag and calls Resume.
    uint8_t held = 0;
};

// Receives the bytes and the completion of a CDN download.
class quonCdnDownloadHandler {
public:
    virtual ~quonCdnDownloadHandler() = default;
    // True when the bytes were accepted.
    virtual bool OnData(quonDownloadRequest* request, const void* data, uint32_t size) = 0;
    // The final status; once per submitted request unless it was cancelled while waiting.
    virtual void OnComplete(quonDownloadRequest* request, int32_t status) = 0;
};

// Fetches requests for the download queue. The base behaviour of each slot is
// what an implementation inherits unless it overrides it.
class quonDownloader {
public:
    virtual ~quonDownloader() = default;
    virtual void SetConnectionOverride(const uint32_t* /*nodeId*/, const char* /*host*/,
                                       const char* /*address*/) {}
    virtual void ClearConnectionOverride(const uint32_t* /*nodeId*/) {}
    // Base: completes the request at once with status -1.
    virtual void StartDownload(const char* url, quonDownloadRequest* request);
    virtual void CancelDownload(quonDownloadRequest* /*request*/) {}
    virtual void CancelAll() {}
    virtual void SetThroughputLimit(uint32_t /*bytesPerSecond*/) {}
    typedef bool (*TransferCallback)(void* userData, const char* url, uint32_t bytesReceived,
                                     uint32_t requestSize, bool cancelled);
    virtual bool EnumerateTransfers(TransferCallback /*callback*/, void* /*userData*/) {
        return true;
    }
    virtual uint32_t GetReceiveBufferSize() { return 0; }
    virtual uint32_t GetMaxConnections() { return 0; }  // 0: no cap
    virtual bool DumpState(char* /*out*/, uint32_t /*size*/) { return false; }
    virtual void Reserved(void* /*unused*/) {}
    // The handler of `request` cleared its held flag; any thread. Base: nothing
    // (a downloader that never holds a transfer hands every byte at once).
    virtual void Resume(quonDownloadRequest* /*request*/) {}
};
