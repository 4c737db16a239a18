// Make-resident of a made build's file into a dynamic main container: the
// whole file and spans of it, only the missing blocks fetched (merged into
// few ranges), the header looked for in the container, bad blocks fetched
// again elsewhere, and the refusals and failures a caller sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_file_make_resident_state.h"
#include "quon/src/container/dynamic_container.h"
#include "tests/support/cdn_build.h"

namespace {

using korvalen_testing::CdnBuild;
using korvalen_testing::CompressibleText;
using platform_server::Fault;
using platform_server::FaultKind;
using HeaderRef = quonEncodingHeaderCache::EntryRef;

class MakeResident : public ::testing::Test {
protected:
    MakeResident() : cdn_("make_resident", CompressibleText(8 * 1024, 11), "b:{1K*=z}") {}
    void SetUp() override {
        ASSERT_TRUE(cdn_.ok);
        ASSERT_NE(cdn_.header, nullptr);
        ASSERT_EQ(cdn_.header->blockCount, 8u);
        cdn_.StartDownloads();
        cdn_.LoadIndices();
        // The main container becomes a dynamic one under the test's root.
        quonInstance* instance = cdn_.instance.get();
        const std::string folder = cdn_.Root() + "/dynamic";
        quonDynamicContainerParams params;
        params.directory = folder.c_str();
        params.ioInstance = static_cast<wyxInstance*>(instance->ioContext);
        quonDynamicContainer* dynamic = nullptr;
        ASSERT_EQ(quonOpenDynamicContainer(instance, &instance->statsSink, params, &dynamic), 0);
        quonDestroyContainer(cdn_.container);
        cdn_.container = nullptr;
        instance->mainContainer = dynamic;
    }

    quonContainer* Container() { return cdn_.instance->mainContainer; }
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
    // The file's header as the instance's cache holds it.
    HeaderRef CachedHeader() {
        quonEncodingHeader* copy = quonEncodingHeaderCreate(
            cdn_.file.eKey.bytes, 16, cdn_.encoded.data(), cdn_.headerSize, nullptr, nullptr);
        HeaderRef entry;
        EXPECT_TRUE(
            cdn_.instance->encodingHeaderCache.Insert(&entry, cdn_.file.eKey, copy, nullptr));
        return entry;
    }

    struct Progress {
        std::mutex lock;
        uint64_t done = 0, planned = 0;
        uint32_t calls = 0;
        static void Record(void* user, quonInstance*, uint64_t done, uint64_t planned) {
            auto* self = static_cast<Progress*>(user);
            std::lock_guard<std::mutex> hold(self->lock);
            EXPECT_LE(done, planned);
            self->done = done;
            self->planned = planned;
            ++self->calls;
        }
    };

    quonResult Run(uint32_t offset, uint32_t size, const HeaderRef& header = HeaderRef(),
                   Progress* progress = nullptr, const quonFileTarget* target = nullptr) {
        uint64_t op = 0;
        {
            auto state =
                cdn_.instance->registry.Launch<quonAsyncFileMakeResidentState>(nullptr, nullptr);
            state.object->Setup(target ? *target : Target(), header, offset, size,
                                progress ? Progress::Record : nullptr, progress, nullptr);
            op = state.object->opId;
        }
        return cdn_.instance->registry.WaitForResult(nullptr, op);
    }

    // Stores the header and the blocks given, as the file's own bytes.
    void Store(const std::vector<uint32_t>& blocks, bool withHeader) {
        ASSERT_EQ(Container()->Reserve(&cdn_.file.eKey, cdn_.file.eSize), 0);
        if (withHeader) {
            ASSERT_EQ(
                Container()->WriteSpan(&cdn_.file.eKey, cdn_.encoded.data(), 0, cdn_.headerSize),
                0);
        }
        for (uint32_t b : blocks) {
            const quonSpan s = cdn_.ESpan(b, b + 1);
            ASSERT_EQ(Container()->WriteSpan(&cdn_.file.eKey, cdn_.encoded.data() + s.offset,
                                             s.offset, s.size),
                      0);
        }
    }
    bool Resident(quonSpan span) { return Container()->IsSpanResident(&cdn_.file.eKey, span); }
    // The whole stored file equals the CDN's bytes.
    void ExpectStoredFile() {
        std::vector<uint8_t> stored(cdn_.file.eSize);
        ASSERT_EQ(Container()->ReadSpan(&cdn_.file.eKey, stored.data(), 0, cdn_.file.eSize), 0);
        EXPECT_TRUE(stored == cdn_.encoded);
    }
    std::string Range(quonSpan e) const {
        const uint64_t at = cdn_.file.offset + uint64_t(e.offset);
        return "bytes=" + std::to_string(at) + "-" + std::to_string(at + e.size - 1);
    }
    std::vector<std::string> SortedRanges() {
        std::vector<std::string> out;
        for (const auto& e : cdn_.DataRequests()) out.push_back(e.range);
        std::sort(out.begin(), out.end());
        return out;
    }
    quonSpan Whole() const { return {0, cdn_.file.eSize}; }

