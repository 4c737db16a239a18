#pragma once

#include <cstdint>
#include <vector>

#include "core/zc/zc_md5.h"
#include "quon/src/codec/encoding_header.h"

// Checks the encoded bytes of one file, fed in order in pieces of any size,
// against its encoding key: a block-table file by its e-header (whose MD5 is
// the key) and then every block against the header's block hash; any other
// file by the MD5 of all its bytes. Keeps at most the e-header and one MD5
// context, never the file.
class quonEncodedFileVerifier {
public:
    quonEncodedFileVerifier() = default;
    ~quonEncodedFileVerifier() { Reset(); }
    quonEncodedFileVerifier(const quonEncodedFileVerifier&) = delete;
    quonEncodedFileVerifier& operator=(const quonEncodedFileVerifier&) = delete;

    // keySize: the key bytes compared (0 checks nothing).
    void Begin(const uint8_t* eKey, uint8_t keySize, uint32_t encodedSize);
    // False as soon as the bytes seen so far cannot be the key's file.
    bool Add(const uint8_t* data, uint32_t size);
    // After the last byte: true when the whole file matched its key.
    bool End();
    void Reset();

private:
    enum Mode : uint8_t { kUndecided, kWhole, kHeader, kBlocks, kFailed };

    bool Fail() {
        mode_ = kFailed;
        return false;
    }
    // Bytes of data used for the frame test and the e-header.
    uint32_t TakeHead(const uint8_t* data, uint32_t size);
    bool TakeBlocks(const uint8_t* data, uint32_t size);

    Mode mode_ = kUndecided;
    uint8_t key_[16] = {};
    uint8_t keySize_ = 0;
    uint32_t encodedSize_ = 0;
    uint32_t seen_ = 0;
    std::vector<uint8_t> head_;
    uint32_t headWanted_ = 0;
    quonEncodingHeader* header_ = nullptr;
    uint32_t block_ = 0;
    uint32_t blockFill_ = 0;
    zcMD5Context md5_{};
};
