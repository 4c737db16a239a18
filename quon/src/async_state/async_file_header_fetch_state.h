#pragma once

#include <cstdint>

#include "quon/src/async_state/async_state.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/container/read_queue.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/download/downloader.h"
#include "quon/src/encoding_table/encoding_table.h"

struct quonLooseFileStorage;

// Brings the e-header of an encoded file (its frame and block table) into
// the instance's e-header cache and hands the caller a reference to the
// entry: from the cache, else read from local storage (the main container,
// or the loose-file storage's e-header cache container), else downloaded
// from the CDN object that holds the file, retried on the servers not yet
// tried. A downloaded header is stored back where local reads look for it.
class quonAsyncFileHeaderFetchState : public quonAsyncStagedState, public quonCdnDownloadHandler {
public:
    using EntryRef = quonEncodingHeaderCache::EntryRef;

    enum : uint32_t {
        kStageReadMain = 3,
        kStageReading = 4,
        kStageReadLoose = 5,
        kStageLocate = 6,
        kStageLocating = 7,
        kStageDownload = 8,
        kStageDownloading = 9,
        kStageStore = 10,
        kStageWriting = 11,
    };
    // The estimate when neither the caller, the e-spec nor the stored file
    // tells the header's size.
    static constexpr uint32_t kMaxEstimate = 4096;

    quonAsyncFileHeaderFetchState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                  void* userData, uint64_t opId);
    ~quonAsyncFileHeaderFetchState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_FILE_HEADER_FETCH; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // The file's e-spec text must outlive the state; `headerRef` receives
    // the cache entry and must outlive it too. Called once, right after the
    // launch, under the lock.
    void Initialize(const quonFileInfo& file, EntryRef* headerRef, bool allowDownload,
                    uint8_t readPriority, uint32_t knownHeaderSize, EntryRef* cacheSlot);
    // For a loose file: the storage's e-header cache container instead of
    // the main container; downloads are always allowed.
    void InitializeLooseWrite(quonLooseFileStorage* storage, const quonFileInfo& file,
                              EntryRef* headerRef, uint32_t knownHeaderSize);

    bool OnData(quonDownloadRequest* request, const void* data, uint32_t size) override;
    void OnComplete(quonDownloadRequest* request, int32_t status) override;

    uint32_t HeaderSize() const { return headerSize_; }
    uint32_t TriedListId() const { return triedListId_; }

private:
    bool FindCached(const quonFileInfo& file, EntryRef* headerRef, EntryRef* cacheSlot);
    quonResult PrepareBuffer();
    uint32_t EstimateHeaderSize();
    bool AllocateBuffer(uint32_t size);
    void FreeBuffer();
    // Parses `size` bytes of the buffer; 7 after growing it to the size the
    // header announces.
    quonResult Parse(uint32_t size);
    quonContainer* LooseHeaderContainer() const;

    quonResult ReadMain();
    quonResult ReadLoose();
    quonResult Locate();
    quonResult Download();
    quonResult Store();
    void ExcludeServer(uint32_t serverId);
    void CloseTriedList();

    static void OnReadComplete(void* self, quonResult result);
    static void OnLookup(quonCdnIndexLookup* lookup, quonResult result);
    static void OnWriteComplete(quonContainerRequest* request, quonResult result, uint32_t bytes,
                                uint32_t reserved);

    struct WriteCompletion : quonContainerRequest {
        quonAsyncFileHeaderFetchState* state = nullptr;
    };

    quonLooseFileStorage* looseStorage_ = nullptr;
    quonFileInfo file_{};
    quonKey eKey_{};
    EntryRef* headerRef_ = nullptr;
    bool allowDownload_ = false;
    uint8_t readPriority_ = 1;
    uint32_t headerSize_ = 0;
    EntryRef* cacheSlot_ = nullptr;
    uint8_t* buffer_ = nullptr;
    uint32_t bufferSize_ = 0;
    uint32_t bytesReceived_ = 0;
    quonReadRequest* readRequest_ = nullptr;
    quonCdnIndexLookup lookup_;
    uint32_t triedListId_ = 0;
    uint32_t serverId_ = UINT32_MAX;
    quonDownloadRequest* request_ = nullptr;
    WriteCompletion write_;
};
