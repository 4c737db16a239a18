// Crash safety of the index files: a child process updates and flushes the
// tables of one index directory and is killed (SIGKILL) at a random point;
// the next binder must find every mapping the child had committed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/test_root.h"
#include "vesk/src/dynamic/index_tables.h"
#include "vesk/src/dynamic/key_mapping_table.h"
#include "vesk/src/dynamic/shmem_control_block.h"

namespace {

uint32_t BucketOf(const vskKey72& key) {
    uint8_t x = 0;
    for (uint8_t b : key.bytes) x ^= b;
    return (x ^ (x >> 4)) & 15;
}

vskKey72 KeyOf(uint32_t n) {
    vskKey72 key{};
    uint32_t h = n * 2654435761u;
    std::memcpy(key.bytes, &h, 4);
    std::memcpy(key.bytes + 4, &n, 4);
    key.bytes[8] = static_cast<uint8_t>(n >> 3);
    return key;
}

vskSpan SpanOf(uint32_t n) {
    return vskSpan{uint64_t{n} * 64, 64, 0};
}

// The smallest owner of an index directory: control block, writer lock,
// table files and the sixteen tables, as the container index holds them.
struct MiniIndex {
    vskResult Bind(const std::string& dir) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            bool retry = false;
            vskShmemBindOptions options;
            vskResult r =
                vskShmemControlBlock::Bind(dir.c_str(), 0, nullptr, &block, &retry, &options);
            if (r == vskResult_Success) break;
            if (!retry || attempt == 2) return r;
        }
        if (!lock.Create(reinterpret_cast<const char*>(block.header + 8)) || !lock.Acquire())
            return vskResult_VeskLocked;
        vskResult r = tables.Bind(dir.c_str(), 0, block.SequenceNumber(0));
        for (uint32_t b = 0; r == vskResult_Success && b < 16; ++b)
            r = kmt[b].Bind(&tables.At(b).file, 0, b, 0);
        lock.Release();
        return r;
    }

    vskResult Flush(uint32_t b) {
        return tables.Flush(b, &kmt[b], 0, block.SequenceNumber(b), false,
                            [&](zcFile* target) { return kmt[b].WriteMerged(target); });
    }

    vskResult Insert(uint32_t n, bool flushAfter) {
        const vskKey72 key = KeyOf(n);
        const vskSpan span = SpanOf(n);
        const uint32_t b = BucketOf(key);
        if (!lock.Acquire()) return vskResult_VeskLocked;
        vskResult r = tables.Refresh(b, *block.SequenceNumber(b), &kmt[b], 0);
        if (r == vskResult_Success)
            r = kmt[b].Update(key, vskKeyUpdateType_InsertResident, &span, nullptr);
        if (r == vskResult_Canceled) {
            r = Flush(b);
            if (r == vskResult_Success)
                r = kmt[b].Update(key, vskKeyUpdateType_InsertResident, &span, nullptr);
        }
        // The key the previous child inserted but was killed before reporting.
        if (r == vskResult_FileExists) r = vskResult_Success;
        if (r == vskResult_Success && flushAfter) r = Flush(b);
        lock.Release();
        return r;
    }

    bool Has(uint32_t n) {
        const vskKey72 key = KeyOf(n);
        const uint32_t b = BucketOf(key);
        if (tables.Refresh(b, *block.SequenceNumber(b), &kmt[b], 0) != vskResult_Success)
            return false;
        vskSpan got{};
        return kmt[b].GetKeyMapping(key, &got) == vskResult_Success &&
               got.offset == SpanOf(n).offset && got.size == 64;
    }

    vskShmemMapping block;
    vskWriterLock lock;
    vskIndexTables tables;
    vskKeyMappingTable kmt[16];
};

TEST(IndexCrashSafety, KilledFlushesLoseNoCommittedMapping) {
    platform::ScopedTestRoot root("index_crash");
    const std::string dir = root.str() + "/index";
    std::filesystem::create_directories(dir);
    std::mt19937 random(12345);
    uint32_t committed = 0;  // keys 0 .. committed-1 were reported by a child
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        // Every other round this process stays bound while the child works,
        // so the child is a later binder and this process must refresh.
        auto held = std::make_unique<MiniIndex>();
        const bool hold = round % 2 == 0;
        if (hold) {
            ASSERT_EQ(held->Bind(dir), vskResult_Success) << round;
        }

        int reports[2];
        ASSERT_EQ(::pipe(reports), 0);
        const uint32_t seed = random();
        const uint32_t first = committed;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(reports[0]);
            MiniIndex index;
            if (index.Bind(dir) != vskResult_Success) ::_exit(3);
            std::mt19937 own(seed);
            for (uint32_t n = first;; ++n) {
                if (index.Insert(n, own() % 16 == 0) != vskResult_Success) ::_exit(4);
                if (::write(reports[1], &n, sizeof n) != sizeof n) ::_exit(5);
            }
        }
        ::close(reports[1]);
        const uint32_t wanted = 1 + random() % 120;
        uint32_t got = 0, last = 0;
        while (got < wanted && ::read(reports[0], &last, sizeof last) == sizeof last) {
            ++got;
            committed = last + 1;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(reports[0]);
        ASSERT_TRUE(WIFSIGNALED(status))
            << "round " << round << " child ended with " << WEXITSTATUS(status);
        ASSERT_EQ(got, wanted) << round;

        MiniIndex fresh;
        MiniIndex* check = hold ? held.get() : &fresh;
        if (!hold) {
            ASSERT_EQ(fresh.Bind(dir), vskResult_Success) << round;
        }
        ASSERT_TRUE(check->lock.Acquire());  // also after an abandoned owner
        for (uint32_t n = 0; n < committed; ++n)
            ASSERT_TRUE(check->Has(n)) << "key " << n << " round " << round;
        check->lock.Release();
    }
    EXPECT_GT(committed, 200u);
}

}  // namespace
