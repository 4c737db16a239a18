#pragma once

#include <cstdint>

#include "core/zc/zc_md5.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/file_streamer/file_streamer.h"
#include "quon/src/loose_file/loose_file_handle.h"
#include "quon/src/loose_file/loose_file_record.h"

struct quonLooseFileStorage;

// Turns the encoded bytes of one file, as they arrive, into its decoded
// content in a loose file of the install: every block (or the whole file) is
// verified, what is good is written at its decoded position, bad or missing
// encoded spans are recorded, and the e-header is kept in the storage's
// e-header cache container.
class quonLooseFileStreamer : public quonFileStreamerBase {
public:
    static constexpr uint32_t kDefaultHeaderRoom = 652;

    quonLooseFileStreamer() { md5_.Init(); }
    quonLooseFileStreamer(quonLooseFileStreamer&& other) noexcept;
    quonLooseFileStreamer(const quonLooseFileStreamer&) = delete;
    quonLooseFileStreamer& operator=(const quonLooseFileStreamer&) = delete;
    ~quonLooseFileStreamer() override { Reset(); }

    quonResult Prepare(quonInstance* instance, quonLooseFileStorage* storage,
                       const quonLooseFileRecord* record, quonSpan eSpan,
                       quonStreamerCompletion completion, quonStreamerProgress progress, void* user,
                       const quonEncodingHeader* header, bool writeEHeader);

    uint32_t GetStreamedOffset() override { return encodedPos_; }
    uint32_t GetStreamedBytes() override { return encodedPos_ - eSpan_.offset; }
    void OnData(const uint8_t* data, uint32_t size) override;
    void Finish() override;
    uint32_t GetEncodingHeaderSize() override { return headerBytesSize_; }
    quonEncodingHeader* TakeEncodingHeader() override;

    // Finish then also finishes the loose file (quonLooseFileStorage::
    // FinishFile) when every byte came, on the thread that ends the stream,
    // and reports its answer.
    void FinishFileAtEnd() { finishesFile_ = true; }
    // True when the stream was whole and good and finishing the file failed.
    bool FileFinishFailed() const { return fileFinishFailed_; }

    quonResult Result() const { return result_; }
    // Bytes held for decoding (the partial block and the decode buffer).
    uint32_t HeldBytes() const { return pending_.Capacity() + blockBuffer_.Capacity(); }

private:
    void Reset();
    void Merge(quonResult failure) { result_ = quonMergeLooseStreamResult(result_, failure); }
    void DataError() { result_ = quonStreamDataError(result_, true); }
    uint32_t SpanEnd() const { return eSpan_.offset + eSpan_.size; }
    bool IsBlockTable() const { return kind_ == QUON_ENCODING_KIND_BLOCK_TABLE; }
    void LogWithCKey(unsigned severity, const char* format);

    void Process(const uint8_t* data, uint32_t size);
    void WriteDecoded(const uint8_t* data, uint32_t size);
    uint32_t OnHeaderData(const uint8_t* data, uint32_t size);
    void OnBlockData(const uint8_t* data, uint32_t size);
    void DecodeBlock(const uint8_t* block);
    void OnPlainData(const uint8_t* data, uint32_t size);
    void OnPayload(const uint8_t* data, uint32_t size);
    void Inflate(const uint8_t* data, uint32_t size);
    void DecodeCollected();
    // The e-header received for the cache is stored as the file finishes
    // (with the other headers of its finish batch when it has one).
    void StoreEncodingHeader();
    bool KeepsHeader(quonKeptHeader* out) override;
    void HeaderStored(quonResult result) override;
    void RunCompletion() override;
    void FailFinish(quonResult result) override {
        result_ = result;
        fileFinishFailed_ = true;
    }

    quonLooseFileStorage* storage_ = nullptr;
    const quonLooseFileRecord* record_ = nullptr;
    quonSpan eSpan_{};
    bool framed_ = false;
    bool writeEHeader_ = false;
    quonLooseFileHandleVariant handle_;
    bool handleDone_ = false;    // the whole content was written and the handle closed
    bool newTemporary_ = false;  // ...into a new file's temporary (WritesNewTemporary)
    quonEncodingKind kind_ = 0;
    bool decodeWhole_ = false;  // collected and decoded at once at the end
    uint32_t encodedPos_ = 0;
    uint32_t writePos_ = 0;
    uint32_t decodedWritten_ = 0;
    quonResult result_ = 0;
    quonStreamerBytes pending_;
    quonStreamerBytes blockBuffer_;
    bool failed_ = false;
    quonStreamerSpans badSpans_;
    quonSpan cSpan_{};
    quonStreamerBytes headerBytes_;  // the e-header as received, for the cache
    uint32_t headerBytesSize_ = 0;
    const quonEncodingHeader* header_ = nullptr;
    bool ownsHeader_ = false;
    uint32_t firstBlock_ = 0;
    uint32_t endBlock_ = 0;
    uint32_t block_ = 0;
    uint32_t frameSeen_ = 0;  // bytes of the frame and codec letter passed so far
    zcMD5Context md5_;
    // The content bytes written in order from the first, and whether every
    // one of them is a stored or inflated copy of encoded bytes ('N' and 'Z'
    // blocks, or a whole file of either) that were checked against the
    // encoding key: then the file holds its content once it has its size.
    uint32_t inOrder_ = 0;
    bool plainDecode_ = true;
    bool finishesFile_ = false;
    bool fileFinishFailed_ = false;
    quonStreamerInflater inflater_;
};
