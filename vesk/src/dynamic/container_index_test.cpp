#include "vesk/src/dynamic/container_index.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log/sinks.h"
#include "core/zc/zc_hex.h"
#include "platform/test_root.h"
#include "vesk/src/dynamic/flush_buckets.h"
#include "vesk/src/loose/loose_container_index.h"

namespace {

constexpr uint64_t G = uint64_t{1} << 30;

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
    Key k{};
    const uint32_t h = n * 2654435761u + 17;
    std::memcpy(k.bytes, &h, 4);
    std::memcpy(k.bytes + 4, &n, 4);
    k.bytes[15] = 0x5a;
    return k;
}

struct Segments {
    std::vector<uint32_t> archives;
    std::vector<std::vector<uint8_t>> keys;
};
vskResult RecordSegment(void* user, uint32_t archive, const uint8_t (*keys)[16]) {
    auto* s = static_cast<Segments*>(user);
    s->archives.push_back(archive);
    s->keys.emplace_back(&keys[0][0], &keys[0][0] + 256);
    return vskResult_Success;
}

class ContainerIndex : public ::testing::Test {
protected:
    void SetUp() override {
        dir = root.str() + "/index";
        tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&logLock, &log));
    }
    void TearDown() override { tarn::log::GetSinkList().StopAndClear(); }

    std::unique_ptr<vskContainerIndex> Open(uint32_t mode, vskResult expected = vskResult_Success,
                                            zcHashMap<uint64_t>* frozen = nullptr,
                                            bool reclaim = false) {
        auto index = std::make_unique<vskContainerIndex>(nullptr, nullptr);
        vskContainerIndex::BindParams p;
        p.directory = dir.c_str();
        p.openMode = mode;
        p.maxContainerSize = 3 * G;
        p.reclaimFreeSpace = reclaim;
        p.segmentWriter = RecordSegment;
        p.segmentWriterData = &segments;
        p.frozen = frozen;
        uint32_t bound = 0;
        EXPECT_EQ(index->Bind(p, &bound), expected);
        return index;
    }
    bool Logged(const std::string& line) {
        std::lock_guard<std::mutex> hold(logLock);
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    platform::ScopedTestRoot root{"container_index"};
    std::string dir;
    Segments segments;
    std::mutex logLock;
    std::vector<std::string> log;
};

// Bucket values worked out by hand: x = the XOR of the key's bytes, the
// first nine of a dynamic container's key or all sixteen of a loose-file
// container's, and bucket = (x ^ (x >> 4)) & 15.
TEST(KeyBuckets, FoldTheXorOfTheKeysBytes) {
    const struct {
        uint32_t (*bucketOf)(const uint8_t*);
        std::vector<std::pair<int, uint8_t>> bytes;  // (position, value), the rest 0
        uint32_t bucket;
    } cases[] = {
        {vskBucketOf, {}, 0},
        {vskBucketOf, {{0, 0x01}}, 1},
        {vskBucketOf, {{0, 0x10}}, 1},             // 0x10 ^ 0x01
        {vskBucketOf, {{1, 0x84}}, 12},            // 0x84 ^ 0x08 = 0x8c
        {vskBucketOf, {{8, 0x3c}}, 15},            // the ninth byte: 0x3c ^ 0x03 = 0x3f
        {vskBucketOf, {{0, 0x5a}, {4, 0xf0}}, 0},  // x = 0xaa: 0xaa ^ 0x0a = 0xa0
        {vskBucketOf, {{9, 0x07}, {12, 0x70}, {15, 0x01}}, 0},  // past the ninth byte
        {vskKey128Bucket, {}, 0},
        {vskKey128Bucket, {{15, 0x21}}, 3},              // the last byte: 0x21 ^ 0x02 = 0x23
        {vskKey128Bucket, {{9, 0x06}}, 6},               // past the ninth byte
        {vskKey128Bucket, {{8, 0x07}, {15, 0x07}}, 0},   // x = 0, where nine bytes give 7
        {vskKey128Bucket, {{0, 0xf0}}, 15},              // 0xf0 ^ 0x0f = 0xff
        {vskKey128Bucket, {{14, 0x40}, {15, 0x05}}, 1},  // x = 0x45: 0x45 ^ 0x04 = 0x41
    };
    for (const auto& c : cases) {
        uint8_t key[16] = {};
        for (auto [at, value] : c.bytes) key[at] = value;
        EXPECT_EQ(c.bucketOf(key), c.bucket) << &c - cases;
    }
}

