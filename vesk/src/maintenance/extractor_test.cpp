#include "vesk/src/maintenance/extractor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/test_root.h"
#include "vesk/src/maintenance/compaction_test_support.h"

namespace {

using vskTest::Container;
using vskTest::G;

uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string ArchivePath(const std::string& dir, uint32_t archive) {
    char name[32];
    std::snprintf(name, sizeof name, "/data.%03u", archive);
    return dir + name;
}

// Keys 0..9 reserved in archive 0, keys 100..109 and 200..209 placed in
// archives 1 and 2 (made by reservations that fill them), with sizes from
// `big` bytes up. Answers every key and its size.
std::map<uint32_t, uint32_t> Populate(Container& c, uint32_t big = 0) {
    std::map<uint32_t, uint32_t> keys;
    for (uint32_t i = 0; i < 10; ++i) {
        vskSpan span{};
        const uint32_t size = 130 + i * 977;
        EXPECT_EQ(c.Reserve(i, size, &span), vskResult_Success);
        keys[i] = size;
    }
    for (uint8_t filler : {uint8_t{0xF1}, uint8_t{0xF2}}) {
        const uint8_t key[16] = {filler, filler, filler};
        vskSpan span{};
        EXPECT_EQ(c.index->ReserveKey(key, G - 480, &span), vskResult_Success);
        EXPECT_EQ(c.index->DeleteKey(key, 0, nullptr), vskResult_Success);
    }
    for (uint64_t archive = 1; archive <= 2; ++archive) {
        uint64_t at = (archive << 30) + 480;
        for (uint32_t i = 0; i < 10; ++i) {
            const uint32_t n = static_cast<uint32_t>(archive * 100 + i);
            const uint32_t size = big + 200 + i * 1531;
            EXPECT_EQ(c.Place(n, at, size), vskResult_Success);
            keys[n] = size;
            at += size;
        }
    }
    return keys;
}

// Drives an extraction from the test thread, waiting for the completion
// callback whenever the extractor answers Wait.
struct Driver {
    static void Done(void* user) {
        auto* d = static_cast<Driver*>(user);
        std::lock_guard<std::mutex> hold(d->lock);
        ++d->callbacks;
        d->changed.notify_all();
    }
    // retain(n) for key n; answers the order in which archives handed out
    // their first key.
    template <class Retain>
    std::vector<uint32_t> Run(vskExtractor& ex, Retain retain) {
        std::vector<uint32_t> archives;
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard<std::mutex> hold(lock);
                seen = callbacks;
            }
            uint8_t key[16];
            const vskExtractor::Next next = ex.NextKey(key);
            if (next == vskExtractor::Next::Finished) break;
            if (next == vskExtractor::Next::Wait) {
                ++waits;
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return callbacks != seen; });
                continue;
            }
            uint32_t n = 0;
            std::memcpy(&n, key + 4, 4);
            handed.push_back(n);
            if (archives.empty() || archives.back() != n / 100) archives.push_back(n / 100);
            ex.ExtractKey(key, retain(n));
        }
        return archives;
    }
    std::mutex lock;
    std::condition_variable changed;
    uint64_t callbacks = 0;
    uint32_t waits = 0;
    std::vector<uint32_t> handed;
};

std::vector<std::array<uint8_t, 16>> KeysOf(const std::vector<uint32_t>& numbers) {
    std::vector<std::array<uint8_t, 16>> keys(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) vskTest::KeyOf(numbers[i], keys[i].data());
    return keys;
}

const uint8_t (*Raw(const std::vector<std::array<uint8_t, 16>>& keys))[16] {
    return reinterpret_cast<const uint8_t(*)[16]>(keys.data());
}

constexpr uint32_t kMemory = 256u << 20;

class Extractor : public vskTest::LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        dir = root.str() + "/c";
        c = std::make_unique<Container>(dir);
        ASSERT_EQ(c->result, vskResult_Success);
    }
    void TearDown() override {
        c.reset();
        LogTest::TearDown();
    }
    platform::ScopedTestRoot root{"extractor"};
    std::string dir;
    std::unique_ptr<Container> c;
};

