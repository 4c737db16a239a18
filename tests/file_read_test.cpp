// File reads of a made build's file through the read state: from the CDN,
// from the main container, partly from each, with damaged stored blocks
// repaired, and the refusals and failures a caller sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/async_state/async_file_read_state.h"
#include "tests/support/cdn_build.h"

namespace {

using korvalen_testing::CdnBuild;
using korvalen_testing::CompressibleText;
using platform_server::Fault;
using platform_server::FaultKind;

// Statistics lines of the instance while it lives.
struct Stats {
    explicit Stats(quonInstance* instance) : instance(instance) {
        instance->statsSink.statsCallback = [](void* user, quonInstance*, const char* text) {
            auto* self = static_cast<Stats*>(user);
            std::lock_guard<std::mutex> hold(self->lock);
            self->lines.push_back(text);
        };
        instance->statsSink.statsUserData = this;
    }
    ~Stats() { instance->statsSink.statsCallback = nullptr; }
    bool Contains(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    quonInstance* instance;
    std::mutex lock;
    std::vector<std::string> lines;
};

class FileReads : public ::testing::Test {
protected:
    FileReads() : cdn_("file_reads", CompressibleText(8 * 1024, 9), "b:{1K*=z}") {}
    void SetUp() override {
        ASSERT_TRUE(cdn_.ok);
        ASSERT_NE(cdn_.header, nullptr);
        ASSERT_EQ(cdn_.header->blockCount, 8u);
    }

    quonFileTarget Target() const {
        quonFileTarget t{};
        std::memcpy(t.cKey, cdn_.file.cKey.bytes, 16);
        std::memcpy(t.eKey, cdn_.file.eKey.bytes, 16);
        t.cSize = static_cast<uint32_t>(cdn_.file.cSize);
        t.eSize = cdn_.file.eSize;
        t.eSpec = cdn_.eSpec.c_str();
        t.keyBytes = 16;
        return t;
    }
    struct Outcome {
        quonResult result;
        uint32_t value;
    };
    // A read of [offset, offset + size) into out (resized to size).
    Outcome Read(uint32_t offset, uint32_t size, std::string* out, uint32_t flags = 0,
                 const quonFileTarget* target = nullptr) {
        out->assign(size, '\0');
        uint64_t op = 0;
        {
            auto state = cdn_.instance->registry.Launch<quonAsyncFileReadState>(nullptr, nullptr);
            state.object->Setup(target ? *target : Target(), out->data(), offset, size, flags,
                                false);
            op = state.object->opId;
        }
        Outcome o{};
        o.result = cdn_.instance->registry.WaitForResult(&o.value, op);
        return o;
    }
    // Stores the encoded file, or the header and the blocks given.
    void Store(const std::vector<uint32_t>& blocks, bool all = false) {
        quonContainer* c = cdn_.container;
        ASSERT_EQ(c->Reserve(&cdn_.file.eKey, cdn_.file.eSize), 0);
        if (all) {
            ASSERT_EQ(c->WriteSpan(&cdn_.file.eKey, cdn_.encoded.data(), 0, cdn_.file.eSize), 0);
            return;
        }
        ASSERT_EQ(c->WriteSpan(&cdn_.file.eKey, cdn_.encoded.data(), 0, cdn_.headerSize), 0);
        for (uint32_t b : blocks) {
            const quonSpan s = cdn_.ESpan(b, b + 1);
            ASSERT_EQ(
                c->WriteSpan(&cdn_.file.eKey, cdn_.encoded.data() + s.offset, s.offset, s.size), 0);
        }
    }
    std::string Range(quonSpan e) const {
        const uint64_t at = cdn_.file.offset + uint64_t(e.offset);
        return "bytes=" + std::to_string(at) + "-" + std::to_string(at + e.size - 1);
    }
    std::vector<std::string> DataRanges() {
        std::vector<std::string> out;
        for (const auto& e : cdn_.DataRequests()) out.push_back(e.range);
        return out;
    }