TEST_F(ContainerIndex, TheFirstReservationStartsSegmentZero) {
    std::filesystem::create_directories(dir);
    Open(2, vskResult_NoIndexFound);
    auto index = Open(0);
    EXPECT_EQ(index->MaxContainerSize(), 3 * G);
    EXPECT_TRUE(std::filesystem::exists(dir + "/0f00000001.idx"));
    const Key a = KeyOf(1);
    vskSpan span{};
    ASSERT_EQ(index->ReserveKey(a.bytes, 1030, &span), vskResult_Success);
    EXPECT_EQ(span.offset, 480u);
    EXPECT_EQ(span.size, 1030u);
    ASSERT_EQ(segments.archives, std::vector<uint32_t>{0});
    // Sixteen header keys at 0, 30, ..., 450, each one table after its natural bucket.
    for (uint32_t i = 0; i < 16; ++i) {
        const uint8_t* key = segments.keys[0].data() + 16 * i;
        EXPECT_EQ(vskBucketOf(key), (i - 1) & 15);
        vskSpan got{};
        ASSERT_EQ(index->GetKeyMapping(key, 1, &got), vskResult_Success) << i;
        EXPECT_EQ(got.offset, 30u * i);
        EXPECT_EQ(got.size, 30u);
        EXPECT_EQ(index->GetKeyMapping(key, 0, &got), vskResult_NotReserved);
    }
    vskSpan again{};
    EXPECT_EQ(index->ReserveKey(a.bytes, 999, &again), vskResult_FileExists);
    EXPECT_EQ(again.offset, 480u);
    ASSERT_EQ(index->ReserveKey(KeyOf(2).bytes, 100, &span), vskResult_Success);
    EXPECT_EQ(span.offset, 1510u);
    EXPECT_EQ(segments.archives.size(), 1u);
}

// A relative directory is joined to the current directory, also when that
// is the root: the stored path is the same as the absolute one's, so the
// writer lock named after it is the one every other binder of the folder
// uses.
TEST_F(ContainerIndex, ARelativeDirectoryFromTheRootIsTheAbsoluteOne) {
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir("/"), 0);
    const std::string absolute = dir;
    dir = absolute.substr(1);  // relative to "/"
    auto index = Open(0);
    EXPECT_EQ(::chdir(previous), 0);
    EXPECT_EQ(index->Directory(), absolute);
}

TEST_F(ContainerIndex, ResidencyLookupsAndDeletion) {
    auto index = Open(0, vskResult_Success, nullptr, true);
    vskSpan a{}, b{};
    const Key ka = KeyOf(10), kb = KeyOf(11), missing = KeyOf(12);
    ASSERT_EQ(index->ReserveKey(ka.bytes, 130, &a), vskResult_Success);
    ASSERT_EQ(index->ReserveKey(kb.bytes, 130, &b), vskResult_Success);
    ASSERT_EQ(index->UpdateResidency(ka.bytes, vskSpan{0, 130, 0}, true), vskResult_Success);
    ASSERT_EQ(index->UpdateResidency(kb.bytes, vskSpan{0, 80, 0}, true), vskResult_Success);
    EXPECT_EQ(index->QuerySpanResidency(kb.bytes, vskSpan{0, 80, 0}), vskResult_Success);
    EXPECT_EQ(index->QuerySpanResidency(kb.bytes, vskSpan{0, 81, 0}), vskResult_NotResident);

    std::vector<Key> keys = {ka, kb, missing, ka};
    std::memcpy(keys.back().bytes, ka.bytes, 16);
    std::vector<vskLookupRecord> records(4);
    ASSERT_EQ(
        index->LookupKeys(reinterpret_cast<const uint8_t(*)[16]>(keys.data()), 4, records.data()),
        vskResult_Success);
    EXPECT_EQ(records[0].archive, 0u);
    EXPECT_EQ(records[0].position, a.offset);
    EXPECT_EQ(records[0].residency, 3u);
    EXPECT_EQ(records[1].residency, 2u);
    EXPECT_EQ(records[2].residency, 0u);  // absent: all zero
    EXPECT_EQ(records[2].position, 0u);
    EXPECT_EQ(std::memcmp(&records[3], &records[0], sizeof records[0]), 0);

    vskSpan freed{};
    ASSERT_EQ(index->DeleteKey(ka.bytes, 0, &freed), vskResult_Success);
    EXPECT_EQ(freed.offset, a.offset);
    EXPECT_EQ(index->DeleteKey(ka.bytes, 0, &freed), vskResult_Success);  // not there: fine
    // The freed span is handed out again from the cache.
    vskSpan reused{};
    ASSERT_EQ(index->ReserveKey(missing.bytes, 100, &reused), vskResult_Success);
    EXPECT_EQ(reused.offset, a.offset);
    EXPECT_EQ(index->SetKeyMapping(ka.bytes, a, true), vskResult_Unsupported);  // not exclusive
}