// Archives hand out their keys highest first, one at a time with a limit of
// one; each key is deleted, kept whole or kept with its first bytes; an
// archive left with its segment header only is deleted, the others shrink.
TEST_F(Extractor, HandsOutArchivesAndCompactsThemAsTheyEmpty) {
    auto keys = Populate(*c);
    std::vector<uint32_t> set = {0, 1, 2, 3, 4, 200, 202, 204, 205};
    for (uint32_t i = 100; i < 110; ++i) set.push_back(i);
    // Key -> retain: everything else is deleted.
    const std::map<uint32_t, int64_t> retain = {{202, -1}, {204, 100}, {3, 1}, {205, 999999}};
    const uint64_t before2 = FileSize(ArchivePath(dir, 2));
    {
        vskExtractor ex(c->container);
        Driver d;
        const auto list = KeysOf(set);
        ASSERT_EQ(
            ex.Start(Raw(list), static_cast<uint32_t>(list.size()), 1, kMemory, Driver::Done, &d),
            vskResult_Success);
        const auto order = d.Run(ex, [&](uint32_t n) {
            auto it = retain.find(n);
            return it == retain.end() ? int64_t{0} : it->second;
        });
        EXPECT_EQ(order, (std::vector<uint32_t>{2, 1, 0}));
        EXPECT_EQ(d.handed.size(), set.size());
        EXPECT_GT(d.waits, 0u);  // the next archive waited for a compaction
        EXPECT_EQ(ex.Finish(false), vskResult_Success);
        EXPECT_EQ(ex.Finish(false), vskResult_InvalidParam);
    }
    EXPECT_FALSE(Exists(ArchivePath(dir, 1)));
    EXPECT_LT(FileSize(ArchivePath(dir, 2)), before2);
    EXPECT_FALSE(vskExtractorBackupExists(dir.c_str()));
    for (uint32_t n : set) {
        auto it = retain.find(n);
        if (it == retain.end()) {
            uint8_t key[16];
            vskTest::KeyOf(n, key);
            vskSpan span{};
            EXPECT_NE(c->index->GetKeyMapping(key, 0, &span), vskResult_Success) << n;
            keys.erase(n);
        } else if (it->second > 0) {
            // Never more than the key held.
            keys[n] = std::min<uint32_t>(keys[n], static_cast<uint32_t>(it->second) + 30);
        }
    }
    for (auto [n, size] : keys) EXPECT_TRUE(c->Holds(n, size)) << n;
    EXPECT_EQ(c->index->ValidateSpans(true), vskResult_Success);
    EXPECT_EQ(vskValidateSegmentHeaders(c->storage, c->index), vskResult_Success);
    // Archive 2 holds exactly its kept keys now.
    uint64_t end = 480;
    for (auto [n, size] : keys)
        if (n / 100 == 2) end += size;
    EXPECT_EQ(FileSize(ArchivePath(dir, 2)), end);
}

// Several archives open at once: every key goes out before any compaction
// has to end, and the limit refusals and key errors answer as they should.
TEST_F(Extractor, OpenArchiveLimitAndRefusals) {
    Populate(*c);
    const auto list = KeysOf({105, 205, 5});
    {
        vskExtractor ex(c->container);
        EXPECT_EQ(ex.Start(Raw(list), 3, 0, kMemory, nullptr, nullptr), vskResult_InvalidParam);
        EXPECT_EQ(ex.Start(Raw(list), 3, 3, kMemory - 1, nullptr, nullptr), vskResult_InvalidParam);
        EXPECT_EQ(ex.Start(Raw(list), 0, 3, kMemory, nullptr, nullptr), vskResult_InvalidParam);
    }
    vskExtractor ex(c->container);
    Driver d;
    ASSERT_EQ(ex.Start(Raw(list), 3, 3, kMemory, Driver::Done, &d), vskResult_Success);
    EXPECT_EQ(ex.Start(Raw(list), 3, 3, kMemory, nullptr, nullptr), vskResult_Unsupported);
    uint8_t key[16];
    for (uint32_t expected : {205u, 105u, 5u}) {
        ASSERT_EQ(ex.NextKey(key), vskExtractor::Next::Key);
        uint32_t n = 0;
        std::memcpy(&n, key + 4, 4);
        EXPECT_EQ(n, expected);
    }
    uint8_t unknown[16];
    vskTest::KeyOf(77, unknown);
    EXPECT_TRUE(ex.ExtractKey(unknown, 0));
    EXPECT_TRUE(Logged("Unknown extraction key"));
    for (uint32_t n : {205u, 105u, 5u}) {
        vskTest::KeyOf(n, key);
        // Nothing moves in an archive whose keys all stay: no compaction.
        EXPECT_FALSE(ex.ExtractKey(key, -1));
    }
    d.Run(ex, [](uint32_t) { return int64_t{0}; });
    EXPECT_EQ(ex.Finish(false), vskResult_Success);
    EXPECT_TRUE(c->Holds(205, 200 + 5 * 1531));
}

// The backup file is outside input: foreign versions, counts beyond its
// room and numbers outside the archive range are dropped.
TEST(ExtractorBackupFile, ChecksWhatItReads) {
    platform::ScopedTestRoot root("extractor_backup");
    const std::string path = vskExtractorBackupPath(root.str().c_str());
    EXPECT_EQ(path, root.str() + "/.extract_bu");
    EXPECT_EQ(vskExtractorBackupPath((root.str() + "/").c_str()), path);
    struct Case {
        uint8_t version;
        uint32_t count;
        std::vector<uint32_t> numbers;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {1, 3, {4, 5000, 7}, {4, 7}}, {1, 1024, {4}, {}}, {1, 0xFFFFFFFF, {4}, {}}, {2, 1, {4}, {}},
        {1, 2, {1023, 1022}, {1022}},
    };
    for (const Case& k : cases) {
        {
            std::vector<uint8_t> bytes(kVskExtractBackupSize);
            bytes[0] = k.version;
            std::memcpy(&bytes[5], &k.count, 4);
            std::memcpy(&bytes[9], k.numbers.data(), 4 * k.numbers.size());
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        vskExtractorBackupFile f;
        ASSERT_EQ(f.Open(path), vskResult_Success);
        uint32_t out[8];
        const uint32_t n = f.GetArchives(out, 8);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), k.expected) << k.count;
        EXPECT_EQ(FileSize(path), kVskExtractBackupSize);
    }
    // What Add writes is there for the next reader.
    {
        vskExtractorBackupFile f;
        ASSERT_EQ(f.Open(path), vskResult_Success);
        f.Add(9);
        f.Add(9);
    }
    vskExtractorBackupFile g;
    ASSERT_EQ(g.Open(path), vskResult_Success);
    uint32_t out[8];
    EXPECT_EQ(g.GetArchives(out, 8), 2u);
    EXPECT_EQ(out[1], 9u);
    g.Delete();
    EXPECT_FALSE(vskExtractorBackupExists(root.str().c_str()));
}

