#pragma once

#include <cstdint>

#include "quon/src/async_state/async_state.h"
#include "quon/src/download/downloader.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/file_streamer/file_streamer_variant.h"

struct quonLooseFileStorage;
struct quonLooseFileRecord;

// The starter's report of one span stream, called once before the state
// completes: the final result, the server of the attempt, the e-header and
// the encoded spans that are still bad or missing. When the starter gave no
// e-header, the one passed (null when none was parsed) is the streamer's and
// now belongs to the callee.
typedef void (*quonSpanStreamCompletion)(void* user, quonResult result, uint32_t serverId,
                                         quonEncodingHeader* header, const quonSpan* badSpans,
                                         uint32_t badSpanCount);

// Downloads one encoded span of a file from the CDN object that holds it and
// pushes the bytes, as they arrive, into a file streamer: the container
// streamer stores them in the main container (and decodes them into the
// starter's buffer when one is given), the loose streamer writes the decoded
// content into a loose file. One attempt only: the starter learns the
// result, the server and the bad spans and fetches those again elsewhere.
class quonAsyncSpanStreamState : public quonAsyncStagedState, public quonCdnDownloadHandler {
public:
    enum : uint32_t { kStageStart = 3, kStageDownloading = 4 };

    quonAsyncSpanStreamState(quonInstance* instance, quonAsyncCompletionCallback callback,
                             void* userData, uint64_t opId);
    ~quonAsyncSpanStreamState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_SPAN_STREAM; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Records the span and queues the start; with downloading off the state
    // finishes with 3 instead. The file's e-spec text must outlive the
    // state; the e-header, when given, stays the starter's. Called once,
    // right after the launch, under the lock; noVerification and
    // requestKind are set before.
    void Initialize(const quonFileInfo& file, const quonKey& archiveKey, uint64_t baseOffset,
                    quonSpan eSpan, quonSpan cSpan, quonEncodingHeader* header,
                    quonStreamerProgress progress, void* progressUser,
                    quonSpanStreamCompletion completion, void* completionUser, uint32_t triedListId,
                    void* destination);
    // The same into a loose file of the install (no destination).
    void InitializeLoose(quonLooseFileStorage* storage, const quonLooseFileRecord* record,
                         const quonFileInfo& file, const quonKey& archiveKey, uint64_t baseOffset,
                         quonSpan eSpan, quonSpan cSpan, quonEncodingHeader* header,
                         quonStreamerProgress progress, void* progressUser,
                         quonSpanStreamCompletion completion, void* completionUser,
                         uint32_t triedListId);

    bool OnData(quonDownloadRequest* request, const void* data, uint32_t size) override;
    void OnComplete(quonDownloadRequest* request, int32_t status) override;

    quonResult downloadResult = QUON_RESULT_SUCCESS;
    quonResult finalResult = QUON_RESULT_SUCCESS;
    bool downloading = false;
    bool noVerification = false;
    uint8_t requestKind = QUON_CDN_KIND_DATA;
    uint32_t serverId = UINT32_MAX;  // server of the attempt

private:
    void Record(const quonFileInfo& file, const quonKey& archiveKey, uint64_t baseOffset,
                quonSpan eSpan, quonSpan cSpan, quonEncodingHeader* header,
                quonStreamerProgress progress, void* progressUser,
                quonSpanStreamCompletion completion, void* completionUser, uint32_t triedListId);
    quonResult Start();
    // Calls the starter's completion once.
    void Report(quonResult result, quonEncodingHeader* header, const quonSpan* spans,
                uint32_t count);
    void FreeRequest();
    static void OnStreamerDone(void* self, quonResult result, const quonSpan* badSpans,
                               uint32_t badSpanCount, uint32_t badBytes);
    static void ForwardProgress(void* self, uint64_t done, uint64_t total, uint64_t done2,
                                uint64_t total2);

    quonFileInfo file_{};
    quonLooseFileStorage* looseStorage_ = nullptr;
    const quonLooseFileRecord* looseRecord_ = nullptr;
    quonKey archiveKey_{};
    uint64_t baseOffset_ = 0;
    quonSpan eSpan_{};
    quonSpan cSpan_{};
    quonEncodingHeader* header_ = nullptr;
    quonStreamerProgress progress_ = nullptr;
    void* progressUser_ = nullptr;
    quonSpanStreamCompletion completion_ = nullptr;
    void* completionUser_ = nullptr;
    void* destination_ = nullptr;
    quonFileStreamerVariant streamer_;
    quonDownloadRequest* request_ = nullptr;
    uint32_t triedListId_ = 0;
    bool reported_ = false;
};
