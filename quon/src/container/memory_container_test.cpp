/*
 * Exercises the in-memory container through its public calls, covering plain reads and writes,
 * residency queries, resizing, removal, in-place async writes and concurrent use. Result codes are
 * compared as bare numbers: in these cases 0 is success, 3 a span that doesn't fit the file, 5 the
 * answer of the calls this container doesn't carry out, 6 an absent key and 7 bytes that are not
 * resident. A file must be reserved before WriteSpan accepts it, so most cases call Reserve first,
 * while ReserveAndWrite does both. Patterned data from Bytes makes a misplaced copy show up.
 */
#include "quon/src/container/memory_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Byte i is seed + i modulo 256, so two different seeds give keys that differ in all 16 bytes.
// KeyOf(1) is 1, 2, ... 16.
quonKey KeyOf(uint8_t seed) {
    quonKey key{};
    for (uint8_t i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(seed + i);
    return key;
}

// Consecutive values that wrap at 256: Bytes(12, 1) is 1 to 12. Neighbouring bytes differ, so data
// copied from or to a wrong offset doesn't compare equal.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

class MemoryContainer : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every case starts with an empty container.
    quonMemoryContainer c_;
    quonKey key_ = KeyOf(1);
};

TEST_F(MemoryContainer, FixedAnswers) {
    EXPECT_EQ(c_.GetType(), QUON_CONTAINER_MEMORY);
    EXPECT_EQ(c_.GetKeySize(), 16);
    EXPECT_TRUE(c_.IsWritable());
    // The result passes through unchanged. Even 99 bytes read out of 100 stays a success below,
    // because this container doesn't turn a short count into an error.
    EXPECT_EQ(c_.CheckReadResult(7, &key_, 99, 100), 7);
    EXPECT_EQ(c_.CheckReadResult(0, &key_, 99, 100), 0);
    EXPECT_EQ(c_.Flush(), 5);
    EXPECT_EQ(c_.ForEachFile(nullptr, nullptr), 5);
    EXPECT_EQ(c_.AddResidentEntry(0), 5);
    EXPECT_FALSE(c_.HasResidentEntry(0));
    EXPECT_EQ(c_.WriteHandle(nullptr, nullptr, 0, 0), 5);
    EXPECT_EQ(c_.CompleteHandleWrites(nullptr, 0, 0), 5);
    EXPECT_EQ(c_.ReserveBatch(1, nullptr, nullptr, nullptr), 5);
    EXPECT_EQ(c_.StartCompaction(nullptr, nullptr, nullptr), 5);
    EXPECT_EQ(c_.RunLRUMaintenance(nullptr, nullptr, nullptr), 5);
    EXPECT_EQ(c_.ResetLRUFiles(), 5);
    vskExtractor* extractor = nullptr;
    EXPECT_EQ(c_.CreateExtractor(&extractor), 5);
    EXPECT_FALSE(c_.IsLRUEnabled());
    EXPECT_FALSE(c_.HasExtractorBackup());
}

TEST_F(MemoryContainer, ReservedFileIsNonResidentUntilWritten) {
    const auto data = Bytes(12, 1);
    ASSERT_EQ(c_.Reserve(&key_, 12), 0);
    // Zeroed so that a refused read which still copied something would be visible.
    std::vector<uint8_t> out(12, 0);
    EXPECT_EQ(c_.ReadSpan(&key_, out.data(), 0, 12), 7);
    EXPECT_EQ(out, std::vector<uint8_t>(12, 0));  // nothing copied
    ASSERT_EQ(c_.WriteSpan(&key_, data.data(), 0, 12), 0);
    EXPECT_EQ(c_.ReadSpan(&key_, out.data(), 0, 12), 0);
    EXPECT_EQ(out, data);
    EXPECT_TRUE(c_.IsFileResident(&key_));
}

