#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/block_codecs.h"
#include "quon/src/codec/chunker.h"
#include "quon/src/codec/codec_streamer.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/codec/encoding_layout.h"

class quonEncryptionEncoder;

// Encodes one block (or an unframed file's whole content) by its e-spec.
// Input is reported as consumed only once its output has been produced.
class quonBlockStreamEncoder : public quonCodecStreamer {
public:
    ~quonBlockStreamEncoder() override;
    quonResult Initialize(uint32_t blockIndex, uint32_t blockSize, const char* eSpec,
                          const char* eSpecEnd, quonKeyGetterFunc keyGetter, void* user,
                          bool withLetter);
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;
    // All of the block's output has been produced.
    bool Finished() const;

private:
    quonResult CreateCodec(quonCodecStreamer** codec, quonEncodingKind* kind, uint32_t size,
                           const char* specifier, const char* specEnd, const char* wholeSpec,
                           const char* wholeSpecEnd, bool withLetter);
    quonResult ProcessEncrypted(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                                uint32_t* produced, uint32_t* consumed);

    quonCodecStreamer* codec_ = nullptr;  // the block's codec, or the inner codec when encrypted
    quonEncodingKind codecKind_ = QUON_ENCODING_KIND_INVALID;
    quonEncryptionEncoder* encryption_ = nullptr;
    uint32_t headerSize_ = 0;
    bool headerPending_ = false;
    uint8_t hold_[64];
    uint32_t holdCount_ = 0;
    uint32_t innerConsumed_ = 0;
    bool reported_ = false;
};

// Encodes content arriving in pieces into an encoded file. The header (or the
// single frame) is handed to the header callback: at the start for a frame,
// after the last block for a table. The caller places it in the space it
// reserved in front of the output (Initialize answers that size; 0 when it is
// only known at the end).
class quonFileStreamEncoder : public quonCodecStreamer {
public:
    typedef quonResult (*HeaderCallback)(void* user, const uint8_t* header, uint32_t size);

    ~quonFileStreamEncoder() override;
    quonResult Initialize(uint32_t contentSize, const char* eSpec, bool framed,
                          HeaderCallback headerCallback, void* user, uint32_t* headerSize,
                          quonKeyGetterFunc keyGetter, void* keyUser);
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    quonResult BlockStep(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                         uint32_t* produced, uint32_t* consumed);
    quonResult NextBlock(const uint8_t* in, uint32_t inLength, bool* started);
    quonResult FinishTable();

    quonCodecStreamer* codec_ = nullptr;
    quonBlockStreamEncoder* block_ = nullptr;
    quonChunker* chunker_ = nullptr;
    uint32_t contentSize_ = 0;
    const char* eSpec_ = "";
    const char* eSpecEnd_ = "";
    quonEncodingKind kind_ = QUON_ENCODING_KIND_INVALID;
    HeaderCallback headerCallback_ = nullptr;
    void* headerUser_ = nullptr;
    quonKeyGetterFunc keyGetter_ = nullptr;
    void* keyUser_ = nullptr;
    quonBlockESpec blocks_{};
    zcArray<quonEncodingHeaderBlock> table_{quonGetTemporaryAllocator()};
    zcArray<uint8_t> contentHashes_{quonGetTemporaryAllocator()};
    uint32_t headerSize_ = 0;
    bool framed_ = false;
    bool emitFrame_ = false;
    bool blockTable_ = false;
    bool headerWritten_ = false;
    uint64_t consumedTotal_ = 0;
    uint32_t entry_ = 0;
    uint32_t blocksDoneInEntry_ = 0;
    uint32_t blockProduced_ = 0;
    uint32_t blockConsumed_ = 0;
    zcMD5Context encodedMd5_{};
    zcMD5Context contentMd5_{};
};
