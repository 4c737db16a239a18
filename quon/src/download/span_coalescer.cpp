#include "quon/src/download/span_coalescer.h"

void quonSpanCoalescer::AddSpan(uint64_t offset, uint32_t size) {
    if (size == 0) return;
    if (!spans_.empty()) {
        Span& current = spans_.back();
        const uint64_t end = current.offset + current.size;
        // A span that starts inside the current one always starts a new span.
        if (offset >= end) {
            const uint64_t gap = offset - end;
            const uint64_t waste = wasted_ + gap;
            const uint64_t useful = useful_ + size;
            const float ratio = static_cast<float>(waste) / static_cast<float>(useful);
            const uint64_t merged = useful + waste;
            if (ratio <= maxWasteRatio_ && gap <= maxGap_ && merged <= UINT32_MAX &&
                merged <= maxMergedSize_ && offset + size - current.offset <= UINT32_MAX) {
                useful_ = useful;
                wasted_ = waste;
                current.size = static_cast<uint32_t>(offset + size - current.offset);
                return;
            }
        }
    }
    spans_.push_back(Span{offset, size});
    useful_ = size;
    wasted_ = 0;
}
