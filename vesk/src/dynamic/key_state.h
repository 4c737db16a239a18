#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/zc/zc_allocator.h"
#include "core/zc/zc_log.h"
#include "vesk/src/stats.h"
#include "vesk/src/types.h"

// The state of one key folded from a table's sorted entries, its update
// records in file order and, while a table is written anew, its reservation
// records: whether the key exists, its span, and which byte ranges of the
// span are resident.
//
// Residency is kept as boundary items (position, weight) summed in position
// order: a byte is resident where the running sum is at least 1. A resident
// span adds +1 and -1 at its ends; a non-resident span adds -2^30 and +2^30
// and is normalised at once, so it ends residency over its range whatever
// lies below. After Normalize the items alternate +1, -1 at strictly rising
// positions, one pair per maximal resident interval [start, end).
//
// `Span` is vskSpan (revision 7) or vskSpan64 (revision 8). Update records
// are any type with a `type` byte and a `span`.
template <class Span>
class vskKeyStateT {
public:
    struct Item {
        uint64_t position;
        int32_t weight;
    };
    static constexpr uint32_t kInlineItems = 16;
    static constexpr int32_t kNonResidentWeight = 1 << 30;

    vskKeyStateT(zcMemoryAllocator* allocator, const vskStatsCallback* stats)
        : allocator_(allocator ? allocator : zcGetDefaultAllocator()), stats_(stats) {}
    ~vskKeyStateT() {
        if (items_ != inline_) allocator_->Free(items_);
    }
    vskKeyStateT(const vskKeyStateT&) = delete;
    vskKeyStateT& operator=(const vskKeyStateT&) = delete;

    template <class Update>
    void Build(const Span* sortedFirst, const Span* sortedEnd, const Update* const* updatesFirst,
               const Update* const* updatesEnd, const Update* reservationsFirst,
               const Update* reservationsEnd) {
        count_ = 0;
        if (sortedEnd - sortedFirst == 1) {
            Apply(vskKeyUpdateType_InsertResident, *sortedFirst);
        } else if (sortedEnd - sortedFirst > 1) {
            Apply(vskKeyUpdateType_InsertReserved, *sortedFirst);
            for (const Span* s = sortedFirst + 1; s != sortedEnd; ++s)
                Apply(vskKeyUpdateType_MarkResident, *s);
        }
        for (const Update* const* u = updatesFirst; u != updatesEnd; ++u)
            Apply((*u)->type, (*u)->span);
        for (const Update* r = reservationsFirst; r != reservationsEnd; ++r)
            Apply(r->type, r->span);
        Normalize();
    }

