// Two processes write one dynamic container at once; one of them is killed
// (SIGKILL) in the middle. Afterwards a third process finds every key that a
// writer reported written with exactly its bytes. The end-to-end form adds
// eviction and compaction: maintenance passes run only while one process is
// bound to the container, so they run in a writer while it is alone, and in
// the checking process between rounds, once the writers have let go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/test_root.h"
#include "vesk/src/dynamic/lru_manager.h"
#include "vesk/src/dynamic_container.h"

namespace {

void KeyOf(uint32_t n, uint8_t* key) {
    std::memset(key, 0, 16);
    const uint32_t h = n * 2654435761u + 5;
    std::memcpy(key, &h, 4);
    std::memcpy(key + 4, &n, 4);
}

uint32_t SizeOf(uint32_t n) {
    return 1 + (n * 7919u) % 16384;
}

std::vector<uint8_t> Pattern(uint32_t n) {
    std::vector<uint8_t> v(SizeOf(n));
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(n * 29 + i * 3 + (i >> 9));
    return v;
}

// Writes keys first .. first + count - 1 and reports each one written.
[[noreturn]] void Writer(const std::string& dir, uint32_t first, uint32_t count, int report) {
    vskDynamicContainer* c = nullptr;
    if (vskDynamicOpen(&c, dir.c_str(), 0, {}) != vskResult_Success) ::_exit(3);
    for (uint32_t n = first; n < first + count; ++n) {
        uint8_t key[16];
        KeyOf(n, key);
        const std::vector<uint8_t> bytes = Pattern(n);
        vskDynamicWriteParams w;
        w.span = {0, static_cast<uint32_t>(bytes.size()), 0};
        w.source = bytes.data();
        if (vskDynamicReserve(c, key, w.span.size) != vskResult_Success ||
            vskDynamicWrite(c, key, w) != vskResult_Success)
            ::_exit(4);
        if (::write(report, &n, sizeof n) != sizeof n) ::_exit(5);
    }
    vskDynamicClose(c);
    ::_exit(0);
}

pid_t Start(const std::string& dir, uint32_t first, uint32_t count, int* readEnd) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        Writer(dir, first, count, fds[1]);
    }
    ::close(fds[1]);
    *readEnd = fds[0];
    return child;
}

TEST(DynamicContainerCrash, ReportedKeysSurviveAKilledWriter) {
    platform::ScopedTestRoot root("vesk_dynamic_crash");
    const std::string dir = root.str() + "/c";
    std::mt19937 random(77);
    std::set<uint32_t> reported;
    for (uint32_t round = 0; round < 3; ++round) {
        const uint32_t base = round * 10000;
        int a = -1, b = -1;
        const pid_t killed = Start(dir, base, 1500, &a);
        const pid_t survivor = Start(dir, base + 5000, 1500, &b);
        ASSERT_GT(killed, 0);
        ASSERT_GT(survivor, 0);
        const uint32_t before = 100 + random() % 1000;
        uint32_t n = 0;
        for (uint32_t i = 0; i < before && ::read(a, &n, sizeof n) == sizeof n; ++i)
            reported.insert(n);
        ::kill(killed, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(killed, &status, 0), killed);
        while (::read(a, &n, sizeof n) == sizeof n) reported.insert(n);  // reported before the kill
        while (::read(b, &n, sizeof n) == sizeof n) reported.insert(n);
        ASSERT_EQ(::waitpid(survivor, &status, 0), survivor);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(a);
        ::close(b);
    }
    vskDynamicContainer* c = nullptr;
    ASSERT_EQ(vskDynamicOpen(&c, dir.c_str(), 3, {}), vskResult_Success);
    for (uint32_t n : reported) {
        uint8_t key[16];
        KeyOf(n, key);
        const std::vector<uint8_t> expected = Pattern(n);
        std::vector<uint8_t> back(expected.size());
        uint64_t id = 0;
        ASSERT_EQ(vskDynamicReadAsync(c, key, {0, static_cast<uint32_t>(back.size()), 0},
                                      back.data(), &id, nullptr, nullptr, 0),
                  vskResult_Success)
            << n;
        if (id) {
            uint32_t bytes = 0;
            ASSERT_EQ(vskDynamicCompleteRead(id, c, &bytes), vskResult_Success) << n;
            ASSERT_EQ(bytes, back.size()) << n;
        }
        ASSERT_EQ(back, expected) << "key " << n;
    }
    vskDynamicClose(c);
}

