/*
 * Runs the loose container index against real table files in a scratch directory and checks its
 * results, the tables' sequence numbers and captured log lines. Each test binds at least one index
 * to that directory, and several bind a second one to see what the first left on disk or refuses
 * to share. A table's sequence number is the witness that its file was rewritten: a test records
 * it, acts, then compares. Log lines pass from the sink to the fixture under one mutex.
 */
#include "vesk/src/loose/loose_container_index.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/sinks.h"
#include "platform/test_root.h"

namespace {

// Borrows the fixture's mutex and vector, so both must outlive the sink. It stores the bare
// message, which lets tests compare whole lines for equality.
struct LogSink : tarn::log::Sink {
    LogSink(std::mutex* lock, std::vector<std::string>* lines) : lock(lock), lines(lines) {}
    void Write(const tarn::log::Entry& entry) override {
        std::lock_guard<std::mutex> hold(*lock);
        lines->push_back(entry.message);
    }
    std::mutex* lock;
    std::vector<std::string>* lines;
};

struct Key {
    uint8_t bytes[16];
};
Key KeyOf(uint32_t n) {
    // n is stored whole in the last four bytes, so different numbers give different keys. The
    // multiplied value varies the first four bytes as well: they hold 3 for n = 0 and 2654435764
    // for n = 1. The eight bytes between stay zero.
    Key k{};
    const uint32_t h = n * 2654435761u + 3;
    std::memcpy(k.bytes, &h, 4);
    std::memcpy(k.bytes + 12, &n, 4);
    return k;
}

class LooseIndex : public ::testing::Test {
protected:
    void SetUp() override {
        dir = root.str() + "/loose";
        tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&logLock, &log));
    }
    // The sink holds pointers to logLock and log, so it has to be gone before the fixture's
    // members are destroyed.
    void TearDown() override { tarn::log::GetSinkList().StopAndClear(); }
    // The bind result is checked without ending the test, and the index is returned even when the
    // bind was refused. If the caller drops the return value, the index is destroyed at the end of
    // that statement.
    std::unique_ptr<vskLooseContainerIndex> Open(uint32_t mode,
                                                 vskResult expected = vskResult_Success) {
        auto index = std::make_unique<vskLooseContainerIndex>(nullptr, nullptr);
        EXPECT_EQ(index->Bind(dir.c_str(), mode), expected);
        return index;
    }
    bool Logged(const std::string& line) {
        std::lock_guard<std::mutex> hold(logLock);
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    platform::ScopedTestRoot root{"loose_index"};
    std::string dir;
    std::mutex logLock;
    std::vector<std::string> log;
};

TEST_F(LooseIndex, ReservationsResidencyAndScans) {
    std::filesystem::create_directories(dir);
    // Binding in mode 2 needs existing tables: in an empty directory it reports NoIndexFound and
    // must leave no file behind.
    Open(2, vskResult_NoIndexFound);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    auto index = Open(0);
    const Key a = KeyOf(1), b = KeyOf(2);
    EXPECT_EQ(index->ReserveKey(a.bytes, 5, 1), vskResult_Success);  // 4 GiB + 5
    // Reserving a key again with the same size succeeds; with another size it is refused and the
    // first size stays, as the mapping read below shows.
    EXPECT_EQ(index->ReserveKey(a.bytes, 5, 1), vskResult_Success);
    EXPECT_EQ(index->ReserveKey(a.bytes, 6, 1), vskResult_FileExists);
    vskSpan64 span{};
    ASSERT_EQ(index->GetKeyMapping(a.bytes, &span), vskResult_Success);
    EXPECT_EQ(span.offset, 0u);
    EXPECT_EQ(span.size, (1ull << 32) + 5);
    // A query may reach beyond the file: its size is cut to the file's end. This one therefore
    // covers the whole file, of which nothing is resident yet.
    EXPECT_EQ(index->QueryResidency(a.bytes, vskSpan64{0, ~0ull}), vskResult_NotResident);
    // Offset 2^32 plus 5 bytes ends exactly at the file size. Unlike a query, an update is not cut
    // to size, so the 6-byte span below, one byte too long, is rejected.
    ASSERT_EQ(index->UpdateResidency(a.bytes, vskSpan64{1ull << 32, 5}, true), vskResult_Success);
    EXPECT_EQ(index->QueryResidency(a.bytes, vskSpan64{1ull << 32, ~0ull}), vskResult_Success);
    EXPECT_EQ(index->UpdateResidency(a.bytes, vskSpan64{1ull << 32, 6}, true),
              vskResult_InvalidSpan);
    EXPECT_EQ(index->UpdateResidency(b.bytes, vskSpan64{0, 1}, true), vskResult_NotReserved);
    vskSpan64 gaps[2];
    uint32_t count = 0;
    ASSERT_EQ(index->GetResidencySpans(a.bytes, false, gaps, 2, &count, vskSpan64{0, ~0ull}),
              vskResult_Success);
    // With the last 5 bytes resident, one gap is left, from 0 to 2^32, although the array has room
    // for two.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(gaps[0].size, 1ull << 32);

    // Keys differing only in their last byte are different keys.
    Key c = a;
    c.bytes[15] ^= 1;
    EXPECT_EQ(index->GetKeyMapping(c.bytes, &span), vskResult_NotReserved);
    ASSERT_EQ(index->ReserveKey(c.bytes, 10, 0), vskResult_Success);
    ASSERT_EQ(index->ReserveKey(b.bytes, 20, 0), vskResult_Success);
    EXPECT_EQ(index->ScanKeys(nullptr, nullptr, 0, &count), vskResult_Success);
    EXPECT_EQ(count, 3u);
    Key keys[2];
    vskSpan64 spans[2];
    // The count is the number of keys in the index, not the number written: it is 3 although the
    // arrays hold 2. The call with null arrays and capacity 0 above uses this to ask for the
    // total.
    EXPECT_EQ(index->ScanKeys(reinterpret_cast<uint8_t(*)[16]>(keys), spans, 2, &count),
              vskResult_Success);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(index->DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(&b), 1), vskResult_Success);
    // Deleting a key that is already gone counts as success.
    EXPECT_EQ(index->DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(&b), 1), vskResult_Success);
    EXPECT_EQ(index->GetKeyMapping(b.bytes, &span), vskResult_NotReserved);
}

