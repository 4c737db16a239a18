/*
 * Exercises the control block, the table of bound processes and the writer lock on real files
 * under a temporary root. The fixture gives each test a new index directory and collects log
 * messages, so a test can check both the result code and the reported line. Behaviour between
 * processes is driven with fork: the child inherits the parent's mappings and works on the same
 * shared pages, but its gtest state and log are private copies, so it reports through an exit code
 * or a pipe. Layout checks read the mapped bytes at literal offsets and so pin the format itself.
 */
#include "vesk/src/dynamic/shmem_control_block.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/sinks.h"
#include "platform/known_folders.h"
#include "platform/test_root.h"

namespace {

namespace L = vskShmemLayout;

// Stores each message in a vector owned by the fixture. The sink holds bare pointers, so it must
// be out of the sink list before the fixture's members are destroyed.
struct LogSink : tarn::log::Sink {
    LogSink(std::mutex* lock, std::vector<std::string>* lines) : lock(lock), lines(lines) {}
    void Write(const tarn::log::Entry& entry) override {
        std::lock_guard<std::mutex> hold(*lock);
        lines->push_back(entry.message);
    }
    std::mutex* lock;
    std::vector<std::string>* lines;
};

// Copies through memcpy because the tables are plain bytes; the value comes out in the host's byte
// order.
uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Runs `body` in a forked child and answers its exit code (or 128 + signal).
template <class Body>
int InChild(Body body) {
    pid_t pid = ::fork();
    // _exit skips static destructors, exit handlers and the destructors of objects in the parent's
    // frames, so the child cannot unmap or delete what the test still uses. Locals of `body` have
    // already been destroyed when it returns.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Keeps a crash distinct from the small codes the bodies return: a child ended by signal 9
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ShmemControlBlock : public ::testing::Test {
protected:
    void SetUp() override {
        dir = root.str() + "/index";
        std::filesystem::create_directories(dir);
        tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&logLock, &log));
    }
    // Drops the sink while `log` and `logLock` still exist, since the sink writes through pointers
    // to them.
    void TearDown() override { tarn::log::GetSinkList().StopAndClear(); }

    vskResult Bind(vskShmemMapping* mapping, uint32_t mode, bool* retry = nullptr) {
        bool scratch = false;
        // Fresh options for each call, because Bind clears bit 0 of the flags in the options it is
        // given.
        vskShmemBindOptions options;
        return vskShmemControlBlock::Bind(dir.c_str(), mode, nullptr, mapping,
                                          retry ? retry : &scratch, &options);
    }
    // Matches a whole message exactly, among all those collected since SetUp.
    bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> hold(logLock);
        for (const auto& l : log)
            if (l == text) return true;
        return false;
    }

    platform::ScopedTestRoot root{"shmem"};
    std::string dir;
    std::mutex logLock;
    std::vector<std::string> log;
};

// The options are {version, flags, extension mask}. In version 5 the free-space table starts at
// 4096 and ends at 4096 + 10936 = 15032, within a 16384-byte file; the 552-byte pid table at 16384
// brings the file to 20480. In version 4 the table follows the header directly: 336 + 10936 =
// 11272, and the expected size is 11280. Mode 5 adds flag 1, turning 2 into 3.
TEST_F(ShmemControlBlock, HeaderLayoutsOfBothVersions) {
    const struct {
        vskShmemBindOptions options;
        uint32_t mode;
        uint32_t headerSize;
        uint32_t fileSize;
        uint32_t tableOffset;
        uint32_t flags;
    } cases[] = {
        {{5, 2, 1}, 0, 600, 20480, 4096, 2}, {{5, 2, 1}, 5, 600, 20480, 4096, 3},
        {{5, 0, 0}, 0, 340, 16384, 4096, 0}, {{5, 2, 0}, 0, 600, 16384, 4096, 2},
        {{4, 2, 1}, 0, 336, 11280, 336, 0},
    };
    for (const auto& c : cases) {
        uint8_t h[600];
        uint32_t headerSize = 0, fileSize = 0;
        ASSERT_TRUE(vskShmemControlBlock::BuildHeader("/games/index", c.mode, c.options, h,
                                                      &headerSize, &fileSize));
        EXPECT_EQ(headerSize, c.headerSize);
        EXPECT_EQ(fileSize, c.fileSize);
        EXPECT_EQ(U32(h + 0), c.options.version);
        // The stored header size stays 340 in version 5 even when the header written is 600 bytes
        // long with the extension directory.
        EXPECT_EQ(U32(h + 4), c.options.version == 4 ? 336u : 340u);
        EXPECT_STREQ(reinterpret_cast<const char*>(h + 8), "Global\\/games/index");
        EXPECT_EQ(U32(h + 264), 10936u);
        EXPECT_EQ(U32(h + 268), c.tableOffset);
        for (int b = 0; b < 16; ++b) EXPECT_EQ(U32(h + 272 + 4 * b), 0u);
        if (c.options.version == 5) {
            EXPECT_EQ(U32(h + 336), c.flags);
            // Of these cases, only those with a pid table reach 20480 bytes, so the file size
            // tells which extension entries to expect.
            const bool pid = c.fileSize == 20480;
            EXPECT_EQ(U32(h + 340), pid ? 1u : 0u);
            EXPECT_EQ(U32(h + 344), pid ? 552u : 0u);
            // Slot 0 of the extension offsets; the table begins where the 16384 bytes without it
            // end.
            EXPECT_EQ(U32(h + 472), pid ? 16384u : 0u);
        }
    }
    uint8_t h[600];
    uint32_t a, b;
    EXPECT_FALSE(vskShmemControlBlock::BuildHeader("/x", 0, {6, 2, 1}, h, &a, &b));
}