    tarn::log::LogCapture log_;
    CdnBuild cdn_;
};

// Nothing stored and no header: one range of the whole file, stored as the
// CDN has it, with progress up to the planned bytes. Asked again, the header
// comes from the container and nothing is missing: no request at all.
TEST_F(MakeResident, AWholeFileThenNothingMore) {
    Progress progress;
    ASSERT_EQ(Run(0, 0, HeaderRef(), &progress), 0);
    EXPECT_EQ(SortedRanges(), (std::vector<std::string>{Range(Whole())}));
    ExpectStoredFile();
    EXPECT_EQ(progress.planned, cdn_.file.eSize);
    EXPECT_EQ(progress.done, cdn_.file.eSize);

    cdn_.server->ClearLog();
    ASSERT_EQ(Run(0, cdn_.file.eSize), 0);
    EXPECT_TRUE(SortedRanges().empty());
}

// With the header known, a span is widened to its blocks, size 0 runs to
// the end of the file, and the whole file then fetches only what is still
// missing: its header bytes with the first blocks, and the blocks between.
TEST_F(MakeResident, SpansFetchOnlyTheirMissingBlocks) {
    const HeaderRef header = CachedHeader();
    const quonSpan block2 = cdn_.ESpan(2, 3);
    ASSERT_EQ(Run(block2.offset + 10, 5, header), 0);
    EXPECT_EQ(SortedRanges(), (std::vector<std::string>{Range(block2)}));
    EXPECT_TRUE(Resident(block2));
    EXPECT_FALSE(Resident(cdn_.ESpan(1, 2)));
    EXPECT_FALSE(Resident(cdn_.ESpan(3, 4)));

    cdn_.server->ClearLog();
    ASSERT_EQ(Run(cdn_.ESpan(5, 6).offset, 0, header), 0);
    EXPECT_EQ(SortedRanges(), (std::vector<std::string>{Range(cdn_.ESpan(5, 8))}));

    cdn_.server->ClearLog();
    Progress progress;
    ASSERT_EQ(Run(0, 0, header, &progress), 0);
    std::vector<std::string> expected{Range({0, cdn_.blockOffsets[2]}), Range(cdn_.ESpan(3, 5))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedRanges(), expected);
    EXPECT_EQ(progress.done, progress.planned);
    EXPECT_EQ(progress.planned, cdn_.blockOffsets[2] + cdn_.ESpan(3, 5).size);
    ExpectStoredFile();
}

// A file partly stored without a header first looks for the header in the
// container: when it is there only the missing blocks come; when it is not,
// the whole file is fetched after the information line.
TEST_F(MakeResident, PartlyStoredFilesLookForTheHeaderInTheContainer) {
    Store({4}, false);
    ASSERT_EQ(Run(0, 0), 0);
    EXPECT_TRUE(log_.Contains(
        "Failed to read encoding header in file make resident. Falling back to full file "
        "download."));
    EXPECT_EQ(SortedRanges(), (std::vector<std::string>{Range(Whole())}));
    ExpectStoredFile();

    ASSERT_EQ(Container()->Remove(&cdn_.file.eKey), 0);
    Store({0, 1, 2, 6, 7}, true);
    cdn_.server->ClearLog();
    ASSERT_EQ(Run(0, 0), 0);
    EXPECT_EQ(SortedRanges(), (std::vector<std::string>{Range(cdn_.ESpan(3, 6))}));
    ExpectStoredFile();
}

// A block sent damaged by one server is fetched again from the other; when
// every server damages it the make-resident fails with 7 and the block stays
// missing.
TEST_F(MakeResident, BadBlocksAreFetchedAgainElsewhere) {
    const HeaderRef header = CachedHeader();
    const quonSpan block3 = cdn_.ESpan(3, 4);
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = cdn_.file.offset + block3.offset + 5;
    corrupt.length = 2;
    corrupt.listener = static_cast<int>(cdn_.a);
    const uint32_t fault = cdn_.server->AddFault(corrupt);
    ASSERT_EQ(Run(cdn_.ESpan(2, 3).offset, cdn_.ESpan(2, 5).size, header), 0);
    EXPECT_TRUE(Resident(cdn_.ESpan(2, 5)));
    const auto requests = cdn_.DataRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().listener, cdn_.b);
    if (requests.size() == 2) {
        EXPECT_EQ(requests[1].range, Range(block3));
    }

    cdn_.server->RemoveFault(fault);
    ASSERT_EQ(Container()->Remove(&cdn_.file.eKey), 0);
    corrupt.listener = -1;
    cdn_.server->AddFault(corrupt);
    cdn_.server->ClearLog();
    EXPECT_EQ(Run(cdn_.ESpan(2, 3).offset, cdn_.ESpan(2, 5).size, header),
              QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("Failed to make e-span ("));
    EXPECT_TRUE(log_.Contains("Failed to make file resident. C-Key: "));
    EXPECT_FALSE(Resident(block3));
    EXPECT_TRUE(Resident(cdn_.ESpan(2, 3)));
    EXPECT_TRUE(Resident(cdn_.ESpan(4, 5)));
}