// Many marks in one call answer each key as a mark of its own would: the
// reserved keys become resident, a key never reserved and a span beyond its
// key's size fail alone; a read-only binding refuses them all.
TEST_F(LooseIndex, MarkingManyKeysAnswersEachAsOneMark) {
    auto index = Open(0);
    std::vector<Key> keys;
    std::vector<vskSpan64> spans;
    for (uint32_t n = 0; n < 300; ++n) {
        keys.push_back(KeyOf(n));
        ASSERT_EQ(index->ReserveKey(keys.back().bytes, 100 + n, 0), vskResult_Success);
        spans.push_back(vskSpan64{0, 100 + n});
    }
    keys.push_back(KeyOf(1000));  // never reserved
    spans.push_back(vskSpan64{0, 10});
    // Key 7 was reserved with 107 bytes, so its span of 108 is one too long.
    spans[7].size += 1;  // beyond key 7's size
    // Filled with an error that no key should get, so that an answer left unwritten shows up as a
    // mismatch.
    std::vector<vskResult> results(keys.size(), vskResult_UnspecifiedError);
    index->MarkResidentMany(reinterpret_cast<const uint8_t(*)[16]>(keys.data()), spans.data(),
                            static_cast<uint32_t>(keys.size()), results.data());
    for (uint32_t n = 0; n < 300; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(results[n], n == 7 ? vskResult_InvalidSpan : vskResult_Success);
        // The rejected mark must leave key 7 untouched, not resident up to its valid end.
        EXPECT_EQ(index->QueryResidency(keys[n].bytes, vskSpan64{0, 100 + n}),
                  n == 7 ? vskResult_NotResident : vskResult_Success);
    }
    EXPECT_EQ(results[300], vskResult_NotReserved);

    auto reader = Open(2);
    // Starts as Success, so the test passes only if the refusal is written into each result.
    std::vector<vskResult> refused(2, vskResult_Success);
    reader->MarkResidentMany(reinterpret_cast<const uint8_t(*)[16]>(keys.data()), spans.data(), 2,
                             refused.data());
    EXPECT_EQ(refused, (std::vector<vskResult>{vskResult_Unsupported, vskResult_Unsupported}));
}

TEST_F(LooseIndex, BatchDeletionRewritesEachTableOnce) {
    auto index = Open(0);
    std::vector<Key> keys;
    for (uint32_t n = 0; n < 10000; ++n) keys.push_back(KeyOf(n));
    for (const Key& k : keys) ASSERT_EQ(index->ReserveKey(k.bytes, 100, 0), vskResult_Success);
    // Merges the reservations first, so that the sequence numbers recorded next change through the
    // deletion alone.
    ASSERT_EQ(index->FlushTables(), vskResult_Success);
    uint32_t before[16];
    for (uint32_t b = 0; b < 16; ++b) before[b] = index->SequenceOf(b);
    ASSERT_EQ(index->DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(keys.data()), 10000),
              vskResult_Success);
    // One step per table, not one per key: the 10000 deletions are grouped by bucket and each
    // table is written once.
    for (uint32_t b = 0; b < 16; ++b) EXPECT_EQ(index->SequenceOf(b), before[b] + 1) << b;
    uint32_t count = 0;
    ASSERT_EQ(index->ScanKeys(nullptr, nullptr, 0, &count), vskResult_Success);
    EXPECT_EQ(count, 0u);
    // Below 10000 the keys go one by one into the update sections.
    Key one = KeyOf(77);
    // Key 77 was deleted with size 100 and is now reserved with size 1, which works because a
    // deletion leaves no old size behind.
    ASSERT_EQ(index->ReserveKey(one.bytes, 1, 0), vskResult_Success);
    const uint32_t bucket = vskKey128Bucket(one.bytes);
    const uint32_t sequence = index->SequenceOf(bucket);
    ASSERT_EQ(index->DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(&one), 1),
              vskResult_Success);
    EXPECT_EQ(index->SequenceOf(bucket), sequence);
}

