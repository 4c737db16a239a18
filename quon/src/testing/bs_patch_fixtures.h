#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quon/src/patch/bs_diff_patcher.h"
#include "quon/src/patch/bs_patch.h"

namespace quon_testing {

inline std::vector<uint8_t> ZLibCompress(const std::vector<uint8_t>& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 6);
    out.resize(size);
    return out;
}

// A hand-made ZBSDIFF1 patch: raw 8-byte control values (so that negative
// zero and out-of-range magnitudes can be written), the diff and extra bytes,
// and the declared target size. The three streams are compressed unless the
// caller gives compressed bytes itself.
struct BsPatchParts {
    std::vector<uint64_t> controlWords;  // raw sign-magnitude words, three per triple
    std::vector<uint8_t> diff;
    std::vector<uint8_t> extra;
    int64_t targetSize = 0;
};

// The raw word of a signed value in the offset encoding.
inline uint64_t BsWord(int64_t v) {
    uint8_t b[8];
    quonBsDiffWriteOffset(v, b);
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | b[i];
    return w;
}

inline void PutWord(std::vector<uint8_t>& out, uint64_t w) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

inline std::vector<uint8_t> BsPatchFromStreams(const std::vector<uint8_t>& control,
                                               const std::vector<uint8_t>& diff,
                                               const std::vector<uint8_t>& extra,
                                               int64_t targetSize) {
    std::vector<uint8_t> out = {'Z', 'B', 'S', 'D', 'I', 'F', 'F', '1'};
    PutWord(out, BsWord(int64_t(control.size())));
    PutWord(out, BsWord(int64_t(diff.size())));
    PutWord(out, BsWord(targetSize));
    out.insert(out.end(), control.begin(), control.end());
    out.insert(out.end(), diff.begin(), diff.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

inline std::vector<uint8_t> BsPatch(const BsPatchParts& parts) {
    std::vector<uint8_t> control;
    for (uint64_t w : parts.controlWords) PutWord(control, w);
    return BsPatchFromStreams(ZLibCompress(control), ZLibCompress(parts.diff),
                              ZLibCompress(parts.extra), parts.targetSize);
}

// Drives the streaming applier over a base and a patch held in memory, the
// way the patch state does: reads what it asks for (a read past the end of
// its source is short, answered 14), inserts, extracts into the target.
inline quonResult BsPatchStreamed(std::vector<uint8_t>* target, const std::vector<uint8_t>& base,
                                  const std::vector<uint8_t>& patch, uint32_t budget,
                                  uint32_t* largestRead = nullptr) {  // of the patch
    quonBsDiffPatcher patcher;
    uint32_t allocated = 0;
    quonResult r = patcher.Initialize(static_cast<uint32_t>(base.size()), budget, patch.data(),
                                      static_cast<uint32_t>(std::min<size_t>(patch.size(), 32)),
                                      static_cast<uint32_t>(patch.size()), &allocated);
    if (r != QUON_RESULT_SUCCESS) return r;
    if (allocated > budget) return QUON_RESULT_UNKNOWN_FAILURE;
    const uint64_t n = uint64_t(patcher.Header().targetSize);
    target->assign(n, 0);
    uint64_t produced = 0;
    // Reads and inserts what the windows ask for: false with `r` set on a
    // failure.
    uint32_t count = 0;
    auto readSpans = [&]() {
        quonBsDiffSpanRequest requests[4];
        r = patcher.GetNextSpans(requests, &count);
        if (r != QUON_RESULT_SUCCESS) return false;
        for (uint32_t i = 0; i < count; ++i) {
            quonBsDiffSpanRequest& q = requests[i];
            const std::vector<uint8_t>& source =
                q.channel == quonBsDiffPatcher::kBase ? base : patch;
            const uint64_t end = std::min<uint64_t>(uint64_t(q.offset) + q.length, source.size());
            const uint32_t got = end > q.offset ? uint32_t(end - q.offset) : 0;
            if (largestRead && q.channel != quonBsDiffPatcher::kBase)
                *largestRead = std::max(*largestRead, q.length);
            memcpy(q.buffer, source.data() + std::min<size_t>(q.offset, source.size()), got);
            r = got < q.length ? quonResult{QUON_RESULT_TRUNCATED} : patcher.InsertData(q);
            if (r != QUON_RESULT_SUCCESS) return false;
        }
        return true;
    };
    while (produced < n) {
        if (!readSpans()) return r;
        bool moved = count > 0;
        for (;;) {
            const bool loaded = patcher.Stream()->entry.loaded;
            uint32_t made = 0;
            r = quonBsPatchStreamExtract(
                patcher.Stream(), target->data() + produced,
                static_cast<uint32_t>(std::min<uint64_t>(n - produced, UINT32_MAX)), &made,
                nullptr);
            if (r == QUON_RESULT_NOT_AVAILABLE) break;
            if (r != QUON_RESULT_SUCCESS) return r;
            produced += made;
            const bool cleared = loaded && !patcher.Stream()->entry.loaded;
            if (made || cleared) moved = true;
            if (made == 0) break;
        }
        if (!moved) return QUON_RESULT_UNKNOWN_FAILURE;  // no way forward
    }
    // The target is complete: the streams are read on to their ends.
    for (;;) {
        bool ended = false;
        r = quonBsPatchStreamFinish(patcher.Stream(), &ended);
        if (r != QUON_RESULT_SUCCESS || ended) return r;
        if (!readSpans()) return r;
        if (count == 0) return QUON_RESULT_UNKNOWN_FAILURE;  // no way forward
    }
}

}  // namespace quon_testing
