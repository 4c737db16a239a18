// Crash safety of compaction: a child compacts a container with holes and is
// killed (SIGKILL) after a random number of finished moves; afterwards every
// key that was mapped before reads back its bytes, or is absent (a move past
// its point of no return), and no two keys overlap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>

#include "platform/test_root.h"
#include "vesk/src/maintenance/compaction_test_support.h"
#include "vesk/src/maintenance/compactor.h"

namespace {

using vskTest::Container;

// The directory and the expected map carry over from round to round, so each round reserves,
// deletes and compacts on whatever the last kill left behind. The map takes key numbers to sizes;
// a key leaves it when it is deleted or found absent.
TEST(CompactionCrashSafety, KeysSurviveKillsDuringCompaction) {
    platform::ScopedTestRoot root("compaction_crash");
    const std::string dir = root.str() + "/c";
    // The fixed seed repeats the sizes, deletions and report counts; where the signal lands still
    // depends on scheduling.
    std::mt19937 random(9001);
    std::map<uint32_t, uint32_t> expected;
    uint32_t next = 0, kills = 0, absent = 0, checked = 0;
    // Only rounds whose child dies by the signal count towards the 100; the bound of 400 ends the
    // loop if too many children finish first.
    for (int round = 0; round < 400 && kills < 100; ++round) {
        {
            // The inner block destroys this Container before the fork, so the child opens the
            // directory itself instead of inheriting an open container.
            Container c(dir);
            ASSERT_EQ(c.result, vskResult_Success);
            for (int i = 0; i < 25; ++i, ++next) {
                const uint32_t size = 130 + random() % 30000;
                vskSpan span{};
                ASSERT_EQ(c.Reserve(next, size, &span), vskResult_Success);
                expected[next] = size;
            }
            for (auto it = expected.begin(); it != expected.end();) {
                // About a third of the keys go each round. With 25 added each time, the set
                // settles near 50 keys: (50 + 25) * 2/3 = 50.
                if (random() % 3 != 0) {
                    ++it;
                    continue;
                }
                ASSERT_EQ(c.Delete(it->first), vskResult_Success);
                it = expected.erase(it);
            }
        }
        int reports[2];
        ASSERT_EQ(::pipe(reports), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(reports[0]);
            Container c(dir);
            // The child leaves through _exit, which skips the exit handlers copied from the
            // parent. Codes 3, 4 and 5 tell a failed open, start and compaction apart.
            if (c.result != vskResult_Success) ::_exit(3);
            vskCompactor compactor(c.container);
            vskCompactionOptions options;
            // Half of the file mover's usual 131072-byte slot buffer; with such a limit the mover
            // uses one slot and copies longer runs in several chunks.
            options.memoryLimit = 65536;
            options.progressUserData = &reports[1];
            options.progressCallback = [](void* user, uint64_t moved, uint64_t) {
                // A report is one 8-byte write, which a pipe takes whole. The parent keeps its
                // read end open until the child is reaped, so the write cannot raise SIGPIPE.
                return ::write(*static_cast<int*>(user), &moved, sizeof moved) == sizeof moved;
            };
            if (compactor.Start(options, nullptr, nullptr) != vskResult_Success) ::_exit(4);
            const vskCompactionProgress p = compactor.Finish();
            ::_exit(p.result == 0 ? 0 : 5);
        }
        ::close(reports[1]);
        const uint32_t wanted = random() % 24;
        uint64_t moved = 0;
        // The parent has closed its own write end, so read returns 0 once the child has exited and
        // the loop ends instead of blocking.
        for (uint32_t got = 0; got < wanted && ::read(reports[0], &moved, sizeof moved) ==
                                                   static_cast<ssize_t>(sizeof moved);)
            ++got;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(reports[0]);
        // A child that exited before the signal is still unreaped, so kill has no effect on it and
        // its own exit code is checked.
        if (WIFSIGNALED(status)) {
            ++kills;
        } else {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        }

        Container c(dir);
        ASSERT_EQ(c.result, vskResult_Success);
        ASSERT_EQ(c.index->ValidateSpans(true), vskResult_Success) << "round " << round;
        for (auto it = expected.begin(); it != expected.end();) {
            uint8_t key[16];
            vskTest::KeyOf(it->first, key);
            vskSpan span{};
            if (c.index->GetKeyMapping(key, 0, &span) != vskResult_Success) {
                // Erasing the key counts it as gone once and keeps later rounds from expecting it.
                ++absent;
                it = expected.erase(it);
                continue;
            }
            ASSERT_TRUE(c.Holds(it->first, it->second)) << "round " << round;
            ++checked;
            ++it;
        }
    }
    std::printf("kills %u, keys checked %u, keys gone %u\n", kills, checked, absent);
    EXPECT_GE(kills, 100u);
    EXPECT_GT(checked, 5000u);
    // Only keys of a move past its point of no return may go.
    EXPECT_LT(absent, kills);
}

// Merges killed part way: three small archives are merged into the first
// by a child killed after a random number of finished moves; every key still
// reads back (or is absent), and a later compaction runs to its end.
TEST(CompactionCrashSafety, KilledMergesLeaveACompactableContainer) {
    platform::ScopedTestRoot root("merge_crash");
    std::mt19937 random(4711);
    uint32_t kills = 0;
    for (int round = 0; round < 150 && kills < 50; ++round) {
        // Each round has a fresh directory, so every kill meets a new layout and not one that
        // earlier merges have packed.
        const std::string dir = root.str() + "/c" + std::to_string(round);
        std::map<uint32_t, uint32_t> expected;
        {
            Container c(dir);
            ASSERT_EQ(c.result, vskResult_Success);
            uint32_t n = 0;
            for (; n < 20; ++n) {
                const uint32_t size = 130 + random() % 20000;
                vskSpan span{};
                ASSERT_EQ(c.Reserve(n, size, &span), vskResult_Success);
                expected[n] = size;
            }
            // Archives 1 and 2 come from reservations that fill them.
            for (uint8_t filler : {uint8_t{0xF1}, uint8_t{0xF2}}) {
                const uint8_t key[16] = {filler, filler, filler};
                vskSpan span{};
                ASSERT_EQ(c.index->ReserveKey(key, vskTest::G - 480, &span), vskResult_Success);
                // Deleting the filler frees its space again for the keys placed below.
                ASSERT_EQ(c.index->DeleteKey(key, 0, nullptr), vskResult_Success);
            }
            for (uint64_t archive = 1; archive <= 2; ++archive) {
                // Archive n starts at n * 2^30 and its first key goes 480 bytes in, so archive 1
                // fills from offset 1073742304.
                uint64_t at = (archive << 30) + 480;
                for (int i = 0; i < 15; ++i, ++n) {
                    const uint32_t size = 130 + random() % 20000;
                    ASSERT_EQ(c.Place(n, at, size), vskResult_Success);
                    expected[n] = size;
                    // About half the keys touch the next one and the others leave a hole of 1000
                    // bytes, so adjacent and separate keys both occur.
                    at += size + (random() % 2 ? 0 : 1000);
                }
            }
        }
        int reports[2];
        ASSERT_EQ(::pipe(reports), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(reports[0]);
            Container c(dir);
            if (c.result != vskResult_Success) ::_exit(3);
            vskCompactor compactor(c.container);
            vskCompactionOptions options;
            options.memoryLimit = 65536;
            options.mergeThreshold = 0.25;
            options.progressUserData = &reports[1];
            options.progressCallback = [](void* user, uint64_t moved, uint64_t) {
                return ::write(*static_cast<int*>(user), &moved, sizeof moved) == sizeof moved;
            };
            if (compactor.Start(options, nullptr, nullptr) != vskResult_Success) ::_exit(4);
            ::_exit(compactor.Finish().result == 0 ? 0 : 5);
        }
        ::close(reports[1]);
        const uint32_t wanted = random() % 16;
        uint64_t moved = 0;
        for (uint32_t got = 0; got < wanted && ::read(reports[0], &moved, sizeof moved) ==
                                                   static_cast<ssize_t>(sizeof moved);)
            ++got;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(reports[0]);
        if (WIFSIGNALED(status)) {
            ++kills;
        } else {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        }
        Container c(dir);
        ASSERT_EQ(c.result, vskResult_Success);
        ASSERT_EQ(c.index->ValidateSpans(true), vskResult_Success) << "round " << round;
        for (auto [n, size] : expected) {
            uint8_t key[16];
            vskTest::KeyOf(n, key);
            vskSpan span{};
            if (c.index->GetKeyMapping(key, 0, &span) != vskResult_Success) continue;
            ASSERT_TRUE(c.Holds(n, size)) << "round " << round;
        }
        // This compaction runs in the parent, on the state the child left, without a progress
        // callback or a memory limit of its own.
        vskCompactor again(c.container);
        vskCompactionOptions options;
        options.mergeThreshold = 0.25;
        ASSERT_EQ(again.Start(options, nullptr, nullptr), vskResult_Success) << "round " << round;
        ASSERT_EQ(again.Finish().result, 0u) << "round " << round;
        // The second compaction may have moved keys again, so their bytes are compared once more.
        for (auto [n, size] : expected) {
            uint8_t key[16];
            vskTest::KeyOf(n, key);
            vskSpan span{};
            if (c.index->GetKeyMapping(key, 0, &span) != vskResult_Success) continue;
            ASSERT_TRUE(c.Holds(n, size)) << "round " << round;
            // The mapping must now lie in the first archive, which shows that the merge was
            // completed for this key.
            EXPECT_LT(span.offset, vskTest::G) << "round " << round;
        }
    }
    EXPECT_GE(kills, 50u);
}

}  // namespace
