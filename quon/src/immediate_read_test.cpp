/*
 * Runs the immediate reads against an in-memory container that notes each synchronous read, so the
 * tests can check which bytes were fetched as well as the content returned. The fixture stores
 * encoded or plain files, builds their records and wraps the read call; damage is made by
 * overwriting single stored bytes under an unchanged key. Results are compared as numbers: 0
 * success, 1 unknown failure, 3 invalid parameter, 7 not available. The last test drives the
 * recent-read cache directly, without an instance.
 */
#include "quon/src/immediate_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/container/read_queue.h"
#include "quon/src/instance.h"
#include "quon/src/testing/codec_fixtures.h"

namespace {

using tarn::log::LogCapture;
using Bytes = std::vector<uint8_t>;

// A memory container that records the size of every synchronous read.
struct CountingContainer : quonMemoryContainer {
    quonResult ReadSpan(const quonKey* key, void* destination, uint64_t offset,
                        uint32_t size) override {
        // Noted before the call, so failed reads count as well.
        reads.push_back(size);
        return quonMemoryContainer::ReadSpan(key, destination, offset, size);
    }
    std::vector<uint32_t> reads;
};

// Each test gets its own instance and container, hence cold caches and an empty store.
class ImmediateRead : public ::testing::Test {
protected:
    ImmediateRead() {
        // Built in place in memory from the persistent allocator, not with a plain new, because
        // the instance and not the fixture disposes of it.
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(CountingContainer), 16);
        container_ = new (block) CountingContainer();
        instance_.mainContainer = container_;  // the instance destroys it
    }

    // Encodes and stores content; answers its file record.
    quonFileInfo Store(const Bytes& content, const char* eSpec, const char* recordESpec = nullptr,
                       Bytes* stored = nullptr) {
        // Files of a non-block e-spec are stored as its bare stream.
        const quon_testing::EncodedFile encoded = quon_testing::Encode(content, eSpec, false);
        EXPECT_EQ(encoded.result, 0) << eSpec;
        Bytes bytes = encoded.bytes;
        if (stored) *stored = bytes;
        quonKey key;
        memcpy(key.bytes, encoded.eKey, 16);
        EXPECT_EQ(container_->ReserveAndWrite(&key, bytes.data(), uint32_t(bytes.size())), 0);
        // The record may carry another e-spec than the one used for encoding, which lets a test
        // hide the block size from the reader.
        return Info(key, content.size(), bytes.size(), recordESpec ? recordESpec : eSpec);
    }
    // A plain file is stored as its content, so its E-key is simply the MD5 of that content.
    quonFileInfo StorePlain(const Bytes& content) {
        quonKey key;
        zcMD5(key.bytes, content.data(), uint32_t(content.size()));
        EXPECT_EQ(container_->ReserveAndWrite(&key, content.data(), uint32_t(content.size())), 0);
        return Info(key, content.size(), content.size(), "n");
    }
    static quonFileInfo Info(const quonKey& key, size_t cSize, size_t eSize, const char* eSpec) {
        quonFileInfo info{};
        memcpy(info.eKey, key.bytes, 16);
        info.contentSize = uint32_t(cSize);
        info.encodedSize = uint32_t(eSize);
        info.eSpec = eSpec;
        info.eKeyLength = 16;
        return info;
    }
    quonKey KeyOf(const quonFileInfo& f) {
        quonKey k;
        memcpy(k.bytes, f.eKey, 16);
        return k;
    }
    // Calls the read with a buffer that starts out wrong on purpose, then trims it to the reported
    // size.
    quonResult Read(const quonFileInfo& f, Bytes* out, uint32_t offset, uint32_t size,
                    uint32_t flags = 0) {
        // The extra byte keeps the buffer non-empty for empty files, and the filler makes bytes
        // the read failed to write show up in comparisons.
        out->assign(f.contentSize + 1, 0xEE);
        uint32_t readSize = 99;
        const quonResult r =
            quonImmediateReadFile(&instance_, f, out->data(), offset, size, &readSize, flags);
        // Emptied on failure, so leftover bytes cannot pass for a result.
        out->resize(r == 0 ? readSize : 0);
        return r;
    }

    // Owns the container; container_ is only a second pointer to it and must not be deleted.
    quonInstance instance_;
    CountingContainer* container_;
};