    tarn::log::LogCapture log_;
    CdnBuild cdn_;
};

// A span that starts and ends inside blocks comes from the CDN (one range of
// the blocks it needs, and the header), is stored, and is then read locally;
// the next sequential bytes decoded with it come from the recent-read cache.
TEST_F(FileReads, SpansFromTheCdnThenFromStorage) {
    cdn_.StartDownloads();
    cdn_.LoadIndices();
    std::string out;
    Outcome o = Read(1500, 3000, &out);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.value, 3000u);
    EXPECT_EQ(out, cdn_.content.substr(1500, 3000));
    EXPECT_TRUE(cdn_.Resident(cdn_.ESpan(1, 5)));
    EXPECT_FALSE(cdn_.Resident(cdn_.ESpan(5, 6)));
    const auto ranges = DataRanges();
    ASSERT_EQ(ranges.size(), 2u);  // the header, then blocks 1 to 4 in one range
    EXPECT_EQ(ranges[1], Range(cdn_.ESpan(1, 5)));

    cdn_.server->ClearLog();
    o = Read(1000, 3000, &out);  // blocks 0 to 3: block 0 is not stored yet
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(out, cdn_.content.substr(1000, 3000));
    EXPECT_EQ(DataRanges(), (std::vector<std::string>{Range(cdn_.ESpan(0, 1))}));

    cdn_.server->ClearLog();
    cdn_.container->Close();  // nothing stored: only the cache can answer
    o = Read(4000, 96, &out);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(out, cdn_.content.substr(4000, 96));
    EXPECT_TRUE(DataRanges().empty());
}

// Whole files, from the CDN and then from storage; a file partly stored
// downloads only the blocks it lacks, merged where the gaps are small.
TEST_F(FileReads, WholeFilesAndPartlyStoredSpans) {
    cdn_.StartDownloads();
    cdn_.LoadIndices();
    std::string out;
    Outcome o = Read(0, static_cast<uint32_t>(cdn_.content.size()), &out);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(out, cdn_.content);
    EXPECT_TRUE(cdn_.container->IsFileResident(&cdn_.file.eKey));
    cdn_.server->ClearLog();
    ASSERT_EQ(Read(0, static_cast<uint32_t>(cdn_.content.size()), &out).result, 0);
    EXPECT_EQ(out, cdn_.content);
    EXPECT_TRUE(DataRanges().empty());

    cdn_.container->Close();
    Store({0, 1, 4, 7});
    cdn_.server->ClearLog();
    o = Read(100, 8000, &out);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(out, cdn_.content.substr(100, 8000));
    // The two spans download at once, so the server may log them in either order.
    std::vector<std::string> ranges = DataRanges();
    std::vector<std::string> expected{Range(cdn_.ESpan(2, 4)), Range(cdn_.ESpan(5, 7))};
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranges, expected);
}

// A stored block that fails its hash is counted, removed and downloaded
// again, and the read succeeds.
TEST_F(FileReads, ADamagedStoredBlockIsRepaired) {
    cdn_.StartDownloads();
    cdn_.LoadIndices();
    Stats stats(cdn_.instance.get());
    Store({}, true);
    const quonSpan bad = cdn_.ESpan(3, 4);
    uint8_t flipped = cdn_.encoded[bad.offset + 7] ^ 0x55;
    ASSERT_EQ(cdn_.container->WriteSpan(&cdn_.file.eKey, &flipped, bad.offset + 7, 1), 0);
    std::string out;
    ASSERT_EQ(Read(2048, 3000, &out).result, 0);
    EXPECT_EQ(out, cdn_.content.substr(2048, 3000));
    EXPECT_TRUE(stats.Contains("read_file.repair.start:1|c"));
    EXPECT_TRUE(stats.Contains("read_file.repair.corrupt_blocks:1|ms"));
    EXPECT_EQ(DataRanges(), (std::vector<std::string>{Range(bad)}));
    EXPECT_TRUE(cdn_.Resident(bad));
}

