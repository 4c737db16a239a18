/*
 * Builds a container from an index and a storage, closes and reopens it, and checks that the
 * segment headers written the first time agree with the index the second time. The last step
 * deletes one mapping to show that validation notices the gap.
 */
#include "vesk/src/segment_headers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/test_root.h"

namespace {

constexpr uint64_t G = uint64_t{1} << 30;

// An index and its storage in one folder, as a dynamic container holds them.
struct Container {
    Container(const std::string& dir, uint32_t mode) {
        // The storage is created first because the index receives it as the user data of its
        // segment writer.
        vsk::DynamicStorage::Params p;
        p.dataDirectory = dir.c_str();
        p.readOnly = mode == 2;
        storage = vsk::DynamicStorage::Create(p);
        index = std::make_unique<vskContainerIndex>(nullptr, nullptr);
        vskContainerIndex::BindParams b;
        b.directory = dir.c_str();
        b.openMode = mode;
        b.maxContainerSize = 4 * G;
        b.segmentWriter = vskWriteSegmentHeaderToStorage;
        b.segmentWriterData = storage;
        uint32_t bound = 0;
        result = index->Bind(b, &bound);
    }
    ~Container() {
        // The index goes before the storage, since its writer callback still points there.
        index.reset();
        vsk::DynamicStorage::Destroy(storage);
    }
    vsk::DynamicStorage* storage;
    std::unique_ptr<vskContainerIndex> index;
    vskResult result;
};

TEST(SegmentHeaders, AReopenedContainerFindsItsHeaderKeysOneTableOn) {
    platform::ScopedTestRoot root("segment_headers");
    const std::string dir = root.str() + "/c";
    uint8_t key[16] = {1, 2, 3};
    {
        // The inner scope closes this container before the next block opens the same folder.
        Container c(dir, 0);
        ASSERT_EQ(c.result, vskResult_Success);
        vskSpan span{};
        ASSERT_EQ(c.index->ReserveKey(key, 4000, &span), vskResult_Success);
        // Only four bytes are written, 30 into the span, so the file ends at offset + 34, far
        // short of the 4000 reserved.
        ASSERT_EQ(c.storage->Write("data", span.offset + 30, 4), vskResult_Success);
        EXPECT_EQ(std::filesystem::file_size(dir + "/data.000"), span.offset + 34);
    }
    {
        Container c(dir, 0);
        ASSERT_EQ(c.result, vskResult_Success);
        EXPECT_EQ(vskValidateSegmentHeaders(c.storage, c.index.get()), vskResult_Success);
        // The rebuilt free-space table hands out space after the key's whole span.
        vskSpan next{};
        uint8_t other[16] = {9, 9};
        ASSERT_EQ(c.index->ReserveKey(other, 100, &next), vskResult_Success);
        // The new key starts at 4480, after the 480-byte header and the full 4000 bytes. Had the
        // free space been taken from the file's length, it would start earlier.
        EXPECT_EQ(next.offset, 480u + 4000);
    }
    // A header slot whose mapping went missing is damage.
    {
        Container c(dir, 5);
        ASSERT_EQ(c.result, vskResult_Success);
        std::ifstream in(dir + "/data.000", std::ios::binary);
        uint8_t slot[30];
        in.read(reinterpret_cast<char*>(slot), 30);
        vskReconstructionHeader h{};
        ASSERT_TRUE(vskReadReconstructionHeader(slot, 0, &h));
        // The deletion uses the same table offset of 1 as the validation's lookup; with the
        // natural bucket it would not address the header's mapping.
        ASSERT_EQ(c.index->DeleteKey(h.key, 1, nullptr), vskResult_Success);
        EXPECT_EQ(vskValidateSegmentHeaders(c.storage, c.index.get()), vskResult_NeedsRepair);
    }
}

}  // namespace
