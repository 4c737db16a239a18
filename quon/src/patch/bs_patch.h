#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/zc/zc_array.h"
#include "quon/src/codec/codec_stream.h"
#include "quon/src/codec/stream_codecs.h"
#include "quon/src/result.h"

// ZBSDIFF1 patches: a 32-byte header ("ZBSDIFF1", control length C, diff
// length D, target size N, each in the offset encoding), then three zlib
// streams: control (24-byte triples x, y, z), diff (bytes added to base
// bytes) and extra (bytes copied as they are). A triple adds x diff bytes to
// the base at q, copies y extra bytes, then moves q on by x + z.
//
// The patch is outside input: every triple is checked before it moves a
// byte (add and copy within the target, no negative lengths, the base
// position inside the base after every seek, magnitudes at most 2^62), and
// every stream must deliver what its triples take and then end, whole.

constexpr uint32_t kQuonBsPatchHeaderSize = 32;
// The largest magnitude a control value may carry.
constexpr int64_t kQuonBsPatchMaxValue = int64_t(1) << 62;

// The value of 8 bytes in the offset encoding: little-endian magnitude in the
// low 63 bits, the top bit the sign (a negative zero reads as 0).
int64_t quonBsDiffReadOffset(const uint8_t* bytes);
// Writes a value in the offset encoding.
void quonBsDiffWriteOffset(int64_t value, uint8_t* bytes);

// The parsed header; offsets and lengths within the patch file.
struct quonBsPatchHeader {
    int64_t controlOffset;
    int64_t controlLength;
    int64_t diffOffset;
    int64_t diffLength;
    int64_t extraOffset;
    int64_t extraLength;
    int64_t targetSize;
};

// Needs 32 available bytes and the magic; the three lengths must not be
// negative and control and diff must lie inside the patch (8 otherwise).
quonResult quonBsPatchParseHeader(const uint8_t* data, uint64_t available, uint64_t patchSize,
                                  quonBsPatchHeader* header);

// Applies a patch held whole in memory to a base held whole in memory; the
// target receives N bytes (4 when N exceeds the capacity). Base bytes past
// the end of the base count as zero. A failure may leave the target partly
// written.
quonResult quonBsPatchApply(uint8_t* target, uint64_t targetCapacity, const uint8_t* base,
                            uint64_t baseSize, const uint8_t* patch, uint64_t patchSize);

// One control triple taken from the control stream.
struct quonBsPatchControl {
    int64_t add;   // x
    int64_t copy;  // y
    int64_t seek;  // z
};

// Checks a triple at target position p and base position q against the
// target size and the base size; on success moves both positions past it
// (p += x + y, q += x + z). False (with the corrupt-patch line logged) for a
// triple that breaks any bound.
bool quonBsPatchCheckControl(const quonBsPatchControl& control, int64_t targetSize,
                             int64_t baseSize, int64_t* targetPosition, int64_t* basePosition);

// Counters added to by each extraction.
struct quonBsPatchExtractStats {
    uint32_t targetBytes;
    uint32_t controlBytesConsumed;  // compressed, counted when an entry completes
    uint32_t diffBytes;
    uint32_t diffBytesConsumed;   // compressed
    uint32_t extraBytesConsumed;  // compressed
};

using quonZLibCodecStream = quonCodecStreamImpl<quonZLibDecoder>;

// The decoding side of the streaming applier: the three codec streams, the
// base bytes inserted but not yet used, and the triple being carried out.
struct quonBsPatchStream {
    enum : uint8_t { kControl = 0, kDiff = 1, kExtra = 2 };

    struct Entry {
        uint8_t raw[24];
        uint8_t collected;  // 0 to 24
        uint8_t loaded;
        int64_t x, y, z;
        uint64_t targetDone;
        uint64_t diffDone;
        uint64_t extraDone;
        uint64_t controlConsumed;  // compressed control bytes for this entry
    };

    explicit quonBsPatchStream(const quonBsPatchHeader* header);

    quonZLibCodecStream control;
    quonZLibCodecStream diff;
    quonZLibCodecStream extra;
    uint64_t written[3] = {};  // compressed bytes handed to each codec stream
    zcArray<uint8_t> baseWindow;
    uint32_t windowStart = 0;  // bytes at the front of the window already used
    uint64_t baseZeros = 0;    // bytes past the end of the base, added as zero
    Entry entry{};
    const quonBsPatchHeader* header;
    int64_t basePosition = 0;    // q
    int64_t targetPosition = 0;  // p, after the checked triples
    int64_t baseSize = 0;
    std::mutex lock;

    quonZLibCodecStream& Channel(uint8_t channel) {
        return channel == kControl ? control : channel == kDiff ? diff : extra;
    }
    uint64_t Length(uint8_t channel) const {
        return uint64_t(channel == kControl ? header->controlLength
                        : channel == kDiff  ? header->diffLength
                                            : header->extraLength);
    }
    uint32_t WindowLength() const { return baseWindow.Count() - windowStart; }
};

// A new stream on the header (which must outlive it); null with the result
// set when an inflater cannot be set up. The base size bounds the seeks.
quonBsPatchStream* quonBsPatchStreamCreate(const quonBsPatchHeader* header, uint64_t baseSize,
                                           quonResult* result);
// Produces target bytes of the loaded triple into the output: 7 when no
// triple is loaded, 0 when it needs more input or room (or the triple is
// done), 8 when a stream ended before delivering what the triple needs.
quonResult quonBsPatchStreamExtract(quonBsPatchStream* stream, uint8_t* output, uint32_t capacity,
                                    uint32_t* produced, quonBsPatchExtractStats* stats);
// Once the target is complete: reads each stream on to its end, past decoded
// bytes no triple took. 0 with `ended` set when all three ended exactly at
// the end of their regions (zlib checked each Adler-32); 0 with `ended` clear
// when a stream needs more of its compressed bytes; 8, with the stream's
// decode message, when one is damaged, has bytes after its end, or has had
// all of its bytes without ending; 7 while a triple is still loaded.
quonResult quonBsPatchStreamFinish(quonBsPatchStream* stream, bool* ended);
void quonBsPatchStreamDestroy(quonBsPatchStream* stream);
