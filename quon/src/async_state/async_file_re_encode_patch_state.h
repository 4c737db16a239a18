#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/zc/zc_md5.h"
#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/container/read_queue.h"
#include "quon/src/patch/patch_index.h"

// Progress of a re-encode patch: (user, bytes written, target encoded size).
typedef void (*quonReEncodePatchProgress)(void* user, uint64_t written, uint64_t total);

class quonCodecStreamer;
class quonFileStreamEncoder;

// Produces a container file whose content the container already holds under
// another encoding (another e-spec, or the same blocks encrypted): the base's
// encoded bytes are streamed out of the container through a read buffer and
// either decrypted block by block, or decoded and encoded again by the
// target's e-spec, within a working budget of at most 100 MiB split between
// the read, decoded and encoded buffers. What is written under the target's
// encoding key is hashed on the way and checked against that key.
class quonAsyncFileReEncodePatchState : public quonAsyncStagedState {
public:
    enum : uint32_t { kStageNew = 0, kStageSetUp = 3, kStageFinished = 4, kStagePump = 5 };
    static constexpr uint32_t kBudgetLimit = 104857600;

    quonAsyncFileReEncodePatchState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                    void* userData, uint64_t opId);
    ~quonAsyncFileReEncodePatchState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_FILE_REENCODE_PATCH; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // The entry's e-spec text and the target's must outlive the state.
    // Called once, right after the launch, under the lock.
    void Start(const quonFileTarget& target, const quonPatchEntry& entry,
               quonReEncodePatchProgress progress, void* progressUser, uint32_t budget,
               uint32_t* reserved, quonTaskScheduler* scheduler);

    // The bytes of the three buffers the set-up chose; for tests.
    uint64_t BufferBytes() const { return bufferBytes_; }

private:
    // A buffer whose first `fill` bytes wait to be used.
    struct Buffer {
        std::vector<uint8_t> bytes;
        uint32_t fill = 0;
        uint8_t* End() { return bytes.data() + fill; }
        uint32_t Room() const { return uint32_t(bytes.size()) - fill; }
        void Drop(uint32_t n);
    };

    quonResult SetUp();
    quonResult Pump();
    quonResult WriteOut(Buffer* from, bool* moved);
    quonResult Conclude();
    void Report();
    static quonResult OnHeader(void* user, const uint8_t* header, uint32_t size);
    static void OnBaseRead(void* user, quonResult result);

    quonFileTarget target_{};
    quonPatchEntry entry_{};
    quonKey baseKey_{};
    quonReEncodePatchProgress progress_ = nullptr;
    void* progressUser_ = nullptr;
    uint32_t budget_ = 0;
    uint32_t baseEncodedSize_ = 0;
    bool reserved_ = false;
    uint32_t baseHeaderSize_ = 0, targetHeaderSize_ = 0;
    bool decryptOnly_ = false, targetTable_ = false;
    std::unique_ptr<quonCodecStreamer> decoder_;  // the decoder, or the decrypter
    std::unique_ptr<quonFileStreamEncoder> encoder_;
    // read: the base's encoded bytes; middle: decoded content, or the
    // decrypted blocks; encoded: the encoder's output.
    Buffer read_, middle_, encoded_;
    uint64_t readOffset_ = 0, decoded_ = 0, writePosition_ = 0, reported_ = 0;
    bool headerWritten_ = false;
    uint64_t bufferBytes_ = 0;
    // The base read queued or in flight, and its size.
    quonReadRequest* readRequest_ = nullptr;
    bool reading_ = false;
    uint32_t readSize_ = 0;
    zcMD5Context md5_{};
};
