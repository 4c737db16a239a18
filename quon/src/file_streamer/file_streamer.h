#pragma once

#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "quon/src/codec/encoding_header.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

struct quonInstance;
class quonContainer;

// An encoding header a streamer keeps for its file's finish, to be stored in
// the cache container under the file's encoding key.
struct quonKeptHeader {
    quonContainer* cache = nullptr;
    quonKey eKey{};
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// Called once, from a task on the instance's scheduler, after Finish: the
// final result and the encoded spans that were bad or missing.
typedef void (*quonStreamerCompletion)(void* user, quonResult result, const quonSpan* badSpans,
                                       uint32_t badSpanCount, uint32_t badBytes);
// Throttled progress: two pairs of done and total byte counts.
typedef void (*quonStreamerProgress)(void* user, uint64_t done, uint64_t total, uint64_t done2,
                                     uint64_t total2);

// A byte buffer on the temporary allocator; moving takes the storage over.
class quonStreamerBytes {
public:
    quonStreamerBytes() = default;
    quonStreamerBytes(quonStreamerBytes&& other) noexcept;
    quonStreamerBytes& operator=(quonStreamerBytes&& other) noexcept;
    quonStreamerBytes(const quonStreamerBytes&) = delete;
    quonStreamerBytes& operator=(const quonStreamerBytes&) = delete;
    ~quonStreamerBytes() { Release(); }

    // Room for `capacity` bytes, keeping the held ones; false when memory ran out.
    bool Reserve(uint32_t capacity);
    bool Append(const uint8_t* data, uint32_t size);
    void Clear() { size_ = 0; }
    void Release();

    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    uint32_t Size() const { return size_; }
    uint32_t Capacity() const { return capacity_; }
    bool Empty() const { return size_ == 0; }

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

// The bad spans of one stream: two inline, more on the temporary allocator.
class quonStreamerSpans {
public:
    quonStreamerSpans() = default;
    quonStreamerSpans(quonStreamerSpans&& other) noexcept;
    quonStreamerSpans& operator=(quonStreamerSpans&& other) noexcept;
    quonStreamerSpans(const quonStreamerSpans&) = delete;
    quonStreamerSpans& operator=(const quonStreamerSpans&) = delete;
    ~quonStreamerSpans() { Release(); }

    void Add(quonSpan span);
    void Clear() { count_ = 0; }
    void Release();
    // Merges spans that touch (end of one == start of the next), in order.
    void MergeAdjacent();

    const quonSpan* Data() const { return heap_ ? heap_ : inline_; }
    quonSpan* Data() { return heap_ ? heap_ : inline_; }
    uint32_t Count() const { return count_; }
    uint32_t TotalBytes() const;

private:
    quonSpan inline_[2] = {};
    quonSpan* heap_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 2;
};

// Whether 8 bytes are the frame of a file without a block table: "KVTE" and
// a zero header size.
bool quonStreamerIsFrame(const uint8_t* bytes);

// A zlib stream inflated piece by piece through an 8192-byte window, for the
// streamers that decode 'z' files as they arrive. Moving takes the stream over.
class quonStreamerInflater {
public:
    static constexpr uint32_t kWindow = 8192;
    // Receives each window of output; false stops the inflation as failed.
    typedef bool (*Sink)(void* user, const uint8_t* data, uint32_t size);

    quonStreamerInflater() = default;
    quonStreamerInflater(quonStreamerInflater&& other) noexcept;
    quonStreamerInflater(const quonStreamerInflater&) = delete;
    quonStreamerInflater& operator=(const quonStreamerInflater&) = delete;
    ~quonStreamerInflater() { End(); }

    quonResult Begin();
    void End();
    bool Active() const { return stream_ != nullptr; }

    // Inflates the piece with synchronous flushes; with `last` (the file's
    // final piece) it goes on until the stream ends. False for a zlib error,
    // input after the end of the stream, more output than `room` bytes, or a
    // sink that refuses.
    bool Inflate(const uint8_t* data, uint32_t size, bool last, uint64_t room, Sink sink,
                 void* user);

private:
    z_stream* stream_ = nullptr;
    bool ended_ = false;
};

// Folds a new failure into a streamer's result: the container order
// 11, 10, 13, 8, 23; the loose-file order puts 24 first.
quonResult quonMergeContainerStreamResult(quonResult current, quonResult failure);
quonResult quonMergeLooseStreamResult(quonResult current, quonResult failure);
// A verification failure recorded directly: 10, 11 and 13 (and 24 for loose
// files) stay, anything else becomes 8.
quonResult quonStreamDataError(quonResult current, bool loose);

// The sink into which the encoded bytes of one file, or of one span of it,
// are pushed in the order they arrive. It verifies and stores them, keeps
// the bad or missing encoded spans, and reports one final result.
class quonFileStreamerBase {
public:
    static constexpr int64_t kProgressIntervalNs = 500000000;

    virtual ~quonFileStreamerBase() = default;
    // Encoded offset in the file up to which bytes have been consumed.
    virtual uint32_t GetStreamedOffset() = 0;
    // Encoded bytes consumed since the start of the requested span.
    virtual uint32_t GetStreamedBytes() = 0;
    virtual void OnData(const uint8_t* data, uint32_t size) = 0;
    // No caller uses this slot; every streamer answers 5.
    virtual quonResult Unsupported() { return QUON_RESULT_NOT_SUPPORTED; }
    // The stream is over: computes the final result and posts the completion.
    virtual void Finish() = 0;
    virtual uint32_t GetEncodingHeaderSize() = 0;
    // Hands the parsed e-header to the caller, who then owns it.
    virtual quonEncodingHeader* TakeEncodingHeader() = 0;

    // Calls the progress callback at most every 500 ms, and always for the
    // last piece (done2 == total2).
    void ReportProgress(uint64_t done, uint64_t total, uint64_t done2, uint64_t total2);

protected:
    quonFileStreamerBase() = default;
    quonFileStreamerBase(quonFileStreamerBase&&) = default;
    // Posts RunCompletion as a task (run in place when no task can be queued);
    // with a finish batch open on the thread the batch posts it as it ends.
    void PostCompletion();
    virtual void RunCompletion() = 0;
    // The finish of a file that a finish batch could not record fails with
    // `result`. Only a streamer whose finish records residency is told.
    virtual void FailFinish(quonResult) {}
    // A header kept to be stored as the file finishes, for a finish batch to
    // store together with its other streamers' (false: none, or one the
    // cache holds already); the batch then hands back the store's answer.
    virtual bool KeepsHeader(quonKeptHeader*) { return false; }
    virtual void HeaderStored(quonResult) {}

    quonStreamerCompletion completion_ = nullptr;
    quonStreamerProgress progress_ = nullptr;
    void* user_ = nullptr;
    int64_t lastProgressNs_ = 0;
    quonInstance* instance_ = nullptr;

private:
    friend class quonFinishBatch;
    static void CompletionTask(void* streamer);
};
