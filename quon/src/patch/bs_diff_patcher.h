#pragma once

#include <cstdint>

#include "quon/src/patch/bs_patch.h"
#include "quon/src/result.h"

// What the streaming applier wants read next: for channels 0 (control),
// 2 (diff) and 3 (extra) a span of the patch file, for channel 1 a span of
// the base. After the read, `length` is the number of bytes actually read.
struct quonBsDiffSpanRequest {
    uint8_t channel;
    uint8_t* buffer;
    uint32_t offset;
    uint32_t length;
};

// The windowing side of the streaming applier: it moves the patch and the
// base through fixed buffers within a budget (at most a quarter each for
// control, diff and extra, the rest for base reads) and hands what is read
// to its stream, from which the caller extracts the target.
//
// The caller's loop: GetNextSpans, read each span, InsertData each, then
// quonBsPatchStreamExtract on Stream() until it produces nothing; repeat
// until the target is complete. Then quonBsPatchStreamFinish, with further
// rounds of reads, until it reports every stream at its end. One caller at a
// time drives a patcher.
class quonBsDiffPatcher {
public:
    enum : uint8_t { kControl = 0, kBase = 1, kDiff = 2, kExtra = 3, kChannels = 4 };

    quonBsDiffPatcher() = default;
    ~quonBsDiffPatcher() { Release(); }
    quonBsDiffPatcher(const quonBsDiffPatcher&) = delete;
    quonBsDiffPatcher& operator=(const quonBsDiffPatcher&) = delete;

    // Parses the header, creates the stream and the channel buffers;
    // `allocated` receives the bytes of the combined buffer.
    quonResult Initialize(uint32_t baseSize, uint32_t budget, const uint8_t* header,
                          uint32_t headerAvailable, uint32_t patchSize, uint32_t* allocated);
    // At most one request per channel, in channel order.
    quonResult GetNextSpans(quonBsDiffSpanRequest* requests, uint32_t* count);
    // The request of one channel; false when it has nothing to read now.
    bool GetNextSpan(uint8_t channel, quonBsDiffSpanRequest* request);
    quonResult InsertData(const quonBsDiffSpanRequest& request);
    // Loads the next control triple when the base span is exhausted.
    quonResult LoadNextControl();
    void Release();

    quonBsPatchStream* Stream() { return stream_; }
    const quonBsPatchHeader& Header() const { return header_; }
    // True once every target byte has been covered by a checked triple.
    bool TriplesComplete() const;

private:
    struct Channel {
        uint32_t start;
        uint32_t length;
        uint32_t position;
        uint8_t* buffer;
        uint32_t capacity;
    };

    uint32_t budget_ = 0;
    quonBsPatchHeader header_{};
    quonBsPatchStream* stream_ = nullptr;
    Channel channels_[kChannels] = {};
    uint8_t* combined_ = nullptr;
    uint32_t spanOffset_ = 0;     // in the base
    uint32_t spanRemaining_ = 0;  // still to be requested for the current triple
    uint64_t spanZeros_ = 0;      // add bytes past the end of the base, after the span
};