// The tables' update sections fill together: the reservation that fills one
// nearly full merges all of them, and marks made in batches do the same.
TEST_F(LooseIndex, NearlyFullTablesAreMergedTogether) {
    auto index = Open(0);
    uint32_t before[16];
    for (uint32_t b = 0; b < 16; ++b) before[b] = index->SequenceOf(b);
    // Counts the tables whose sequence differs from the recorded one. It captures before by
    // reference, so recording the numbers again resets the count to 0.
    auto merged = [&] {
        uint32_t n = 0;
        for (uint32_t b = 0; b < 16; ++b) n += index->SequenceOf(b) != before[b];
        return n;
    };
    std::vector<Key> keys;
    while (merged() == 0) {
        // Bounds the loop, which would not end if reservations never led to a merge.
        ASSERT_LT(keys.size(), 200000u) << "no table was merged";
        keys.push_back(KeyOf(static_cast<uint32_t>(keys.size())));
        ASSERT_EQ(index->ReserveKey(keys.back().bytes, 100, 0), vskResult_Success);
    }
    // The loop stops after the first reservation that changed a sequence, so 16 here means that
    // this one call merged every table.
    EXPECT_EQ(merged(), 16u);

    for (uint32_t b = 0; b < 16; ++b) before[b] = index->SequenceOf(b);
    const std::vector<vskSpan64> spans(64, vskSpan64{0, 100});
    std::vector<vskResult> results(64);
    size_t marked = 0;
    // Stops at the first batch that merges, or when fewer than 64 keys are left; with 200 keys the
    // batches would start at 0, 64 and 128. The step runs after the merging batch too, so marked
    // counts it and splits resident keys from the rest below.
    for (; marked + 64 <= keys.size() && merged() == 0; marked += 64) {
        index->MarkResidentMany(reinterpret_cast<const uint8_t(*)[16]>(keys.data() + marked),
                                spans.data(), 64, results.data());
        for (vskResult r : results) ASSERT_EQ(r, vskResult_Success);
    }
    ASSERT_NE(merged(), 0u) << "marking every key merged no table";
    EXPECT_EQ(merged(), 16u);
    auto other = Open(0);
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(other->QueryResidency(keys[i].bytes, vskSpan64{0, 100}),
                  i < marked ? vskResult_Success : vskResult_NotResident)
            << i;
}

TEST_F(LooseIndex, TwoProcessesShareTheTables) {
    auto index = Open(0);
    const Key k = KeyOf(5);
    pid_t child = ::fork();
    // The child leaves through _exit, so it never runs the test framework's or the parent's
    // cleanup on its copied state. The exit code tells which step failed.
    if (child == 0) {
        vskLooseContainerIndex other(nullptr, nullptr);
        if (other.Bind(dir.c_str(), 0) != vskResult_Success) ::_exit(1);
        if (other.ReserveKey(k.bytes, 4096, 0) != vskResult_Success) ::_exit(2);
        if (other.UpdateResidency(k.bytes, vskSpan64{0, 4096}, true) != vskResult_Success)
            ::_exit(3);
        if (other.FlushTables() != vskResult_Success) ::_exit(4);  // a new file, a new number
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // This query has to come before the sequence check: SequenceOf returns the number held in
    // memory, and it is the query that picks up the table file written by the child.
    EXPECT_EQ(index->QueryResidency(k.bytes, vskSpan64{0, ~0ull}), vskResult_Success);
    EXPECT_EQ(index->SequenceOf(vskKey128Bucket(k.bytes)), 2u);  // refreshed
}

TEST_F(LooseIndex, AForeignOwnerValueWarnsAndAnExclusiveHolderLocks) {
    { auto index = Open(0); }
    // Table 0 rewritten by an owner that keeps a container size there.
    std::filesystem::remove(dir + "/0000000001.idx");
    {
        zcFile file;
        ASSERT_EQ(zcFile::Open(&file, (dir + "/0000000001.idx").c_str(),
                               zcFile::kReadWriteCreateAlways, 0),
                  0);
        vskKeyMappingTableV8 table;
        ASSERT_EQ(table.Bind(&file, 0, 0, 1ull << 31), vskResult_Success);
    }
    { auto index = Open(0); }
    EXPECT_TRUE(
        Logged("Container size mismatch detected: are you sure this is a loose file container?"));
    // Stays alive to the end of the test, so the shared bind below meets an exclusive holder for
    // its whole duration.
    auto holder = Open(5);
    const auto start = std::chrono::steady_clock::now();
    Open(0, vskResult_VeskLocked);
    // A lower bound only, so a slow machine cannot fail it; it proves that the bind waited between
    // its attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    // Taken after the binds have returned, because the sink needs the same mutex to store their
    // messages.
    std::lock_guard<std::mutex> hold(logLock);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Retrying shared memory bind."), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Another process is interfering with our ability to bind shared memory."),
              1);
}

}  // namespace
