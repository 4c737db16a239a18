/*
 * Tries the offered compression candidates on a block, keeps the shortest result, and reverses it
 * on decompression. A compressed block is one type byte followed by the body and is strictly
 * shorter than its source; equal length means raw data without a type byte, which is how
 * Decompress tells the two apart. Both directions work from a per-thread Arena that serves zlib's
 * allocations and holds the scratch buffers, so intermediate results last only until the next call
 * on that thread.
 */
#include "legacy/archive/compression.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "core/file/file_errors.h"
#include "core/memory/memory.h"
#include "core/text/format.h"
#include "core/thread/thread_local_storage.h"
#include "legacy/archive/explode.h"

namespace System_SComp {
namespace {

constexpr int32_t kErrorSource = 4;

// The per-thread working memory of zlib and the dispatcher's scratch buffers.
struct Arena {
    alignas(16) uint8_t memory[kArenaSize];
    // Offset of the first unused byte in `memory`. It never exceeds kArenaSize, which keeps the
    // subtraction in ArenaAlloc from wrapping.
    size_t used = 0;
    std::vector<uint8_t> best;
    // Output of the candidate being tried. In Decompress it is the target when the buffers
    // overlap, or holds the runs between the two steps.
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
};

Korvalen::ThreadLocalStorage::Slot g_arenaSlot;

Arena* ThreadArena() {
    return static_cast<Arena*>(
        g_arenaSlot.GetOrCreate([]() -> void* { return new (std::nothrow) Arena(); },
                                [](void* value) { delete static_cast<Arena*>(value); }));
}

// Hands out memory by moving `used` forward and turns to the general heap once a request no longer
// fits, so a large stream can still be set up.
voidpf ArenaAlloc(voidpf opaque, uInt items, uInt size) {
    Arena* arena = static_cast<Arena*>(opaque);
    const size_t bytes = (size_t(items) * size + 3) & ~size_t(3);
    if (bytes <= kArenaSize - arena->used) {
        void* block = arena->memory + arena->used;
        arena->used += bytes;
        return block;
    }
    return Korvalen::Memory::Allocate(bytes);
}

// The address decides who owns the block. Arena blocks are not given back one by one; the next
// NewStream reclaims them together.
void ArenaFree(voidpf opaque, voidpf block) {
    Arena* arena = static_cast<Arena*>(opaque);
    const uint8_t* p = static_cast<const uint8_t*>(block);
    if (p >= arena->memory && p < arena->memory + kArenaSize) return;
    Korvalen::Memory::Free(block);
}

z_stream NewStream(Arena* arena) {
    // This invalidates all earlier arena blocks, so only one stream per thread may be alive. The
    // steps end theirs before returning.
    arena->used = 0;
    z_stream stream{};
    if (arena) {
        stream.zalloc = ArenaAlloc;
        stream.zfree = ArenaFree;
        stream.opaque = arena;
    }
    return stream;
}

int ZlibLevel(uint8_t level) {
    switch (level) {
        case 1:
            return 9;
        case 2:
            return 1;
        default:
            return Z_DEFAULT_COMPRESSION;
    }
}

// Picks the smallest window from 256 bytes to 32 KB that covers the input, or 32 KB for longer
// input: 1000 bytes give 10, since 512 is too small and 1024 is enough.
int WindowBits(uint32_t length) {
    int bits = 8;
    while (bits < 15 && length > (1u << bits)) ++bits;
    return bits;
}

// One step writes `length` bytes of input as at most capacity - 1 bytes of
// output; a step that cannot do so drops the candidate.
bool DeflateStep(Arena* arena, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity,
                 uint8_t level, uint32_t* outLength) {
    if (capacity < 2) return false;
    z_stream stream = NewStream(arena);
    if (deflateInit2(&stream, ZlibLevel(level), Z_DEFLATED, WindowBits(length), 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = length;
    stream.next_out = out;
    stream.avail_out = capacity - 1;
    // The whole input goes in with one call, so Z_STREAM_END comes back only if the finished
    // stream fitted into avail_out.
    const int status = deflate(&stream, Z_FINISH);
    *outLength = static_cast<uint32_t>(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END;
}

bool InflateStep(Arena* arena, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity,
                 uint32_t* outLength) {
    z_stream stream = NewStream(arena);
    // A 15-bit window reads streams made with any smaller one, so the size chosen by WindowBits
    // need not be passed along.
    if (inflateInit2(&stream, 15) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = length;
    stream.next_out = out;
    stream.avail_out = capacity;
    const int status = inflate(&stream, Z_FINISH);
    *outLength = static_cast<uint32_t>(stream.total_out);
    inflateEnd(&stream);
    return status == Z_STREAM_END;
}

void PushCompressError(int32_t code, const char* text) {
    Korvalen::Debug::PushError(code, text, kErrorSource);
}

// Runs one candidate on the source; the result (without its type byte) ends
// up in `result`. Answers the result type, 0 when the candidate dropped out,
// or -1 when it refuses the whole call.
int RunCandidate(Arena* arena, const Candidate& candidate, const uint8_t* source, uint32_t length,
                 std::vector<uint8_t>& result, uint32_t* resultLength) {
    switch (candidate.type) {
        case kTypeZlib:
            result.resize(length);
            // For a length of 100 the step may write 98 bytes, and the type byte makes 99, so an
            // accepted candidate is shorter than the source.
            return DeflateStep(arena, source, length, result.data(), length - 1, candidate.level,
                               resultLength)
                       ? kTypeZlib
                       : 0;
        case kTypeImplode:  // offered, but never smaller than the data
        case kTypeReserved:
        case kTypeZeroRunReserved:
            return 0;
        case kTypeZeroRun:
            result.resize(length);
            return ZeroRunEncode(source, length, result.data(), length - 1, resultLength)
                       ? kTypeZeroRun
                       : 0;
        case kTypeZeroRunZlib: {
            std::vector<uint8_t>& runs = arena->second;
            runs.resize(length);
            uint32_t runLength = 0;
            if (!ZeroRunEncode(source, length, runs.data(), length - 1, &runLength)) return 0;
            result.resize(length);
            // The limit comes from the runs, not the source: deflating must shorten them further
            // or the candidate drops out.
            return DeflateStep(arena, runs.data(), runLength, result.data(), runLength - 1,
                               candidate.level, resultLength)
                       ? kTypeZeroRunZlib
                       : 0;
        }
        // The -1 ends the whole Compress call, even if an earlier candidate had already produced a
        // usable result.
        case kTypeLzma:
            PushCompressError(kTypeLzma, "System_SComp::Compress - Lzma compression isn't enabled");
            return -1;
        default:
            PushCompressError(candidate.type,
                              "System_SComp::Compress - Unrecognized Compression Type");
            return -1;
    }
}

}  // namespace

// Writes the length in four bytes, highest first, then codes. A code with the top bit set
// announces 1 to 128 literal bytes that follow it; a code below 0x80 stands for code + 3 zeros, so
// 3 to 130. Fails as soon as the output would reach `capacity`.
bool ZeroRunEncode(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity,
                   uint32_t* outLength) {
    if (capacity <= 4) return false;
    uint32_t o = 4;
    out[0] = uint8_t(length >> 24);
    out[1] = uint8_t(length >> 16);
    out[2] = uint8_t(length >> 8);
    out[3] = uint8_t(length);
    auto emit = [&](uint8_t code, const uint8_t* literal, uint32_t n) {
        // The sum is made in 64 bits so that it cannot wrap, and it must stay below capacity, so
        // the last byte goes unused.
        if (uint64_t(o) + 1 + n >= capacity) return false;
        out[o++] = code;
        if (n) std::memcpy(out + o, literal, n);
        o += n;
        return true;
    };
    uint32_t i = 0;
    while (length - i >= 4) {
        // The literal stretch runs up to the first run of three zeros.
        uint32_t end = i;
        // One or two zeros do not end the stretch, because no zero code expresses fewer than
        // three; they are copied as literals.
        while (end < length &&
               !(end + 2 < length && in[end] == 0 && in[end + 1] == 0 && in[end + 2] == 0))
            ++end;
        uint32_t literal = end - i;
        while (literal >= 130) {
            if (!emit(0xFF, in + i, 128)) return false;
            i += 128;
            literal -= 128;
        }
        if (literal == 129) {
            if (!emit(0x80, in + i, 1) || !emit(0xFF, in + i + 1, 128)) return false;
            i += 129;
            literal = 0;
        }
        if (literal > 0) {
            if (!emit(uint8_t(0x80 + literal - 1), in + i, literal)) return false;
            i += literal;
        }
        uint32_t zeros = 0;
        while (i + zeros < length && in[i + zeros] == 0) ++zeros;
        if (zeros < 3) continue;  // only at the end: left for the tail below
        while (zeros > 133) {
            if (!emit(0x7F, nullptr, 0)) return false;
            i += 130;
            zeros -= 130;
        }
        // Taking 130 from 131 or 132 would leave one or two zeros, which have no code. Three go
        // first instead: 132 becomes 0x00 for 3 and then 0x7E for 129.
        if (zeros >= 131) {
            if (!emit(0x00, nullptr, 0)) return false;
            i += 3;
            zeros -= 3;
        }
        if (!emit(uint8_t(zeros - 3), nullptr, 0)) return false;
        i += zeros;
    }
    // Fewer than four bytes left: the decoder's clamping ends these codes.
    const uint32_t left = length - i;
    if (left > 0) {
        bool allZero = true;
        for (uint32_t k = i; k < length; ++k) allZero = allZero && in[k] == 0;
        // With two bytes left, 0xFF announces 128 literals but only two follow; the decoder cuts
        // the count to what its total still lacks.
        if (!(allZero ? emit(0x7F, nullptr, 0) : emit(0xFF, in + i, left))) return false;
    }
    *outLength = o;
    return true;
}

bool ZeroRunDecode(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity,
                   uint32_t* outLength) {
    if (length < 5) return false;
    const uint32_t total =
        uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
    if (total > capacity) return false;
    uint32_t o = 0;
    for (uint32_t i = 4; i < length;) {
        const uint8_t code = in[i++];
        if (code & 0x80) {
            uint32_t n = (code & 0x7F) + 1u;
            // The cut to the announced total has to come before the input check, since a closing
            // literal code promises more bytes than follow it.
            if (n > total - o) n = total - o;
            if (n > length - i) return false;
            std::memcpy(out + o, in + i, n);
            i += n;
            o += n;
        } else {
            uint32_t n = code + 3u;
            if (n > total - o) n = total - o;
            std::memset(out + o, 0, n);
            o += n;
        }
    }
    // Data that ends before its announced length would leave bytes unwritten.
    if (o != total) return false;
    *outLength = total;
    return true;
}

// Writes at most sourceLength bytes, and `destination` must have room for them, as the incoming
// *destinationLength is not read. An empty source succeeds with length 0. When the call returns
// false, neither the destination nor the output values have been touched.
bool Compress(uint8_t* needChecksum, void* destination, uint32_t* destinationLength,
              const void* source, uint32_t sourceLength, int candidateCount,
              const Candidate* candidates) {
    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    int bestType = 0;
    uint32_t bestLength = sourceLength;
    Arena* arena = candidateCount > 0 && sourceLength > 0 ? ThreadArena() : nullptr;
    if (candidateCount > 0 && sourceLength > 0 && !arena) return false;
    for (int c = 0; c < candidateCount && sourceLength > 0; ++c) {
        uint32_t length = 0;
        const int type =
            RunCandidate(arena, candidates[c], in, sourceLength, arena->first, &length);
        if (type < 0) return false;
        if (type == 0 || length + 1 > bestLength) continue;
        // A tie goes to the later candidate.
        bestType = type;
        bestLength = length + 1;
        // The result is copied out because the next candidate overwrites `first`.
        arena->best.resize(bestLength);
        arena->best[0] = uint8_t(type);
        std::memcpy(arena->best.data() + 1, arena->first.data(), length);
    }
    if (bestType == 0) {
        if (out != in && sourceLength) std::memmove(out, in, sourceLength);
    } else {
        std::memcpy(out, arena->best.data(), bestLength);
    }
    *destinationLength = bestLength;
    if (needChecksum)
        *needChecksum =
            bestType == kTypeZlib || bestType == kTypeReserved || bestType == kTypeLzma ? 0 : 1;
    return true;
}

// *destinationLength goes in as the size of the original data, and it has to be exact for raw
// blocks: a raw block of 100 bytes read with 120 would have its first byte taken as a type. It is
// changed only on success.
bool Decompress(void* destination, uint32_t* destinationLength, const void* source,
                uint32_t sourceLength) {
    const uint32_t capacity = *destinationLength;
    uint8_t* out = static_cast<uint8_t*>(destination);
    const uint8_t* in = static_cast<const uint8_t*>(source);
    if (capacity < sourceLength || sourceLength == 0) {
        char text[Korvalen::String::kQuickFormatSize];
        Korvalen::Debug::PushError(87,
                                   Korvalen::String::QuickFormat(
                                       text, "%s - size error %u %u %u", "System_SComp::Decompress",
                                       capacity, sourceLength, sourceLength ? unsigned(in[0]) : 0u),
                                   kErrorSource);
        return false;
    }
    if (sourceLength == capacity) {
        if (out != in) std::memmove(out, in, capacity);
        return true;
    }
    const uint8_t type = in[0];
    const uint8_t* body = in + 1;
    const uint32_t bodyLength = sourceLength - 1;
    Arena* arena = ThreadArena();
    if (!arena) return false;
    // Steps never write into their own input: an overlapping destination or
    // a two-step chain goes through a scratch buffer.
    const bool overlap = out < in + sourceLength && in < out + capacity;
    uint32_t produced = 0;
    bool ok = false;
    switch (type) {
        case kTypeZlib:
        case kTypeImplode:
        case kTypeZeroRun: {
            uint8_t* target = out;
            if (overlap) {
                arena->first.resize(capacity);
                target = arena->first.data();
            }
            ok = type == kTypeZlib
                     ? InflateStep(arena, body, bodyLength, target, capacity, &produced)
                 : type == kTypeImplode
                     ? Explode(body, bodyLength, target, capacity, &produced)
                     : ZeroRunDecode(body, bodyLength, target, capacity, &produced);
            if (ok && target != out) std::memcpy(out, target, produced);
            break;
        }
        case kTypeZeroRunZlib: {
            // The runs fit in `capacity` because Compress accepts them only when shorter than the
            // source. The second step reads from the arena, so it can write to `out` even when
            // source and destination overlap.
            arena->first.resize(capacity);
            uint32_t runs = 0;
            ok = InflateStep(arena, body, bodyLength, arena->first.data(), capacity, &runs) &&
                 ZeroRunDecode(arena->first.data(), runs, out, capacity, &produced);
            break;
        }
        default:
            Korvalen::Debug::PushError(
                type, "System_SComp::Decompress - Unrecognized Compression Type", kErrorSource);
            return false;
    }
    if (!ok) return false;
    *destinationLength = produced;
    return true;
}

// Counts what the latest stream on this thread took from the arena: frees do not lower the figure,
// and blocks from the heap are not in it. Calling it creates the arena if the thread has none.
size_t ArenaBytesInUse() {
    Arena* arena = ThreadArena();
    return arena ? arena->used : 0;
}

}  // namespace System_SComp