// What the caller sees for requests that cannot be served.
TEST_F(MakeResident, RefusalsAndFailures) {
    const uint32_t eSize = cdn_.file.eSize;
    struct Case {
        const char* name;
        uint32_t offset, size;
        bool withHeader;
        quonResult result;
        const char* line;
    };
    const Case cases[] = {
        {"one byte past the end", 1, eSize, true, QUON_RESULT_INVALID_PARAMETER,
         "Requested make resident span lies outside the bounds of the file."},
        {"offset past the end", eSize + 1, 0, true, QUON_RESULT_INVALID_PARAMETER,
         "Requested make resident span lies outside the bounds of the file."},
        {"offset at the end", eSize, 0, true, QUON_RESULT_INVALID_PARAMETER,
         "Invalid e-span requested for residency."},
        {"a span without header", 100, 10, false, QUON_RESULT_INVALID_PARAMETER,
         "Cannot make span resident without an encoding header."},
    };
    const HeaderRef header = CachedHeader();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        EXPECT_EQ(Run(c.offset, c.size, c.withHeader ? header : HeaderRef()), c.result);
        EXPECT_TRUE(log_.Contains(c.line));
    }

    {
        quonInstance offline;  // its downloads were never started
        uint64_t op = 0;
        {
            auto state = offline.registry.Launch<quonAsyncFileMakeResidentState>(nullptr, nullptr);
            state.object->Setup(Target(), HeaderRef(), 0, 0, nullptr, nullptr, nullptr);
            op = state.object->opId;
        }
        EXPECT_EQ(offline.registry.WaitForResult(nullptr, op), QUON_RESULT_NOT_SUPPORTED);
        EXPECT_TRUE(log_.Contains(
            "Make-resident functionality is not supported when downloading is disabled."));
    }

    quonFileTarget unknown = Target();
    unknown.eKey[0] ^= 0xFF;
    EXPECT_EQ(Run(0, 0, HeaderRef(), nullptr, &unknown), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(SortedRanges().empty());
}

// A file above 128 MiB without a known header first looks for the header in
// the container; without one the whole file is asked for, here of the CDN
// object the caller names (no index lookup), which no server has: 7.
TEST_F(MakeResident, ALargeFileLooksForItsHeaderFirst) {
    quonFileTarget large = Target();
    large.eKey[0] ^= 0x5A;
    large.eSize = 200u << 20;
    large.cSize = 300u << 20;
    uint8_t object[16];
    for (int i = 0; i < 16; ++i) object[i] = static_cast<uint8_t>(0xA0 + i);
    uint64_t op = 0;
    {
        auto state =
            cdn_.instance->registry.Launch<quonAsyncFileMakeResidentState>(nullptr, nullptr);
        state.object->Setup(large, HeaderRef(), 0, 0, nullptr, nullptr, object);
        op = state.object->opId;
    }
    EXPECT_EQ(cdn_.instance->registry.WaitForResult(nullptr, op), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("Failed to read encoding header in file make resident."));
    const auto requests = cdn_.DataRequests();
    ASSERT_FALSE(requests.empty());
    char hex[33];
    zcKeyToHexString(hex, object);
    for (const auto& e : requests) {
        EXPECT_NE(e.path.find(hex), std::string::npos) << e.path;
        EXPECT_EQ(e.range, "bytes=0-" + std::to_string(large.eSize - 1));
    }
}

// A make-resident cancelled while its range is stalled on the server ends
// with 2 and leaves no span stream behind.
TEST_F(MakeResident, CancelWhileDownloading) {
    Fault stall;
    stall.kind = FaultKind::Stall;
    stall.pathPattern = "*/data/*";
    cdn_.server->AddFault(stall);
    // The requests that have arrived so far (the index downloads).
    size_t arrived = 0;
    while (cdn_.server->WaitForArrivals(arrived + 1, std::chrono::milliseconds(0))) ++arrived;
    uint64_t op = 0;
    {
        auto state =
            cdn_.instance->registry.Launch<quonAsyncFileMakeResidentState>(nullptr, nullptr);
        state.object->Setup(Target(), HeaderRef(), 0, 0, nullptr, nullptr, nullptr);
        op = state.object->opId;
    }
    ASSERT_TRUE(cdn_.server->WaitForArrivals(arrived + 1, std::chrono::seconds(30)));
    cdn_.instance->ScheduleCancel(&op, 1);
    EXPECT_EQ(cdn_.instance->registry.WaitForResult(nullptr, op), QUON_RESULT_CANCELLED);
    EXPECT_EQ(cdn_.instance->registry.Count(), 0u);
}

}  // namespace
