// Span streams of a made build, served by the platform server, into the
// main container: the spans are stored and decoded, bad or missing ones are
// reported to the starter, and the server that sent bad bytes is told.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/async_state/async_span_stream_state.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "tests/support/cdn_build.h"
#include "wyx/src/wyx.h"

namespace {

using platform_server::Fault;
using platform_server::FaultKind;
using Spans = std::vector<std::pair<uint32_t, uint32_t>>;

// What the starter's completion received.
struct Report {
    int calls = 0;
    quonResult result = 0xFF;
    uint32_t server = 0;
    quonEncodingHeader* header = nullptr;
    Spans bad;
    static void Take(void* user, quonResult result, uint32_t server, quonEncodingHeader* header,
                     const quonSpan* spans, uint32_t count) {
        auto* r = static_cast<Report*>(user);
        ++r->calls;
        r->result = result;
        r->server = server;
        r->header = header;
        for (uint32_t i = 0; i < count; ++i) r->bad.push_back({spans[i].offset, spans[i].size});
    }
};

class SpanStreams : public ::testing::Test {
protected:
    SpanStreams()
        : cdn_("span_streams", korvalen_testing::CompressibleText(8 * 1024, 3), "b:{1K*=z}") {}
    void SetUp() override {
        ASSERT_TRUE(cdn_.ok);
        ASSERT_NE(cdn_.header, nullptr);
    }

    static quonSpan CSpan(uint32_t first, uint32_t end) {
        return {first * 1024, (end - first) * 1024};
    }
    quonSpan ESpan(uint32_t first, uint32_t end) const { return cdn_.ESpan(first, end); }

    // Launches and initialises a stream (the archive and offset from the
    // build); answers its op id.
    uint64_t Stream(quonSpan eSpan, quonSpan cSpan, quonEncodingHeader* header, void* destination) {
        auto state = cdn_.instance->registry.Launch<quonAsyncSpanStreamState>(nullptr, nullptr);
        state.object->Initialize(Info(), cdn_.build.archives[cdn_.file.archive], cdn_.file.offset,
                                 eSpan, cSpan, header, nullptr, nullptr, Report::Take, &report_, 0,
                                 destination);
        return state.object->opId;
    }
    quonResult Result(uint64_t op) { return cdn_.instance->registry.WaitForResult(nullptr, op); }
    bool Resident(quonSpan span) { return cdn_.Resident(span); }
    quonFileInfo Info() const { return cdn_.Info(); }
    void StartDownloads() { cdn_.StartDownloads(); }

    tarn::log::LogCapture log_;
    korvalen_testing::CdnBuild cdn_;
    Report report_;
};

// A span inside the file: its blocks are stored, decoded into the buffer and
// asked for as one range of the archive.
TEST_F(SpanStreams, ASpanIsStoredAndDecoded) {
    StartDownloads();
    const quonSpan eSpan = ESpan(2, 5);
    std::string out(3 * 1024, '\0');
    ASSERT_EQ(Result(Stream(eSpan, CSpan(2, 5), cdn_.header, out.data())), 0);
    EXPECT_EQ(report_.calls, 1);
    EXPECT_EQ(report_.result, 0);
    EXPECT_TRUE(report_.bad.empty());
    EXPECT_EQ(report_.header, cdn_.header);  // the starter's own
    EXPECT_EQ(out, cdn_.content.substr(2 * 1024, 3 * 1024));
    EXPECT_TRUE(Resident(eSpan));
    EXPECT_FALSE(Resident(ESpan(1, 2)));
    ASSERT_TRUE(cdn_.server->WaitForRequests(1, std::chrono::seconds(30)));
    const auto log = cdn_.server->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=" + std::to_string(cdn_.file.offset + eSpan.offset) + "-" +
                                std::to_string(cdn_.file.offset + eSpan.offset + eSpan.size - 1));
}

// The whole file without a header from the starter: the streamer's header
// goes to the starter, who owns it.
TEST_F(SpanStreams, TheParsedHeaderGoesToTheStarter) {
    StartDownloads();
    std::string out(cdn_.content.size(), '\0');
    ASSERT_EQ(Result(Stream({0, cdn_.file.eSize}, {0, static_cast<uint32_t>(cdn_.content.size())},
                            nullptr, out.data())),
              0);
    EXPECT_EQ(out, cdn_.content);
    ASSERT_NE(report_.header, nullptr);
    EXPECT_EQ(report_.header->blockCount, cdn_.header->blockCount);
    quonEncodingHeaderDestroy(report_.header);
    EXPECT_TRUE(cdn_.container->IsFileResident(&cdn_.file.eKey));
}

