/*
 * Rebuilds a target from a base and a ZBSDIFF1 patch in two ways that share one header parser and
 * one triple check: quonBsPatchApply works on buffers held whole, the quonBsPatchStream functions
 * on pieces fed in between calls. In both, a triple's add bytes are inflated into the output and
 * the base is summed on top in place, then its copy bytes follow. The streamed form keeps its
 * progress in the stream's entry, base window and zero count, so extraction can stop at a byte and
 * resume there. Neither form is finished until End or quonBsPatchStreamFinish has run the three
 * zlib streams to their ends.
 */
#include "quon/src/patch/bs_patch.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "quon/src/codec/block_codecs.h"
#include "quon/src/log.h"

namespace {

// Eight characters without a terminating zero, so sizeof gives exactly the bytes to compare.
constexpr char kMagic[8] = {'Z', 'B', 'S', 'D', 'I', 'F', 'F', '1'};
constexpr uint32_t kTripleSize = 24;
constexpr const char* kCorrupt = "Failed to apply patch: patch file is corrupt";

// One zlib stream of the patch, inflated piece by piece straight into where
// its bytes belong. Once the target is complete the stream must end: End
// reads past decoded bytes no triple took and answers 8 unless the stream
// reaches its end (where zlib checks its Adler-32) exactly at the end of its
// region.
class Inflater {
public:
    // Keeps the pointers, not copies: the region and the message must outlive the object.
    Inflater(const uint8_t* data, uint64_t length, const char* failure)
        : data_(data), left_(length), failure_(failure) {}
    ~Inflater() {
        // A stream that was never opened has no zlib state to free; quonBsPatchApply can return
        // before all three are open.
        if (open_) inflateEnd(&stream_);
    }
    // A copy would share zlib's internal state and free it a second time.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    quonResult Open() {
        const quonResult r = quonZLibInflateInit(&stream_);
        open_ = r == QUON_RESULT_SUCCESS;
        return r;
    }

    // Fills exactly `size` bytes; a stream that ends or breaks first is a
    // corrupt patch.
    quonResult Fill(uint8_t* out, uint64_t size) {
        // A size of 0 succeeds at once, even on an ended stream, so a triple without add or copy
        // bytes needs no input from that stream.
        while (size > 0) {
            // Looked at only while bytes are still owed: the step that ends the stream may also
            // deliver the last bytes wanted.
            if (ended_) return Failed();
            uint64_t made = 0;
            if (!Step(out, size, &made)) return Failed();
            out += made;
            size -= made;
        }
        return QUON_RESULT_SUCCESS;
    }

    quonResult End() {
        // Leftover output is thrown away here. With 4 decoded diff bytes and triples that took 2,
        // the other 2 land in the sink and the stream goes on to its check value.
        uint8_t sink[4096];
        while (!ended_) {
            uint64_t made = 0;
            if (!Step(sink, sizeof(sink), &made)) return Failed();
        }
        // Bytes of the region after the end of the stream are no part of it.
        if (stream_.avail_in != 0 || left_ != 0) return Failed();
        return QUON_RESULT_SUCCESS;
    }

private:
    // One inflate call into at most `size` bytes; false when the stream is
    // damaged or ran out of input without making progress.
    bool Step(uint8_t* out, uint64_t size, uint64_t* made) {
        // zlib counts input in 32 bits, so a longer region goes in by pieces, each only when the
        // last is used up: 5 GiB becomes 4294967295 bytes and then 1073741825.
        if (stream_.avail_in == 0 && left_ > 0) {
            const uint64_t piece = std::min<uint64_t>(left_, UINT32_MAX);
            // zlib may declare its input pointer without const, but inflate only reads through it.
            stream_.next_in = const_cast<Bytef*>(data_);
            stream_.avail_in = static_cast<uInt>(piece);
            data_ += piece;
            left_ -= piece;
        }
        const uint64_t room = std::min<uint64_t>(size, UINT32_MAX);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(room);
        const int code = inflate(&stream_, Z_NO_FLUSH);
        *made = room - stream_.avail_out;
        // Tested before the stall rule: the call that reads the end of the check value may produce
        // nothing and leave no input, which would otherwise count as stuck.
        if (code == Z_STREAM_END) {
            ended_ = true;
            return true;
        }
        const bool stuck = *made == 0 && stream_.avail_in == 0 && left_ == 0;
        // Z_BUF_ERROR is not fatal in zlib, it only says this call could not go on, so it passes
        // unless the stream is stuck. Other codes, such as damaged data or a wanted dictionary,
        // fail.
        return !stuck && (code == Z_OK || code == Z_BUF_ERROR);
    }