// What the caller sees for reads at and past the end, span reads of files
// without a block table, a short whole-file buffer, and missing data with
// streaming off.
TEST_F(FileReads, RefusalsAndClamping) {
    const uint32_t size = static_cast<uint32_t>(cdn_.content.size());
    Store({}, true);
    std::string out;
    EXPECT_EQ(Read(size, 0, &out).result, 0);
    EXPECT_EQ(Read(size, 1, &out).result, QUON_RESULT_INVALID_PARAMETER);
    const Outcome clamped = Read(size - 40, 100, &out);
    EXPECT_EQ(clamped.result, QUON_RESULT_TRUNCATED);
    EXPECT_EQ(clamped.value, 40u);
    EXPECT_EQ(out.substr(0, 40), cdn_.content.substr(size - 40));

    quonFileTarget zlib = Target();
    zlib.eSpec = "z";
    EXPECT_EQ(Read(10, 10, &out, 0, &zlib).result, QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(log_.Contains("Attempted span read on non-block encoded file. Key: "));

    {
        std::string small(size - 1, '\0');
        auto state = cdn_.instance->registry.Launch<quonAsyncFileReadState>(nullptr, nullptr);
        state.object->SetupFull(Target(), small.data(), size - 1, 0);
        const uint64_t op = state.object->opId;
        state = {};
        EXPECT_EQ(cdn_.instance->registry.WaitForResult(nullptr, op), QUON_RESULT_BUFFER_TOO_SMALL);
    }

    cdn_.container->Close();
    EXPECT_EQ(Read(0, 100, &out, kQuonFileReadNoStreaming).result, QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("while streaming is disabled. Error (6)"));
}

// Bad data on every server: each server is asked once for the block, then
// the read fails with "not available"; nothing bad is kept.
TEST_F(FileReads, CorruptOnEveryServerIsNotAvailable) {
    cdn_.StartDownloads();
    cdn_.LoadIndices();
    Store({0, 1, 3});
    const quonSpan missing = cdn_.ESpan(2, 3);
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = cdn_.file.offset + missing.offset + 5;
    corrupt.length = 2;
    cdn_.server->AddFault(corrupt);
    std::string out;
    EXPECT_EQ(Read(0, 4000, &out).result, QUON_RESULT_NOT_AVAILABLE);
    EXPECT_EQ(DataRanges(), (std::vector<std::string>{Range(missing), Range(missing)}));
    EXPECT_FALSE(cdn_.Resident(missing));
    EXPECT_TRUE(log_.Contains("Failed to download missing data for target '"));
}

}  // namespace

// A block that one server sends damaged, cut short or not at all is fetched
// again from the other (asked without caches), and the read succeeds with
// the good bytes stored.
TEST_F(FileReads, AFailedDownloadIsFetchedAgainElsewhere) {
    cdn_.StartDownloads();
    cdn_.LoadIndices();
    const quonSpan missing = cdn_.ESpan(2, 3);
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = cdn_.file.offset + missing.offset + 5;
    corrupt.length = 2;
    Fault close;
    close.kind = FaultKind::CloseAfter;
    close.bytes = missing.size / 2;
    Fault broken;
    broken.kind = FaultKind::Status;
    broken.status = 500;
    for (Fault fault : {corrupt, close, broken}) {
        SCOPED_TRACE(static_cast<int>(fault.kind));
        cdn_.container->Close();
        Store({0, 1, 3});
        cdn_.server->ClearFaults();
        cdn_.server->ClearLog();
        fault.listener = static_cast<int>(cdn_.a);
        cdn_.server->AddFault(fault);
        std::string out;
        ASSERT_EQ(Read(0, 4000, &out).result, 0);
        EXPECT_EQ(out, cdn_.content.substr(0, 4000));
        EXPECT_TRUE(cdn_.Resident(missing));
        const auto requests = cdn_.DataRequests();
        ASSERT_FALSE(requests.empty());
        ASSERT_LE(requests.size(), 2u);
        EXPECT_EQ(requests.back().listener, cdn_.b);
        if (requests.size() == 2) {
            EXPECT_EQ(requests[1].cacheControl, "no-cache");
        }
    }
}

// A read still waiting in the read queue is cancelled at once (or, when the
// cancel runs before its first stage, before it reads at all): 2 either way.
TEST_F(FileReads, CancelWhileWaitingInTheReadQueue) {
    Store({}, true);
    cdn_.instance->readQueue.SetMaxInFlight(0);  // nothing starts
    std::string out(cdn_.content.size(), '\0');
    uint64_t op = 0;
    {
        auto state = cdn_.instance->registry.Launch<quonAsyncFileReadState>(nullptr, nullptr);
        state.object->SetupFull(Target(), out.data(), static_cast<uint32_t>(out.size()), 0);
        op = state.object->opId;
    }
    cdn_.instance->ScheduleCancel(&op, 1);
    EXPECT_EQ(cdn_.instance->registry.WaitForResult(nullptr, op), QUON_RESULT_CANCELLED);
    EXPECT_EQ(cdn_.instance->readQueue.InFlight(), 0u);
}
