/*
 * Runs key reallocations on real archive files in a temporary directory and checks the bytes, the
 * residency and the report that come out. SetUp writes a resident key into archive 0, binds the
 * directory again with that archive frozen and relocates the key, which yields the `old` and
 * `fresh` spans. Reallocate takes one record through Start and waits until it can be freed;
 * ReadNew, Resident and Logged then show the outcome. The failure tests change the archive files
 * between these two steps, so that the copy meets a short, a missing or an unopenable file.
 */
#include "vesk/src/key_reallocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log/sinks.h"
#include "platform/test_root.h"
#include "vesk/src/segment_headers.h"

namespace {

// One archive covers 1 GiB of the offset space: `offset >> 30` is the archive's number and `offset
// & (G - 1)` the position within its data file.
constexpr uint64_t G = uint64_t{1} << 30;
constexpr uint32_t kContent = 100;
constexpr uint32_t kSpan = 30 + kContent;

struct LogSink : tarn::log::Sink {
    LogSink(std::mutex* lock, std::vector<std::string>* lines) : lock(lock), lines(lines) {}
    void Write(const tarn::log::Entry& entry) override {
        // Lines can arrive from the worker that completes the requests while the test thread
        // searches the list in Logged, hence the shared lock.
        std::lock_guard<std::mutex> hold(*lock);
        lines->push_back(entry.message);
    }
    std::mutex* lock;
    std::vector<std::string>* lines;
};

const uint8_t kKey[16] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The bytes run from 0x40 to 0xa3, none of them zero and no two alike, so a zero in the new span
// cannot be old content and a shifted copy shows up.
std::vector<uint8_t> OldContent() {
    std::vector<uint8_t> v(kContent);
    for (uint32_t i = 0; i < kContent; ++i) v[i] = static_cast<uint8_t>(0x40 + i);
    return v;
}

// A container bound over a directory (with frozen archives when asked).
struct Container {
    // The storage is created before the bind because the index writes its segment headers through
    // it. Index and storage then work with the one `frozen` map.
    Container(const std::string& dir, bool freeze) : c(nullptr) {
        vsk::DynamicStorage::Params p;
        p.dataDirectory = dir.c_str();
        p.container = &c;
        c.storage = vsk::DynamicStorage::Create(p);
        vskContainerIndex::BindParams b;
        b.directory = dir.c_str();
        b.maxContainerSize = 4 * G;
        b.segmentWriter = vskWriteSegmentHeaderToStorage;
        b.segmentWriterData = c.storage;
        b.frozen = freeze ? &frozen : nullptr;
        uint32_t bound = 0;
        result = c.index.Bind(b, &bound);
        c.storage->SetFrozenArchives(freeze ? &frozen : nullptr);
    }
    ~Container() { vsk::DynamicStorage::Destroy(c.storage); }

