#pragma once

#include <cstdint>
#include <vector>

// Turns download spans, added in increasing offset order, into fewer larger
// ones: a span joins the current one when the gap bytes it brings keep the
// waste ratio (gap bytes over useful bytes) and the gap within bounds and
// the merged span within the size limit.
class quonSpanCoalescer {
public:
    struct Span {
        uint64_t offset;
        uint32_t size;
        bool operator==(const Span& other) const {
            return offset == other.offset && size == other.size;
        }
    };

    quonSpanCoalescer(float maxWasteRatio, uint64_t maxGap, uint32_t maxMergedSize)
        : maxWasteRatio_(maxWasteRatio), maxGap_(maxGap), maxMergedSize_(maxMergedSize) {}

    void AddSpan(uint64_t offset, uint32_t size);

    const std::vector<Span>& Spans() const { return spans_; }
    void Clear() { spans_.clear(); }

private:
    float maxWasteRatio_;
    uint64_t maxGap_;
    uint32_t maxMergedSize_;
    std::vector<Span> spans_;
    uint64_t useful_ = 0;  // of the current (last) span
    uint64_t wasted_ = 0;
};