// Writes and reads that do not fit the file or 32 bits change nothing.
TEST_F(MemoryContainer, OutOfRangeSpansAnswer3) {
    const auto data = Bytes(16, 1);
    ASSERT_EQ(c_.Reserve(&key_, 12), 0);
    // 3 + 10 = 13 passes the end of a 12-byte file. The write is refused whole, so not even byte
    // 3, which would fit, becomes resident.
    EXPECT_EQ(c_.WriteSpan(&key_, data.data(), 3, 10), 3);
    EXPECT_FALSE(c_.IsSpanResident(&key_, {3, 1}));
    std::vector<uint8_t> out(16);
    EXPECT_EQ(c_.ReadSpan(&key_, out.data(), 12, 1), 3);
    // Cut to 32 bits this offset would be 0 and the write would seem to fit, so the range check
    // has to see all 64 bits.
    EXPECT_EQ(c_.WriteSpan(&key_, data.data(), 0x100000000ull, 1), 3);
    // The offset fits in 32 bits but offset + size does not: a 32-bit sum wraps to 0 and would
    // pass a check against 12. The RemoveSpan below wraps to 1 in the same way.
    EXPECT_EQ(c_.WriteSpan(&key_, data.data(), 0xFFFFFFFFull, 1), 3);
    EXPECT_EQ(c_.RemoveSpan(&key_, 0xFFFFFFFFull, 2), 3);
    EXPECT_EQ(c_.RemoveSpan(&key_, 8, 5), 3);
    EXPECT_FALSE(c_.IsSpanResident(&key_, {10, 4}));  // reaches past the end
    const quonKey absent = KeyOf(9);
    EXPECT_EQ(c_.WriteSpan(&absent, data.data(), 0, 1), 6);
}

TEST_F(MemoryContainer, PartlyResidentFile) {
    const auto data = Bytes(12, 1);
    ASSERT_EQ(c_.Reserve(&key_, 12), 0);
    ASSERT_EQ(c_.WriteSpan(&key_, data.data(), 0, 4), 0);
    // Bytes 0-3 and 8-11 are now resident, which makes both bitmap bytes 0xF0. That gives two
    // resident runs with one missing run, {4, 4}, between them.
    ASSERT_EQ(c_.WriteSpan(&key_, data.data() + 8, 8, 4), 0);
    quonSpan spans[4];
    ASSERT_EQ(c_.GetResidentSpans(&key_, spans, 4, {0, 12}), 2u);
    EXPECT_EQ((std::pair{spans[0].offset, spans[0].size}), (std::pair{0u, 4u}));
    EXPECT_EQ((std::pair{spans[1].offset, spans[1].size}), (std::pair{8u, 4u}));
    ASSERT_EQ(c_.GetMissingSpans(&key_, spans, 4, {0, 12}), 1u);
    EXPECT_EQ((std::pair{spans[0].offset, spans[0].size}), (std::pair{4u, 4u}));
    EXPECT_FALSE(c_.IsSpanResident(&key_, {4, 2}));
    EXPECT_TRUE(c_.IsSpanResident(&key_, {8, 4}));
    quonContainerFileState state{};
    ASSERT_EQ(c_.GetFileStates(&key_, 1, &state), 0);
    EXPECT_EQ(state.residency, QUON_CONTAINER_FILE_PARTLY_RESIDENT);

    // A resident run that does not start at 0 is only partly resident.
    const quonKey tail = KeyOf(30);
    ASSERT_EQ(c_.Reserve(&tail, 12), 0);
    // Bytes 4-11 form one run that reaches the end of the file, so looking just at the number of
    // runs, or at where the last one ends, would wrongly call this file resident.
    ASSERT_EQ(c_.WriteSpan(&tail, data.data() + 4, 4, 8), 0);
    ASSERT_EQ(c_.GetFileStates(&tail, 1, &state), 0);
    EXPECT_EQ(state.residency, QUON_CONTAINER_FILE_PARTLY_RESIDENT);
}