struct Batch {
    std::vector<std::pair<Key, uint32_t>> input;
    size_t next = 0;
    std::vector<vskBatchResult> results;
};
uint8_t NextKey(void* user, uint8_t* key, uint32_t* size) {
    auto* b = static_cast<Batch*>(user);
    if (b->next == b->input.size()) return 0;
    std::memcpy(key, b->input[b->next].first.bytes, 16);
    *size = b->input[b->next].second;
    ++b->next;
    return 1;
}
void TakeResult(void* user, const uint8_t*, const vskBatchResult* r) {
    static_cast<Batch*>(user)->results.push_back(*r);
}

TEST_F(ContainerIndex, BatchReservationAndBatchDeletion) {
    auto index = Open(0);
    vskSpan existing{}, other{};
    ASSERT_EQ(index->ReserveKey(KeyOf(0).bytes, 130, &existing), vskResult_Success);  // 100 + 30
    ASSERT_EQ(index->UpdateResidency(KeyOf(0).bytes, vskSpan{0, 30, 0}, true), vskResult_Success);
    ASSERT_EQ(index->ReserveKey(KeyOf(1).bytes, 530, &other), vskResult_Success);
    Batch batch;
    batch.input.push_back({KeyOf(0), 100});  // same size, header resident
    batch.input.push_back({KeyOf(1), 50});   // another size: placed anew
    for (uint32_t n = 2; n < 10002; ++n) batch.input.push_back({KeyOf(n), 64});
    ASSERT_EQ(
        index->ReserveBatch(static_cast<uint32_t>(batch.input.size()), NextKey, TakeResult, &batch),
        vskResult_Success);
    ASSERT_EQ(batch.results.size(), batch.input.size());
    EXPECT_EQ(batch.results[0].flags, 0x0101);
    EXPECT_EQ(batch.results[0].span.offset, existing.offset);
    EXPECT_EQ(batch.results[1].flags, 0);
    EXPECT_EQ(batch.results[1].span.size, 80u);
    EXPECT_TRUE(Logged("Key '" + [] {
        char hex[33];
        zcKeyToHexString(hex, KeyOf(1).bytes);
        return std::string(hex);
    }() + "' already exists in container with different size. Requested: 50 Existing 500"));
    vskSpan got{};
    ASSERT_EQ(index->GetKeyMapping(KeyOf(5000).bytes, 0, &got), vskResult_Success);
    EXPECT_EQ(got.size, 94u);
    EXPECT_EQ(index->QuerySpanResidency(KeyOf(5000).bytes, vskSpan{0, 1, 0}),
              vskResult_NotResident);
    EXPECT_EQ(index->ValidateSpans(true), vskResult_Success);

    // 10000 keys or more: each table rewritten once without them.
    std::vector<Key> doomed;
    for (uint32_t n = 2; n < 10002; ++n) doomed.push_back(KeyOf(n));
    ASSERT_EQ(index->DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(doomed.data()), 10000, 0),
              vskResult_Success);
    EXPECT_EQ(index->GetKeyMapping(KeyOf(5000).bytes, 0, &got), vskResult_NotReserved);
    EXPECT_EQ(index->GetKeyMapping(KeyOf(0).bytes, 0, &got), vskResult_Success);
    uint32_t count = 0;
    ASSERT_EQ(index->ScanKeys(nullptr, nullptr, 0, &count, true), vskResult_Success);
    EXPECT_EQ(count, 2u + 16);  // two keys and the segment header keys
}

