#include "vesk/src/maintenance/compaction_tail_release.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/zc/zc_test_folder.h"
#include "vesk/src/archive_file_accessor.h"
#include "vesk/src/dynamic_storage.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kPages = 16;

// Which pages of the file are in the page cache.
std::vector<bool> Resident(const std::string& path) {
    std::vector<bool> resident;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return resident;
    void* map = ::mmap(nullptr, kPages * kPage, PROT_READ, MAP_SHARED, fd, 0);
    unsigned char pages[kPages] = {};
    if (map != MAP_FAILED && ::mincore(map, kPages * kPage, pages) == 0)
        for (unsigned char p : pages) resident.push_back((p & 1) != 0);
    if (map != MAP_FAILED) ::munmap(map, kPages * kPage);
    ::close(fd);
    return resident;
}

// An archive of 16 pages, written and synced (so its pages are cached and
// clean): holes past the new end lose their whole pages, a moved span its
// pages and those it shares with the holes beside it once reported, and no
// page holding a byte of a span still to move (or below the new end) is
// dropped.
TEST(CompactionTailRelease, DropsOnlyWholePagesOfHolesAndMovedSources) {
    zcTestFolder folder;
    vsk::DynamicStorage::Params p;
    const std::string dir = folder.Path();
    p.dataDirectory = dir.c_str();
    vsk::DynamicStorage* storage = vsk::DynamicStorage::Create(p);
    ASSERT_NE(storage, nullptr);
    std::vector<char> bytes(kPages * kPage, 'x');
    // Page by page, so that the page cache holds it in single pages (a
    // larger cached block is dropped only as a whole).
    for (uint32_t page = 0; page < kPages; ++page) {
        const uint64_t id = vsk::ArchiveFileAccessor::NextId();  // opens the asynchronous file
        ASSERT_EQ(storage->WriteAsync(bytes.data() + page * kPage, page * kPage, kPage, nullptr,
                                      nullptr, &id),
                  vskResult_Success);
        uint32_t written = 0;
        ASSERT_EQ(storage->Accessor().Wait(&written, nullptr, id), vskResult_Success);
    }
    const std::string path = dir + "/data.000";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ::close(fd);
    ASSERT_EQ(Resident(path), std::vector<bool>(kPages, true));

    vskCompactionArchive record;
    record.archive = 0;
    record.fileSize = kPages * kPage;
    record.spans = {
        {100, 3000, 0},                   // below the new end
        {5 * kPage + 200, 2 * kPage, 1},  // pages 5 and 7 in part, 6 whole
        {10 * kPage, kPage + 50, 2},      // page 10, and 11 in part
        {11 * kPage + 50, 100, 3},        // page 11 in part, right after it
    };
    record.plan = std::make_unique<vskCompactionPlan>();
    record.plan->newEnd = 3 * kPage + 10;  // inside page 3
    {
        vskCompactionTailRelease release(storage);
        release.AddHoles(record);
        release.Wait();
        std::vector<bool> expected(kPages, true);
        for (uint32_t page : {4u, 8u, 9u, 12u, 13u, 14u, 15u}) expected[page] = false;
        const std::vector<bool> after = Resident(path);
        if (after == std::vector<bool>(kPages, true))
            GTEST_SKIP() << "this file system keeps clean pages cached when asked to drop them ";
        EXPECT_EQ(after, expected);

        vskCompactionMove move;
        move.spans = {record.spans[1]};
        release.AddMoved(record, move);
        release.Wait();
        // Its pages and those it shared with the holes beside it.
        for (uint32_t page : {5u, 6u, 7u}) expected[page] = false;
        EXPECT_EQ(Resident(path), expected);
        EXPECT_EQ(release.Released(), 4u);  // three holes and one move

        // Stopped, it starts again with the next range.
        release.Stop();
        move.spans = {record.spans[2]};
        release.AddMoved(record, move);
        release.Wait();
        expected[10] = false;  // page 11 still holds the next span's bytes
        EXPECT_EQ(Resident(path), expected);
    }
    std::vector<char> back(kPages * kPage);
    uint32_t read = 0;
    ASSERT_EQ(storage->Read(back.data(), 0, kPages * kPage, &read), vskResult_Success);
    EXPECT_EQ(read, kPages * kPage);
    EXPECT_EQ(back, bytes);  // a hint changes no byte
    vsk::DynamicStorage::Destroy(storage);
}

}  // namespace