// Bit ranges that start and end inside bytes, span whole bytes, or both.
TEST_F(MemoryContainer, BitRangesAtEveryAlignment) {
    // 40 bytes take five bitmap bytes, enough for ranges with a partial byte at either end and
    // several whole ones between. All 820 begin/end pairs are tried.
    const uint32_t kSize = 40;
    const auto data = Bytes(kSize, 7);
    for (uint32_t begin = 0; begin < kSize; ++begin) {
        for (uint32_t end = begin + 1; end <= kSize; ++end) {
            ASSERT_EQ(c_.Reserve(&key_, kSize), 0);
            // Reserving the same size keeps what is resident, so the bits of the previous round
            // must be cleared explicitly.
            ASSERT_EQ(c_.RemoveSpan(&key_, 0, kSize), 0);
            ASSERT_EQ(c_.WriteSpan(&key_, data.data() + begin, begin, end - begin), 0);
            quonSpan spans[3];
            uint32_t n = c_.GetResidentSpans(&key_, spans, 3, {0, kSize});
            ASSERT_EQ(n, 1u) << begin << "-" << end;
            ASSERT_EQ(spans[0].offset, begin);
            ASSERT_EQ(spans[0].size, end - begin);
            n = c_.GetMissingSpans(&key_, spans, 3, {0, kSize});
            // One gap before the range unless it starts at 0, and one after it unless it ends at
            // 40. For 5-9 the gaps are {0, 5} and {9, 31}.
            ASSERT_EQ(n, (begin > 0 ? 1u : 0u) + (end < kSize ? 1u : 0u)) << begin << "-" << end;
            // Clearing a range inside the written one splits it.
            if (end - begin >= 3) {
                // Clears all but the first and last byte of the range. For 5-9 it clears bytes 6
                // and 7 and leaves the runs {5, 1} and {8, 1}. At least three bytes are needed for
                // a gap to appear.
                ASSERT_EQ(c_.RemoveSpan(&key_, begin + 1, end - begin - 2), 0);
                ASSERT_EQ(c_.GetResidentSpans(&key_, spans, 3, {0, kSize}), 2u);
                ASSERT_EQ(spans[1].offset, end - 1);
            }
        }
    }
}

TEST_F(MemoryContainer, ReserveKeepsOrDropsData) {
    const auto data = Bytes(12, 1);
    ASSERT_EQ(c_.Reserve(&key_, 12), 0);
    ASSERT_EQ(c_.WriteSpan(&key_, data.data(), 0, 12), 0);
    // Same size, so the bytes and their residency survive. One byte more, as below, drops
    // everything, including the bytes that would still fit.
    ASSERT_EQ(c_.Reserve(&key_, 12), 0);
    EXPECT_TRUE(c_.IsFileResident(&key_));
    ASSERT_EQ(c_.Reserve(&key_, 13), 0);
    EXPECT_FALSE(c_.IsSpanResident(&key_, {0, 1}));
    uint32_t size = 0;
    ASSERT_EQ(c_.GetFileSize(&key_, &size), 0);
    EXPECT_EQ(size, 13u);
}

TEST_F(MemoryContainer, ReserveAndWriteReplacesTheFile) {
    const auto small = Bytes(4, 1);
    const auto large = Bytes(20, 50);
    ASSERT_EQ(c_.ReserveAndWrite(&key_, small.data(), 4), 0);
    ASSERT_EQ(c_.ReserveAndWrite(&key_, large.data(), 20), 0);
    EXPECT_TRUE(c_.IsFileResident(&key_));
    std::vector<uint8_t> out(20);
    ASSERT_EQ(c_.ReadSpan(&key_, out.data(), 0, 20), 0);
    EXPECT_EQ(out, large);
    quonContainerFileState state{};
    ASSERT_EQ(c_.GetFileStates(&key_, 1, &state), 0);
    EXPECT_EQ(state.residency, QUON_CONTAINER_FILE_RESIDENT);
}

// A zero-length file has a null data block, so these calls must work without touching it.
// IsFileResident and IsSpanResident answer true since no byte is missing, yet GetFileStates
// reports not resident, with just the looked-up flag set.
TEST_F(MemoryContainer, EmptyFile) {
    ASSERT_EQ(c_.Reserve(&key_, 0), 0);
    EXPECT_TRUE(c_.IsFileResident(&key_));
    EXPECT_TRUE(c_.IsSpanResident(&key_, {0, 0}));
    EXPECT_EQ(c_.ReadSpan(&key_, nullptr, 0, 0), 0);
    quonContainerFileState state{};
    ASSERT_EQ(c_.GetFileStates(&key_, 1, &state), 0);
    EXPECT_EQ(state.flags, kQuonContainerFileLookedUp);
    EXPECT_EQ(state.residency, QUON_CONTAINER_FILE_NOT_RESIDENT);
}