    quonResult Failed() {
        QUON_LOG(4, "%s", failure_);
        return QUON_RESULT_DATA_ERROR;
    }

    z_stream stream_{};
    const uint8_t* data_;
    uint64_t left_;
    const char* failure_;
    bool open_ = false;
    bool ended_ = false;
};

// target[i] += base[i] for n bytes, the plain loop the compiler vectorises.
void AddBase(uint8_t* __restrict target, const uint8_t* __restrict base, uint64_t n) {
    // The sum wraps at 256: a diff byte of 250 on a base byte of 10 gives 4. The two ranges must
    // not overlap, as __restrict promises the compiler.
    for (uint64_t i = 0; i < n; ++i) target[i] = static_cast<uint8_t>(target[i] + base[i]);
}

}  // namespace

int64_t quonBsDiffReadOffset(const uint8_t* bytes) {
    uint64_t magnitude = 0;
    // Taken from the highest byte down, so the result does not depend on the byte order of the
    // machine.
    for (int i = 7; i >= 0; --i) magnitude = (magnitude << 8) | bytes[i];
    const bool negative = (magnitude >> 63) != 0;
    // With the sign bit gone the magnitude is at most 2^63 - 1, so neither the cast nor the
    // negation can overflow. Bytes 05 00 00 00 00 00 00 80 leave 5 and return -5.
    magnitude &= ~(uint64_t(1) << 63);
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

void quonBsDiffWriteOffset(int64_t value, uint8_t* bytes) {
    // Negated as an unsigned number, because negating the lowest int64_t as a signed one would
    // overflow.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    magnitude &= ~(uint64_t(1) << 63);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(magnitude >> (8 * i));
    if (value < 0) bytes[7] |= 0x80;
}

quonResult quonBsPatchParseHeader(const uint8_t* data, uint64_t available, uint64_t patchSize,
                                  quonBsPatchHeader* header) {
    // `available` is what the caller holds now, `patchSize` the length of the whole patch; a
    // streaming caller may hold just the header, while quonBsPatchApply passes the same number
    // twice.
    if (!data || available < kQuonBsPatchHeaderSize || patchSize < kQuonBsPatchHeaderSize) {
        QUON_LOG(4, "Failed to apply patch: expected at least %u bytes, but only got %llu",
                 kQuonBsPatchHeaderSize,
                 static_cast<unsigned long long>(std::min(available, patchSize)));
        return QUON_RESULT_DATA_ERROR;
    }
    if (memcmp(data, kMagic, sizeof(kMagic)) != 0) {
        QUON_LOG(4, "Failed to apply patch: invalid ZBSDIFF1 header bytes");
        return QUON_RESULT_DATA_ERROR;
    }
    const int64_t c = quonBsDiffReadOffset(data + 8);
    const int64_t d = quonBsDiffReadOffset(data + 16);
    const int64_t n = quonBsDiffReadOffset(data + 24);
    // Negative or oversized lengths, or streams that reach past the patch,
    // cannot belong to a patch of this size.
    const uint64_t body = patchSize - kQuonBsPatchHeaderSize;
    // The order matters: c is held to the body before body - c is formed, so that cannot wrap, and
    // d is compared with the rest instead of adding c + d. In a body of 100 with c = 60, d may be
    // at most 40. The target size is tested for its sign alone; callers hold it to their own room.
    if (c < 0 || d < 0 || n < 0 || uint64_t(c) > body || uint64_t(d) > body - uint64_t(c)) {
        QUON_LOG(4, "%s", kCorrupt);
        return QUON_RESULT_DATA_ERROR;
    }
    // The header is filled only after every check, so a refusal leaves it as it was. The regions
    // lie back to back and extra takes what remains: a patch of 132 bytes with c = 60 and d = 30
    // puts control at 32, diff at 92 and extra at 122 with 10 bytes.
    header->controlOffset = kQuonBsPatchHeaderSize;
    header->controlLength = c;
    header->diffOffset = kQuonBsPatchHeaderSize + c;
    header->diffLength = d;
    header->extraOffset = header->diffOffset + d;
    header->extraLength = static_cast<int64_t>(patchSize) - header->extraOffset;
    header->targetSize = n;
    return QUON_RESULT_SUCCESS;
}

bool quonBsPatchCheckControl(const quonBsPatchControl& control, int64_t targetSize,
                             int64_t baseSize, int64_t* targetPosition, int64_t* basePosition) {
    const int64_t x = control.add, y = control.copy, z = control.seek;
    // Signs and magnitudes first: the values come from the patch, and no sum
    // is formed until each is known to be small. The room left in the target
    // is never negative, so x <= room and y <= room - x keep p + x + y within
    // the target.
    const int64_t room = targetSize - *targetPosition;
    // The tests run left to right, so room - x is formed only once x is known to lie between 0 and
    // room. With a room of 4 and x = 3, a y of 1 passes and a y of 2 is refused.
    const bool small = x >= 0 && y >= 0 && x <= kQuonBsPatchMaxValue && y <= kQuonBsPatchMaxValue &&
                       z <= kQuonBsPatchMaxValue && z >= -kQuonBsPatchMaxValue && x <= room &&
                       y <= room - x;
    // Then the new base position, each sum checked for overflow.
    int64_t q = 0;
    // Two permitted values of 2^62 already sum to 2^63, hence the checked additions. Only the
    // position after the seek must lie in the base: with size 10, q = 8, x = 4 and z = -3 it
    // passes through 12 and ends at 9, which is accepted.
    const bool ok = small && !__builtin_add_overflow(*basePosition, x, &q) &&
                    !__builtin_add_overflow(q, z, &q) && q >= 0 && q <= baseSize;
    if (!ok) {
        // Both positions are still unchanged here, as they move only after all tests have passed.
        QUON_LOG(4, "%s", kCorrupt);
        return false;
    }
    *targetPosition += x + y;
    *basePosition = q;
    return true;
}

quonResult quonBsPatchApply(uint8_t* target, uint64_t targetCapacity, const uint8_t* base,
                            uint64_t baseSize, const uint8_t* patch, uint64_t patchSize) {
    quonBsPatchHeader h;
    const quonResult parsed = quonBsPatchParseHeader(patch, patchSize, patchSize, &h);
    if (parsed != QUON_RESULT_SUCCESS) return parsed;
    // Answered before a stream is opened or a target byte written.
    if (uint64_t(h.targetSize) > targetCapacity) return QUON_RESULT_BUFFER_TOO_SMALL;
    // A null target is allowed for an empty target and a null base for an empty base. The limit on
    // the base size keeps its cast to a signed length exact.
    if ((!target && h.targetSize) || (!base && baseSize) ||
        baseSize > uint64_t(kQuonBsPatchMaxValue))
        return QUON_RESULT_INVALID_PARAMETER;

    Inflater control(patch + h.controlOffset, uint64_t(h.controlLength),
                     "Failed to apply patch: decode of ctrl block failed");
    Inflater diff(patch + h.diffOffset, uint64_t(h.diffLength),
                  "Failed to apply patch: decode of diff block failed");
    Inflater extra(patch + h.extraOffset, uint64_t(h.extraLength),
                   "Failed to apply patch: decode of extra block failed");
    // Opened here, not in the constructor, so a failure can be returned; the destructors close
    // those already open.
    for (Inflater* s : {&control, &diff, &extra}) {
        const quonResult r = s->Open();
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    const int64_t n = h.targetSize;
    const int64_t baseLength = static_cast<int64_t>(baseSize);
    int64_t p = 0, q = 0;
    // A triple with add and copy of 0 leaves p in place but uses 24 control bytes, so a run of
    // them ends when the control stream does. An empty target skips the loop and still goes
    // through the End checks below.
    while (p < n) {
        uint8_t raw[kTripleSize];
        quonResult r = control.Fill(raw, kTripleSize);
        if (r != QUON_RESULT_SUCCESS) return r;
        const quonBsPatchControl t{quonBsDiffReadOffset(raw), quonBsDiffReadOffset(raw + 8),
                                   quonBsDiffReadOffset(raw + 16)};
        // Saved because the check moves p and q past the triple. Checked seeks keep `from` between
        // 0 and the base length, so the count of base bytes below is never negative; at the very
        // end of the base it is 0.
        const int64_t from = q, at = p;
        if (!quonBsPatchCheckControl(t, n, baseLength, &p, &q)) return QUON_RESULT_DATA_ERROR;
        uint8_t* out = target + at;
        // The diff bytes go straight to their place in the target and the base is added over them,
        // so no second buffer is needed.
        r = diff.Fill(out, uint64_t(t.add));
        if (r != QUON_RESULT_SUCCESS) return r;
        // Bytes of the add span past the end of the base count as zero.
        AddBase(out, base + from, uint64_t(std::min(t.add, baseLength - from)));
        r = extra.Fill(out + t.add, uint64_t(t.copy));
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    // With the target complete every stream must be whole.
    for (Inflater* s : {&control, &diff, &extra}) {
        const quonResult r = s->End();
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    return QUON_RESULT_SUCCESS;
}

// ---- the streaming stream ----

quonBsPatchStream::quonBsPatchStream(const quonBsPatchHeader* h)
    : control(static_cast<uint32_t>(h->controlLength), false),
      diff(static_cast<uint32_t>(h->diffLength), false),
      extra(static_cast<uint32_t>(h->extraLength), false),
      baseWindow(quonGetPersistentAllocator()),
      header(h) {}

quonBsPatchStream* quonBsPatchStreamCreate(const quonBsPatchHeader* header, uint64_t baseSize,
                                           quonResult* result) {
    *result = QUON_RESULT_INVALID_PARAMETER;
    // Every region and the base are addressed by 32-bit span records.
    if (!header || header->controlLength > UINT32_MAX || header->diffLength > UINT32_MAX ||
        header->extraLength > UINT32_MAX || header->extraLength < 0 || baseSize > UINT32_MAX)
        return nullptr;
    // Raw memory with the object built in it, so it must go back through quonBsPatchStreamDestroy
    // and not through delete.
    void* memory =
        quonGetTemporaryAllocator()->AllocateAt(sizeof(quonBsPatchStream), 8, __FILE__, __LINE__);
    if (!memory) {
        *result = QUON_RESULT_UNKNOWN_FAILURE;
        return nullptr;
    }
    auto* stream = new (memory) quonBsPatchStream(header);
    stream->baseSize = static_cast<int64_t>(baseSize);
    for (quonZLibCodecStream* s : {&stream->control, &stream->diff, &stream->extra}) {
        *result = s->Streamer().Init();
        // Destroy takes down the whole object, however many of the three streams were set up by
        // then.
        if (*result != QUON_RESULT_SUCCESS) {
            quonBsPatchStreamDestroy(stream);
            return nullptr;
        }
    }
    // A target of 1000 bytes reserves 1000; a large one stops at 262144, so memory does not follow
    // the size the patch claims.
    stream->baseWindow.Reserve(static_cast<size_t>(std::min<int64_t>(header->targetSize, 262144)));
    *result = QUON_RESULT_SUCCESS;
    return stream;
}

void quonBsPatchStreamDestroy(quonBsPatchStream* stream) {
    if (!stream) return;
    stream->~quonBsPatchStream();
    quonGetTemporaryAllocator()->Free(stream);
}

namespace {

// Indexed by the stream's own channel numbers, where diff is 1 and extra 2, not by the patcher's,
// where they are 2 and 3.
const char* const kStreamFailures[3] = {"Failed to apply patch: decode of ctrl block failed",
                                        "Failed to apply patch: decode of diff block failed",
                                        "Failed to apply patch: decode of extra block failed"};

// Reads from one codec stream of the patch. A read that moves nothing
// although every compressed byte has been handed over means the stream
// ended before delivering what its triple needs.
quonResult ReadChannel(quonBsPatchStream* s, uint8_t channel, uint8_t* out, uint32_t size,
                       uint32_t* made, uint32_t* consumed) {
    const quonResult r = s->Channel(channel).Read(out, size, made, consumed);
    // While part of the region is still to come, a read that moves nothing is a success and the
    // caller waits: with 25 of 40 compressed bytes written it returns 0 made, with all 40 it is an
    // error.
    const bool dry = *made == 0 && *consumed == 0 && s->written[channel] == s->Length(channel);
    if (r == QUON_RESULT_SUCCESS && !dry) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "%s", kStreamFailures[channel]);
    return r != QUON_RESULT_SUCCESS ? r : quonResult{QUON_RESULT_DATA_ERROR};
}

}  // namespace

quonResult quonBsPatchStreamFinish(quonBsPatchStream* s, bool* ended) {
    *ended = false;
    if (!s) return QUON_RESULT_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(s->lock);
    // The loaded triple still has bytes due from these streams, and draining them now would throw
    // those away.
    if (s->entry.loaded) return QUON_RESULT_NOT_AVAILABLE;
    bool all = true;
    for (uint8_t channel :
         {quonBsPatchStream::kControl, quonBsPatchStream::kDiff, quonBsPatchStream::kExtra}) {
        quonZLibCodecStream& stream = s->Channel(channel);
        const bool whole = s->written[channel] == s->Length(channel);
        // A stream already done is passed over, so the call can be repeated after each round of
        // reads.
        if (stream.Streamer().Ended() && whole && stream.Buffered() == 0) continue;
        // Decoded bytes past what the triples took are dropped; bytes after
        // the end of the stream fail the read.
        uint8_t sink[4096];
        uint32_t made = 0, consumed = 0;
        // A read may take in compressed bytes without producing any, so the loop stops only when
        // neither count moves.
        do {
            const quonResult r = stream.Read(sink, sizeof(sink), &made, &consumed);
            if (r != QUON_RESULT_SUCCESS) {
                QUON_LOG(4, "%s", kStreamFailures[channel]);
                return r;
            }
        } while (made || consumed);
        if (stream.Streamer().Ended() && whole) continue;
        // Drained, with the whole region handed over and still no end: the stream was cut short,
        // and more reads cannot help.
        if (whole) {
            QUON_LOG(4, "%s", kStreamFailures[channel]);
            return QUON_RESULT_DATA_ERROR;
        }
        // More compressed bytes are needed here, but the loop goes on so the other streams advance
        // in the same call.
        all = false;
    }
    *ended = all;
    return QUON_RESULT_SUCCESS;
}

quonResult quonBsPatchStreamExtract(quonBsPatchStream* s, uint8_t* output, uint32_t capacity,
                                    uint32_t* produced, quonBsPatchExtractStats* stats) {
    uint32_t ignored = 0;
    if (!produced) produced = &ignored;
    *produced = 0;
    if (!s || !output) return QUON_RESULT_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(s->lock);
    auto& e = s->entry;
    if (!e.loaded) return QUON_RESULT_NOT_AVAILABLE;
    while (e.diffDone < uint64_t(e.x)) {
        // Real base bytes go first, then the zeros past its end, never both in one pass since only
        // the first need adding. With 2 bytes in the window and 2 zeros, an add of 4 takes at
        // least two passes.
        const uint32_t window = s->WindowLength();
        const uint64_t available = window ? window : s->baseZeros;
        const uint32_t n = static_cast<uint32_t>(
            std::min<uint64_t>({capacity, available, uint64_t(e.x) - e.diffDone}));
        // The output is full or base bytes are still awaited. The entry keeps the counts, so the
        // next call goes on from here.
        if (n == 0) return QUON_RESULT_SUCCESS;
        uint32_t made = 0, consumed = 0;
        const quonResult r = ReadChannel(s, quonBsPatchStream::kDiff, output, n, &made, &consumed);
        if (r != QUON_RESULT_SUCCESS) return r;
        if (stats) stats->diffBytesConsumed += consumed;
        // Input taken without output, such as a zlib header, is worth another try; if nothing
        // moved at all, the caller must insert more first.
        if (made == 0) {
            if (consumed == 0) return QUON_RESULT_SUCCESS;
            continue;
        }
        if (window) {
            // Used bytes are passed by moving windowStart; this function does not take them out of
            // the array.
            AddBase(output, s->baseWindow.Data() + s->windowStart, made);
            s->windowStart += made;
        } else {
            s->baseZeros -= made;
        }
        output += made;
        capacity -= made;
        *produced += made;
        e.diffDone += made;
        e.targetDone += made;
        if (stats) {
            stats->diffBytes += made;
            stats->targetBytes += made;
        }
    }
    // Reached only when the add part is complete, which keeps the output in target order.
    while (e.extraDone < uint64_t(e.y)) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(capacity, uint64_t(e.y) - e.extraDone));
        if (n == 0) return QUON_RESULT_SUCCESS;
        uint32_t made = 0, consumed = 0;
        const quonResult r = ReadChannel(s, quonBsPatchStream::kExtra, output, n, &made, &consumed);
        if (r != QUON_RESULT_SUCCESS) return r;
        if (stats) stats->extraBytesConsumed += consumed;
        if (made == 0) {
            if (consumed == 0) return QUON_RESULT_SUCCESS;
            continue;
        }
        output += made;
        capacity -= made;
        *produced += made;
        e.extraDone += made;
        e.targetDone += made;
        if (stats) stats->targetBytes += made;
    }
    // Counted once, when the triple is done, so a triple spread over several calls is not counted
    // again.
    if (stats) stats->controlBytesConsumed += static_cast<uint32_t>(e.controlConsumed);
    // Clears `loaded`, so the next call answers QUON_RESULT_NOT_AVAILABLE until another triple is
    // in. `e` is a reference, so this resets the stream's own entry.
    e = quonBsPatchStream::Entry{};
    return QUON_RESULT_SUCCESS;
}
