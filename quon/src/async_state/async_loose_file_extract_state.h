#pragma once

#include <cstdint>

#include "quon/src/async_state/async_state.h"
#include "quon/src/container/container.h"
#include "quon/src/file_streamer/file_streamer_variant.h"
#include "quon/src/loose_file/loose_file_record.h"

struct quonLooseFileStorage;

// Progress of an extraction: (user, instance, decoded bytes written, decoded
// size of the file).
typedef void (*quonLooseExtractProgress)(void* user, quonInstance* instance, uint64_t written,
                                         uint64_t size);

// Moves one file out of the instance's main container into a loose file of
// the install: reads the encoded file in pieces of at most 512 KiB, feeds
// them to a loose file streamer (which verifies, decodes and writes them)
// and finally removes the file from the container, unless told to keep it.
class quonAsyncLooseFileExtractState : public quonAsyncStagedState {
public:
    enum : uint32_t { kStagePrepare = 3, kStageRead = 4, kStageFeed = 5, kStageFinishing = 6 };
    static constexpr uint32_t kMaxPieceSize = 524288;

    quonAsyncLooseFileExtractState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                   void* userData, uint64_t opId);
    ~quonAsyncLooseFileExtractState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_LOOSE_FILE_EXTRACT; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // The entry and the storage outlive the state. With useAlternative the
    // entry's alternative file is extracted (without storing its e-header);
    // with reEncodeBase the content is decoded out of the entry's re-encode
    // base in the container (its base), likewise.
    // Without an entry or storage the state finishes with 3. Called once,
    // right after the launch, under the lock.
    void Initialize(const quonLooseFileRecord* entry, quonLooseFileStorage* storage,
                    bool useAlternative, quonLooseExtractProgress progress, void* progressUser,
                    bool keepInContainer, bool reEncodeBase = false);

private:
    struct ReadRequest : quonContainerRequest {
        quonAsyncLooseFileExtractState* state = nullptr;
    };

    quonResult Prepare();
    quonResult StartRead();
    quonResult Feed();
    const quonLooseFileRecord* Record() const {
        return useAlternative_ || reEncodeBase_ ? &alternative_ : entry_;
    }
    void FreeBuffer();

    static void OnReadComplete(quonContainerRequest* request, quonResult result, uint32_t bytes,
                               uint32_t reserved);
    static void OnStreamerDone(void* user, quonResult result, const quonSpan* badSpans,
                               uint32_t badSpanCount, uint32_t badBytes);
    static void OnStreamerProgress(void* user, uint64_t done, uint64_t total, uint64_t done2,
                                   uint64_t total2);

    const quonLooseFileRecord* entry_ = nullptr;
    quonLooseFileStorage* storage_ = nullptr;
    bool useAlternative_ = false;
    bool reEncodeBase_ = false;
    quonLooseFileRecord alternative_;
    uint32_t encodedSize_ = 0;
    quonLooseExtractProgress progress_ = nullptr;
    void* progressUser_ = nullptr;
    bool keepInContainer_ = false;
    quonFileStreamerVariant streamer_;
    uint32_t bytesRead_ = 0;
    uint32_t pieceSize_ = 0;
    uint8_t* buffer_ = nullptr;
    ReadRequest read_;
    bool reading_ = false;
    uint32_t lastReadBytes_ = 0;
};
