/*
 * Plans which bytes of the old file and of the patch have to be read next, and feeds them to a
 * patch stream within a fixed memory budget. Initialize parses the header and divides one
 * allocation among four channels: control, base, diff and extra. The caller then repeats a cycle:
 * GetNextSpans loads the next control triple if it can and lists the reads wanted, the caller
 * fills their buffers, and InsertData passes the bytes on. Base bytes gather in the stream's
 * window, while the other channels go to its codec streams. The stream's lock guards the window
 * and the current triple where they are changed here.
 */
#include "quon/src/patch/bs_diff_patcher.h"

#include <algorithm>
#include <cstring>

#include "quon/src/log.h"

namespace {

// A code outside the table gives an empty text, so logging it does not read past the array.
const char* Text(quonResult r) {
    return r < kQuonResultCount ? quonResultText[r] : "";
}

}  // namespace

quonResult quonBsDiffPatcher::Initialize(uint32_t baseSize, uint32_t budget, const uint8_t* header,
                                         uint32_t headerAvailable, uint32_t patchSize,
                                         uint32_t* allocated) {
    // Drops the state of an earlier run first, so that a failed call leaves no old stream in use.
    Release();
    if (allocated) *allocated = 0;
    // Below 4 the quarter computed further down would be 0, and the compressed channels could not
    // request a single byte.
    if (budget < 4 || headerAvailable < kQuonBsPatchHeaderSize)
        return QUON_RESULT_INVALID_PARAMETER;
    // Starts as an error so that a null header takes the same logged exit as one that fails to
    // parse.
    quonResult r = QUON_RESULT_INVALID_PARAMETER;
    if (header) r = quonBsPatchParseHeader(header, headerAvailable, patchSize, &header_);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to parse patch stream header. Error (%u): %s", unsigned(r), Text(r));
        return r;
    }
    stream_ = quonBsPatchStreamCreate(&header_, baseSize, &r);
    if (!stream_) {
        QUON_LOG(4, "Failed to create patch stream. Error (%u): %s", unsigned(r), Text(r));
        return r;
    }
    budget_ = budget;
    // Each compressed channel gets at most a quarter, and less if its data is shorter. With a
    // budget of 1000 and lengths of 40, 600 and 100 they take 40, 250 and 100, which leaves up to
    // 610 for the base.
    const uint32_t quarter = budget / 4;
    auto region = [&](uint8_t channel, int64_t start, int64_t length) {
        Channel& c = channels_[channel];
        // The position is an offset in the whole patch, not in the channel's region, so the region
        // ends at start + length.
        c.start = c.position = static_cast<uint32_t>(start);
        c.length = static_cast<uint32_t>(length);
        c.capacity = std::min(c.length, quarter);
    };
    region(kControl, header_.controlOffset, header_.controlLength);
    region(kDiff, header_.diffOffset, header_.diffLength);
    region(kExtra, header_.extraOffset, header_.extraLength);
    Channel& base = channels_[kBase];
    base.length = baseSize;
    const uint32_t others =
        channels_[kControl].capacity + channels_[kDiff].capacity + channels_[kExtra].capacity;
    // The others take at most three quarters of the budget, so the subtraction cannot wrap and at
    // least a quarter is left for the base.
    base.capacity = std::min(baseSize, budget - others);
    const uint32_t total = others + base.capacity;
    // With four empty channels the total is 0; asking for one byte then keeps a null result a sign
    // of failure.
    combined_ = static_cast<uint8_t*>(
        quonGetTemporaryAllocator()->AllocateAt(total ? total : 1, 8, __FILE__, __LINE__));
    if (!combined_) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // The channel buffers are slices of this one block, so none of them is freed by itself.
    uint8_t* at = combined_;
    for (uint8_t channel : {kControl, kBase, kDiff, kExtra}) {
        channels_[channel].buffer = at;
        at += channels_[channel].capacity;
    }
    // The window never holds more than half a base buffer.
    stream_->baseWindow.Reserve(std::max<uint32_t>(base.capacity / 2, 1));
    if (allocated) *allocated = total;
    return QUON_RESULT_SUCCESS;
}

// Goes by the target position that LoadNextControl hands on with each triple, so it can be true
// while the last triple's data is still to be read.
bool quonBsDiffPatcher::TriplesComplete() const {
    return stream_ && stream_->targetPosition >= header_.targetSize;
}