// The largest content a batch places is 0x3FFFFE02 bytes: with its 30-byte
// header it fills a new archive behind the segment header exactly. One byte
// more is refused before anything is placed.
TEST_F(ContainerIndex, BatchReservationSizeLimit) {
    auto index = Open(0);
    Batch tooBig;
    tooBig.input.push_back({KeyOf(1), 0x3FFFFE03});
    EXPECT_EQ(index->ReserveBatch(1, NextKey, TakeResult, &tooBig), vskResult_FileTooBig);
    EXPECT_TRUE(tooBig.results.empty());
    vskSpan got{};
    EXPECT_EQ(index->GetKeyMapping(KeyOf(1).bytes, 0, &got), vskResult_NotReserved);

    Batch largest;
    largest.input.push_back({KeyOf(2), 0x3FFFFE02});
    ASSERT_EQ(index->ReserveBatch(1, NextKey, TakeResult, &largest), vskResult_Success);
    ASSERT_EQ(largest.results.size(), 1u);
    EXPECT_EQ(largest.results[0].span.offset, 480u);
    EXPECT_EQ(largest.results[0].span.size, G - 480);
}

// A batch reaching every bucket and opening a segment flushes all sixteen
// tables at once: another index bound afterwards reads every reservation.
// When one bucket's flush cannot start, the batch answers its failure and
// the other buckets' tables are still whole.
TEST_F(ContainerIndex, BatchReservationFlushesEveryBucket) {
    auto index = Open(0);
    Batch batch;
    for (uint32_t n = 0; n < 2000; ++n) batch.input.push_back({KeyOf(n), 100 + n % 7});
    ASSERT_EQ(
        index->ReserveBatch(static_cast<uint32_t>(batch.input.size()), NextKey, TakeResult, &batch),
        vskResult_Success);
    ASSERT_EQ(batch.results.size(), batch.input.size());
    auto check = [&](vskContainerIndex& other, uint32_t from, uint32_t to) {
        for (uint32_t n = from; n < to; ++n) {
            vskSpan got{};
            ASSERT_EQ(other.GetKeyMapping(KeyOf(n).bytes, 0, &got), vskResult_Success) << n;
            ASSERT_EQ(got.offset, batch.results[n].span.offset) << n;
            ASSERT_EQ(got.size, 130u + n % 7) << n;
        }
    };
    {
        auto other = Open(0);
        check(*other, 0, 2000);
        EXPECT_EQ(other->ValidateSpans(true), vskResult_Success);
    }

    // Bucket 3's flush target is taken by a folder: its flush fails.
    std::filesystem::create_directory(dir + "/03tempfile.idx");
    Batch more;
    for (uint32_t n = 2000; n < 2400; ++n) more.input.push_back({KeyOf(n), 64});
    EXPECT_NE(
        index->ReserveBatch(static_cast<uint32_t>(more.input.size()), NextKey, TakeResult, &more),
        vskResult_Success);
    {
        std::lock_guard<std::mutex> hold(logLock);
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
            return line.rfind("Failed to create flush target table file '", 0) == 0;
        }));
    }
    std::filesystem::remove(dir + "/03tempfile.idx");
    auto other = Open(0);
    check(*other, 0, 2000);
    for (uint32_t n = 2000; n < 2400; ++n) {
        vskSpan got{};
        const vskResult r = other->GetKeyMapping(KeyOf(n).bytes, 0, &got);
        EXPECT_EQ(r == vskResult_Success, vskBucketOf(KeyOf(n).bytes) != 3) << n;
    }
}

