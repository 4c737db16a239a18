#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quon/src/async_state/async_state.h"
#include "quon/src/download/cdn_index.h"

// How an index is opened and whether it may be fetched and stored.
enum class quonCdnIndexReadMode : uint8_t {
    InPlaceFetch = 0,
    InPlaceLocal = 1,
    MemoryFetch = 2,
    MemoryFetchStore = 3,
    MemoryLocal = 4,
};

// The most bytes a downloaded index may have when its size is not known.
constexpr uint32_t kQuonCdnIndexMaxDownloadSize = 512u << 20;

// Brings one CDN index into a quonCdnIndex: the stored file, else (by the
// mode) a download that is checked against the key, kept and stored.
class quonAsyncCdnIndexReadState : public quonAsyncStagedState, public quonCdnIndexReadHandler {
public:
    enum : uint32_t {
        kStageOpen = 3,
        kStageOpening = 4,
        kStageDownload = 5,
        kStageDownloading = 6,
        kStageWrite = 7,
        kStageWriting = 8,
    };

    quonAsyncCdnIndexReadState(quonInstance* instance, quonAsyncCompletionCallback callback,
                               void* userData, uint64_t opId);
    ~quonAsyncCdnIndexReadState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_CDN_INDEX_READ; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // `expectedSize` (0: unknown) bounds the download.
    void Initialize(const quonKey& key, const char* directory, bool patch, quonCdnIndex* index,
                    quonCdnIndexReadMode mode, uint64_t expectedSize = 0);

    void ReadAsync(int* fileHandle, uint32_t offset, uint32_t length, uint8_t* buffer,
                   Completion completion, void* userData) override;

private:
    quonResult StartOpen();
    quonResult StartDownload();
    quonResult DownloadDone();
    quonResult StartWrite();
    quonResult WriteDone();
    void CloseWrite();
    static void OnOpenComplete(void* self, quonResult result);
    static void OnReadComplete(void* self, struct wyxInstance*, uint64_t id);
    static void OnWriteComplete(void* self, struct wyxInstance*, uint64_t id);
    static bool OnDownloadData(void* self, uint32_t serverId, const void* data, uint32_t size,
                               uint32_t offset);
    static void OnDownloadComplete(void* self, quonInstance* instance, uint64_t opId);

    quonKey key_{};
    char keyText_[33] = {};
    const char* directory_ = nullptr;
    bool patch_ = false;
    quonCdnIndex* index_ = nullptr;
    bool localOnly_ = false;
    bool inPlace_ = false;
    bool store_ = false;
    int writeHandle_ = -1;
    uint64_t pendingFileRequest_ = 0;
    uint32_t readLength_ = 0;
    Completion readCompletion_ = nullptr;
    void* readUserData_ = nullptr;
    uint64_t download_ = 0;
    std::vector<uint8_t> buffer_;
    uint32_t lastServer_ = UINT32_MAX;
    uint32_t badDownloads_ = 0;
    uint64_t limit_ = kQuonCdnIndexMaxDownloadSize;
    bool oversized_ = false;
    std::string temporaryPath_;
    bool finishDeferred_ = false;  // a read into the index is still running
    quonResult deferredResult_ = QUON_RESULT_SUCCESS;
};