// False means there is nothing to request at present, which is no error: the channel may be
// finished or still hold enough unused data.
bool quonBsDiffPatcher::GetNextSpan(uint8_t channel, quonBsDiffSpanRequest* request) {
    if (!stream_ || channel >= kChannels) return false;
    Channel& c = channels_[channel];
    uint32_t offset, length;
    if (channel == kBase) {
        // The window keeps base bytes until the diff phase uses them.
        std::lock_guard<std::mutex> hold(stream_->lock);
        // The window holds at most half a base buffer, so that the buffer
        // and the window together stay within one and a half buffers.
        const uint32_t held = stream_->WindowLength();
        // With a capacity of 610 the limit is 305, so 300 held bytes leave room for 5 more. The
        // minimum of 1 lets a one-byte buffer still make progress.
        const uint32_t limit = std::max<uint32_t>(c.capacity / 2, 1);
        if (held >= limit) return false;
        offset = spanOffset_;
        length = std::min(limit - held, spanRemaining_);
    } else {
        // Likewise the compressed input a codec stream has not decoded yet.
        const uint8_t s = channel == kControl ? quonBsPatchStream::kControl
                          : channel == kDiff  ? quonBsPatchStream::kDiff
                                              : quonBsPatchStream::kExtra;
        const uint32_t held = stream_->Channel(s).Buffered();
        // With a capacity of 250, 125 buffered bytes still allow a request for up to 125 more, but
        // 126 do not. The check also keeps the subtraction below from wrapping.
        if (held > c.capacity / 2) return false;
        offset = c.position;
        length = std::min(c.capacity - held, c.start + c.length - c.position);
    }
    if (length == 0) return false;
    *request = quonBsDiffSpanRequest{channel, c.buffer, offset, length};
    // No position moves here; InsertData does that, so a request repeated before its data is
    // inserted starts at the same offset.
    return true;
}

