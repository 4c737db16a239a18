#include "tools/make-build/bs_diff_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "quon/src/patch/bs_patch.h"

namespace make_build {

std::vector<int32_t> SuffixArray(const uint8_t* s, size_t size) {
    if (size > size_t(INT32_MAX)) throw std::length_error("file too large to diff");
    const int32_t n = static_cast<int32_t>(size);
    std::vector<int32_t> sa(n), rank(n), tmp(n), count(std::max<int32_t>(256, n) + 1);
    if (n == 0) return sa;
    // Order by the first byte, then double the compared length until every
    // suffix has a rank of its own (prefix doubling with counting sorts).
    for (int32_t i = 0; i < n; ++i) ++count[s[i]];
    for (int32_t c = 1; c < 256; ++c) count[c] += count[c - 1];
    for (int32_t i = n - 1; i >= 0; --i) sa[--count[s[i]]] = i;
    rank[sa[0]] = 0;
    for (int32_t i = 1; i < n; ++i)
        rank[sa[i]] = rank[sa[i - 1]] + (s[sa[i]] != s[sa[i - 1]] ? 1 : 0);
    int32_t classes = rank[sa[n - 1]] + 1;
    for (int32_t k = 1; classes < n; k <<= 1) {
        // By the rank of the second half: suffixes without one come first.
        int32_t p = 0;
        for (int32_t i = n - k; i < n; ++i) tmp[p++] = i;
        for (int32_t j = 0; j < n; ++j)
            if (sa[j] >= k) tmp[p++] = sa[j] - k;
        // Then stably by the rank of the first half.
        std::fill(count.begin(), count.begin() + classes, 0);
        for (int32_t i = 0; i < n; ++i) ++count[rank[i]];
        for (int32_t c = 1; c < classes; ++c) count[c] += count[c - 1];
        for (int32_t j = n - 1; j >= 0; --j) sa[--count[rank[tmp[j]]]] = tmp[j];
        auto second = [&](int32_t i) { return i + k < n ? rank[i + k] : -1; };
        tmp[sa[0]] = 0;
        for (int32_t i = 1; i < n; ++i) {
            const int32_t a = sa[i - 1], b = sa[i];
            const bool same = rank[a] == rank[b] && second(a) == second(b);
            tmp[b] = tmp[a] + (same ? 0 : 1);
        }
        std::swap(rank, tmp);
        classes = rank[sa[n - 1]] + 1;
    }
    return sa;
}

namespace {

int64_t MatchLength(const uint8_t* a, int64_t aSize, const uint8_t* b, int64_t bSize) {
    const int64_t limit = std::min(aSize, bSize);
    int64_t i = 0;
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

// The longest match of `target` in the base through the suffix array.
int64_t Search(const std::vector<int32_t>& sa, const uint8_t* base, int64_t baseSize,
               const uint8_t* target, int64_t targetSize, int64_t* position) {
    int64_t lo = 0, hi = baseSize - 1;
    if (baseSize == 0) {
        *position = 0;
        return 0;
    }
    while (hi - lo >= 2) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t at = sa[mid];
        const int64_t length = std::min(baseSize - at, targetSize);
        if (memcmp(base + at, target, size_t(length)) < 0)
            lo = mid;
        else
            hi = mid;
    }
    const int64_t x = MatchLength(base + sa[lo], baseSize - sa[lo], target, targetSize);
    const int64_t y = MatchLength(base + sa[hi], baseSize - sa[hi], target, targetSize);
    *position = x >= y ? sa[lo] : sa[hi];
    return std::max(x, y);
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& in) {
    z_stream z{};
    if (deflateInit(&z, 6) != Z_OK) throw std::runtime_error("deflateInit failed");
    std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int code = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (code != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

void PutOffset(std::vector<uint8_t>& out, int64_t value) {
    uint8_t bytes[8];
    quonBsDiffWriteOffset(value, bytes);
    out.insert(out.end(), bytes, bytes + 8);
}

}  // namespace

std::vector<uint8_t> MakeBsDiffPatch(const uint8_t* base, size_t baseLength, const uint8_t* target,
                                     size_t targetLength) {
    if (targetLength > size_t(INT32_MAX)) throw std::length_error("file too large to diff");
    const std::vector<int32_t> sa = SuffixArray(base, baseLength);
    const int64_t oldSize = int64_t(baseLength), newSize = int64_t(targetLength);
    std::vector<uint8_t> control, diff, extra;
    diff.reserve(targetLength);
    int64_t scan = 0, length = 0, position = 0;
    int64_t lastScan = 0, lastPosition = 0, lastOffset = 0;
    auto same = [&](int64_t t, int64_t b) { return b >= 0 && b < oldSize && base[b] == target[t]; };
    while (scan < newSize) {
        // Find the next exact match that is clearly better than carrying on
        // with the current alignment (lastOffset) byte by byte.
        int64_t oldScore = 0;
        int64_t scored = scan += length;
        for (; scan < newSize; ++scan) {
            length = Search(sa, base, oldSize, target + scan, newSize - scan, &position);
            for (; scored < scan + length; ++scored)
                if (same(scored, scored + lastOffset)) ++oldScore;
            if ((length == oldScore && length != 0) || length > oldScore + 8) break;
            if (same(scan, scan + lastOffset)) --oldScore;
        }
        if (length == oldScore && scan != newSize) continue;
        // Stretch the previous match forwards and this one backwards while
        // more than half the bytes agree, then split any overlap.
        int64_t forward = 0;
        for (int64_t i = 0, s = 0, best = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
            if (base[lastPosition + i] == target[lastScan + i]) ++s;
            ++i;
            if (s * 2 - i > best * 2 - forward) {
                best = s;
                forward = i;
            }
        }
        int64_t backward = 0;
        if (scan < newSize) {
            for (int64_t i = 1, s = 0, best = 0; scan >= lastScan + i && position >= i; ++i) {
                if (base[position - i] == target[scan - i]) ++s;
                if (s * 2 - i > best * 2 - backward) {
                    best = s;
                    backward = i;
                }
            }
        }
        if (lastScan + forward > scan - backward) {
            const int64_t overlap = (lastScan + forward) - (scan - backward);
            int64_t s = 0, best = 0, split = 0;
            for (int64_t i = 0; i < overlap; ++i) {
                if (target[lastScan + forward - overlap + i] ==
                    base[lastPosition + forward - overlap + i])
                    ++s;
                if (target[scan - backward + i] == base[position - backward + i]) --s;
                if (s > best) {
                    best = s;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }
        for (int64_t i = 0; i < forward; ++i)
            diff.push_back(uint8_t(target[lastScan + i] - base[lastPosition + i]));
        const int64_t copy = (scan - backward) - (lastScan + forward);
        extra.insert(extra.end(), target + lastScan + forward, target + lastScan + forward + copy);
        PutOffset(control, forward);
        PutOffset(control, copy);
        PutOffset(control, (position - backward) - (lastPosition + forward));
        lastScan = scan - backward;
        lastPosition = position - backward;
        lastOffset = position - scan;
    }
    const std::vector<uint8_t> c = Compress(control), d = Compress(diff), e = Compress(extra);
    std::vector<uint8_t> patch = {'Z', 'B', 'S', 'D', 'I', 'F', 'F', '1'};
    PutOffset(patch, int64_t(c.size()));
    PutOffset(patch, int64_t(d.size()));
    PutOffset(patch, newSize);
    patch.insert(patch.end(), c.begin(), c.end());
    patch.insert(patch.end(), d.begin(), d.end());
    patch.insert(patch.end(), e.begin(), e.end());
    return patch;
}

}  // namespace make_build