TEST_F(ImmediateRead, BoundsAndKinds) {
    const Bytes content = quon_testing::MixedContent(3000, 1);
    const quonFileInfo z = Store(content, "z");
    Bytes out;
    uint32_t readSize = 7;
    // The buffer is still empty here, which is fine because an empty read returns before it
    // touches out.
    EXPECT_EQ(quonImmediateReadFile(&instance_, z, out.data(), 3000, 0, &readSize, 0), 0);
    EXPECT_EQ(readSize, 0u);
    LogCapture log;
    EXPECT_EQ(quonImmediateReadFile(&instance_, z, out.data(), 3000, 1, &readSize, 0), 3);
    EXPECT_TRUE(log.Contains("Invalid span[3000, 1] requested for key: "));
    EXPECT_TRUE(log.Contains(". FileSize: 3000"));

    // A whole "z" file decodes; a span of it is refused.
    ASSERT_EQ(Read(z, &out, 0, 0), 0);
    EXPECT_EQ(out, content);
    // The range is valid, but "z" is one stream without blocks, so the refusal comes from the
    // encoding.
    EXPECT_EQ(Read(z, &out, 10, 20), 3);
    EXPECT_TRUE(log.Contains("Invalid encoding z for span reads for key: "));
    quonFileInfo unknown = z;
    unknown.eSpec = "q";
    EXPECT_EQ(Read(unknown, &out, 0, 0), 1);
    EXPECT_TRUE(log.Contains("Unknown encoding q for key: "));
    // A size past the end is cut at the end.
    ASSERT_EQ(Read(z, &out, 0, 5000), 0);
    EXPECT_EQ(out.size(), 3000u);
    // Not stored: not available.
    quonFileInfo missing = z;
    // One flipped bit makes a key under which nothing is stored.
    missing.eKey[0] ^= 1;
    EXPECT_EQ(Read(missing, &out, 0, 0), 7);
}

// Shows the price of verification: 50 bytes cost a 500-byte read when checked and a 50-byte read
// when not.
TEST_F(ImmediateRead, PlainFilesAreCheckedWhole) {
    const Bytes content = quon_testing::MixedContent(500, 2);
    const quonFileInfo f = StorePlain(content);
    Bytes out;
    ASSERT_EQ(Read(f, &out, 0, 0), 0);
    EXPECT_EQ(out, content);
    // Drops the reads made so far, so the next check sees only those of the call under test.
    container_->reads.clear();
    ASSERT_EQ(Read(f, &out, 100, 50), 0);  // the whole file is read and checked
    EXPECT_EQ(out, Bytes(content.begin() + 100, content.begin() + 150));
    EXPECT_EQ(container_->reads, std::vector<uint32_t>{500});
    container_->reads.clear();
    ASSERT_EQ(Read(f, &out, 100, 50, kQuonReadSkipVerify), 0);  // straight from the container
    EXPECT_EQ(out, Bytes(content.begin() + 100, content.begin() + 150));
    EXPECT_EQ(container_->reads, std::vector<uint32_t>{50});

    // Stored bytes that do not match the key: removed, not available.
    const quonKey key = KeyOf(f);
    // Flipping a bit guarantees a byte that differs from the stored one, whatever the content is.
    const uint8_t bad = content[7] ^ 1;
    ASSERT_EQ(container_->WriteSpan(&key, &bad, 7, 1), 0);
    LogCapture log;
    EXPECT_EQ(Read(f, &out, 0, 0), 7);
    EXPECT_TRUE(log.Contains("Corrupt uncompressed file for key: "));
    EXPECT_FALSE(container_->IsFileResident(&key));
}

// Damages block 1 of five and expects the other four blocks and the header to stay resident after
// the failed read.
TEST_F(ImmediateRead, ADamagedBlockIsRemovedAlone) {
    const Bytes content = quon_testing::MixedContent(5 * 1024, 3);
    Bytes stored;
    const quonFileInfo f = Store(content, "b:1K*=z", nullptr, &stored);
    uint32_t headerSize = 0;
    quonEncodingHeader* header = quonEncodingHeaderCreate(
        f.eKey, 16, stored.data(), uint32_t(stored.size()), &headerSize, nullptr);
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(header->blockCount, 5u);
    std::vector<quonSpan> blocks;
    // Rebuilds the block positions independently of quonRemoveFailedBlocks: the first block
    // follows the header and each next one follows its predecessor.
    uint32_t at = headerSize;
    for (uint32_t i = 0; i < 5; ++i) {
        blocks.push_back({at, header->blocks[i].encodedSize});
        at += header->blocks[i].encodedSize;
    }
    quonEncodingHeaderDestroy(header);
    const quonKey key = KeyOf(f);
    // Two bytes in lies past the letter that opens the block, so the encoded data is hit and not
    // the block's type.
    const uint8_t bad = stored[blocks[1].offset + 2] ^ 0x55;
    ASSERT_EQ(container_->WriteSpan(&key, &bad, blocks[1].offset + 2, 1), 0);

    LogCapture log;
    Bytes out;
    EXPECT_EQ(Read(f, &out, 0, 0), 7);
    EXPECT_TRUE(log.Contains("Corrupt file data found for key: "));
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(container_->IsSpanResident(&key, blocks[i]), i != 1) << i;
    EXPECT_TRUE(container_->IsSpanResident(&key, {0, headerSize}));
}

