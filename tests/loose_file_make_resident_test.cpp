// Loose files of a made build completed from the platform server in each
// storage mode: a file with nothing resident comes in one stream, one with
// resident parts only in the missing blocks, a corrupt block is fetched
// again from the other server, and a file the CDN indices do not know fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_loose_file_make_resident_state.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "tests/support/cdn_build.h"

namespace {

namespace fs = std::filesystem;
using platform_server::Fault;
using platform_server::FaultKind;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LooseMakeResident : public ::testing::TestWithParam<uint8_t> {
protected:
    LooseMakeResident()
        : cdn_("loose_make_resident", korvalen_testing::CompressibleText(16 * 1024, 5),
               "b:{1K*=z}") {}
    void SetUp() override {
        ASSERT_TRUE(cdn_.ok);
        ASSERT_NE(cdn_.header, nullptr);
        cdn_.StartDownloads();
        cdn_.LoadIndices();
        install_ = cdn_.Root() + "/install";
        ASSERT_EQ(storage_.Initialize(cdn_.instance.get(), "prod", nullptr, install_.c_str(),
                                      GetParam(), nullptr, nullptr),
                  0);
        ASSERT_EQ(storage_.mode, GetParam());
        record_.info = cdn_.Info();
        record_.path = "data/file.bin";
        record_.storageKey = GetParam() == QUON_LOOSE_RESIDENCY_CONTAINER
                                 ? quonComputeResidencyKey(cdn_.file.cKey.bytes, "data/file.bin")
                                 : cdn_.file.cKey;
    }
    void TearDown() override {
        cdn_.instance->registry.CancelAll();
        storage_.Close();
    }

    struct Progress {
        uint64_t encodedDone = 0, encodedTotal = 0, decodedDone = 0, decodedTotal = 0;
        static void Take(void* user, uint64_t eDone, uint64_t eTotal, uint64_t cDone,
                         uint64_t cTotal) {
            *static_cast<Progress*>(user) = {eDone, eTotal, cDone, cTotal};
        }
    };

    quonResult MakeResident(const quonLooseFileRecord& record,
                            quonAsyncLooseFileMakeResidentState::EntryRef header = {}) {
        uint64_t op = 0;
        {
            auto state = cdn_.instance->registry.Launch<quonAsyncLooseFileMakeResidentState>(
                nullptr, nullptr);
            state.object->Initialize(&storage_, record, header, Progress::Take, &progress_);
            op = state.object->opId;
        }
        return cdn_.instance->registry.WaitForResult(nullptr, op);
    }
    // The decoded file as the install sees it.
    std::string Installed() {
        if (GetParam() == QUON_LOOSE_HARD_LINK_CONTAINER) {
            const std::string path = install_ + "/" + record_.path;
            EXPECT_EQ(storage_.hardLinkContainer->CreateHardLink(path.c_str(), record_.storageKey),
                      0);
        }
        return ReadFile(install_ + "/" + record_.path);
    }
    // Where the file's bytes are written.
    std::string DataPath() {
        if (GetParam() != QUON_LOOSE_HARD_LINK_CONTAINER) return install_ + "/" + record_.path;
        char hex[33];
        zcKeyToHexString(hex, record_.storageKey.bytes);
        const std::string h(hex);
        return cdn_.Root() + "/storage/hardlink/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
    }
    // The ranges asked for, sorted: streams run in parallel, so the log
    // holds them in the order they arrived.
    std::vector<std::string> DataRanges() {
        std::vector<std::string> out;
        for (const auto& e : cdn_.DataRequests()) out.push_back(e.range);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string Range(quonSpan eSpan) const {
        const uint64_t begin = cdn_.file.offset + eSpan.offset;
        return "bytes=" + std::to_string(begin) + "-" + std::to_string(begin + eSpan.size - 1);
    }
    bool WhollyResident() {
        quonLooseSpan spans[2];
        const uint32_t n = storage_.QueryResidentSpans(record_.storageKey, spans, 2,
                                                       {0, record_.info.contentSize});
        return n == 1 && spans[0].offset == 0 && spans[0].size == record_.info.contentSize;
    }

    tarn::log::LogCapture log_;
    korvalen_testing::CdnBuild cdn_;
    std::string install_;
    quonLooseFileStorage storage_;
    quonLooseFileRecord record_;
    Progress progress_;
};

// Nothing resident: no e-header fetch, one stream over the whole encoded
// file, the content in place and (with a container) recorded resident.
TEST_P(LooseMakeResident, AFileWithNothingResidentComesInOneStream) {
    ASSERT_EQ(MakeResident(record_), 0);
    EXPECT_EQ(DataRanges(), std::vector<std::string>{Range({0, cdn_.file.eSize})});
    EXPECT_EQ(progress_.encodedDone, cdn_.file.eSize);
    EXPECT_EQ(progress_.encodedTotal, cdn_.file.eSize);
    EXPECT_EQ(progress_.decodedTotal, cdn_.content.size());
    if (GetParam() != QUON_LOOSE_CONTAINERLESS) {
        EXPECT_TRUE(WhollyResident());
    }
    EXPECT_EQ(Installed(), cdn_.content);
}

// Resident parts are skipped: with the e-header in the storage's cache only
// the blocks holding the missing decoded ranges are asked for (block-aligned,
// one request per run that is not worth merging), and a complete file asks
// for nothing at all.
TEST_P(LooseMakeResident, OnlyTheMissingBlocksAreFetched) {
    if (GetParam() == QUON_LOOSE_CONTAINERLESS)
        GTEST_SKIP() << "containerless storage records no residency";
    ASSERT_EQ(MakeResident(record_), 0);
    cdn_.server->ClearLog();
    ASSERT_EQ(MakeResident(record_), 0);
    EXPECT_TRUE(DataRanges().empty());

    // Damage blocks 2, 3 and 5 on disk and forget them: a range inside
    // blocks 2..3 and one inside block 5.
    {
        std::fstream f(DataPath(), std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(2 * 1024 + 100);
        f << std::string(1500, '#');
        f.seekp(5 * 1024 + 10);
        f << std::string(20, '#');
    }
    ASSERT_EQ(storage_.MarkNonResident(&record_, 2 * 1024 + 100, 1500), 0);
    ASSERT_EQ(storage_.MarkNonResident(&record_, 5 * 1024 + 10, 20), 0);
    cdn_.server->ClearLog();
    ASSERT_EQ(MakeResident(record_), 0);
    std::vector<std::string> expected{Range(cdn_.ESpan(2, 4)), Range(cdn_.ESpan(5, 6))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(DataRanges(), expected);
    EXPECT_EQ(progress_.encodedTotal, cdn_.ESpan(2, 4).size + cdn_.ESpan(5, 6).size);
    EXPECT_EQ(progress_.decodedTotal, 3u * 1024);
    EXPECT_EQ(progress_.decodedDone, 3u * 1024);
    EXPECT_TRUE(WhollyResident());
    EXPECT_EQ(Installed(), cdn_.content);
}

// A block corrupted by one server: a warning, the block fetched again from
// the other server, and success.
TEST_P(LooseMakeResident, ACorruptBlockIsFetchedAgainElsewhere) {
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = cdn_.file.offset + cdn_.blockOffsets[4] + 3;
    corrupt.length = 2;
    corrupt.firstN = 1;
    cdn_.server->AddFault(corrupt);
    ASSERT_EQ(MakeResident(record_), 0);
    EXPECT_TRUE(log_.Contains("Failed to make c-span (0, 16384) resident."));
    const auto requests = cdn_.DataRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, Range({0, cdn_.file.eSize}));
    EXPECT_EQ(requests[1].range, Range(cdn_.ESpan(4, 5)));
    EXPECT_NE(requests[0].listener, requests[1].listener);
    if (GetParam() != QUON_LOOSE_CONTAINERLESS) {
        EXPECT_TRUE(WhollyResident());
    }
    EXPECT_EQ(Installed(), cdn_.content);
}

// A file that no CDN index knows, and a block that every server corrupts.
TEST_P(LooseMakeResident, Failures) {
    quonLooseFileRecord unknown = record_;
    unknown.info.eKey[0] ^= 0xFF;
    EXPECT_EQ(MakeResident(unknown), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(DataRanges().empty());

    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = cdn_.file.offset + cdn_.blockOffsets[7];
    corrupt.length = 1;
    cdn_.server->AddFault(corrupt);
    EXPECT_EQ(MakeResident(record_), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("Failed to make loose file resident. C-Key: "));
    if (GetParam() != QUON_LOOSE_CONTAINERLESS) {
        EXPECT_FALSE(WhollyResident());
    }
}

// Cancelled while its stream is arriving (slowly): the stream is cancelled
// and the state ends with 2.
TEST_P(LooseMakeResident, CancelWhileStreaming) {
    Fault slow;
    slow.kind = FaultKind::Throttle;
    slow.rate = 2000;
    slow.pathPattern = "*/data/*";
    cdn_.server->AddFault(slow);
    struct Arrival {
        std::mutex lock;
        std::condition_variable changed;
        bool started = false;
        static void Take(void* user, uint64_t encodedDone, uint64_t, uint64_t, uint64_t) {
            auto* self = static_cast<Arrival*>(user);
            if (encodedDone == 0) return;
            std::lock_guard<std::mutex> hold(self->lock);
            self->started = true;
            self->changed.notify_all();
        }
    } arrival;
    uint64_t op = 0;
    {
        auto state =
            cdn_.instance->registry.Launch<quonAsyncLooseFileMakeResidentState>(nullptr, nullptr);
        state.object->Initialize(&storage_, record_, {}, Arrival::Take, &arrival);
        op = state.object->opId;
    }
    {
        std::unique_lock<std::mutex> hold(arrival.lock);
        ASSERT_TRUE(arrival.changed.wait_for(hold, std::chrono::seconds(30),
                                             [&] { return arrival.started; }));
    }
    quonCancelAsyncOp(cdn_.instance.get(), op);
    EXPECT_EQ(cdn_.instance->registry.WaitForResult(nullptr, op), QUON_RESULT_CANCELLED);
}

std::string ModeName(const ::testing::TestParamInfo<uint8_t>& info) {
    static const char* const kNames[] = {"containerless", "hard_link", "residency"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, LooseMakeResident,
                         ::testing::Values(QUON_LOOSE_CONTAINERLESS, QUON_LOOSE_HARD_LINK_CONTAINER,
                                           QUON_LOOSE_RESIDENCY_CONTAINER),
                         ModeName);

}  // namespace