// The array needs room for kChannels requests. Success with a count of 0 is possible, when the
// channels are finished or hold enough for now.
quonResult quonBsDiffPatcher::GetNextSpans(quonBsDiffSpanRequest* requests, uint32_t* count) {
    *count = 0;
    if (!stream_) return QUON_RESULT_INVALID_PARAMETER;
    // The next triple first: loading it uses up buffered control input, so
    // that the control channel can ask for more in the same pass.
    if (spanRemaining_ == 0) {
        // Success does not promise a triple: if control input ran short, the base span stays
        // empty, but the loop below can still request more control data.
        const quonResult r = LoadNextControl();
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    for (uint8_t channel = 0; channel < kChannels; ++channel) {
        // The count moves on success alone, so the requests are packed from the front without
        // gaps.
        if (GetNextSpan(channel, &requests[*count])) ++*count;
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonBsDiffPatcher::LoadNextControl() {
    if (!stream_) {
        QUON_LOG(4, "Failed to get next patch base span. Error (%u): %s",
                 unsigned(QUON_RESULT_INVALID_PARAMETER), Text(QUON_RESULT_INVALID_PARAMETER));
        return QUON_RESULT_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> hold(stream_->lock);
    auto& e = stream_->entry;
    // Triples after the last target byte are never carried out.
    if (e.loaded || stream_->targetPosition >= header_.targetSize) return QUON_RESULT_SUCCESS;
    // The collected bytes survive between calls. If input runs dry after 10 bytes, the next call
    // continues at raw + 10.
    while (e.collected < sizeof(e.raw)) {
        uint32_t made = 0, consumed = 0;
        const quonResult r = stream_->control.Read(e.raw + e.collected, sizeof(e.raw) - e.collected,
                                                   &made, &consumed);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to apply patch: decode of ctrl block failed");
            QUON_LOG(4, "Failed to get next patch base span. Error (%u): %s", unsigned(r), Text(r));
            return r;
        }
        e.collected += made;
        e.controlConsumed += consumed;
        // A decoder may take input without giving output yet, so either kind of progress is reason
        // to try again.
        if (made || consumed) continue;
        // Nothing more without more input; with all of it in, the control
        // stream ended while the target still wants bytes.
        if (stream_->written[quonBsPatchStream::kControl] == stream_->Length(0)) {
            QUON_LOG(4, "Failed to apply patch: decode of ctrl block failed");
            return QUON_RESULT_DATA_ERROR;
        }
        // The triple is still incomplete and loaded stays unset; a later call resumes once more
        // control data has been inserted.
        return QUON_RESULT_SUCCESS;
    }
    const quonBsPatchControl t{quonBsDiffReadOffset(e.raw), quonBsDiffReadOffset(e.raw + 8),
                               quonBsDiffReadOffset(e.raw + 16)};
    // Saved first, because the check below receives the address of the base position and may move
    // it on to the next triple.
    const int64_t from = stream_->basePosition;
    if (!quonBsPatchCheckControl(t, header_.targetSize, stream_->baseSize, &stream_->targetPosition,
                                 &stream_->basePosition))
        return QUON_RESULT_DATA_ERROR;
    e.x = t.add;
    e.y = t.copy;
    e.z = t.seek;
    // While this is set, further calls return early and leave the control stream alone.
    e.loaded = 1;
    // The checked base position lies inside the base; the part of the add
    // span past its end is added as zero, never read.
    const int64_t inside = std::min(t.add, stream_->baseSize - from);
    // For a base of 100 bytes, a position of 90 and an add length of 30, 10 bytes are read from
    // offset 90 and 20 are counted as zeros.
    spanOffset_ = static_cast<uint32_t>(from);
    spanRemaining_ = static_cast<uint32_t>(inside);
    spanZeros_ = uint64_t(t.add - inside);
    // With no base bytes to wait for, the zeros are handed over now; otherwise InsertData does it
    // after the last base byte.
    if (spanRemaining_ == 0) {
        stream_->baseZeros += spanZeros_;
        spanZeros_ = 0;
    }
    return QUON_RESULT_SUCCESS;
}

// The length may be shorter than requested, as after a short read; the next request then continues
// where this one stopped.
quonResult quonBsDiffPatcher::InsertData(const quonBsDiffSpanRequest& request) {
    if (!stream_) {
        QUON_LOG(4, "Failed to insert patch stream data. Error (%u): %s",
                 unsigned(QUON_RESULT_INVALID_PARAMETER), Text(QUON_RESULT_INVALID_PARAMETER));
        return QUON_RESULT_INVALID_PARAMETER;
    }
    if (request.channel >= kChannels) {
        QUON_LOG(4, "Failed to insert patch stream data. Error (%u): %s",
                 unsigned(QUON_RESULT_INVALID_PARAMETER), Text(QUON_RESULT_INVALID_PARAMETER));
        return QUON_RESULT_INVALID_PARAMETER;
    }
    Channel& c = channels_[request.channel];
    // Never more than was asked for: the offsets stay inside their regions.
    const uint32_t asked =
        request.channel == kBase ? spanRemaining_ : c.start + c.length - c.position;
    const uint32_t length = std::min({request.length, asked, c.capacity});
    // GetNextSpan reads this position for the compressed channels; for the base it goes by
    // spanOffset_ instead.
    c.position += length;
    if (length == 0 || !request.buffer) return QUON_RESULT_SUCCESS;
    std::lock_guard<std::mutex> hold(stream_->lock);
    quonResult r = QUON_RESULT_SUCCESS;
    if (request.channel == kBase) {
        spanOffset_ += length;
        spanRemaining_ -= length;
        zcArray<uint8_t>& window = stream_->baseWindow;
        const uint32_t keep = stream_->WindowLength();
        if (stream_->windowStart) {
            // Slides the unused bytes to the front so that the window does not grow with each
            // insert. The ranges can overlap, hence memmove. With a start of 200 and 100 bytes
            // kept, new data goes in at 100.
            memmove(window.Data(), window.Data() + stream_->windowStart, keep);
            stream_->windowStart = 0;
        }
        if (!window.Resize(size_t{keep} + length)) {
            window.Resize(keep);
            r = QUON_RESULT_UNKNOWN_FAILURE;
        } else {
            memcpy(window.Data() + keep, request.buffer, length);
            // The zeros stand for the part past the end of the base, so they may count only once
            // the last real byte is in the window.
            if (spanRemaining_ == 0) {
                stream_->baseZeros += spanZeros_;
                spanZeros_ = 0;
            }
        }
    } else {
        const uint8_t s = request.channel == kControl ? quonBsPatchStream::kControl
                          : request.channel == kDiff  ? quonBsPatchStream::kDiff
                                                      : quonBsPatchStream::kExtra;
        r = stream_->Channel(s).Write(request.buffer, length);
        // Counted after the stream has accepted the bytes. LoadNextControl compares this count
        // with the full length to tell a control stream that ended early from one waiting for
        // input.
        if (r == QUON_RESULT_SUCCESS) stream_->written[s] += length;
    }
    if (r != QUON_RESULT_SUCCESS)
        QUON_LOG(4, "Failed to insert patch stream data. Error (%u): %s", unsigned(r), Text(r));
    return r;
}

// Can run repeatedly and on a half-built object, since the pointers are cleared as they are given
// up. Clearing the channels also drops their pointers into the freed block.
void quonBsDiffPatcher::Release() {
    quonBsPatchStreamDestroy(stream_);
    stream_ = nullptr;
    if (combined_) quonGetTemporaryAllocator()->Free(combined_);
    combined_ = nullptr;
    memset(channels_, 0, sizeof(channels_));
    spanOffset_ = spanRemaining_ = 0;
    spanZeros_ = 0;
    budget_ = 0;
}
