#pragma once

#include <cstdint>
#include <vector>

#include "legacy/archive/io_stack.h"

// Per-chunk MD5 verification of a file's stored bytes: in an archive with a
// raw chunk size every stored item is followed by one MD5 per chunk. A
// verification record (an OpenFile whose stack is the MD5 block layer) sits
// between the file's handler and the archive's own file, checks every chunk
// a read touches, and keeps the MD5s of written chunks.
namespace System_Tessolm {

extern const LayerTable kMD5BlockLayer;

class MD5VerifyData {
public:
    std::vector<uint8_t> table;  // chunkCount x 16 bytes once loaded or created
    std::vector<uint8_t> chunkBuffer;
    uint32_t chunkSize = 0;
    uint64_t dataSize = 0;  // N
    uint32_t chunkCount = 0;
    uint64_t base = 0;  // position of the stored bytes in the archive's file
    OpenFile* record = nullptr;
    uint8_t acceptZero = 0;
    uint64_t writtenEnd = 0;

    // Whether `length` bytes of chunk `index` match its MD5 (after at most
    // three repairs through the record's error handler).
    bool ValidateBlock(uint8_t* data, uint32_t index, uint32_t length, bool* repaired);
    bool LoadTable();
};

// Slides a verification record under the open archive file's handler.
bool WrapWithMD5(OpenFile* file, uint32_t chunkSize, uint32_t options);

// Sets the base position of the file's verification data, when it has one.
void SetChunkBase(OpenFile* file, uint64_t position);

}  // namespace System_Tessolm