TEST_F(ShmemControlBlock, FirstAndLaterBindersAcrossProcesses) {
    vskShmemMapping first;
    ASSERT_EQ(Bind(&first, 0), vskResult_Success);
    EXPECT_TRUE(first.firstBinder);
    EXPECT_EQ(std::filesystem::file_size(dir + "/shmem"), 20480u);
    EXPECT_EQ(first.freeSpaceTable, first.header + 4096);
    *first.SequenceNumber(3) = 42;

    // A second process joins the live block and sees what the first wrote.
    EXPECT_EQ(InChild([&] {
                  vskShmemMapping later;
                  if (Bind(&later, 0) != vskResult_Success) return 1;
                  if (later.firstBinder) return 2;
                  if (*later.SequenceNumber(3) != 42) return 3;
                  *later.SequenceNumber(4) = 7;
                  // Returning destroys `later`, which ends the child's own binding; the parent's
                  // `first` stays bound.
                  return 0;
              }),
              0);
    EXPECT_EQ(*first.SequenceNumber(4), 7u);
    // The shared lock must be given up here. With `first` still bound, the next bind would join
    // the live block and find 42 in slot 3 instead of 0.
    first.Unmap();

    // Everyone has gone: the next binder recreates the block.
    vskShmemMapping again;
    ASSERT_EQ(Bind(&again, 0), vskResult_Success);
    EXPECT_TRUE(again.firstBinder);
    EXPECT_EQ(*again.SequenceNumber(3), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/shmem.lock") &&
                 std::filesystem::file_size(dir + "/shmem.lock") != 0);
}

TEST_F(ShmemControlBlock, ExclusiveModesKeepOthersOut) {
    vskShmemMapping holder;
    ASSERT_EQ(Bind(&holder, 5), vskResult_Success);
    int32_t slot = -1;
    uint64_t counter = 0;
    uint32_t count = 0;
    // Bind alone does not enter the process in the pid table. This entry is what lets a refused
    // binder name the holder in its log line.
    ASSERT_EQ(vskPidTable::Add(&holder, true, 5, &slot, &counter, &count), vskResult_Success);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(InChild([&] {
                  vskShmemMapping other;
                  bool retry = true;
                  // `retry` starts true, so the call has to clear it: a second exclusive binder is
                  // told not to wait, while the mode 0 binder below is told to try again.
                  if (Bind(&other, 5, &retry) != vskResult_VeskLocked || retry) return 1;
                  if (Bind(&other, 0, &retry) != vskResult_VeskLocked || !retry) return 2;
                  if (other.header) return 3;
                  return 0;
              }),
              0);
    // The child's lines reached only its own copy of the log; the holder's
    // view of the report is checked here.
    vskShmemMapping inside;
    bool retry = false;
    EXPECT_EQ(Bind(&inside, 0, &retry), vskResult_VeskLocked);
    EXPECT_TRUE(retry);
    // The log line carries the executable's file name without its directory, then the pid and the
    // open mode recorded by Add.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_TRUE(
        Logged("Unable to bind container while another process has exclusive access. (3) (" + exe +
               " : " + std::to_string(::getpid()) + " : 5)"));
}