// Keys spread evenly over the tables, so their update sections fill
// together: the batch that fills one nearly full merges every table that is
// well filled at the same time, and no key is lost by it.
TEST_F(ContainerIndex, ABatchThatNearlyFillsATableMergesTheFilledOnesTogether) {
    auto index = Open(0);
    // The first reservation makes segment zero, whose header keys go to
    // every table with a merge of each.
    std::vector<Key> keys{KeyOf(1u << 20)};
    vskSpan first{};
    ASSERT_EQ(index->ReserveKey(keys[0].bytes, 40, &first), vskResult_Success);
    uint32_t before[16];
    for (uint32_t b = 0; b < 16; ++b) before[b] = *index->ControlBlock().SequenceNumber(b);
    uint32_t merged = 0;
    for (uint32_t batch = 0; merged == 0; ++batch) {
        ASSERT_LT(batch, 10000u) << "no table was merged";
        std::vector<vskKeyUpdate> items(16);
        for (uint32_t i = 0; i < 16; ++i) {
            keys.push_back(KeyOf(batch * 16 + i));
            items[i].size = 40;
        }
        for (uint32_t i = 0; i < 16; ++i) items[i].key = keys[keys.size() - 16 + i].bytes;
        ASSERT_EQ(index->ReserveKeys(items.data(), 16), vskResult_Success);
        for (const vskKeyUpdate& item : items) ASSERT_EQ(item.result, vskResult_Success);
        for (uint32_t b = 0; b < 16; ++b)
            merged += *index->ControlBlock().SequenceNumber(b) != before[b];
    }
    EXPECT_EQ(merged, 16u);
    for (uint32_t b = 0; b < 16; ++b)
        EXPECT_FALSE(index->Table(b).UpdatesFilledTo(kMergeJoinSixteenths)) << b;
    auto other = Open(0);
    for (const Key& k : keys) {
        vskSpan got{};
        ASSERT_EQ(other->GetKeyMapping(k.bytes, 0, &got), vskResult_Success);
        EXPECT_EQ(got.size, 40u);
    }
}

TEST_F(ContainerIndex, TwoProcessesReserveWithoutOverlap) {
    { auto first = Open(0); }  // the directory and its tables exist
    auto index = Open(0);
    pid_t child = ::fork();
    if (child == 0) {
        vskContainerIndex mine(nullptr, nullptr);
        vskContainerIndex::BindParams p;
        p.directory = dir.c_str();
        p.openMode = 0;
        p.maxContainerSize = 3 * G;
        p.segmentWriter = RecordSegment;
        p.segmentWriterData = &segments;
        uint32_t bound = 0;
        if (mine.Bind(p, &bound) != vskResult_Success || bound != 2) ::_exit(1);
        vskSpan s{};
        for (uint32_t n = 0; n < 300; ++n)
            if (mine.ReserveKey(KeyOf(100000 + n).bytes, 200 + n, &s) != vskResult_Success)
                ::_exit(2);
        ::_exit(0);
    }
    vskSpan s{};
    for (uint32_t n = 0; n < 300; ++n)
        ASSERT_EQ(index->ReserveKey(KeyOf(n).bytes, 300 + n, &s), vskResult_Success);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    vskSpan got{};
    EXPECT_EQ(index->GetKeyMapping(KeyOf(100299).bytes, 0, &got), vskResult_Success);
    EXPECT_EQ(got.size, 499u);
    EXPECT_EQ(index->ValidateSpans(true), vskResult_Success);
}

TEST_F(ContainerIndex, FrozenArchivesAndRelocation) {
    {
        auto index = Open(0);
        vskSpan s{};
        ASSERT_EQ(index->ReserveKey(KeyOf(1).bytes, 100, &s), vskResult_Success);
        ASSERT_EQ(index->UpdateResidency(KeyOf(1).bytes, vskSpan{0, 100, 0}, true),
                  vskResult_Success);
        ASSERT_EQ(index->ReserveKey(KeyOf(2).bytes, 100, &s), vskResult_Success);
        ASSERT_EQ(index->UpdateResidency(KeyOf(2).bytes, vskSpan{0, 50, 0}, true),
                  vskResult_Success);
    }
    {
        // Key 2's data is not fully resident: archive 0 thaws.
        zcHashMap<uint64_t> frozen;
        auto index = Open(0, vskResult_Success, &frozen);
        EXPECT_EQ(frozen.Count(), 0u);
        EXPECT_TRUE(Logged("Thawing archive 0"));
        ASSERT_EQ(index->UpdateResidency(KeyOf(2).bytes, vskSpan{0, 100, 0}, true),
                  vskResult_Success);
    }
    zcHashMap<uint64_t> frozen;
    auto index = Open(0, vskResult_Success, &frozen);
    ASSERT_EQ(frozen.Count(), 1u);
    EXPECT_TRUE(Logged("Freezing archive 0"));
    // A frozen archive counts as used: the key written moves to archive 1.
    vskSpan span{}, previous{};
    ASSERT_EQ(index->RelocateFrozenKey(KeyOf(1).bytes, &span, &previous), vskResult_Success);
    EXPECT_EQ(previous.offset >> 30, 0u);
    EXPECT_EQ(span.offset, G + 480);
    EXPECT_EQ(span.size, 100u);
    EXPECT_EQ(index->QuerySpanResidency(KeyOf(1).bytes, vskSpan{0, 100, 0}), vskResult_Success);
    vskSpan got{};
    ASSERT_EQ(index->GetKeyMapping(KeyOf(1).bytes, 0, &got), vskResult_Success);
    EXPECT_EQ(got.offset, G + 480);
    EXPECT_EQ(segments.archives.back(), 1u);
}