    // The index and the storage are given a pointer to this map; declared before `c`, it is
    // destroyed after it.
    zcHashMap<uint64_t> frozen;
    vskDynamicContainer c;
    vskResult result;
};

class KeyReallocation : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink writes into members of this fixture, so TearDown has to stop and clear the
        // sinks before those members go away.
        tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&logLock, &log));
        dir = root.str() + "/c";
        {
            // A fully resident key of 100 bytes in archive 0.
            Container first(dir, false);
            ASSERT_EQ(first.result, vskResult_Success);
            vskSpan span{};
            ASSERT_EQ(first.c.index.ReserveKey(kKey, kSpan, &span), vskResult_Success);
            std::vector<uint8_t> blob(kSpan);
            ASSERT_TRUE(vskWriteReconstructionHeader(blob.data(), kKey, span.offset, kSpan, 0));
            const auto content = OldContent();
            std::copy(content.begin(), content.end(), blob.begin() + 30);
            ASSERT_EQ(first.c.storage->Write(blob.data(), span.offset, kSpan), vskResult_Success);
            ASSERT_EQ(first.c.index.UpdateResidency(kKey, vskSpan{0, kSpan, 0}, true),
                      vskResult_Success);
        }
        // Archive 0 freezes at the next bind; a write moves the key out of it.
        container = std::make_unique<Container>(dir, true);
        ASSERT_EQ(container->result, vskResult_Success);
        ASSERT_EQ(container->frozen.Count(), 1u);
        ASSERT_EQ(container->c.index.RelocateFrozenKey(kKey, &fresh, &old), vskResult_Success);
        ASSERT_EQ(old.offset >> 30, 0u);
        ASSERT_EQ(fresh.offset >> 30, 1u);
    }
    void TearDown() override {
        container.reset();
        tarn::log::GetSinkList().StopAndClear();
    }

    struct Completion {
        zcSyncEvent called;
        std::atomic<int> calls{0};
        vskDynamicContainer* container = nullptr;
        uint64_t user1 = 0, user2 = 0;
        vskKeyReallocation* record = nullptr;
        Completion() { zcSyncEvent::Create(&called, true); }
    };
    static void OnDone(void* userData, vskDynamicContainer* c, uint64_t user1, uint64_t user2) {
        auto* done = static_cast<Completion*>(userData);
        done->container = c;
        done->user1 = user1;
        done->user2 = user2;
        // The owner may free the record from its callback.
        vskKeyReallocation::Destroy(done->record);
        done->calls++;
        // Signalled last, so that the record is freed and the count raised by the time the test
        // wakes and lets `done` go out of scope.
        done->called.Set();
    }

    // Writes `bytes` at content offset 50 through a reallocation and waits
    // for its report: its result and bytes written.
    std::pair<vskResult, uint32_t> Reallocate(bool withCallback, Completion* done) {
        const std::string bytes = "0123456789";
        vskKeyReallocationState state;
        state.range = vskSpan{30 + 50, 10, 0};
        auto* r = vskKeyReallocation::Create(&container->c, kKey, bytes.data(), 50, 10, fresh, old);
        if (withCallback) {
            state.callback = OnDone;
            state.userData = done;
            done->record = r;
        }
        EXPECT_EQ(r->Start(&state, 7, 9), vskResult_Success);
        // The state's event is set before the callback runs, so with a callback this wait is not
        // enough: `done` and the record stay in use until `called` is set.
        state.done.Wait();
        if (withCallback)
            done->called.Wait();
        else
            vskKeyReallocation::Destroy(r);
        return {state.result, state.bytesWritten};
    }

    std::vector<uint8_t> ReadNew() {
        std::vector<uint8_t> out(kSpan);
        uint32_t bytes = 0;
        EXPECT_EQ(container->c.storage->Read(out.data(), fresh.offset, kSpan, &bytes),
                  vskResult_Success);
        // Cut to what was read, so that a new archive that ends early fails the size checks in the
        // tests instead of passing as zeros.
        out.resize(bytes);
        return out;
    }

    // The key's resident ranges as (offset, size) pairs.
    std::vector<std::pair<uint64_t, uint32_t>> Resident() {
        vskSpan spans[8];
        uint32_t count = 0;
        EXPECT_EQ(container->c.index.GetResidencySpans(kKey, true, spans, 8, &count,
                                                       vskSpan{0, kSpan, 0}),
                  vskResult_Success);
        std::vector<std::pair<uint64_t, uint32_t>> out;
        for (uint32_t i = 0; i < count && i < 8; ++i)
            out.emplace_back(spans[i].offset, spans[i].size);
        return out;
    }

    bool Logged(const std::string& line) {
        std::lock_guard<std::mutex> hold(logLock);
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    platform::ScopedTestRoot root{"key_reallocation"};
    std::string dir;
    std::unique_ptr<Container> container;
    vskSpan fresh{}, old{};
    std::mutex logLock;
    std::vector<std::string> log;
};

TEST_F(KeyReallocation, CopiesTheKeyWithANewHeaderAndThePendingBytes) {
    // The second round copies between the same spans again. It can, because a copy leaves the old
    // archive as it was, and it must end in the same bytes and residency.
    for (bool withCallback : {false, true}) {
        Completion done;
        const auto [result, written] = Reallocate(withCallback, &done);
        EXPECT_EQ(result, vskResult_Success);
        EXPECT_EQ(written, 10u);
        if (withCallback) {
            EXPECT_EQ(done.calls.load(), 1);
            EXPECT_EQ(done.container, &container->c);
            EXPECT_EQ(done.user1, 7u);
            EXPECT_EQ(done.user2, 9u);
        }
        const auto bytes = ReadNew();
        ASSERT_EQ(bytes.size(), kSpan);
        vskReconstructionHeader header{};
        ASSERT_TRUE(vskReadReconstructionHeader(bytes.data(), fresh.offset, &header));
        EXPECT_EQ(std::memcmp(header.key, kKey, 16), 0);
        EXPECT_EQ(header.size, kSpan);
        auto expected = OldContent();
        std::memcpy(expected.data() + 50, "0123456789", 10);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 30, bytes.end()), expected);
        // All 100 content bytes came over, so header, carried content and pending bytes join into
        // one range of 130.
        EXPECT_EQ(Resident(), (std::vector<std::pair<uint64_t, uint32_t>>{{0, kSpan}}));
    }
}

