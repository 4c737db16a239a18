#pragma once

#include <cstdint>
#include <mutex>

#include "core/zc/zc_array.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/block_codecs.h"
#include "quon/src/codec/codec_streamer.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/codec/encoding_layout.h"

// Buffered codec streams: a writer pushes encoded (or plain) bytes in, a
// reader pulls the codec's output; the stream keeps only the input the codec
// has not consumed yet.
class quonCodecStream {
public:
    virtual ~quonCodecStream() = default;
    virtual quonResult Write(const uint8_t* data, uint32_t length) = 0;
    virtual quonResult Read(uint8_t* out, uint32_t outCapacity, uint32_t* produced,
                            uint32_t* consumed) = 0;

    static void* operator new(size_t size) noexcept {
        return quonGetTemporaryAllocator()->AllocateAt(size, 8, __FILE__, __LINE__);
    }
    static void operator delete(void* block) noexcept { quonGetTemporaryAllocator()->Free(block); }
};

typedef void (*quonCodecStreamWriteCallback)(void* user, quonCodecStream* stream, uint32_t written);
typedef void (*quonCodecStreamReadCallback)(void* user, quonCodecStream* stream, uint32_t produced,
                                            uint32_t consumed);

// One decoded block: the codec chosen by the block's letter, or by an e-spec.
class quonBlockStreamDecoder : public quonCodecStreamer {
public:
    ~quonBlockStreamDecoder() override;
    quonResult Initialize(uint32_t blockIndex, uint32_t encodedSize, const char* eSpec,
                          const char* eSpecEnd, quonKeyGetterFunc keyGetter, void* user,
                          bool byLetter);
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    quonResult Choose(uint8_t letter);

    quonCodecStreamer* inner_ = nullptr;
    quonKeyGetterFunc keyGetter_ = nullptr;
    void* user_ = nullptr;
    uint32_t blockIndex_ = 0;
    uint32_t encodedSize_ = 0;
    bool chooseOnFirstByte_ = true;
    uint64_t consumedTotal_ = 0;
};

// Decodes an unframed, single-frame or block-table file, or a span of a
// block-table file whose header is given.
class quonFileStreamDecoder : public quonCodecStreamer {
public:
    struct Params {
        uint8_t eKey[16] = {};
        const char* eSpec = nullptr;  // null or empty: a framed file
        uint8_t keySize = 16;
        quonSpan cSpan{};  // with a given header: the content to produce
        quonSpan eSpan{};  // the encoded bytes that will be pushed
        quonKeyGetterFunc keyGetter = nullptr;
        void* keyUser = nullptr;
        bool framed = false;                         // input starts with "KVTE" + 0
        const quonEncodingHeader* header = nullptr;  // given header (not owned)
    };

    explicit quonFileStreamDecoder(const Params& params);
    ~quonFileStreamDecoder() override;
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    quonResult Start(uint8_t* in, uint32_t inLength, uint32_t* consumed);
    quonResult BlockStep(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                         uint32_t* produced, uint32_t* consumed);

    quonCodecStreamer* inner_ = nullptr;
    quonEncodingHeader* ownedHeader_ = nullptr;
    const quonEncodingHeader* header_ = nullptr;
    Params params_;
    quonEncodingKind kind_;
    bool headerGiven_;
    bool initialising_ = true;
    uint64_t decodedPosition_ = 0;
    uint64_t encodedPosition_ = 0;
    uint32_t endBlock_ = 0, block_ = 0;
    quonBlockStreamDecoder* blockDecoder_ = nullptr;
    uint32_t blockProduced_ = 0, blockConsumed_ = 0;
};

// Strips the encryption from one 'E' block: the output is the inner block,
// letter included.
class quonBlockStreamDecrypter : public quonCodecStreamer {
public:
    quonBlockStreamDecrypter(uint32_t blockIndex, uint32_t encodedSize, quonKeyGetterFunc keyGetter,
                             void* user)
        : keyGetter_(keyGetter), user_(user), blockIndex_(blockIndex), encodedSize_(encodedSize) {}
    ~quonBlockStreamDecrypter() override;
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    quonCodecStreamer* decoder_ = nullptr;
    quonKeyGetterFunc keyGetter_;
    void* user_;
    uint32_t blockIndex_;
    uint32_t encodedSize_;
    bool firstByte_ = true;
    uint64_t consumedTotal_ = 0;
};

