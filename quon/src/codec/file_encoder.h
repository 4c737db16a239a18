#pragma once

#include <cstdint>

#include "quon/src/codec/block_codecs.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/result.h"

// Encodes content held whole in memory by an e-spec into one of the three
// encoded forms and computes its E-key.
class quonFileEncoder {
public:
    // framed: encode a non-block e-spec as "KVTE" + 0 and one lettered block.
    quonFileEncoder(const uint8_t* input, uint32_t inputSize, const char* eSpec,
                    const char* eSpecEnd, quonKeyGetterFunc keyGetter, void* user, bool framed);
    ~quonFileEncoder();
    quonFileEncoder(const quonFileEncoder&) = delete;
    quonFileEncoder& operator=(const quonFileEncoder&) = delete;

    // On success hands over the output (free it through the temporary
    // allocator), its size and the E-key; on failure frees the output.
    quonResult Encode(uint8_t** data, uint32_t* size, uint8_t eKey[16]);

private:
    quonResult Validate();
    quonResult Grow(uint32_t bytes);
    quonResult EnsureRoom(uint32_t bytes);
    quonResult Reserve(uint64_t bytes);
    uint64_t BlockBound(uint32_t size, const char* specifier, const char* specEnd);
    void ShrinkOutput();
    quonResult EncodeBlock(const uint8_t* in, uint32_t size, const char* specifier,
                           const char* specEnd, uint32_t blockIndex,
                           quonEncodingHeaderBlock* entry);
    quonResult EncodeInnerBlock(const uint8_t* in, uint32_t size, const char* specifier,
                                const char* specEnd, const char* wholeSpec,
                                const char* wholeSpecEnd);
    quonResult EncodeFile();
    quonResult EncodeBlockTable();
    void FreeOutput();

    const uint8_t* input_;
    uint32_t inputSize_;
    const char* eSpec_;
    const char* eSpecEnd_;
    quonKeyGetterFunc keyGetter_;
    void* user_;
    uint8_t* out_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t written_ = 0;
    quonEncodingKind kind_ = QUON_ENCODING_KIND_INVALID;
    quonBlockESpec blocks_{};
    uint64_t blockCount_ = 0;
    uint8_t eKey_[16] = {};
    quonZLibDeflateStream deflate_;  // shared by the blocks of one encoding
    bool framed_;
    bool dynamic_ = false;
};
