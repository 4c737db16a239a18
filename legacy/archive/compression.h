#pragma once

#include <cstddef>
#include <cstdint>

// The compression dispatcher: compresses one buffer with the smallest of a
// list of candidate methods (or keeps it as it is when none is smaller), the
// result starting with the chosen type byte, and undoes any such buffer.
namespace System_SComp {

enum Type : uint8_t {
    kTypeZlib = 2,
    kTypeImplode = 8,    // decoded only; its compress step never shrinks data
    kTypeReserved = 16,  // passes the type check; no method stands behind it
    kTypeLzma = 18,      // refused
    kTypeZeroRun = 32,
    kTypeZeroRunZlib = 34,
    kTypeZeroRunReserved = 48,
};

// A candidate method: its type and a level (for zlib: 1 -> 9, 2 -> 1, any
// other -> zlib's default).
struct Candidate {
    uint8_t type;
    uint8_t level;
};

// The largest factor by which a stored buffer can grow when decompressed:
// deflate's limit (1032) times the zero-run coder's (130), for type 34; no
// other method comes near it. Callers bound claimed sizes with it.
constexpr uint64_t kMaxExpansion = 1032ull * 130;

// Bytes of the per-thread arena that serves zlib's working memory.
constexpr size_t kArenaSize = 300000;

// Compresses `sourceLength` bytes into `destination` (which may be the
// source; it must hold sourceLength bytes). On return *destinationLength is
// the result's length: sourceLength when no candidate made the data smaller
// (then the data is stored as it is, without a type byte). *needChecksum is 1
// unless the chosen type is 2, 16 or 18. False (with an error record whose
// code is the type) for a candidate of type 18 or of an unknown type.
bool Compress(uint8_t* needChecksum, void* destination, uint32_t* destinationLength,
              const void* source, uint32_t sourceLength, int candidateCount,
              const Candidate* candidates);

// Undoes Compress into `destination` of *destinationLength bytes; on success
// *destinationLength is the decompressed length. A source as long as the
// destination is stored data and is copied. Never writes past the
// destination; fails when the data is damaged, ends early or would not fit.
bool Decompress(void* destination, uint32_t* destinationLength, const void* source,
                uint32_t sourceLength);

// The zero-run coder and decoder (type 32). The coder fails when its output
// would reach `capacity`; the decoder when the data does not fill the
// original length it announces or that length exceeds the capacity.
bool ZeroRunEncode(const uint8_t* source, uint32_t length, uint8_t* out, uint32_t capacity,
                   uint32_t* outLength);
bool ZeroRunDecode(const uint8_t* source, uint32_t length, uint8_t* out, uint32_t capacity,
                   uint32_t* outLength);

// Bytes of the calling thread's arena handed out by its latest zlib call
// (for tests of the arena).
size_t ArenaBytesInUse();

}  // namespace System_SComp