// The backup file is created for its owner only, whatever the umask allows,
// and its failures are reported with Win32 codes and their texts.
class ExtractorBackupFileLog : public vskTest::LogTest {};

TEST_F(ExtractorBackupFileLog, IsPrivateAndReportsWin32Codes) {
    platform::ScopedTestRoot root("extractor_backup");
    const std::string path = vskExtractorBackupPath(root.str().c_str());
    const mode_t saved = ::umask(022);
    {
        vskExtractorBackupFile f;
        EXPECT_EQ(f.Open(path), vskResult_Success);
    }
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const struct {
        std::string path;
        std::string line;
    } failures[] = {
        {root.str() + "/missing/.extract_bu",
         "Error (3): The system cannot find the path specified"},
        {root.str(), "Error (5): Access is denied"},  // a folder
    };
    for (const auto& c : failures) {
        vskExtractorBackupFile f;
        EXPECT_EQ(f.Open(c.path), vskResult_IOError);
        EXPECT_FALSE(f.IsOpen());
        EXPECT_TRUE(Logged("Failed to open extractor backup file " + c.path + ". " + c.line))
            << c.path;
    }
}

// An extraction killed while it compacts archive 2: the backup file lists
// the archive, and the next extraction (of other keys) compacts it first;
// no kept key is lost or damaged.
TEST(ExtractorCrash, NextExtractionCompletesAKilledOne) {
    uint32_t listed = 0;
    for (int round = 0; round < 3; ++round) {
        platform::ScopedTestRoot root("extractor_crash");
        const std::string dir = root.str() + "/c";
        std::map<uint32_t, uint32_t> keys;
        {
            Container c(dir);
            ASSERT_EQ(c.result, vskResult_Success);
            keys = Populate(c, 2u << 20);
        }
        const pid_t child = ::fork();
        if (child == 0) {
            Container c(dir);
            if (c.result != vskResult_Success) ::_exit(3);
            vskExtractor ex(c.container);
            const auto list = KeysOf({200, 201});
            if (ex.Start(Raw(list), 2, 1, kMemory, nullptr, nullptr) != vskResult_Success)
                ::_exit(4);
            uint8_t key[16];
            for (int handed = 1; ex.NextKey(key) == vskExtractor::Next::Key; ++handed)
                if (ex.ExtractKey(key, 0) && handed == 2) ::raise(SIGKILL);  // compacting
            ::_exit(5);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
        keys.erase(200);
        keys.erase(201);
        ASSERT_TRUE(vskExtractorBackupExists(dir.c_str()));
        Container c(dir);
        ASSERT_EQ(c.result, vskResult_Success);
        {
            vskExtractorBackupFile f;
            ASSERT_EQ(f.Open(vskExtractorBackupPath(dir.c_str())), vskResult_Success);
            uint32_t out[4];
            const uint32_t n = f.GetArchives(out, 4);
            if (n == 1 && out[0] == 2) ++listed;
        }
        vskExtractor ex(c.container);
        Driver d;
        const auto list = KeysOf({9});
        ASSERT_EQ(ex.Start(Raw(list), 1, 1, kMemory, Driver::Done, &d), vskResult_Success);
        d.Run(ex, [](uint32_t) { return int64_t{0}; });
        EXPECT_EQ(d.handed, std::vector<uint32_t>{9});
        EXPECT_EQ(ex.Finish(false), vskResult_Success);
        EXPECT_FALSE(vskExtractorBackupExists(dir.c_str()));
        keys.erase(9);
        ASSERT_EQ(c.index->ValidateSpans(true), vskResult_Success);
        uint64_t end = 480;
        for (auto [n, size] : keys) {
            uint8_t key[16];
            vskTest::KeyOf(n, key);
            vskSpan span{};
            // Only keys of a move past its point of no return may be absent.
            if (c.index->GetKeyMapping(key, 0, &span) != vskResult_Success) continue;
            EXPECT_TRUE(c.Holds(n, size)) << n;
            if (n / 100 == 2) end += size;
        }
        EXPECT_EQ(FileSize(ArchivePath(dir, 2)), end);
    }
    EXPECT_GT(listed, 0u);
}

}  // namespace
