/*
 * Checks how PlanGroups cuts sorted files into runs. A helper turns plain group, offset and size
 * triples into records and items, and a table of cases compares the item positions that come back.
 */
#include "quon/src/async_state/async_batch_download_loose_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/memory.h"

namespace {

struct File {
    uint32_t group;
    uint64_t offset;
    uint32_t size;
};

// The runs' item positions for files already sorted by group and offset.
std::vector<std::vector<uint32_t>> Runs(const std::vector<File>& files) {
    // Sized once and never grown, because the items below keep pointers to its elements.
    std::vector<quonLooseFileRecord> records(files.size());
    zcArray<quonLooseBatchItem> items(quonGetTemporaryAllocator());
    for (size_t i = 0; i < files.size(); ++i) {
        records[i].info.encodedSize = files[i].size;
        quonLooseBatchItem item;
        item.record = &records[i];
        item.group = files[i].group;
        item.offset = files[i].offset;
        items.PushBack(item);
    }
    zcArray<quonBatchDownloadGroup> runs(quonGetTemporaryAllocator());
    quonAsyncBatchDownloadLooseState::PlanGroups(items, &runs);
    std::vector<std::vector<uint32_t>> out;
    for (const quonBatchDownloadGroup& run : runs) {
        uint64_t length = 0;
        for (uint32_t i : run.items) length += files[i].size;
        // Both fields are worked out again from the input, so each case also checks that a run's
        // length is the sum of its files and its start is the first file's offset.
        EXPECT_EQ(run.length, length);
        EXPECT_EQ(run.start, files[run.items[0]].offset);
        out.push_back(run.items);
    }
    return out;
}

// Only files exactly back to back in one archive share a run, and a run
// never grows past what one 32-bit ranged request can ask for.
TEST(BatchLoosePlan, RunsOfTouchingFiles) {
    using R = std::vector<std::vector<uint32_t>>;
    // 3 GiB is 3221225472. Two such files would make 6 GiB, so the second opens a new run, which
    // the 10-byte file at 6 GiB then joins. With 2^30 - 1 bytes after it, the sum is 4294967295,
    // the largest 32-bit value, and one run still holds both.
    const uint32_t gib3 = 3u << 30;
    struct Case {
        const char* name;
        std::vector<File> files;
        R runs;
    };
    const Case cases[] = {
        {"touching", {{0, 0, 100}, {0, 100, 50}, {0, 150, 10}}, R{{0, 1, 2}}},
        {"a one-byte gap", {{0, 0, 100}, {0, 101, 50}}, R{{0}, {1}}},
        {"another archive", {{0, 0, 100}, {1, 100, 50}}, R{{0}, {1}}},
        {"the same offset twice", {{0, 0, 100}, {0, 0, 100}}, R{{0}, {1}}},
        {"past 4 GiB", {{0, 0, gib3}, {0, gib3, gib3}, {0, 2ull * gib3, 10}}, R{{0}, {1, 2}}},
        {"up to 4 GiB - 1", {{0, 0, gib3}, {0, gib3, (1u << 30) - 1}}, R{{0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Runs(c.files), c.runs);
    }
}

}  // namespace