TEST_F(KeyReallocation, ContentThatCannotBeCarriedOverIsNotResident) {
    // The old archive ends 40 bytes into the key's content: those 40 bytes
    // come over, the rest is zeros and must be fetched again; the pending
    // range {80, 10} is resident.
    std::filesystem::resize_file(dir + "/data.000", (old.offset & (G - 1)) + 30 + 40);
    Completion done;
    EXPECT_EQ(Reallocate(true, &done).first, vskResult_Success);
    auto bytes = ReadNew();
    ASSERT_EQ(bytes.size(), kSpan);
    auto expected = OldContent();
    std::fill(expected.begin() + 40, expected.end(), 0);
    std::memcpy(expected.data() + 50, "0123456789", 10);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 30, bytes.end()), expected);
    // 30 + 40 = 70 bytes are valid from the start of the span, and the pending bytes sit at 30 +
    // 50 = 80. That leaves 70 to 79 and 90 to 129 to be fetched again.
    EXPECT_EQ(Resident(), (std::vector<std::pair<uint64_t, uint32_t>>{{0, 70}, {80, 10}}));
}

TEST_F(KeyReallocation, AMissingOldArchiveStillWritesTheHeaderAndThePendingBytes) {
    // Without the file the read cannot even be queued. The copy goes on with nothing carried over,
    // which leaves the 30 header bytes and the pending range resident.
    std::filesystem::remove(dir + "/data.000");
    Completion done;
    EXPECT_EQ(Reallocate(true, &done).first, vskResult_Success);
    EXPECT_TRUE(
        Logged("Failed to queue async read for key reallocation. Error: IOError. Continuing with "
               "write request for key 5a0102030405060708090a0b0c0d0e0f "));
    auto bytes = ReadNew();
    ASSERT_EQ(bytes.size(), kSpan);
    vskReconstructionHeader header{};
    EXPECT_TRUE(vskReadReconstructionHeader(bytes.data(), fresh.offset, &header));
    std::vector<uint8_t> expected(kContent, 0);
    std::memcpy(expected.data() + 50, "0123456789", 10);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 30, bytes.end()), expected);
    EXPECT_EQ(Resident(), (std::vector<std::pair<uint64_t, uint32_t>>{{0, 30}, {80, 10}}));
}

TEST_F(KeyReallocation, AFailedWriteIsTheResultAndLeavesNothingResident) {
    // The new archive cannot be opened for asynchronous writes.
    std::filesystem::remove(dir + "/data.001");
    // A directory of that name cannot be opened as a file for writing, not even by an open that
    // creates missing files.
    std::filesystem::create_directory(dir + "/data.001");
    Completion done;
    const auto [result, written] = Reallocate(true, &done);
    EXPECT_EQ(result, vskResult_IOError);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_TRUE(Logged("Failed to queue async write during key reallocation. Error: IOError"));
    // The ranges that came along when the key moved are cleared as well, so that the unwritten
    // span is not taken for content.
    EXPECT_TRUE(Resident().empty());
    vskSpan mapped{};
    ASSERT_EQ(container->c.index.GetKeyMapping(kKey, 0, &mapped), vskResult_Success);
    EXPECT_EQ(mapped.offset, fresh.offset);  // still mapped at its new span

    // A range that does not fit the span is refused, also through the report.
    vskKeyReallocationState state;
    // Offset 100 plus 1 byte makes 101, one more than the 100 bytes of content.
    auto* r = vskKeyReallocation::Create(&container->c, kKey, "x", kContent, 1, fresh, old);
    EXPECT_EQ(r->Start(&state, 0, 0), vskResult_Success);
    // A zero wait is enough: the refusal comes before any request is queued, so the event is
    // already set when Start returns.
    EXPECT_TRUE(state.done.Wait(0));
    EXPECT_EQ(state.result, vskResult_InvalidParam);
    vskKeyReallocation::Destroy(r);
}

}  // namespace