TEST_F(ContainerIndex, ExclusiveModesOverlapsAndRebuild) {
    auto index = Open(5);
    const Key a = KeyOf(1), b = KeyOf(2);
    ASSERT_EQ(index->SetKeyMapping(a.bytes, vskSpan{1000, 100, 0}, true), vskResult_Success);
    ASSERT_EQ(index->SetKeyMapping(b.bytes, vskSpan{1050, 100, 0}, true), vskResult_Success);
    EXPECT_EQ(index->ValidateSpans(false), vskResult_NeedsRepair);
    {
        std::lock_guard<std::mutex> hold(logLock);
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
            return l.rfind("Overlapping spans detected. | '", 0) == 0 &&
                   l.find("':[1000, 100] | '") != std::string::npos &&
                   l.find("':[1050, 100]") != std::string::npos;
        }));
    }
    ASSERT_EQ(index->DeleteKey(b.bytes, 0, nullptr), vskResult_Success);
    ASSERT_EQ(index->RebuildFreeSpace(), vskResult_Success);
    // The rebuilt table leaves the key's span (header included) alone.
    vskFreeSpaceTable table(index->ControlBlock().freeSpaceTable);
    ASSERT_GE(table.Count(), 2u);
    EXPECT_EQ(table.EntryOffset(0), 0u);
    EXPECT_EQ(table.EntrySize(0), 1000u);
    EXPECT_EQ(table.EntryOffset(1), 1100u);
    EXPECT_EQ(Open(0, vskResult_VeskLocked)->IsBound(), false);  // held exclusively
}

// Bucket 0's table keeps the maximum container size; a stored value beyond
// the 1023 archives is damage in every mode, whatever size the caller asks for.
TEST_F(ContainerIndex, AStoredMaximumBeyond1023ArchivesNeedsRepair) {
    const struct {
        uint64_t stored;
        vskResult result;
    } cases[] = {
        {1023 * G, vskResult_Success},
        {1023 * G + 1, vskResult_NeedsRepair},
        {1024 * G, vskResult_NeedsRepair},
        {~uint64_t{0}, vskResult_NeedsRepair},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        {
            uint32_t sequences[16] = {};
            vskIndexTables files;
            ASSERT_EQ(files.Bind(dir.c_str(), 0, sequences), vskResult_Success);
            for (uint32_t j = 0; j < 16; ++j) {
                vskKeyMappingTable table;
                ASSERT_EQ(table.Bind(&files.At(j).file, 0, j, c.stored), vskResult_Success);
            }
        }
        for (uint32_t mode : {0u, 2u, 5u}) {
            auto index = Open(mode, c.result);
            EXPECT_EQ(index->IsBound(), c.result == vskResult_Success) << mode;
            if (c.result != vskResult_Success) {
                EXPECT_TRUE(Logged("Invalid maximum container size '" + std::to_string(c.stored) +
                                   "' detected."));
            }
        }
    }
}

TEST_F(ContainerIndex, AFailedBindTouchesNothingAtTeardown) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/0300000001.idx") << "not a table";
    {
        auto index = Open(0, vskResult_NeedsRepair);
        EXPECT_FALSE(index->IsBound());
    }
    // The block was released: another binder is first again and sees the damage too.
    auto again = Open(3, vskResult_NeedsRepair);
}

}  // namespace