// A refused write answers through its return value alone and leaves the completion uncalled. An
// accepted one runs the completion before WriteSpanAsync returns, which is why a plain int can
// count the calls.
TEST_F(MemoryContainer, AsyncWriteCompletesInPlaceOrNotAtAll) {
    struct Probe : quonContainerRequest {
        int calls = 0;
    } probe;
    probe.completion = [](quonContainerRequest* r, quonResult, uint32_t, uint32_t) {
        ++static_cast<Probe*>(r)->calls;
    };
    const auto data = Bytes(8, 1);
    EXPECT_EQ(c_.WriteSpanAsync(&key_, data.data(), 0, 8, &probe), 6);
    EXPECT_EQ(probe.calls, 0);
    ASSERT_EQ(c_.Reserve(&key_, 8), 0);
    EXPECT_EQ(c_.WriteSpanAsync(&key_, data.data(), 0, 9, &probe), 3);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(c_.WriteSpanAsync(&key_, data.data(), 0, 8, &probe), 0);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(c_.IsFileResident(&key_));
    // A contingent write is resident at once.
    ASSERT_EQ(c_.RemoveSpan(&key_, 0, 8), 0);
    EXPECT_EQ(c_.StageContingentWrite(&key_, data.data(), 2, 2), 0);
    EXPECT_TRUE(c_.IsSpanResident(&key_, {2, 2}));
    EXPECT_EQ(c_.CompleteContingentWrites(&key_, 2, 2), 0);
}

TEST_F(MemoryContainer, CloseEmptiesButStaysUsable) {
    const auto data = Bytes(8, 1);
    ASSERT_EQ(c_.ReserveAndWrite(&key_, data.data(), 8), 0);
    c_.Close();
    uint32_t size = 0;
    // The key itself is gone, not just its bytes: 6 is the answer for an absent key.
    EXPECT_EQ(c_.GetFileSize(&key_, &size), 6);
    ASSERT_EQ(c_.ReserveAndWrite(&key_, data.data(), 8), 0);
    EXPECT_TRUE(c_.IsFileResident(&key_));
}

// Downloads write and re-reserve files while readers read them: every read
// sees either a miss or the whole bytes of one version, and nothing is freed
// under a reader.
TEST_F(MemoryContainer, ConcurrentWritersAndReaders) {
    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            // Writer 0 writes 0, 1, 2, ... and writer 1 writes 100, 101, 102, ..., so one version
            // can be told from a mix of both by its first byte.
            const auto data = Bytes(64, static_cast<uint8_t>(w * 100));
            for (int i = 0; i < kRounds; ++i) {
                const quonKey key = KeyOf(static_cast<uint8_t>(i % 4));
                // The key and the extra byte both follow i, so keys 0 and 2 are reserved at 64
                // bytes and keys 1 and 3 at 65. An odd key changes size when ReserveAndWrite has
                // set it to 64, which drops its data while the reader may be asking for it.
                c_.Reserve(&key, 64 + (i % 2));
                c_.WriteSpan(&key, data.data(), 0, 64);
                if (i % 7 == 0) c_.Remove(&key);
                if (i % 11 == 0) c_.ReserveAndWrite(&key, data.data(), 64);
            }
        });
    }
    std::thread reader([&] {
        std::vector<uint8_t> out(64);
        while (!stop.load()) {
            for (uint8_t k = 0; k < 4; ++k) {
                const quonKey key = KeyOf(k);
                if (c_.ReadSpan(&key, out.data(), 0, 64) == 0) {
                    const uint8_t first = out[0];
                    for (size_t i = 0; i < out.size(); ++i) {
                        // Each byte must continue the sequence begun by out[0]. A failed assertion
                        // returns from this lambda alone, so the joins below still run.
                        ASSERT_EQ(out[i], static_cast<uint8_t>(first + i));
                    }
                }
                quonSpan spans[4];
                // The results are ignored: these calls are here to walk the bitmap while files are
                // resized and removed.
                c_.GetMissingSpans(&key, spans, 4, {0, 65});
                c_.IsFileResident(&key);
            }
        }
    });
    for (auto& t : writers) t.join();
    // Set after the writers are joined, so the reader keeps running for as long as they do.
    stop = true;
    reader.join();
}

}  // namespace