// ----- end to end, with eviction and compaction -----------------------------

// What a worker reports through its pipe: a key written, or what one of its
// maintenance passes did.
struct Note {
    enum Kind : uint32_t { kWritten, kEvicted, kMovedKiB } kind;
    uint32_t value;
};

bool Send(int fd, Note::Kind kind, uint32_t value) {
    const Note note{kind, value};
    return ::write(fd, &note, sizeof note) == sizeof note;
}

constexpr int64_t kPassBudget = 10ll * 1000 * 1000 * 1000;

// One maintenance pass with the size limit; false when it failed.
bool Maintain(vskDynamicContainer* c, uint64_t limit, uint32_t* evicted, uint64_t* moved) {
    vskLRUManagerParams params;
    params.sizeLimit = limit;
    vskLRUManagerResult result;
    int64_t budget = kPassBudget;
    if (vskDynamicRunMaintenance(c, &budget, params, &result) != vskResult_Success) return false;
    *evicted = result.keysEvicted;
    *moved = result.compaction.bytesMoved;
    return true;
}

vskDynamicOpenParams WithLRU() {
    vskDynamicOpenParams p;
    p.lru = true;
    return p;
}

// Writes keys first .. first + count - 1 with the LRU on, reporting each one
// written; every `every` keys (0: never) it asks for a maintenance pass, which
// does its work only while this process is the only one bound.
[[noreturn]] void LRUWriter(const std::string& dir, uint32_t first, uint32_t count, int report,
                            uint32_t every, uint64_t limit) {
    vskDynamicContainer* c = nullptr;
    if (vskDynamicOpen(&c, dir.c_str(), 0, WithLRU()) != vskResult_Success) ::_exit(3);
    for (uint32_t n = first; n < first + count; ++n) {
        uint8_t key[16];
        KeyOf(n, key);
        const std::vector<uint8_t> bytes = Pattern(n);
        vskDynamicWriteParams w;
        w.span = {0, static_cast<uint32_t>(bytes.size()), 0};
        w.source = bytes.data();
        if (vskDynamicReserve(c, key, w.span.size) != vskResult_Success ||
            vskDynamicWrite(c, key, w) != vskResult_Success)
            ::_exit(4);
        if (!Send(report, Note::kWritten, n)) ::_exit(5);
        if (every && (n - first) % every == every - 1) {
            uint32_t evicted = 0;
            uint64_t moved = 0;
            if (!Maintain(c, limit, &evicted, &moved)) ::_exit(6);
            if (!Send(report, Note::kEvicted, evicted) ||
                !Send(report, Note::kMovedKiB, static_cast<uint32_t>(moved >> 10)))
                ::_exit(5);
        }
    }
    vskDynamicClose(c);
    ::_exit(0);
}

pid_t StartLRUWriter(const std::string& dir, uint32_t first, uint32_t count, uint32_t every,
                     uint64_t limit, int* readEnd) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        LRUWriter(dir, first, count, fds[1], every, limit);
    }
    ::close(fds[1]);
    *readEnd = fds[0];
    return child;
}

struct Tally {
    std::set<uint32_t> written;
    uint64_t evicted = 0, movedKiB = 0, alonePasses = 0;
    // Takes one note; false at the end of the pipe.
    bool Take(int fd) {
        Note note{};
        if (::read(fd, &note, sizeof note) != sizeof note) return false;
        if (note.kind == Note::kWritten) written.insert(note.value);
        if (note.kind == Note::kEvicted) {
            evicted += note.value;
            if (note.value) ++alonePasses;
        }
        if (note.kind == Note::kMovedKiB) movedKiB += note.value;
        return true;
    }
};

// The keys, their count taken from VESK_END_TO_END_KEYS (default 20,000).
uint32_t EndToEndKeys() {
    const char* v = std::getenv("VESK_END_TO_END_KEYS");
    const long n = v ? std::strtol(v, nullptr, 10) : 0;
    return n >= 400 ? static_cast<uint32_t>(n) : 20000;
}

