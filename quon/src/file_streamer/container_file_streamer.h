#pragma once

#include <cstdint>

#include "core/zc/zc_md5.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/container/container.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/file_streamer/file_streamer.h"

class quonHandleWriteGroup;

// Stores the encoded bytes of a file, or of a block-aligned span of it, in
// the instance's main container as they arrive, checks them block by block
// or as a whole, and decodes the verified data into the caller's buffer when
// one is given. Spans found bad are removed from the container again so that
// they stay non-resident and can be fetched once more.
class quonContainerFileStreamer : public quonFileStreamerBase {
public:
    // Options.
    static constexpr uint32_t kNoVerify = 2;
    // Mode bits.
    static constexpr uint32_t kWholeFile = 1;
    static constexpr uint32_t kStopped = 2;
    static constexpr uint32_t kOwnsHeader = 4;
    static constexpr uint32_t kDecodeAtEnd = 8;
    static constexpr uint32_t kFramed = 16;
    static constexpr uint32_t kSingleFrame = 32;  // a frame without an e-spec, told by its bytes

    quonContainerFileStreamer() { md5_.Init(); }
    quonContainerFileStreamer(quonContainerFileStreamer&& other) noexcept;
    quonContainerFileStreamer(const quonContainerFileStreamer&) = delete;
    quonContainerFileStreamer& operator=(const quonContainerFileStreamer&) = delete;
    ~quonContainerFileStreamer() override { Reset(); }

    quonResult PrepareSpan(quonInstance* instance, const quonFileInfo* file, quonSpan eSpan,
                           quonStreamerCompletion completion, quonEncodingHeader* header,
                           void* destination, uint32_t destinationSize, uint32_t options,
                           quonStreamerProgress progress, void* user,
                           vskDynamicHandle* writeHandle);
    // The whole encoded file, stored and checked, nothing decoded.
    quonResult PrepareFile(quonInstance* instance, const quonFileInfo* file,
                           quonStreamerCompletion completion, quonStreamerProgress progress,
                           void* user, vskDynamicHandle* writeHandle);

    uint32_t GetStreamedOffset() override;
    uint32_t GetStreamedBytes() override { return GetStreamedOffset() - eSpan_.offset; }
    void OnData(const uint8_t* data, uint32_t size) override;
    void Finish() override;
    uint32_t GetEncodingHeaderSize() override { return headerSize_; }
    quonEncodingHeader* TakeEncodingHeader() override;

    // From now until the next Prepare, writes through the write handle are
    // collected in `group` instead of going out at once; the caller has the
    // group store them before Finish and keeps the bytes it handed to OnData
    // valid until then (bytes the streamer holds itself, a header or block
    // split over pieces, the group copies).
    void SetWriteGroup(quonHandleWriteGroup* group) { writeGroup_ = group; }
    // A collected write failed: logged and counted as a direct write failure
    // is (its span bad, or the spans of a first part of `split` bytes and the
    // rest).
    void OnWriteFailed(uint32_t offset, uint32_t size, uint32_t split, quonResult result);

    quonResult Result() const { return result_; }
    const quonStreamerSpans& BadSpans() const { return badSpans_; }

private:
    quonResult PrepareCommon(quonInstance* instance, const quonFileInfo* file,
                             quonStreamerCompletion completion, quonStreamerProgress progress,
                             void* user, vskDynamicHandle* writeHandle);
    void Reset();
    void Fail(quonResult failure) { result_ = quonMergeContainerStreamResult(result_, failure); }
    void DataError() { result_ = quonStreamDataError(result_, false); }
    void Stop(uint32_t consumed);
    void AddBad(uint32_t offset, uint32_t size) { badSpans_.Add(quonSpan{offset, size}); }
    uint32_t SpanEnd() const { return eSpan_.offset + eSpan_.size; }
    bool HasDestination() const { return destination_ != nullptr; }
    bool Verifying() const { return (options_ & kNoVerify) == 0; }
    // Whether the bytes are taken as one whole (no block table to walk).
    bool StreamsWhole() const;
    // Whether the stream carries the 8-byte frame before one codec block.
    bool FramedStream() const;
    uint32_t NextOffset() const;
    void Process(const uint8_t* data, uint32_t size);
    void ProcessPieces(const uint8_t* data, uint32_t size);

    // Stores bytes at an encoded offset through the handle or by E-key, or
    // hands them to the write group (`split` as for OnWriteFailed); false
    // when a write made here failed.
    bool WriteStreamedData(const uint8_t* data, uint32_t size, uint32_t offset, uint32_t split = 0);
    void LogWriteFailure(uint32_t offset, uint32_t size, quonResult result);
    // Copies decoded bytes to the destination at the decoded position.
    bool CopyDecoded(const uint8_t* data, uint32_t size);

    void OnWholeData(const uint8_t* data, uint32_t size);
    // Collects and parses the e-header; answers the bytes of `data` used.
    uint32_t OnHeaderData(const uint8_t* data, uint32_t size);
    void OnBlockData(const uint8_t* data, uint32_t size);
    // Writes a held e-header alone.
    void WriteHeldHeader();
    // Verifies a complete block (and decodes it for a destination); false
    // when it must not be stored.
    bool CheckBlock(const uint8_t* block);
    void Inflate(const uint8_t* data, uint32_t size, bool last);

    void RunCompletion() override;

    quonStreamerSpans badSpans_;
    quonFileInfo file_{};
    quonKey eKey_{};
    quonEncodingKind kind_ = 0;
    bool rawPrefix_ = false;
    quonSpan eSpan_{};
    quonSpan cSpan_{};
    quonStreamerBytes pending_;
    quonStreamerBytes decodeBuffer_;
    quonStreamerInflater inflater_;
    vskDynamicHandle* writeHandle_ = nullptr;
    quonHandleWriteGroup* writeGroup_ = nullptr;
    // The bytes of the running OnData call (those a write group may take).
    const uint8_t* callData_ = nullptr;
    uint32_t callSize_ = 0;
    quonEncodingHeader* header_ = nullptr;
    // Within one OnData call: where the e-header's bytes began in the data
    // (null when they began in an earlier call), and a parsed e-header whose
    // write waits to go out with the blocks that follow it.
    const uint8_t* headerFrom_ = nullptr;
    const uint8_t* heldHeader_ = nullptr;
    uint32_t heldHeaderOffset_ = 0;
    uint32_t headerSize_ = 0;
    uint32_t headerWanted_ = 0;  // bytes the header parse needs next
    uint32_t firstBlock_ = 0;
    uint32_t endBlock_ = 0;
    uint32_t block_ = 0;  // the next block to complete
    uint32_t encodedPos_ = 0;
    uint32_t decodedPos_ = 0;
    zcMD5Context md5_;
    uint8_t* destination_ = nullptr;
    uint32_t destinationSize_ = 0;
    uint32_t options_ = 0;
    uint32_t mode_ = 0;
    quonResult result_ = 0;
};