// The file has four 1 KiB blocks, and block 1 holds content 1024 to 2047. The reads build on each
// other through the cache, so their order matters.
TEST_F(ImmediateRead, SpanReadsKeepTheRestOfTheirBlocks) {
    const Bytes content = quon_testing::MixedContent(4 * 1024, 4);
    const quonFileInfo f = Store(content, "b:1K*=z");
    Bytes out;
    // Decodes all of block 1 and leaves the 848 bytes from 1200 to 2047 in the cache.
    ASSERT_EQ(Read(f, &out, 1100, 100), 0);  // inside block 1
    EXPECT_EQ(out, Bytes(content.begin() + 1100, content.begin() + 1200));
    container_->reads.clear();
    ASSERT_EQ(Read(f, &out, 1200, 300), 0);  // the rest of block 1 comes from the cache
    EXPECT_EQ(out, Bytes(content.begin() + 1200, content.begin() + 1500));
    EXPECT_TRUE(container_->reads.empty());
    // Past the cached bytes: only the next block is read (the header is cached).
    ASSERT_EQ(Read(f, &out, 1900, 400), 0);
    // The cache gives the 148 bytes from 1900 to 2047; the other 252 are the start of block 2.
    EXPECT_EQ(out, Bytes(content.begin() + 1900, content.begin() + 2300));
    EXPECT_EQ(container_->reads.size(), 1u);

    // Without the cache the same reads decode exactly what is asked.
    instance_.recentReadCache.enabled = false;
    container_->reads.clear();
    // These bytes were cached by the previous read, which kept 2300 to 3071, but a disabled cache
    // must not serve them.
    ASSERT_EQ(Read(f, &out, 3000, 10), 0);
    EXPECT_EQ(out, Bytes(content.begin() + 3000, content.begin() + 3010));
    ASSERT_EQ(Read(f, &out, 3010, 10), 0);
    // One read for each request: block 2 is fetched both times, while its header still comes from
    // the header cache.
    EXPECT_EQ(container_->reads.size(), 2u);
}

TEST_F(ImmediateRead, LargeHeadersAreReadTwiceUnlessTheESpecSizesThem) {
    // 250 blocks of 16 bytes: a header of 12 + 250 x 24 = 6012 bytes; each
    // block is its letter and 16 bytes.
    const Bytes content = quon_testing::MixedContent(250 * 16, 5);
    for (const char* recordESpec : {"", "b:16*=n"}) {
        SCOPED_TRACE(recordESpec);
        // Destroys and rebuilds the instance in place, so the second e-spec does not find the
        // header cached by the first. The old container goes with it, so a new one is made.
        instance_.~quonInstance();
        new (&instance_) quonInstance();
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(CountingContainer), 16);
        container_ = new (block) CountingContainer();
        instance_.mainContainer = container_;
        const quonFileInfo f = Store(content, "b:16*=n", recordESpec);
        Bytes out;
        // Offset 160 is the start of block 10, since 160 / 16 = 10.
        ASSERT_EQ(Read(f, &out, 160, 16), 0);
        EXPECT_EQ(out, Bytes(content.begin() + 160, content.begin() + 176));
        // With the e-spec the header size is computed and read at once. Without it the 4096-byte
        // guess falls short and a second read of 6012 follows. The last 17 bytes are the block
        // itself.
        const std::vector<uint32_t> expected = recordESpec[0]
                                                   ? std::vector<uint32_t>{6012, 17}
                                                   : std::vector<uint32_t>{4096, 6012, 17};
        EXPECT_EQ(container_->reads, expected);
        container_->reads.clear();
        ASSERT_EQ(Read(f, &out, 320, 16), 0);  // the header is cached now
        EXPECT_EQ(container_->reads, std::vector<uint32_t>{17});
    }
}

TEST(RecentReadCache, ServesPrefixesAndReplacesTheLeastRecentlyUsed) {
    quonRecentReadCache cache;
    uint8_t key[16] = {1};
    const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    // The entry covers content offsets 100 to 107.
    cache.Insert(key, bytes.data(), 100, 8);
    uint8_t out[8] = {};
    // Ten bytes are asked for, but only 108 - 104 = 4 remain in the entry.
    EXPECT_EQ(cache.Read(key, out, 104, 10), 4u);  // a prefix: the bytes it has
    EXPECT_EQ(out[0], 5);
    // Three of these four bytes are held, but the first is not, and only a prefix can be served.
    EXPECT_EQ(cache.Read(key, out, 99, 4), 0u);
    // Offset 108 is one past the last cached byte.
    EXPECT_EQ(cache.Read(key, out, 108, 4), 0u);
    // Seventeen other keys: the first key's slot is the least recently used.
    for (uint8_t k = 2; k < 2 + quonRecentReadCache::kSlotCount; ++k) {
        // Keys differ in their first byte, so each pass takes a new entry; after kSlotCount of
        // them no slot is left for the first key.
        uint8_t other[16] = {k};
        cache.Insert(other, bytes.data(), 0, 8);
    }
    EXPECT_EQ(cache.Read(key, out, 100, 8), 0u);
    cache.enabled = false;
    // Key 5 was inserted in the loop, so a result of 0 can only come from the cache being
    // disabled.
    uint8_t other[16] = {5};
    EXPECT_EQ(cache.Read(other, out, 0, 8), 0u);
}

}  // namespace
