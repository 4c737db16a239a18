#include "quon/src/container/read_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/testing/codec_fixtures.h"
#include "quon/src/testing/container_fixtures.h"

namespace {

using quon_testing::TestInstance;

// Records the order and results of completions.
struct Completions {
    std::vector<std::pair<int, quonResult>> done;
    struct Slot {
        Completions* owner;
        int id;
    };
    std::vector<Slot> slots = std::vector<Slot>(16);

    void* For(int id) {
        slots[id] = {this, id};
        return &slots[id];
    }
    static void Complete(void* user, quonResult result) {
        auto* slot = static_cast<Slot*>(user);
        slot->owner->done.push_back({slot->id, result});
    }
};

class ReadQueue : public ::testing::Test {
protected:
    ReadQueue() : queue_(t_.instance.readQueue) {}

    // Stores plain content under its MD5 and answers the key.
    quonKey StorePlain(uint8_t seed, uint32_t size = 32) {
        std::vector<uint8_t> content(size);
        for (uint32_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(seed * 7 + i);
        quonKey key;
        zcMD5(key.bytes, content.data(), size);
        EXPECT_EQ(t_.container->ReserveAndWrite(&key, content.data(), size), 0);
        contents_.push_back(content);
        return key;
    }

    quonReadRequest* QueuePlain(const quonKey& key, int id, uint8_t priority, uint8_t* out,
                                uint32_t size = 32, uint32_t options = 0) {
        return queue_.QueueRead(&key, 16, "n", QUON_ENCODING_KIND_NONE, nullptr, {0, size},
                                {0, size}, out, 0, priority, options, Completions::Complete,
                                completions_.For(id), nullptr, nullptr);
    }

    int StartedIndex(const quonKey& key) {
        auto& s = t_.container->started;
        return static_cast<int>(std::find(s.begin(), s.end(), key) - s.begin());
    }

    TestInstance t_;
    quonReadQueue& queue_;
    Completions completions_;
    std::vector<std::vector<uint8_t>> contents_;
    uint8_t out_[8][32] = {};
};

// With two reads in flight, waiting requests start by priority when a read
// completes; the decode (verification) runs on the scheduler.
TEST_F(ReadQueue, HighestPriorityStartsFirst) {
    queue_.SetMaxInFlight(2);
    t_.container->holdReads = true;
    quonKey k[4];
    for (int i = 0; i < 4; ++i) k[i] = StorePlain(static_cast<uint8_t>(i));
    QueuePlain(k[0], 0, 0, out_[0]);
    QueuePlain(k[1], 1, 0, out_[1]);
    QueuePlain(k[2], 2, 0, out_[2]);
    QueuePlain(k[3], 3, 2, out_[3]);
    ASSERT_EQ(t_.container->started.size(), 2u);
    t_.container->CompleteOldest();
    ASSERT_EQ(t_.container->started.size(), 3u);
    EXPECT_EQ(t_.container->started[2], k[3]);
    t_.container->CompleteOldest();
    ASSERT_EQ(t_.container->started.size(), 4u);
    EXPECT_EQ(t_.container->started[3], k[2]);
    while (!t_.container->pending.empty()) t_.container->CompleteOldest();
    EXPECT_TRUE(completions_.done.empty());  // verification is still queued
    EXPECT_EQ(t_.RunTasks(), 4);
    ASSERT_EQ(completions_.done.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(completions_.done[i].second, 0);
        EXPECT_EQ(0, memcmp(out_[i], contents_[i].data(), 32));
    }
    EXPECT_EQ(queue_.InFlight(), 0u);
}

// A request whose own and higher lists are empty starts at once although a
// lower-priority request waits; a would-block read goes back to the front of
// its list and starts before requests queued after it.
TEST_F(ReadQueue, WouldBlockAndLowerPriorityWaiters) {
    queue_.SetMaxInFlight(1);
    t_.container->holdReads = true;
    quonKey k[4];
    for (int i = 0; i < 4; ++i) k[i] = StorePlain(static_cast<uint8_t>(i));
    QueuePlain(k[0], 0, 0, out_[0]);  // in flight
    QueuePlain(k[1], 1, 0, out_[1]);  // waits
    QueuePlain(k[2], 2, 0, out_[2]);  // waits behind it
    t_.container->wouldBlockCount = 1;
    t_.container->CompleteOldest();  // the pump starts k[1], which would block
    ASSERT_EQ(t_.container->started.size(), 2u);
    EXPECT_EQ(t_.container->started[1], k[1]);
    EXPECT_EQ(queue_.InFlight(), 0u);

    // Nothing runs and a lower list is not empty: a priority-1 read starts now.
    QueuePlain(k[3], 3, 1, out_[3]);
    ASSERT_EQ(t_.container->started.size(), 3u);
    EXPECT_EQ(t_.container->started[2], k[3]);
    t_.container->CompleteOldest();
    // The would-blocked request starts again before the one queued after it.
    ASSERT_EQ(t_.container->started.size(), 4u);
    EXPECT_EQ(t_.container->started[3], k[1]);
    t_.container->CompleteOldest();
    ASSERT_EQ(t_.container->started.size(), 5u);
    EXPECT_EQ(t_.container->started[4], k[2]);
    t_.container->CompleteOldest();
    t_.RunTasks();
    EXPECT_EQ(completions_.done.size(), 4u);
}

TEST_F(ReadQueue, CancelOnlyWhileWaiting) {
    queue_.SetMaxInFlight(1);
    t_.container->holdReads = true;
    const quonKey a = StorePlain(1), b = StorePlain(2);
    quonReadRequest* started = QueuePlain(a, 0, 0, out_[0]);
    quonReadRequest* waiting = QueuePlain(b, 1, 0, out_[1]);
    EXPECT_FALSE(queue_.Cancel(nullptr));
    EXPECT_FALSE(queue_.Cancel(started));
    EXPECT_TRUE(queue_.Cancel(waiting));
    t_.container->CompleteOldest();
    t_.RunTasks();
    ASSERT_EQ(completions_.done.size(), 1u);
    EXPECT_EQ(completions_.done[0].first, 0);
    EXPECT_EQ(t_.container->started.size(), 1u);
}

TEST_F(ReadQueue, BatchedRequestsStartAfterTheBatch) {
    const quonKey a = StorePlain(1), b = StorePlain(2);
    queue_.BeginBatch();
    queue_.BeginBatch();
    QueuePlain(a, 0, 0, out_[0]);
    QueuePlain(b, 1, 2, out_[1]);
    queue_.Pump();  // a holder's pump starts nothing
    queue_.EndBatch();
    EXPECT_TRUE(t_.container->started.empty());
    queue_.EndBatch();
    ASSERT_EQ(t_.container->started.size(), 2u);
    EXPECT_EQ(t_.container->started[0], b);
    t_.RunTasks();
    EXPECT_EQ(completions_.done.size(), 2u);
}

// Plain content is checked against the key: a mismatch is 8 and counted; a
// container of 9-byte keys compares only 9 bytes; skipping verification
// reads straight into the destination without a decode task.
TEST_F(ReadQueue, PlainVerification) {
    tarn::log::LogCapture log;
    quonKey key = StorePlain(1);
    std::vector<uint8_t> bad = contents_[0];
    bad[5] ^= 1;
    ASSERT_EQ(t_.container->WriteSpan(&key, bad.data(), 0, 32), 0);
    QueuePlain(key, 0, 0, out_[0]);
    t_.RunTasks();
    ASSERT_EQ(completions_.done.size(), 1u);
    EXPECT_EQ(completions_.done[0].second, 8);
    EXPECT_TRUE(log.Contains("Unencoded data failed hash validation during file read. E-Key: "));
    ASSERT_EQ(t_.stats.size(), 1u);
    EXPECT_EQ(t_.stats[0], "quon.read_file.decode.corrupt:1|c\n");

    QueuePlain(key, 1, 0, out_[1], 32, kQuonReadSkipVerify);
    EXPECT_EQ(t_.RunTasks(), 0);
    ASSERT_EQ(completions_.done.size(), 2u);
    EXPECT_EQ(completions_.done[1].second, 0);
    EXPECT_EQ(0, memcmp(out_[1], bad.data(), 32));

    // The same bytes stored under a key that differs after its ninth byte.
    quonKey nine = StorePlain(3);
    quonKey altered = nine;
    for (int i = 9; i < 16; ++i) altered.bytes[i] ^= 0xFF;
    ASSERT_EQ(t_.container->ReserveAndWrite(&altered, contents_.back().data(), 32), 0);
    t_.container->keySize = 9;
    QueuePlain(altered, 2, 0, out_[2]);
    t_.RunTasks();
    EXPECT_EQ(completions_.done[2].second, 0);
    t_.container->keySize = 16;
    QueuePlain(altered, 3, 0, out_[3]);
    t_.RunTasks();
    EXPECT_EQ(completions_.done[3].second, 8);
}

TEST_F(ReadQueue, ContainerFailuresReachTheRequester) {
    quonKey absent{};
    absent.bytes[0] = 1;
    QueuePlain(absent, 0, 0, out_[0]);
    ASSERT_EQ(completions_.done.size(), 1u);
    EXPECT_EQ(completions_.done[0].second, 6);
    EXPECT_EQ(queue_.InFlight(), 0u);
    EXPECT_TRUE(t_.stats.empty());
}

// Encoded files: a whole-file decode, a span decode of one block, and a
// damaged block named in the corrupt-block set.
TEST_F(ReadQueue, DecodesWholeFilesAndSpans) {
    const auto content = quon_testing::MixedContent(3 * 1024, 5);
    const char* eSpec = "b:1K*=z";
    auto file = quon_testing::Encode(content, eSpec);
    ASSERT_EQ(file.result, 0);
    quonKey key;
    memcpy(key.bytes, file.eKey, 16);
    const uint32_t eSize = static_cast<uint32_t>(file.bytes.size());
    ASSERT_EQ(t_.container->ReserveAndWrite(&key, file.bytes.data(), eSize), 0);

    std::vector<uint8_t> whole(content.size());
    queue_.QueueRead(&key, 16, eSpec, QUON_ENCODING_KIND_BLOCK_TABLE, nullptr, {0, eSize},
                     {0, static_cast<uint32_t>(content.size())}, whole.data(), 0, 1, 0,
                     Completions::Complete, completions_.For(0), nullptr, nullptr);
    t_.RunTasks();
    ASSERT_EQ(completions_.done.size(), 1u);
    EXPECT_EQ(completions_.done[0].second, 0);
    EXPECT_EQ(whole, content);

    uint32_t headerSize = 0;
    quonEncodingHeader* header =
        quonEncodingHeaderCreate(file.eKey, 16, file.bytes.data(), eSize, &headerSize, nullptr);
    ASSERT_NE(header, nullptr);
    const uint32_t b1 = headerSize + header->blocks[0].encodedSize;
    const quonSpan block1{b1, header->blocks[1].encodedSize};
    std::vector<uint8_t> part(10);
    queue_.QueueRead(&key, 16, eSpec, QUON_ENCODING_KIND_BLOCK_TABLE, header, block1,
                     {1024 + 100, 10}, part.data(), kQuonReadSpan, 1, 0, Completions::Complete,
                     completions_.For(1), nullptr, nullptr);
    t_.RunTasks();
    EXPECT_EQ(completions_.done[1].second, 0);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), content.begin() + 1124));

    // Damage block 1 in the container: the whole-file read names it.
    std::vector<uint8_t> damaged = file.bytes;
    damaged[b1 + 3] ^= 0x40;
    ASSERT_EQ(t_.container->WriteSpan(&key, damaged.data(), 0, eSize), 0);
    quonBlockIndexSet corrupt;
    corrupt.Insert(7);  // emptied when the read is queued
    queue_.QueueRead(&key, 16, eSpec, QUON_ENCODING_KIND_BLOCK_TABLE, nullptr, {0, eSize},
                     {0, static_cast<uint32_t>(content.size())}, whole.data(), 0, 1, 0,
                     Completions::Complete, completions_.For(2), nullptr, &corrupt);
    t_.RunTasks();
    EXPECT_EQ(completions_.done[2].second, 8);
    ASSERT_EQ(corrupt.Count(), 1u);
    EXPECT_NE(corrupt.Find(1), nullptr);
    EXPECT_EQ(t_.stats.back(), "quon.read_file.decode.corrupt:1|c\n");

    // A span read without its block table cannot be decoded.
    queue_.QueueRead(&key, 16, eSpec, QUON_ENCODING_KIND_BLOCK_TABLE, nullptr, block1, {1024, 10},
                     part.data(), kQuonReadSpan, 1, 0, Completions::Complete, completions_.For(3),
                     nullptr, nullptr);
    t_.RunTasks();
    EXPECT_EQ(completions_.done[3].second, 3);
    EXPECT_EQ(t_.stats.back(), "quon.read_file.decode.failure:1|c\n");
    quonEncodingHeaderDestroy(header);
}

}  // namespace
