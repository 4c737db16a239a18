#pragma once

#include <zlib.h>

#include <cstdint>

#include "quon/src/codec/block_codecs.h"
#include "quon/src/codec/codec_streamer.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/ostrevin/salsa20.h"

// Streaming codecs: the same codecs as the one-shot functions, taking input
// and output in pieces.

class quonUncompressedDecoder : public quonCodecStreamer {
public:
    explicit quonUncompressedDecoder(bool expectLetter) : expectLetter_(expectLetter) {}
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    uint64_t copied_ = 0;
    bool expectLetter_;
};

class quonUncompressedEncoder : public quonCodecStreamer {
public:
    quonUncompressedEncoder(bool writeLetter, uint32_t total)
        : writeLetter_(writeLetter), total_(total) {}
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;
    bool Finished() const { return !writeLetter_ && copied_ == total_; }

private:
    uint64_t copied_ = 0;
    bool writeLetter_;
    uint32_t total_;
};

class quonZLibDecoder : public quonCodecStreamer {
public:
    quonZLibDecoder(uint32_t expectedEncodedSize, bool expectLetter)
        : expected_(expectedEncodedSize), expectLetter_(expectLetter) {}
    ~quonZLibDecoder() override;
    quonResult Init();
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;
    // True once inflate reached the end of the stream (its Adler-32 checked).
    bool Ended() const { return ended_; }

private:
    uint32_t expected_;
    uint32_t consumedTotal_ = 0;
    bool expectLetter_;
    bool initialised_ = false;
    bool ended_ = false;
    z_stream stream_{};
};

class quonZLibEncoder : public quonCodecStreamer {
public:
    // windowBits already chosen (from the size when the e-spec asks for it).
    quonZLibEncoder(uint32_t totalInput, bool writeLetter)
        : total_(totalInput), writeLetter_(writeLetter) {}
    ~quonZLibEncoder() override;
    quonResult Init(int32_t level, int32_t windowBits);
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;
    bool Finished() const { return finished_; }

private:
    uint32_t total_;
    uint32_t consumed_ = 0;  // reported to the caller
    uint32_t held_ = 0;      // taken by deflate, not reported yet
    bool outputPending_ = false;
    bool writeLetter_;
    bool initialised_ = false;
    bool finished_ = false;
    z_stream stream_{};
};

// Decrypts an 'E' block (header first) or, for an encrypted unframed file,
// the payload with a key id and IV known from the e-spec.
class quonEncryptionDecoder : public quonCodecStreamer {
public:
    // An 'E' block of encodedSize bytes; with decodeInner the decrypted inner
    // block is decoded by its letter, else it is copied out as it is.
    quonEncryptionDecoder(uint32_t encodedSize, uint32_t blockIndex, quonKeyGetterFunc keyGetter,
                          void* user, bool decodeInner);
    ~quonEncryptionDecoder() override;
    // An unframed encrypted payload: no header; the inner kind is known.
    quonResult InitUnframed(const quonEncryptionParams& params, quonEncodingKind innerKind);
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    quonResult ParseHeader(const uint8_t* in, uint32_t inLength, uint32_t* headerSize);
    quonResult HeaderTooLong(uint32_t needed) const;
    quonResult CreateInner(uint8_t first);

    uint32_t encodedSize_;
    uint32_t blockIndex_;
    quonKeyGetterFunc keyGetter_;
    void* user_;
    uint8_t key_[16] = {};
    uint8_t iv_[8] = {};
    bool headerExpected_ = true;
    uint32_t headerSize_ = 0;
    uint32_t decrypted_ = 0;  // payload bytes decrypted
    uint32_t consumed_ = 0;   // payload bytes consumed
    quonSalsa20State state_{};
    bool decodeInner_;
    bool innerByLetter_ = true;
    quonEncodingKind innerKind_ = QUON_ENCODING_KIND_INVALID;
    quonCodecStreamer* inner_ = nullptr;
};

class quonEncryptionEncoder : public quonCodecStreamer {
public:
    // dataSize 0 = unknown.
    quonEncryptionEncoder(uint32_t dataSize, uint32_t blockIndex, const uint8_t keyName[8],
                          const uint8_t* iv, uint32_t ivLength, quonKeyGetterFunc keyGetter,
                          void* user, bool writeHeader);
    ~quonEncryptionEncoder() override;
    // Fetches the key: 13 when it is unknown.
    quonResult Init();
    uint32_t HeaderSize() const { return kQuonEncryptionHeaderBaseSize + ivLength_; }
    // Makes the size known once the last piece is about to be offered.
    void SetDataSize(uint32_t size) { dataSize_ = size; }
    uint32_t Encrypted() const { return encrypted_; }
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    uint32_t dataSize_;
    uint32_t blockIndex_;
    uint8_t keyName_[8];
    uint8_t iv_[8] = {};
    uint32_t ivLength_;
    quonKeyGetterFunc keyGetter_;
    void* user_;
    uint8_t key_[16] = {};
    bool writeHeader_;
    uint32_t consumed_ = 0;
    uint32_t encrypted_ = 0;  // counted from the start of the data
    quonSalsa20State state_{};
};

class quonLZ4HCDecoder : public quonCodecStreamer {
public:
    quonResult Process(uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t* produced,
                       uint32_t* consumed) override;
};

class quonLZ4HCEncoder : public quonCodecStreamer {
public:
    quonResult Process(uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t* produced,
                       uint32_t* consumed) override;
};

class quonBCPackDecoder : public quonCodecStreamer {
public:
    quonBCPackDecoder(uint32_t encodedSize, uint32_t offered, uint32_t bcn)
        : encodedSize_(encodedSize), offered_(offered), bcn_(bcn) {}
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    uint32_t encodedSize_, offered_, bcn_;
};

class quonBCPackEncoder : public quonCodecStreamer {
public:
    quonBCPackEncoder(uint32_t inputSize, uint32_t bcn) : inputSize_(inputSize), bcn_(bcn) {}
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    uint32_t inputSize_, bcn_;
};

// Factories: null result with the failure in *result.
quonCodecStreamer* quonCreateUncompressedDecoder(bool expectLetter);
quonCodecStreamer* quonCreateZLibDecoder(uint32_t expectedEncodedSize, bool expectLetter,
                                         quonResult* result);
// The stream decoder of a kind that needs nothing but its data: none, z, and
// LZ4HC (disabled: logged and refused with QUON_RESULT_NOT_SUPPORTED). False
// for any other kind, which the caller decodes its own way; otherwise
// `*decoder` and `*result` are set (QUON_RESULT_UNKNOWN_FAILURE when the
// decoder could not be made).
bool quonCreatePlainDecoder(quonEncodingKind kind, uint32_t encodedSize, bool expectLetter,
                            quonCodecStreamer** decoder, quonResult* result);
// The kind of those that a block's first byte names ('N', 'Z', '4'), or
// QUON_ENCODING_KIND_INVALID for any other byte.
quonEncodingKind quonPlainKindOfLetter(uint8_t letter);
quonCodecStreamer* quonCreateZLibEncoder(uint32_t totalInput, int32_t level, int32_t windowBits,
                                         bool writeLetter, quonResult* result);
quonCodecStreamer* quonCreateEncryptionDecoder(uint32_t encodedSize, uint32_t blockIndex,
                                               quonKeyGetterFunc keyGetter, void* user,
                                               bool decodeInner);