TEST_F(ShmemControlBlock, PidTableLimitAndRecovery) {
    vskShmemMapping mapping;
    ASSERT_EQ(Bind(&mapping, 0), vskResult_Success);
    uint32_t size = 0;
    uint8_t* table = mapping.PidTable(&size);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(size, 552u);

    // A binder that died in the middle of a change leaves state 2.
    EXPECT_EQ(InChild([&] {
                  int32_t slot;
                  uint64_t counter = 0;
                  uint32_t count;
                  if (vskPidTable::Add(&mapping, true, 0, &slot, &counter, &count) != 0) return 1;
                  // Imitates a change cut short: the slot number goes to offset 12 and state 2 to
                  // offset 0, and the child ends without calling Remove.
                  std::memcpy(table + 12, &slot, 4);
                  uint32_t two = 2;
                  std::memcpy(table, &two, 4);
                  return 0;
              }),
              0);
    EXPECT_EQ(U32(table + 8), 1u);
    std::vector<int32_t> slots(64);
    uint64_t counter = 0;
    uint32_t count = 0;
    for (int i = 0; i < 64; ++i) {
        // The first Add has to clear the dead binder's entry before taking a slot, otherwise the
        // count would be 2 rather than 1. Each call takes a slot of its own although all come from
        // one process. Only the first uses mode 2, which leaves 63 writers among 64 bound.
        ASSERT_EQ(vskPidTable::Add(&mapping, true, i == 0 ? 2 : 0, &slots[i], &counter, &count),
                  vskResult_Success)
            << i;
        EXPECT_EQ(count, static_cast<uint32_t>(i + 1));
    }
    EXPECT_EQ(slots[0], 0);  // the dead binder's slot was freed
    EXPECT_EQ(U32(table + 0), 1u);
    EXPECT_EQ(U32(table + 4), 63u);  // mode 2 binders do not count as writers
    EXPECT_EQ(U32(table + 24), 64u);
    // 28 + 12 = 40, where the four-byte pid slots begin, and 36 + 260 = 296 = 40 + 64 * 4, just
    // past the last of them.
    EXPECT_EQ(U32(table + 28), 12u);
    EXPECT_EQ(U32(table + 32), 64u);
    EXPECT_EQ(U32(table + 36), 260u);
    // The counter counts binds and does not go back when a slot is freed: one by the dead child
    // and 64 here.
    EXPECT_EQ(counter, 65u);
    int32_t extra = 0;
    EXPECT_EQ(vskPidTable::Add(&mapping, true, 0, &extra, &counter, &count), vskResult_VeskLocked);
    EXPECT_TRUE(
        Logged("The maximum number of vesk process has been bound to the current container."));

    // Remove takes the lock it is handed, and the process-local kind is enough as no other process
    // uses this table now.
    vskWriterLock lock;
    lock.UseLocal();
    EXPECT_EQ(vskPidTable::Remove(&mapping, true, 0, &slots[5], &lock), 0u);
    EXPECT_EQ(slots[5], -1);
    EXPECT_EQ(U32(table + 8), 63u);
    EXPECT_EQ(U32(table + 40 + 5 * 4), 0u);
    // Puts another pid in slot 6. Remove still answers 0 and reports the mismatch only in the log.
    uint32_t foreign = 12345;
    std::memcpy(table + 40 + 6 * 4, &foreign, 4);
    EXPECT_EQ(vskPidTable::Remove(&mapping, true, 0, &slots[6], &lock), 0u);
    EXPECT_TRUE(Logged("Trying to remove a pid for which we do not own."));
    EXPECT_EQ(vskPidTable::Add(&mapping, false, 0, &extra, &counter, &count), vskResult_Success);
    EXPECT_EQ(count, 0u);
}

TEST_F(ShmemControlBlock, DamagedBlocksAreRefused) {
    vskShmemMapping holder;
    ASSERT_EQ(Bind(&holder, 0), vskResult_Success);
    // `holder` stays bound so that each new bind joins the damaged block instead of recreating it.
    // A table offset of 0 asks for a retry, while 20000 + 10936 = 30936 lies past the 20480-byte
    // file and needs repair. For the pid table, 16384 + 4097 = 20481 is one byte too many.
    const struct {
        uint32_t offset;
        uint32_t value;
        vskResult result;
        bool retry;
        const char* line;
    } cases[] = {
        {0, 6, vskResult_Unsupported, false, "Unsupported shmem protocol version. '6'"},
        {264, 10000, vskResult_Unsupported, false, "Detected unsupported free space table format."},
        {268, 0, vskResult_VeskLocked, true, "Detected invalid shared memory initialization."},
        {268, 20000, vskResult_NeedsRepair, false,
         "Detected invalid shared memory initialization."},
        // A pid table declared past the end of the 20480-byte file, or larger
        // than what is left of it.
        {L::kExtensionOffsetsOffset, 20480, vskResult_NeedsRepair, false,
         "Detected invalid shared memory initialization."},
        {L::kExtensionSizesOffset, 4097, vskResult_NeedsRepair, false,
         "Detected invalid shared memory initialization."},
    };
    for (const auto& c : cases) {
        uint8_t saved[4];
        std::memcpy(saved, holder.header + c.offset, 4);
        std::memcpy(holder.header + c.offset, &c.value, 4);
        vskShmemMapping other;
        // Starts as the opposite of the expected answer, so a bind that leaves it untouched fails
        // the test.
        bool retry = !c.retry;
        EXPECT_EQ(Bind(&other, 0, &retry), c.result) << c.offset;
        EXPECT_EQ(retry, c.retry) << c.offset;
        EXPECT_EQ(other.header, nullptr);
        EXPECT_TRUE(Logged(c.line)) << c.line;
        // Undoes the damage, so that the next case meets a block with a single wrong field.
        std::memcpy(holder.header + c.offset, saved, 4);
    }
}

