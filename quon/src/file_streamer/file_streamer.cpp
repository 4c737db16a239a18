/*
 * Provides what the file streamers share: growable storage for bytes and bad spans, windowed zlib
 * inflation, the ranking of failure results, and the delivery of progress and completion. The
 * storage types and the inflater draw on the temporary allocator, each object owning its block
 * alone and handing it over on a move. An inflater needs a successful Begin before Inflate accepts
 * input. A finished streamer goes through PostCompletion, which hands it to the finish batch open
 * on the thread, else to the instance's scheduler, else runs the completion in place.
 */
#include "quon/src/file_streamer/file_streamer.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/zc/zc_clock.h"
#include "quon/src/codec/block_codecs.h"
#include "quon/src/file_streamer/finish_batch.h"
#include "quon/src/instance.h"
#include "quon/src/memory.h"

quonStreamerBytes::quonStreamerBytes(quonStreamerBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

quonStreamerBytes& quonStreamerBytes::operator=(quonStreamerBytes&& other) noexcept {
    if (this != &other) {
        // The held block goes back first, because the next line overwrites the only pointer to it.
        // The self-check above keeps a self-move from freeing its own bytes.
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

bool quonStreamerBytes::Reserve(uint32_t capacity) {
    if (capacity <= capacity_) return true;
    // The new block is obtained before the old one is given up, so a failed allocation leaves
    // data, size and capacity as they were.
    void* grown = quonGetTemporaryAllocator()->Allocate(capacity, 8);
    if (grown == nullptr) return false;
    if (size_) memcpy(grown, data_, size_);
    if (data_) quonGetTemporaryAllocator()->Free(data_);
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
}

bool quonStreamerBytes::Append(const uint8_t* data, uint32_t size) {
    if (size == 0) return true;
    // Unsigned wrap-around reveals a total past 32 bits: 4294967290 held plus 10 gives 4, which is
    // below the held size.
    if (size_ + size < size_) return false;
    if (size_ + size > capacity_) {
        // Doubling keeps reallocations rare: with capacity 64 and 60 bytes held, adding 10 asks
        // for 128, while a first append of 100 asks for 100. The 64-bit product cannot wrap, and
        // the cap still fits the total checked above.
        uint64_t want = capacity_ ? capacity_ * 2ull : 64;
        if (want < size_ + size) want = size_ + size;
        if (want > UINT32_MAX) want = UINT32_MAX;
        if (!Reserve(static_cast<uint32_t>(want))) return false;
    }
    memcpy(data_ + size_, data, size);
    size_ += size;
    return true;
}

void quonStreamerBytes::Release() {
    if (data_) quonGetTemporaryAllocator()->Free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

// The default member initializers run first, so the Release inside the assignment finds no heap
// block to free.
quonStreamerSpans::quonStreamerSpans(quonStreamerSpans&& other) noexcept {
    *this = std::move(other);
}

quonStreamerSpans& quonStreamerSpans::operator=(quonStreamerSpans&& other) noexcept {
    if (this == &other) return *this;
    Release();
    if (other.heap_) {
        heap_ = std::exchange(other.heap_, nullptr);
        capacity_ = std::exchange(other.capacity_, 2);
    } else {
        // Inline spans live inside the object and have to be copied; Release has already put the
        // capacity back to 2.
        memcpy(inline_, other.inline_, sizeof(inline_));
    }
    count_ = std::exchange(other.count_, 0);
    return *this;
}

void quonStreamerSpans::Add(quonSpan span) {
    if (count_ == capacity_) {
        const uint32_t grown = capacity_ * 2;
        auto* spans = static_cast<quonSpan*>(
            quonGetTemporaryAllocator()->Allocate(sizeof(quonSpan) * grown, alignof(quonSpan)));
        if (spans == nullptr) {
            // No room for another entry: widen the last one to cover this span
            // too, so no bad byte goes unreported.
            quonSpan& last = Data()[count_ - 1];
            const uint64_t end = static_cast<uint64_t>(span.offset) + span.size;
            if (span.offset < last.offset) last.offset = span.offset;
            if (end > static_cast<uint64_t>(last.offset) + last.size) {
                last.size = static_cast<uint32_t>(end - last.offset);
            }
            return;
        }
        // Data() still points at the old storage here, so heap_ may change only after this copy.
        memcpy(spans, Data(), sizeof(quonSpan) * count_);
        if (heap_) quonGetTemporaryAllocator()->Free(heap_);
        heap_ = spans;
        capacity_ = grown;
    }
    Data()[count_++] = span;
}

void quonStreamerSpans::Release() {
    if (heap_) quonGetTemporaryAllocator()->Free(heap_);
    heap_ = nullptr;
    capacity_ = 2;
    count_ = 0;
}

// Compacts in place, which works because out never passes i. Each span is compared only with the
// last one kept: {0,10}, {10,5}, {20,5} become {0,15}, {20,5}, while overlapping or out-of-order
// spans stay separate.
void quonStreamerSpans::MergeAdjacent() {
    quonSpan* spans = Data();
    uint32_t out = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        if (out > 0 && spans[out - 1].offset + spans[out - 1].size == spans[i].offset) {
            spans[out - 1].size += spans[i].size;
        } else {
            spans[out++] = spans[i];
        }
    }
    count_ = out;
}

// Sums the spans as stored, so bytes covered by two overlapping spans count twice.
uint32_t quonStreamerSpans::TotalBytes() const {
    uint32_t total = 0;
    for (uint32_t i = 0; i < count_; ++i) total += Data()[i].size;
    return total;
}

bool quonStreamerIsFrame(const uint8_t* bytes) {
    static constexpr uint8_t kFrame[8] = {'K', 'V', 'T', 'E', 0, 0, 0, 0};
    return memcmp(bytes, kFrame, sizeof(kFrame)) == 0;
}

// Only the pointer moves. The z_stream keeps its address, which matters because zlib's internal
// state refers back to it.
quonStreamerInflater::quonStreamerInflater(quonStreamerInflater&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), ended_(other.ended_) {}

quonResult quonStreamerInflater::Begin() {
    End();
    void* block = quonGetTemporaryAllocator()->Allocate(sizeof(z_stream), alignof(z_stream));
    if (block == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    stream_ = new (block) z_stream{};
    const quonResult result = quonZLibInflateInit(stream_);
    if (result != QUON_RESULT_SUCCESS) {
        // A failed init leaves no zlib state to end, so only the block is freed; with stream_
        // null, Inflate refuses input.
        quonGetTemporaryAllocator()->Free(stream_);
        stream_ = nullptr;
    }
    return result;
}

void quonStreamerInflater::End() {
    if (stream_ == nullptr) return;
    inflateEnd(stream_);
    quonGetTemporaryAllocator()->Free(stream_);
    stream_ = nullptr;
    ended_ = false;
}

bool quonStreamerInflater::Inflate(const uint8_t* data, uint32_t size, bool last, uint64_t room,
                                   Sink sink, void* user) {
    if (stream_ == nullptr || ended_) return false;  // no stream, or input after its end
    uint8_t window[kWindow];
    stream_->next_in = const_cast<Bytef*>(data);
    stream_->avail_in = size;
    for (;;) {
        stream_->next_out = window;
        stream_->avail_out = kWindow;
        const int status = inflate(stream_, Z_SYNC_FLUSH);
        const uint32_t produced = kWindow - stream_->avail_out;
        // Z_BUF_ERROR is not fatal: it means no progress was possible, as when the previous round
        // filled the window exactly and nothing remained.
        if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END) return false;
        if (status == Z_STREAM_END && stream_->avail_in != 0) return false;
        // Tested before the sink runs, so a call never passes on more than its room. With room
        // 10000, one full window leaves 1808 and a second full one fails.
        if (produced > room) return false;
        room -= produced;
        if (produced > 0 && !sink(user, window, produced)) return false;
        if (status == Z_STREAM_END) {
            ended_ = true;
            return true;
        }
        // A full window may leave output pending inside zlib even when all input is consumed, so
        // another round is needed.
        if (produced == kWindow) continue;
        if ((stream_->avail_in == 0 && !last) || produced == 0) return true;
    }
}

namespace {

quonResult MergeByOrder(quonResult current, quonResult failure, const quonResult* order,
                        size_t count) {
    if (current == QUON_RESULT_SUCCESS) return failure;
    for (size_t i = 0; i < count; ++i) {
        // The earlier place in the order wins, whichever side holds it: for a container stream, 13
        // followed by 10 becomes 10, and 10 followed by 13 stays 10.
        if (current == order[i] || failure == order[i]) return order[i];
    }
    return current;
}

}  // namespace

quonResult quonMergeContainerStreamResult(quonResult current, quonResult failure) {
    static constexpr quonResult kOrder[] = {11, 10, 13, 8, 23};
    return MergeByOrder(current, failure, kOrder, sizeof(kOrder));
}

quonResult quonMergeLooseStreamResult(quonResult current, quonResult failure) {
    static constexpr quonResult kOrder[] = {24, 11, 10, 13, 8, 23};
    return MergeByOrder(current, failure, kOrder, sizeof(kOrder));
}

quonResult quonStreamDataError(quonResult current, bool loose) {
    // These results already name a more specific cause than bad data, so they are kept; an in-page
    // error counts as one only for loose files.
    if (current == QUON_RESULT_DISK_FULL || current == QUON_RESULT_NEEDS_REPAIR ||
        current == QUON_RESULT_MISSING_ENCRYPTION_KEY ||
        (loose && current == QUON_RESULT_IN_PAGE_ERROR)) {
        return current;
    }
    return QUON_RESULT_DATA_ERROR;
}

void quonFileStreamerBase::ReportProgress(uint64_t done, uint64_t total, uint64_t done2,
                                          uint64_t total2) {
    if (progress_ == nullptr) return;
    const int64_t now = zcGetMonotonicTimeNs();
    // The first call always reaches the callback.
    if (lastProgressNs_ != 0 && done2 != total2 && now - lastProgressNs_ < kProgressIntervalNs) {
        return;
    }
    // Only a delivered report restarts the interval, so frequent calls cannot put the next one
    // off: after a report at 1.0 s, a call at 1.3 s is dropped and one at 1.5 s goes through.
    lastProgressNs_ = now;
    progress_(user_, done, total, done2, total2);
}

void quonFileStreamerBase::CompletionTask(void* streamer) {
    static_cast<quonFileStreamerBase*>(streamer)->RunCompletion();
}

void quonFileStreamerBase::PostCompletion() {
    // The batch calls PostCompletion again as it ends, by which time it is no longer the current
    // one.
    if (quonFinishBatch* batch = quonFinishBatch::Current()) {
        batch->DeferCompletion(this);
        return;
    }
    quonTaskScheduler* scheduler = instance_ ? instance_->taskScheduler : nullptr;
    // The completion may run before this call returns, so nothing of the streamer is touched
    // afterwards.
    if (scheduler == nullptr || !scheduler->Post(CompletionTask, this, 0)) RunCompletion();
}