// A corrupt block: 8 with that block as the one bad span, which stays
// non-resident, and the server that sent it is retired for a while.
TEST_F(SpanStreams, ACorruptBlockIsReportedWithItsServer) {
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = cdn_.file.offset + cdn_.blockOffsets[3] + 10;
    corrupt.length = 4;
    cdn_.server->AddFault(corrupt);
    StartDownloads();
    std::string out(3 * 1024, '\0');
    EXPECT_EQ(Result(Stream(ESpan(2, 5), CSpan(2, 5), cdn_.header, out.data())), 8);
    EXPECT_EQ(report_.result, 8);
    const quonSpan bad = ESpan(3, 4);
    EXPECT_EQ(report_.bad, (Spans{{bad.offset, bad.size}}));
    EXPECT_FALSE(Resident(bad));
    EXPECT_TRUE(Resident(ESpan(2, 3)));
    EXPECT_TRUE(Resident(ESpan(4, 5)));
    quonDownloadServerSet& set = cdn_.instance->downloadQueue.Resolver()->serverSet;
    std::lock_guard<std::mutex> hold(set.lock);
    quonDownloadServerNode* node = set.FindNode(report_.server);
    ASSERT_NE(node, nullptr);
    EXPECT_GT(node->retirementRemaining, 0u);
}

// Transfers that end early or fail: the missing part comes back as bad
// spans with the download's own failure when it has one.
TEST_F(SpanStreams, FailedTransfersReportWhatIsMissing) {
    struct Row {
        const char* name;
        Fault fault;
        quonResult result;
    };
    Fault close;
    close.kind = FaultKind::CloseAfter;
    close.bytes = 1500;
    Fault missing;
    missing.kind = FaultKind::Status;
    missing.status = 404;
    Fault broken;
    broken.kind = FaultKind::Status;
    broken.status = 500;
    Fault wholeObject;
    wholeObject.kind = FaultKind::IgnoreRange;
    for (const Row& row : {Row{"closed mid-body", close, 1}, Row{"not found", missing, 6},
                           Row{"server error", broken, 1}, Row{"range ignored", wholeObject, 1}}) {
        SCOPED_TRACE(row.name);
        cdn_.container->Close();
        report_ = Report();
        cdn_.server->ClearFaults();
        cdn_.server->AddFault(row.fault);
        if (!cdn_.instance->downloadQueue.Enabled()) StartDownloads();
        const quonSpan eSpan = ESpan(1, 6);
        std::string out(5 * 1024, '\0');
        EXPECT_EQ(Result(Stream(eSpan, CSpan(1, 6), cdn_.header, out.data())), row.result);
        ASSERT_EQ(report_.calls, 1);
        ASSERT_FALSE(report_.bad.empty());
        // Whatever was not stored is reported, up to the end of the span.
        EXPECT_EQ(report_.bad.back().first + report_.bad.back().second, eSpan.offset + eSpan.size);
        EXPECT_FALSE(Resident({report_.bad.back().first, 1}));
    }
}

// Refusals that never reach a server: downloading off, a span off the
// block boundaries, and a cancel while the request still waits in line.
TEST_F(SpanStreams, OffMisalignedAndCancelledWhileWaiting) {
    std::string out(cdn_.content.size(), '\0');
    EXPECT_EQ(Result(Stream(ESpan(0, 1), CSpan(0, 1), cdn_.header, out.data())), 3);
    EXPECT_EQ(report_.calls, 1);
    EXPECT_EQ(report_.result, 3);
    report_ = Report();

    StartDownloads();
    const quonSpan misaligned{ESpan(1, 2).offset + 1, 100};
    EXPECT_NE(Result(Stream(misaligned, CSpan(1, 2), cdn_.header, out.data())), 0);
    EXPECT_TRUE(log_.Contains("Failed to prepare file streamer. Error ("));
    report_ = Report();

    cdn_.instance->downloadQueue.concurrencyLimit = 0;  // the request stays in line
    const uint64_t op = Stream(ESpan(0, 2), CSpan(0, 2), cdn_.header, out.data());
    cdn_.instance->ScheduleCancel(&op, 1);
    EXPECT_EQ(Result(op), QUON_RESULT_CANCELLED);
    EXPECT_EQ(report_.calls, 1);
    EXPECT_EQ(report_.result, QUON_RESULT_CANCELLED);
    EXPECT_TRUE(report_.bad.empty());
    EXPECT_EQ(cdn_.server->RequestCount(), 0u);
}

