#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// The sort routines of the zc library: a quicksort (Tukey's ninther as the
// pivot, a Bentley-McIlroy three-way partition) that halves its budget at
// each step and falls back to heap sort when the budget is spent; ranges of 32
// elements or fewer are insertion-sorted. Callers pass the element count as
// the budget. Elements: unsigned 32- and 64-bit values (ascending), and pairs
// of 32-bit words (ascending by the first word, then the second).
//
//   zcIntroSort<uint32_t>(first, last, budget)      [first, last) of uint32_t
//   zcIntroSort<uint32_t[2]>(first, last, budget)   [first, last) of uint32_t[2]

namespace zc_detail {

// A pair of 32-bit words with the layout of uint32_t[2].
struct SortPair {
    uint32_t first, second;
};
inline bool SortLess(const SortPair& a, const SortPair& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
}
inline bool SortLess(uint32_t a, uint32_t b) {
    return a < b;
}
inline bool SortLess(uint64_t a, uint64_t b) {
    return a < b;
}

template <class E>
E* MedianOfThree(E* a, E* b, E* c) {
    if (SortLess(*a, *b)) {
        if (SortLess(*b, *c)) return b;
        return SortLess(*a, *c) ? c : a;
    }
    if (SortLess(*a, *c)) return a;
    return SortLess(*b, *c) ? c : b;
}

// Tukey's ninther of the range [first, first + n), n > 32.
template <class E>
E* MedianOfNine(E* first, ptrdiff_t n) {
    ptrdiff_t s = n / 8;
    E* middle = first + n / 2;
    E* final = first + n - 1;
    return MedianOfThree(MedianOfThree(first, first + s, first + 2 * s),
                         MedianOfThree(middle - s, middle, middle + s),
                         MedianOfThree(final - 2 * s, final - s, final));
}

// Moves the hole at `hole` down along the larger child to a leaf, then the
// value up to its place (a heap of `length` elements, largest at the top).
template <class E>
void AdjustHeap(E* first, ptrdiff_t hole, ptrdiff_t length, E value) {
    const ptrdiff_t top = hole;
    ptrdiff_t child = hole;
    while (child < (length - 1) / 2) {
        child = 2 * (child + 1);
        if (SortLess(first[child], first[child - 1])) --child;
        first[hole] = first[child];
        hole = child;
    }
    if ((length & 1) == 0 && child == (length - 2) / 2) {
        child = 2 * (child + 1);
        first[hole] = first[child - 1];
        hole = child - 1;
    }
    ptrdiff_t parent = (hole - 1) / 2;
    while (hole > top && SortLess(first[parent], value)) {
        first[hole] = first[parent];
        hole = parent;
        parent = (hole - 1) / 2;
    }
    first[hole] = value;
}

template <class E>
void HeapSort(E* first, ptrdiff_t n) {
    for (ptrdiff_t parent = n / 2 - 1; parent >= 0; --parent) {
        AdjustHeap(first, parent, n, first[parent]);
    }
    for (ptrdiff_t end = n - 1; end > 0; --end) {
        E value = first[end];
        first[end] = first[0];
        AdjustHeap(first, ptrdiff_t{0}, end, value);
    }
}

template <class E>
void InsertionSort(E* first, ptrdiff_t n) {
    for (ptrdiff_t i = 1; i < n; ++i) {
        E value = first[i];
        ptrdiff_t j = i;
        while (j > 0 && SortLess(value, first[j - 1])) {
            first[j] = first[j - 1];
            --j;
        }
        first[j] = value;
    }
}

template <class E>
void SwapRanges(E* a, E* b, ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

template <class E>
void IntroSort(E* first, E* last, int64_t budget) {
    while (last - first > 32 && budget > 0) {
        const ptrdiff_t n = last - first;
        std::swap(*MedianOfNine(first, n), first[n - 1]);
        const E pivot = first[n - 1];
        // Equal elements gather at both ends while the scan runs, then move to
        // the middle: [0, a) and (d, n) equal, [a, b) less, (c, d] greater.
        ptrdiff_t a = 0, b = 0, c = n - 1, d = n - 1;
        for (;;) {
            while (b <= c && !SortLess(pivot, first[b])) {
                if (!SortLess(first[b], pivot)) std::swap(first[a++], first[b]);
                ++b;
            }
            while (b <= c && !SortLess(first[c], pivot)) {
                if (!SortLess(pivot, first[c])) std::swap(first[c], first[d--]);
                --c;
            }
            if (b > c) break;
            std::swap(first[b++], first[c--]);
        }
        ptrdiff_t s = a < b - a ? a : b - a;
        SwapRanges(first, first + b - s, s);
        s = d - c < n - 1 - d ? d - c : n - 1 - d;
        SwapRanges(first + b, first + n - s, s);
        const ptrdiff_t less = b - a;
        const ptrdiff_t greater = d - c;
        budget /= 2;
        IntroSort(first, first + less, budget);
        first = last - greater;
    }
    if (last - first > 32) {
        HeapSort(first, last - first);
    } else {
        InsertionSort(first, last - first);
    }
}

}  // namespace zc_detail

template <class T>
void zcIntroSort(T* first, T* last, int64_t budget) {
    using E = std::remove_all_extents_t<T>;
    if constexpr (std::is_same_v<T, uint32_t[2]>) {
        static_assert(sizeof(zc_detail::SortPair) == sizeof(T));
        zc_detail::IntroSort(reinterpret_cast<zc_detail::SortPair*>(first),
                             reinterpret_cast<zc_detail::SortPair*>(last), budget);
    } else {
        static_assert(std::is_same_v<E, uint32_t> || std::is_same_v<E, uint64_t>);
        zc_detail::IntroSort(first, last, budget);
    }
}