TEST_F(ShmemControlBlock, DirectoryPathLimitIs248Bytes) {
    std::string base = root.str() + "/";
    // The root path must be shorter than 248 bytes, or the unsigned subtraction wraps. The limit
    // comes from the 256-byte lock name field: "Global\" takes 7 bytes, the path 248 and the
    // terminating zero 1.
    std::string longest = base + std::string(248 - base.size(), 'd');
    ASSERT_EQ(longest.size(), 248u);
    std::filesystem::create_directories(longest);
    vskShmemMapping mapping;
    bool retry = false;
    vskShmemBindOptions options;
    EXPECT_EQ(vskShmemControlBlock::Bind(longest.c_str(), 0, nullptr, &mapping, &retry, &options),
              vskResult_Success);
    const std::string tooLong = longest + "e";
    EXPECT_EQ(vskShmemControlBlock::Bind(tooLong.c_str(), 0, nullptr, &mapping, &retry, &options),
              vskResult_PathTooLong);
    EXPECT_FALSE(std::filesystem::exists(tooLong));
    options.version = 3;
    vskShmemMapping bad;
    EXPECT_EQ(vskShmemControlBlock::Bind(dir.c_str(), 0, nullptr, &bad, &retry, &options),
              vskResult_InvalidParam);
}

TEST_F(ShmemControlBlock, WriterLockAcrossProcessesAndAbandoned) {
    vskWriterLock lock;
    ASSERT_TRUE(lock.Create("Global\\/some/index"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        vskWriterLock mine;
        if (!mine.Create("Global\\/some/index") || !mine.Acquire()) ::_exit(1);
        char c = 'x';
        // Tells the parent that the lock is held; killing the child before this point could leave
        // nothing abandoned.
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    // The child was killed and reaped without a Release, yet the wait succeeds and ownership
    // passes on, with a log line as the only sign.
    EXPECT_TRUE(lock.Acquire());
    EXPECT_TRUE(Logged("Index writer lock acquired from an abandoned wait."));
    EXPECT_TRUE(lock.Acquire());  // recursive
    lock.Release();
    lock.Release();
    // Held here, the other process waits; released, it gets it.
    ASSERT_TRUE(lock.Acquire());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t waiter = ::fork();
    if (waiter == 0) {
        vskWriterLock other;
        if (!other.Create("Global\\/some/index") || !other.Acquire()) ::_exit(1);
        char got = 'g';
        ::_exit(::write(fds[1], &got, 1) == 1 ? 0 : 2);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    // A return of 0 means the 200 ms passed without a byte from the waiter.
    EXPECT_EQ(::poll(&p, 1, 200), 0);  // still waiting while the lock is held
    lock.Release();
    // The parent has closed its write end, so a waiter that ended without writing would give 0
    // here instead of blocking the test.
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    ::waitpid(waiter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The mutex lives in an owner-only file.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(
             platform::KnownFolderPath(platform::KnownFolder::Runtime))) {
        ++files;
        EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // Three Create calls with one name, here and in the two children, share a single file.
    EXPECT_EQ(files, 1);
}

// Threads of one process take the named lock in turns, and each one's holds
// nest.
TEST_F(ShmemControlBlock, WriterLockThreadsOfOneProcessTakeTurns) {
    vskWriterLock lock;
    ASSERT_TRUE(lock.Create("Global\\/some/index"));
    std::atomic<int> inside{0}, most{0};
    uint64_t counter = 0;  // changed only under the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (!lock.Acquire()) {
                    ADD_FAILURE() << "the lock was not acquired";
                    return;
                }
                EXPECT_TRUE(lock.Acquire());  // nested
                const int now = ++inside;
                int seen = most.load();
                // Raises the maximum without losing a larger value from another thread; a failed
                // exchange reloads `seen` and the comparison is made again.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++counter;
                // Must come before the last Release, or the next owner could count this thread as
                // still inside and record 2.
                --inside;
                lock.Release();
                lock.Release();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(counter, 8u * 2000u);

    // Held by this thread, another waits until the last of its holds ends.
    ASSERT_TRUE(lock.Acquire());
    ASSERT_TRUE(lock.Acquire());
    std::atomic<bool> got{false};
    std::thread other([&] {
        EXPECT_TRUE(lock.Acquire());
        got = true;
        lock.Release();
    });
    // Ends one of two holds, so the lock is still owned and `other` must keep waiting.
    lock.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    lock.Release();
    other.join();
    EXPECT_TRUE(got.load());
}

}  // namespace