// Loose streams of the whole file into a containerless install.
class SpanStreamsLoose : public SpanStreams {
protected:
    void SetUp() override {
        SpanStreams::SetUp();
        StartDownloads();
        install_ = cdn_.Root() + "/install";
        std::filesystem::create_directories(install_);
        storage_.mode = QUON_LOOSE_CONTAINERLESS;
        storage_.installDirectory = install_;
        storage_.instance = cdn_.instance.get();
        // The install file is written through the instance's asynchronous file I/O.
        wyxInstanceParams params;
        io_.reset(wyxCreate(&params, nullptr));
        cdn_.instance->ioContext = io_.get();
        record_.info = Info();
        record_.path = "file";
    }
    void TearDown() override {
        cdn_.instance->ioContext = nullptr;
        SpanStreams::TearDown();
    }
    // Streams the whole file into the install through the storage; answers
    // the op's result.
    quonResult StreamWhole(quonContainer* headers) {
        storage_.eHeaderCache = headers;
        uint64_t op = 0;
        {
            auto state = cdn_.instance->registry.Launch<quonAsyncSpanStreamState>(nullptr, nullptr);
            state.object->InitializeLoose(&storage_, &record_, Info(),
                                          cdn_.build.archives[cdn_.file.archive], cdn_.file.offset,
                                          {0, cdn_.file.eSize},
                                          {0, static_cast<uint32_t>(cdn_.content.size())}, nullptr,
                                          nullptr, nullptr, Report::Take, &report_, 0);
            op = state.object->opId;
        }
        return Result(op);
    }
    std::unique_ptr<wyxInstance, void (*)(wyxInstance*)> io_{nullptr, wyxDestroy};
    std::string install_;
    quonLooseFileStorage storage_;
    quonLooseFileRecord record_;
};

// In loose mode the decoded content goes into the install's file and the
// e-header into the storage's own container; the main container keeps
// nothing.
TEST_F(SpanStreamsLoose, LooseStreamsWriteTheInstallFile) {
    quonMemoryContainer headers;
    ASSERT_EQ(StreamWhole(&headers), 0);
    EXPECT_EQ(report_.result, 0);
    quonEncodingHeaderDestroy(report_.header);  // the streamer's, handed over
    // A new file waits beside its path until the storage finishes it whole.
    EXPECT_FALSE(std::filesystem::exists(install_ + "/file"));
    EXPECT_EQ(storage_.FinishFile(&record_), 0);
    std::ifstream in(install_ + "/file", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(written, cdn_.content);
    EXPECT_TRUE(headers.IsFileResident(&cdn_.file.eKey));
    EXPECT_FALSE(cdn_.container->IsFileResident(&cdn_.file.eKey));
}

// A streamer that ends with a failure of its own and no bad span (here the
// e-header cache refuses the header) makes the stream fail with that result:
// every byte arrived, yet the starter must not count the file as stored.
TEST_F(SpanStreamsLoose, AStreamerFailureWithoutBadSpansIsTheResult) {
    struct RefusingHeaders : quonMemoryContainer {
        quonResult ReserveAndWrite(const quonKey*, const void*, uint32_t) override {
            return QUON_RESULT_CONTAINER_LOCKED;
        }
    } headers;
    EXPECT_EQ(StreamWhole(&headers), QUON_RESULT_CONTAINER_LOCKED);
    EXPECT_EQ(report_.calls, 1);
    EXPECT_EQ(report_.result, QUON_RESULT_CONTAINER_LOCKED);
    EXPECT_TRUE(report_.bad.empty());
    quonEncodingHeaderDestroy(report_.header);
    EXPECT_TRUE(log_.Contains("Failed to write streamed loose file eHeader data for key '"));
}

}  // namespace