// Each round: writer B starts alone and its passes evict and compact; writer
// A joins (B's passes now refuse to run: two processes are bound) and is
// killed half-way; B finishes (its passes still refuse: the killed writer's
// entry stays in the pid table until every process has let go); then this
// process opens the container alone (the control block starts afresh) and
// runs passes that evict and compact down to the limit. At the end every
// reported key that is still present reads back its bytes, and no more
// reported keys are missing than the passes evicted.
TEST(DynamicContainerCrash, EndToEndWithEvictionCompactionAndAKilledWriter) {
    platform::ScopedTestRoot root("vesk_dynamic_end_to_end");
    const std::string dir = root.str() + "/c";
    const uint32_t keys = EndToEndKeys();
    constexpr uint32_t kRounds = 4;
    const uint32_t perRound = keys / kRounds;
    const uint32_t aloneKeys = perRound / 4;  // B's before A starts
    const uint32_t perWriter = (perRound - aloneKeys) / 2;
    // About a third of what the rounds write in all (sizes average 8 KiB).
    const uint64_t limit = uint64_t{keys} * 8192 / 3;
    std::mt19937 random(1234);
    Tally tally;
    uint64_t parentEvicted = 0, parentMovedKiB = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        const uint32_t base = round * 2 * perRound;
        int b = -1, a = -1;
        const pid_t survivor =
            StartLRUWriter(dir, base, aloneKeys + perWriter, perRound / 16, limit, &b);
        ASSERT_GT(survivor, 0);
        // B is alone until it has written its first keys.
        const size_t before = tally.written.size();
        while (tally.written.size() < before + aloneKeys && tally.Take(b)) {
        }
        const pid_t killed = StartLRUWriter(dir, base + perRound, perWriter, 0, limit, &a);
        ASSERT_GT(killed, 0);
        const uint32_t untilKill = perWriter / 4 + random() % (perWriter / 2);
        for (uint32_t i = 0; i < untilKill && tally.Take(a); ++i) {
        }
        ::kill(killed, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(killed, &status, 0), killed);
        while (tally.Take(a)) {  // reported before the kill
        }
        while (tally.Take(b)) {
        }
        ASSERT_EQ(::waitpid(survivor, &status, 0), survivor);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(a);
        ::close(b);

        vskDynamicContainer* c = nullptr;
        ASSERT_EQ(vskDynamicOpen(&c, dir.c_str(), 0, WithLRU()), vskResult_Success);
        for (int pass = 0; pass < 4; ++pass) {
            uint32_t evicted = 0;
            uint64_t moved = 0;
            ASSERT_TRUE(Maintain(c, limit, &evicted, &moved)) << round;
            parentEvicted += evicted;
            parentMovedKiB += moved >> 10;
            if (evicted == 0) break;
        }
        vskDynamicClose(c);
    }
    // Maintenance really ran: alone in a writer and between the rounds, and
    // its compaction moved data.
    EXPECT_GT(tally.alonePasses, 0u);
    EXPECT_GT(parentEvicted, 0u);
    EXPECT_GT(tally.movedKiB + parentMovedKiB, 0u);

    vskDynamicContainer* c = nullptr;
    ASSERT_EQ(vskDynamicOpen(&c, dir.c_str(), 3, {}), vskResult_Success);
    uint64_t missing = 0;
    for (uint32_t n : tally.written) {
        uint8_t key[16];
        KeyOf(n, key);
        const std::vector<uint8_t> expected = Pattern(n);
        std::vector<uint8_t> back(expected.size());
        uint64_t id = 0;
        const vskResult r = vskDynamicReadAsync(c, key, {0, static_cast<uint32_t>(back.size()), 0},
                                                back.data(), &id, nullptr, nullptr, 0);
        if (r == vskResult_NotReserved) {
            ++missing;
            continue;
        }
        ASSERT_EQ(r, vskResult_Success) << n;
        if (id) {
            uint32_t bytes = 0;
            ASSERT_EQ(vskDynamicCompleteRead(id, c, &bytes), vskResult_Success) << n;
            ASSERT_EQ(bytes, back.size()) << n;
        }
        ASSERT_EQ(back, expected) << "key " << n;
    }
    vskDynamicClose(c);
    EXPECT_LE(missing, tally.evicted + parentEvicted);
    EXPECT_GT(tally.written.size() - missing, 0u);
    std::printf(
        "%zu keys reported written, %llu evicted by passes (%llu in writers alone), %llu "
        "KiB moved by compaction, %llu missing at the end\n",
        tally.written.size(), static_cast<unsigned long long>(tally.evicted + parentEvicted),
        static_cast<unsigned long long>(tally.evicted),
        static_cast<unsigned long long>(tally.movedKiB + parentMovedKiB),
        static_cast<unsigned long long>(missing));
}

}  // namespace
