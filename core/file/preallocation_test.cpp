/*
 * Checks both ways of reserving disk space against real files in a temporary folder, first on
 * files already open and then through the path given to open. A recording callback keeps the
 * running totals it receives and can also cancel the reservation or change its target, so the
 * expected lists show where each chunk ended. Several tests reuse a file as their earlier steps
 * left it, so the order of those steps matters.
 */
#include "core/file/preallocation.h"

#include <vector>

#include "core/debug/error_state.h"
#include "core/file/file_test_support.h"

namespace Korvalen::File {
namespace {

using Testing::FileTest;
using Testing::LastCode;

namespace fs = std::filesystem;

struct Progress {
    std::vector<uint64_t> seen;
    size_t stopAt = 0;       // answer false on this call (1-based); 0: never
    uint64_t newTarget = 0;  // written into the request on the first call
    // Must point at the live request before the reservation runs when newTarget is set; Request
    // clears it, so assign it afterwards.
    PreallocationRequest* request = nullptr;
};
bool OnProgress(uint64_t reserved, void* user) {
    auto* p = static_cast<Progress*>(user);
    p->seen.push_back(reserved);
    if (p->newTarget && p->seen.size() == 1) p->request->size = p->newTarget;
    // The call is recorded before the comparison, so stopAt 1 gives 1 < 1, false, on the first
    // call.
    return p->stopAt == 0 || p->seen.size() < p->stopAt;
}

class PreallocationTest : public FileTest {
protected:
    // No request is handed to Open, so nothing is reserved yet; the bits stay in file->mode, where
    // Preallocate looks for them.
    FileRecord* OpenWith(const std::string& path, uint32_t mode) {
        FileRecord* file = nullptr;
        EXPECT_TRUE(Open(path.c_str(), mode, &file));
        return file;
    }
    PreallocationRequest Request(uint64_t size, Progress* progress, uint32_t chunk = 1000000) {
        PreallocationRequest r{
            size, kPreallocationRequested, progress ? &OnProgress : nullptr, progress, chunk, 0, 0};
        if (progress) progress->request = nullptr;
        return r;
    }
};

// 2,500,000 bytes take two full chunks of 1,000,000 and a last one of 500,000; the callback sees
// running totals, not chunk sizes.
TEST_F(PreallocationTest, SlowWritesZerosInChunksWithProgress) {
    const std::string path = Path("slow");
    FileRecord* file = OpenWith(path, kOpenPreallocateSlow | kOpenRead | kOpenWrite);
    Progress progress;
    PreallocationRequest request = Request(2500000, &progress);
    EXPECT_TRUE(Preallocate(file, &request));
    EXPECT_EQ(request.status, kPreallocationSlowDone);
    EXPECT_EQ(progress.seen, (std::vector<uint64_t>{1000000, 2000000, 2500000}));
    Close(file);
    EXPECT_EQ(Read(path), std::string(2500000, '\0'));
}

// Writing starts behind the 4 existing bytes: 4 + 1,000,000 gives the first total, and the
// remaining 500,000 end at 1,500,004.
TEST_F(PreallocationTest, SlowChunksAreClampedAndExistingDataStays) {
    const std::string path = Put("clamped", "data");
    FileRecord* file = OpenWith(path, kOpenPreallocateSlow | kOpenRead | kOpenWrite);
    Progress progress;
    PreallocationRequest request = Request(1500004, &progress, 10);  // 10 bytes: 1,000,000
    EXPECT_TRUE(Preallocate(file, &request));
    EXPECT_EQ(progress.seen, (std::vector<uint64_t>{1000004, 1500004}));
    Close(file);
    EXPECT_EQ(Read(path).substr(0, 4), "data");
    EXPECT_EQ(fs::file_size(path), 1500004u);
}

// The first call cuts 5,000 bytes to 3,000 and the second finds the sizes equal; neither writes a
// chunk, so the callback never runs.
TEST_F(PreallocationTest, SlowOnALargeOrEqualFileOnlySetsTheSize) {
    const std::string path = Put("large", std::string(5000, 'x'));
    FileRecord* file = OpenWith(path, kOpenPreallocateSlow | kOpenRead | kOpenWrite);
    Progress progress;
    PreallocationRequest request = Request(3000, &progress);
    EXPECT_TRUE(Preallocate(file, &request));
    EXPECT_EQ(request.status, kPreallocationSlowDone);
    EXPECT_EQ(GetInfo(file)->size, 3000u);
    request.status = kPreallocationRequested;
    EXPECT_TRUE(Preallocate(file, &request));  // already that large
    EXPECT_EQ(request.status, kPreallocationSlowDone);
    EXPECT_TRUE(progress.seen.empty());
    Close(file);
    EXPECT_EQ(Read(path), std::string(3000, 'x'));
}

// Three reservations run on one file, each starting from the size the previous one left: 0, then
// 1,000,000, then 3,000,000.
TEST_F(PreallocationTest, SlowCancelAndTargetChanges) {
    const std::string path = Path("cancel");
    FileRecord* file = OpenWith(path, kOpenPreallocateSlow | kOpenRead | kOpenWrite);
    Progress stop;
    stop.stopAt = 1;
    PreallocationRequest request = Request(2500000, &stop);
    EXPECT_FALSE(Preallocate(file, &request));
    EXPECT_EQ(request.status, kPreallocationCancelled);
    EXPECT_EQ(LastCode(), kErrorUnsupported);
    EXPECT_EQ(Testing::LastMessage(), "PreallocateSlow - canceled - " + path);
    EXPECT_EQ(GetInfo(file)->size, 1000000u);

    // The caller grows the target while the reservation runs: it goes on.
    Progress grow;
    PreallocationRequest growing = Request(1500000, &grow);
    grow.request = &growing;
    // The first chunk needs only 500,000 to reach 1,500,000; the callback then raises the target,
    // and the other 1,500,000 are written as 1,000,000 and 500,000.
    grow.newTarget = 3000000;
    EXPECT_TRUE(Preallocate(file, &growing));
    EXPECT_EQ(grow.seen, (std::vector<uint64_t>{1500000, 2500000, 3000000}));

    // It shrinks below what is written: the reservation stops and says so.
    Progress shrink;
    PreallocationRequest shrinking = Request(5000000, &shrink);
    shrink.request = &shrinking;
    // From 3,000,000 the first chunk reaches 4,000,000 before the callback lowers the target to
    // 3,500,000, so the file ends above it.
    shrink.newTarget = 3500000;
    EXPECT_FALSE(Preallocate(file, &shrinking));
    EXPECT_EQ(shrinking.status, kPreallocationSlowDone);
    EXPECT_EQ(GetInfo(file)->size, 4000000u);
    Close(file);
}

// 8 << 20 is 8 MiB. The read at 4 MiB lands in the middle of the range, which must hold zeros
// though nothing was written.
TEST_F(PreallocationTest, FastReservesWithoutWriting) {
    const std::string path = Path("fast");
    FileRecord* file = OpenWith(path, kOpenPreallocateFast | kOpenRead | kOpenWrite);
    PreallocationRequest request = Request(8 << 20, nullptr);
    EXPECT_TRUE(Preallocate(file, &request));
    EXPECT_EQ(request.status, kPreallocationFastDone);
    const FileInfo* info = GetInfo(file);
    EXPECT_EQ(info->size, 8u << 20);
    EXPECT_GE(info->allocatedSize, 8u << 20);  // really reserved, not a hole
    uint32_t count = 16;
    char buffer[16];
    EXPECT_TRUE(ReadAt(file, buffer, 4 << 20, &count));
    EXPECT_EQ(std::string(buffer, 16), std::string(16, '\0'));
    Close(file);
}

TEST_F(PreallocationTest, FailedFastFallsBackToSlow) {
    const std::string path = Put("readonly", "");
    // A descriptor without write access cannot be allocated or written.
    FileRecord* file =
        OpenWith(path, kOpenPreallocateFast | kOpenPreallocateSlow | kOpenRead | kOpenExisting);
    PreallocationRequest request = Request(2000000, nullptr);
    // Seeking works on a read-only descriptor and an empty file needs no cut, so fallocate is the
    // first step to fail; the slow way then fails at its first write.
    EXPECT_FALSE(Preallocate(file, &request));
    EXPECT_EQ(request.status, kPreallocationFastFailed);  // the slow write failed too
    EXPECT_EQ(LastCode(), kErrorUnsupported);
    EXPECT_EQ(Testing::LastMessage(), "PreallocateSlow - filewrite - " + path);
    // The fast step's record lies further down the chain.
    const std::string chain = Debug::GetThreadErrorState()->chain->text;
    EXPECT_NE(chain.find("text=PreallocateFast/Win - SetFileValidData - err 6 - " + path),
              std::string::npos)
        << chain;
    EXPECT_EQ(GetInfo(file)->size, 0u);
    Close(file);

    FileRecord* plain = OpenWith(path, kOpenRead | kOpenWrite);
    EXPECT_FALSE(Preallocate(plain, &request));  // no reservation bits
    EXPECT_FALSE(Preallocate(plain, nullptr));
    Close(plain);
}

TEST_F(PreallocationTest, OpenReservesByPathFirst) {
    // Create-new with a reservation: the file made by the reservation is the
    // one that is opened, with its reserved size.
    const std::string fresh = Path("sub/dir/fresh");
    PreallocationRequest fast = Request(3 << 20, nullptr);
    FileRecord* file = nullptr;
    // Create-new takes effect when the reservation opens the path; the open that follows has to
    // accept the file just made, or this call would fail.
    ASSERT_TRUE(Open(fresh.c_str(), kOpenPreallocateFast | kOpenCreateNew | kOpenRead | kOpenWrite,
                     &file, &fast));
    EXPECT_EQ(fast.status, kPreallocationFastDone);
    EXPECT_EQ(GetInfo(file)->size, 3u << 20);
    EXPECT_EQ(file->mode, kOpenPreallocateFast | kOpenCreateNew | kOpenRead | kOpenWrite);
    Close(file);
    // Create-new still refuses an existing file.
    PreallocationRequest again = Request(1 << 20, nullptr);
    // The reservation's own create-new open fails here, so the 1 MiB request does not cut the 3
    // MiB file.
    EXPECT_FALSE(
        Open(fresh.c_str(), kOpenPreallocateFast | kOpenCreateNew | kOpenWrite, &file, &again));
    EXPECT_EQ(fs::file_size(fresh), 3u << 20);

    // The slow way by path, and a cancelled one that refuses the open.
    const std::string slow = Path("slow/by/path");
    Progress progress;
    PreallocationRequest zeros = Request(1200000, &progress);
    ASSERT_TRUE(Open(slow.c_str(), kOpenPreallocateSlow | kOpenRead | kOpenWrite, &file, &zeros));
    EXPECT_EQ(zeros.status, kPreallocationSlowDone);
    EXPECT_EQ(GetInfo(file)->size, 1200000u);
    Close(file);
    Progress stop;
    stop.stopAt = 1;
    PreallocationRequest cancelled = Request(5000000, &stop);
    EXPECT_FALSE(
        Open(Path("cancelled").c_str(), kOpenPreallocateSlow | kOpenWrite, &file, &cancelled));
    EXPECT_EQ(cancelled.status, kPreallocationCancelled);
    // The variable still held the record closed above, so null shows that a refused open clears
    // it.
    EXPECT_EQ(file, nullptr);

    // Without a request the bits only mark the record.
    ASSERT_TRUE(Open(Path("plain").c_str(), kOpenPreallocateSlow | kOpenWrite, &file));
    // The slow bit alone writes nothing: with no request there is no target size.
    EXPECT_EQ(GetInfo(file)->size, 0u);
    Close(file);
}

}  // namespace
}  // namespace Korvalen::File