    void Apply(uint8_t type, const Span& span) {
        switch (type) {
            case vskKeyUpdateType_InsertResident:
                found = true;
                this->span = span;
                count_ = 0;
                AddSpan(span, true);
                break;
            case vskKeyUpdateType_InsertReserved:
                found = true;
                this->span = span;
                count_ = 0;
                break;
            case vskKeyUpdateType_Delete:
                found = false;
                this->span = Span{};
                count_ = 0;
                break;
            case vskKeyUpdateType_MarkFullyResident:
                vskStatsCounter(stats_, 1.0f, "dynamic_container.key_state.mark_fully_resident", 1);
                count_ = 0;
                AddSpan(this->span, true);
                break;
            case vskKeyUpdateType_MarkFullyNonResident:
                vskStatsCounter(stats_, 1.0f, "dynamic_container.key_state.mark_fully_nonresident",
                                1);
                count_ = 0;
                break;
            case vskKeyUpdateType_MarkResident:
                AddSpan(span, true);
                break;
            case vskKeyUpdateType_MarkNonResident:
                AddSpan(span, false);
                break;
            default:
                zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__, "Unexpected key update type '%u'",
                                   static_cast<unsigned>(type));
                break;
        }
    }

    void AddSpan(const Span& span, bool resident) {
        if (count_ + 1 >= capacity_ && !Grow()) return;
        items_[count_++] = {span.offset, resident ? 1 : -kNonResidentWeight};
        items_[count_++] = {span.offset + span.size, resident ? -1 : kNonResidentWeight};
        if (!resident) Normalize();
    }

    void Normalize() {
        std::sort(items_, items_ + count_,
                  [](const Item& a, const Item& b) { return a.position < b.position; });
        int64_t sum = 0;
        uint32_t out = 0;
        for (uint32_t i = 0; i < count_;) {
            const uint64_t position = items_[i].position;
            int64_t next = sum;
            for (; i < count_ && items_[i].position == position; ++i) next += items_[i].weight;
            if (sum > 0 && next <= 0) items_[out++] = {position, -1};
            if (sum <= 0 && next > 0) items_[out++] = {position, 1};
            sum = next;
        }
        count_ = out;
    }

    bool IsSpanResident(const Span& query) const {
        Probe p = ProbeAt(query.offset);
        if (!p.next) return false;
        return p.sum >= 1 && p.next->position >= query.offset + query.size;
    }
    bool IsFullyResident() const { return IsSpanResident(span); }
    bool IsFullyNonResident() const {
        Probe p = ProbeAt(span.offset);
        if (!p.next) return true;
        return p.sum <= 0 && p.next->position >= span.offset + span.size;
    }
    bool IsSpanInState(const Span& query, bool resident) const {
        Probe p = ProbeAt(query.offset);
        if (!p.next) return !resident;
        if ((p.sum >= 1) != resident || p.next->position < query.offset + query.size) return false;
        return true;
    }

    // The resident intervals met by the query, clipped to it. *count may
    // exceed the capacity; only the capacity is written.
    void CollectResidentSpans(const Span& query, Span* out, uint32_t capacity,
                              uint32_t* count) const {
        *count = 0;
        for (uint32_t i = 0; i + 1 < count_; i += 2)
            Emit(items_[i].position, items_[i + 1].position, query, out, capacity, count);
    }

    // The gaps between resident intervals met by the query, clipped to it;
    // the last gap ends at the key's end.
    void CollectNonResidentSpans(const Span& query, Span* out, uint32_t capacity,
                                 uint32_t* count) const {
        *count = 0;
        if (count_ == 0) {
            if (capacity > 0) Write(out, query.offset, query.offset + query.size);
            *count = 1;
            return;
        }
        if (items_[0].position != 0) Emit(0, items_[0].position, query, out, capacity, count);
        for (uint32_t i = 2; i + 1 < count_; i += 2)
            Emit(items_[i - 1].position, items_[i].position, query, out, capacity, count);
        const uint64_t lastEnd = items_[count_ - 1].position;
        const uint64_t keyEnd = span.offset + span.size;
        if (lastEnd != keyEnd) Emit(lastEnd, keyEnd, query, out, capacity, count);
    }

    uint32_t ItemCount() const { return count_; }
    const Item* Items() const { return items_; }
    uint32_t Capacity() const { return capacity_; }

    bool found = false;
    Span span{};

private:
    struct Probe {
        int64_t sum;
        const Item* next;  // the first item past the position, or null
    };

    Probe ProbeAt(uint64_t position) const {
        Probe p{0, nullptr};
        for (uint32_t i = 0; i < count_; ++i) {
            if (items_[i].position > position) {
                p.next = &items_[i];
                break;
            }
            p.sum += items_[i].weight;
        }
        return p;
    }

    static void Write(Span* out, uint64_t start, uint64_t end) {
        out->offset = start;
        out->size = static_cast<decltype(out->size)>(end - start);
    }

    static void Emit(uint64_t start, uint64_t end, const Span& query, Span* out, uint32_t capacity,
                     uint32_t* count) {
        const uint64_t qEnd = query.offset + query.size;
        if (end <= query.offset || start >= qEnd) return;
        if (*count < capacity)
            Write(out + *count, std::max(start, query.offset), std::min(end, qEnd));
        ++*count;
    }

    bool Grow() {
        vskStatsCounter(stats_, 1.0f, "dynamic_container.key_state.grew_update_buffer", 1);
        const uint32_t capacity = capacity_ * 2;
        Item* items = static_cast<Item*>(allocator_->Allocate(sizeof(Item) * capacity, 8));
        if (!items) {
            zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                               "Failed to grow the key state's update buffer to %u items.",
                               capacity);
            return false;
        }
        std::memset(static_cast<void*>(items), 0, sizeof(Item) * capacity);
        std::memcpy(static_cast<void*>(items), items_, sizeof(Item) * count_);
        if (items_ != inline_) allocator_->Free(items_);
        items_ = items;
        capacity_ = capacity;
        return true;
    }

    zcMemoryAllocator* allocator_;
    const vskStatsCallback* stats_;
    Item inline_[kInlineItems] = {};
    Item* items_ = inline_;
    uint32_t count_ = 0;
    uint32_t capacity_ = kInlineItems;
};

using vskKeyState = vskKeyStateT<vskSpan>;
using vskKeyState64 = vskKeyStateT<vskSpan64>;
