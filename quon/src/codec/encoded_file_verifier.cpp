/*
 * Checks a file as it streams past, in the order Begin, Add for each piece, End. Add gathers the
 * first bytes in head_ until TakeHead can choose between one MD5 over everything and a block
 * table; for a table it then gathers and parses the header, and TakeBlocks hashes block by block.
 * The modes share md5_, which is restarted at each change of subject. A failure sticks until Reset
 * or Begin.
 */
#include "quon/src/codec/encoded_file_verifier.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kFrameBytes = 8;

uint32_t ReadBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

void quonEncodedFileVerifier::Reset() {
    quonEncodingHeaderDestroy(header_);
    header_ = nullptr;
    head_.clear();
    mode_ = kUndecided;
    seen_ = 0;
    block_ = 0;
    blockFill_ = 0;
}

void quonEncodedFileVerifier::Begin(const uint8_t* eKey, uint8_t keySize, uint32_t encodedSize) {
    Reset();
    keySize_ = std::min<uint8_t>(keySize, 16);
    // Copies 16 bytes whatever keySize is, so eKey must point to at least that many.
    std::memcpy(key_, eKey, 16);
    encodedSize_ = encodedSize;
    headWanted_ = kFrameBytes;
    md5_.Init();
}

uint32_t quonEncodedFileVerifier::TakeHead(const uint8_t* data, uint32_t size) {
    const uint32_t take = std::min<uint32_t>(size, headWanted_ - uint32_t(head_.size()));
    head_.insert(head_.end(), data, data + take);
    if (head_.size() < headWanted_) return take;
    if (mode_ == kUndecided) {
        // "KVTE" with a non-zero header size starts a block table; anything
        // else (a bare frame included) is checked as one whole.
        const bool table = std::memcmp(head_.data(), "KVTE", 4) == 0 && ReadBE32(&head_[4]) != 0;
        if (!table) {
            mode_ = kWhole;
            // These bytes were held back while the mode was open, so they must be hashed before
            // the rest of the piece.
            md5_.Update(head_.data(), uint32_t(head_.size()));
            head_.clear();
            return take;
        }
        mode_ = kHeader;
        // Raises the goal from 8 bytes to the full header and keeps what is held: a 132-byte
        // header needs 124 more. The bounds below keep a false size from buffering more than the
        // file.
        headWanted_ = ReadBE32(&head_[4]);
        if (headWanted_ < kQuonEncodingHeaderMinimumSize || headWanted_ > encodedSize_) {
            Fail();
            return take;
        }
        return take;
    }
    uint32_t headerSize = 0;
    quonResult result = QUON_RESULT_SUCCESS;
    header_ = quonEncodingHeaderCreate(key_, keySize_, head_.data(), uint32_t(head_.size()),
                                       &headerSize, &result);
    if (header_ == nullptr || headerSize != head_.size()) {
        Fail();
        return take;
    }
    head_.clear();
    head_.shrink_to_fit();
    mode_ = kBlocks;
    md5_.Init();
    return take;
}

bool quonEncodedFileVerifier::TakeBlocks(const uint8_t* data, uint32_t size) {
    while (size > 0) {
        if (block_ >= header_->blockCount) return Fail();  // bytes beyond the last block
        const uint32_t blockSize = header_->blocks[block_].encodedSize;
        // Pieces need not match blocks, so one may finish a block and start the next.
        const uint32_t take = std::min(size, blockSize - blockFill_);
        md5_.Update(data, take);
        blockFill_ += take;
        data += take;
        size -= take;
        if (blockFill_ < blockSize) continue;
        uint8_t digest[16];
        md5_.Final(digest);
        if (std::memcmp(digest, header_->blocks[block_].hash, 16) != 0) return Fail();
        md5_.Init();
        ++block_;
        blockFill_ = 0;
    }
    return true;
}

bool quonEncodedFileVerifier::Add(const uint8_t* data, uint32_t size) {
    if (mode_ == kFailed) return false;
    // Added in 64 bits, since a 32-bit sum could wrap and pass the limit.
    if (uint64_t(seen_) + size > encodedSize_) return Fail();
    seen_ += size;
    // One piece can complete both the frame and the header, so this may run twice.
    while (size > 0 && (mode_ == kUndecided || mode_ == kHeader)) {
        const uint32_t used = TakeHead(data, size);
        data += used;
        size -= used;
        if (mode_ == kFailed) return false;
    }
    if (size == 0) return true;
    if (mode_ == kWhole) {
        md5_.Update(data, size);
        return true;
    }
    return TakeBlocks(data, size);
}

bool quonEncodedFileVerifier::End() {
    if (mode_ == kFailed || seen_ != encodedSize_) return false;
    uint8_t digest[16];
    switch (mode_) {
        case kUndecided:  // shorter than a frame
            // Under 8 bytes never left head_, so they are hashed only now.
            md5_.Update(head_.data(), uint32_t(head_.size()));
            [[fallthrough]];
        case kWhole:
            md5_.Final(digest);
            return keySize_ == 0 || std::memcmp(digest, key_, keySize_) == 0;
        case kBlocks:
            return block_ == header_->blockCount && blockFill_ == 0;
        default:
            return false;
    }
}