// Produces the same block-table file without the encryption of its blocks;
// the new encoding header goes to the header callback at the end.
class quonFileStreamDecrypter : public quonCodecStreamer {
public:
    typedef quonResult (*HeaderCallback)(void* user, const uint8_t* header, uint32_t size);

    quonFileStreamDecrypter(const uint8_t eKey[16], uint8_t keySize, HeaderCallback callback,
                            void* callbackUser, quonKeyGetterFunc keyGetter, void* keyUser);
    ~quonFileStreamDecrypter() override;
    quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                       uint32_t* produced, uint32_t* consumed) override;

private:
    quonBlockStreamDecrypter* decrypter_ = nullptr;
    quonEncodingHeader* header_ = nullptr;
    uint8_t eKey_[16];
    uint8_t keySize_;
    uint32_t headerSize_ = 0;
    HeaderCallback callback_;
    void* callbackUser_;
    quonKeyGetterFunc keyGetter_;
    void* keyUser_;
    bool initialising_ = true;
    bool headerSent_ = false;
    uint32_t block_ = 0;
    zcMD5Context md5_{};
    uint32_t blockProduced_ = 0, blockConsumed_ = 0;
};

// A stream over one streamer T, with its own input buffer and lock.
template <class T>
class quonCodecStreamImpl : public quonCodecStream {
public:
    template <class... Args>
    explicit quonCodecStreamImpl(Args&&... args)
        : input_(quonGetTemporaryAllocator()), streamer_(static_cast<Args&&>(args)...) {}

    void SetCallbacks(quonCodecStreamWriteCallback onWrite, quonCodecStreamReadCallback onRead,
                      void* user) {
        onWrite_ = onWrite;
        onRead_ = onRead;
        user_ = user;
    }
    T& Streamer() { return streamer_; }

    quonResult Write(const uint8_t* data, uint32_t length) override {
        if (!data || length == 0) return QUON_RESULT_INVALID_PARAMETER;
        std::lock_guard<std::mutex> hold(lock_);
        const uint32_t at = input_.Count();
        if (uint64_t(at) + length > UINT32_MAX || !input_.Resize(at + length)) {
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        memcpy(input_.Data() + at, data, length);
        if (onWrite_) onWrite_(user_, this, length);
        return QUON_RESULT_SUCCESS;
    }

    quonResult Read(uint8_t* out, uint32_t outCapacity, uint32_t* produced,
                    uint32_t* consumed) override {
        *produced = *consumed = 0;
        if (!out) return QUON_RESULT_INVALID_PARAMETER;
        std::lock_guard<std::mutex> hold(lock_);
        uint8_t empty = 0;
        uint8_t* in = input_.Count() ? input_.Data() : &empty;
        const quonResult result =
            streamer_.Process(out, outCapacity, in, input_.Count(), produced, consumed);
        if (result == QUON_RESULT_SUCCESS && (*produced || *consumed)) {
            const uint32_t left = input_.Count() - *consumed;
            if (left) memmove(input_.Data(), input_.Data() + *consumed, left);
            input_.Resize(left);
            if (onRead_) onRead_(user_, this, *produced, *consumed);
        }
        return result;
    }

    uint32_t Buffered() {
        std::lock_guard<std::mutex> hold(lock_);
        return input_.Count();
    }

private:
    quonCodecStreamWriteCallback onWrite_ = nullptr;
    quonCodecStreamReadCallback onRead_ = nullptr;
    void* user_ = nullptr;
    zcArray<uint8_t> input_;
    T streamer_;
    std::mutex lock_;
};

using quonDecoderCodecStream = quonCodecStreamImpl<quonFileStreamDecoder>;

// A decoder stream on the temporary allocator; null when memory ran out.
quonDecoderCodecStream* quonCreateDecoderCodecStream(const quonFileStreamDecoder::Params& params);
