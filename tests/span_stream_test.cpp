// Span streams of a made build, served by the platform server, into the
// main container: the spans are stored and decoded, bad or missing ones are
// reported to the starter, and the server that sent bad bytes is told.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/test_root.h"
#include "quon/src/async_state/async_span_stream_state.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/instance.h"
#include "quon/src/testing/log_capture.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"

namespace {

namespace fs = std::filesystem;
using platform_server::Fault;
using platform_server::FaultKind;
using Spans = std::vector<std::pair<uint32_t, uint32_t>>;

void AnswerLoopback(void*, const char*, const char*, int32_t, quonHostAnswerFunction answer,
                    void* context) {
    const char* address = "127.0.0.1";
    answer(context, &address, 1);
}

std::string RandomText(size_t n, uint32_t seed) {
    // Compressible but not trivially: words from a small alphabet.
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + random() % 16);
    return s;
}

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
    static constexpr const char* kESpec = "b:{1K*=z}";

    void SetUp() override {
        fs::create_directories(root_.str() + "/input");
        content_ = RandomText(8 * 1024, 3);
        std::ofstream(root_.str() + "/input/file", std::ios::binary) << content_;
        make_build::Options options;
        options.input = root_.str() + "/input";
        options.output = root_.str() + "/cdn";
        options.cdnPath = "prod";
        options.eSpec = kESpec;
        std::string error;
        ASSERT_TRUE(make_build::MakeBuild(options, &build_, &error)) << error;
        ASSERT_EQ(build_.files.size(), 1u);
        file_ = build_.files[0];
        // The encoded file as the archive holds it, for the header and offsets.
        char keyPath[39];
        quonFormatCdnKeyPath(keyPath, build_.archives[file_.archive]);
        std::ifstream in(options.output + "/prod/data/" + keyPath, std::ios::binary);
        std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        encoded_.assign(archive.begin() + file_.offset,
                        archive.begin() + file_.offset + file_.eSize);
        header_ = quonEncodingHeaderCreate(file_.eKey.bytes, 16, encoded_.data(), file_.eSize,
                                           &headerSize_, nullptr);
        ASSERT_NE(header_, nullptr);
        blockOffsets_.push_back(headerSize_);
        for (uint32_t i = 0; i < header_->blockCount; ++i)
            blockOffsets_.push_back(blockOffsets_.back() + header_->blocks[i].encodedSize);

        server_ = std::make_unique<platform_server::Server>(options.output);
        a_ = server_->AddListener();
        b_ = server_->AddListener();
        instance_ = std::make_unique<quonInstance>();
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        container_ = new (block) quonMemoryContainer();
        instance_->mainContainer = container_;
        ASSERT_EQ(instance_->CreateDefaultScheduler(1, 0, 0), 0);
    }
    void TearDown() override {
        instance_.reset();
        quonEncodingHeaderDestroy(header_);
    }

    void StartDownloads() {
        for (uint32_t l : {a_, b_})
            urls_.push_back("http://node" + std::to_string(l) +
                            ".test:" + std::to_string(server_->Port(l)));
        for (const std::string& u : urls_) pointers_.push_back(u.c_str());
        params_.cdnConfigKey = build_.cdnConfigKey;
        params_.cdnPath = "prod";
        params_.cdnServerUrls = pointers_.data();
        params_.cdnServerUrlCount = static_cast<uint32_t>(pointers_.size());
        params_.hostResolveCallback = AnswerLoopback;
        ASSERT_EQ(instance_->downloadQueue.Initialize(&params_), 0);
    }

    quonFileInfo Info() const {
        quonFileInfo info{};
        std::memcpy(info.cKey, file_.cKey.bytes, 16);
        std::memcpy(info.eKey, file_.eKey.bytes, 16);
        info.contentSize = static_cast<uint32_t>(file_.cSize);
        info.encodedSize = file_.eSize;
        info.eSpec = kESpec;
        info.eKeyLength = 16;
        return info;
    }
    // The encoded span of blocks [first, end) and the decoded span it covers.
    quonSpan ESpan(uint32_t first, uint32_t end) const {
        return {blockOffsets_[first], blockOffsets_[end] - blockOffsets_[first]};
    }
    static quonSpan CSpan(uint32_t first, uint32_t end) {
        return {first * 1024, (end - first) * 1024};
    }

    // Launches and initialises a stream; answers its op id.
    uint64_t Stream(quonSpan eSpan, quonSpan cSpan, quonEncodingHeader* header, void* destination) {
        auto state = instance_->registry.Launch<quonAsyncSpanStreamState>(nullptr, nullptr);
        state.object->Initialize(Info(), build_.archives[file_.archive], file_.offset, eSpan, cSpan,
                                 header, nullptr, nullptr, Report::Take, &report_, 0, destination);
        return state.object->opId;
    }
    quonResult Result(uint64_t op) { return instance_->registry.WaitForResult(nullptr, op); }
    bool Resident(quonSpan span) { return container_->IsSpanResident(&file_.eKey, span); }

    quon_testing::LogCapture log_;
    platform::ScopedTestRoot root_{"span_streams"};
    make_build::Build build_;
    make_build::File file_;
    std::string content_;
    std::vector<uint8_t> encoded_;
    quonEncodingHeader* header_ = nullptr;
    uint32_t headerSize_ = 0;
    std::vector<uint32_t> blockOffsets_;
    std::unique_ptr<platform_server::Server> server_;
    uint32_t a_ = 0, b_ = 0;
    std::vector<std::string> urls_;
    std::vector<const char*> pointers_;
    quonInstanceParams params_;
    std::unique_ptr<quonInstance> instance_;
    quonMemoryContainer* container_ = nullptr;
    Report report_;
};

// A span inside the file: its blocks are stored, decoded into the buffer and
// asked for as one range of the archive.
TEST_F(SpanStreams, ASpanIsStoredAndDecoded) {
    StartDownloads();
    const quonSpan eSpan = ESpan(2, 5);
    std::string out(3 * 1024, '\0');
    ASSERT_EQ(Result(Stream(eSpan, CSpan(2, 5), header_, out.data())), 0);
    EXPECT_EQ(report_.calls, 1);
    EXPECT_EQ(report_.result, 0);
    EXPECT_TRUE(report_.bad.empty());
    EXPECT_EQ(report_.header, header_);  // the starter's own
    EXPECT_EQ(out, content_.substr(2 * 1024, 3 * 1024));
    EXPECT_TRUE(Resident(eSpan));
    EXPECT_FALSE(Resident(ESpan(1, 2)));
    ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(30)));
    const auto log = server_->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=" + std::to_string(file_.offset + eSpan.offset) + "-" +
                                std::to_string(file_.offset + eSpan.offset + eSpan.size - 1));
}

// The whole file without a header from the starter: the streamer's header
// goes to the starter, who owns it.
TEST_F(SpanStreams, TheParsedHeaderGoesToTheStarter) {
    StartDownloads();
    std::string out(content_.size(), '\0');
    ASSERT_EQ(Result(Stream({0, file_.eSize}, {0, static_cast<uint32_t>(content_.size())}, nullptr,
                            out.data())),
              0);
    EXPECT_EQ(out, content_);
    ASSERT_NE(report_.header, nullptr);
    EXPECT_EQ(report_.header->blockCount, header_->blockCount);
    quonEncodingHeaderDestroy(report_.header);
    EXPECT_TRUE(container_->IsFileResident(&file_.eKey));
}

// A corrupt block: 8 with that block as the one bad span, which stays
// non-resident, and the server that sent it is retired for a while.
TEST_F(SpanStreams, ACorruptBlockIsReportedWithItsServer) {
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = file_.offset + blockOffsets_[3] + 10;
    corrupt.length = 4;
    server_->AddFault(corrupt);
    StartDownloads();
    std::string out(3 * 1024, '\0');
    EXPECT_EQ(Result(Stream(ESpan(2, 5), CSpan(2, 5), header_, out.data())), 8);
    EXPECT_EQ(report_.result, 8);
    const quonSpan bad = ESpan(3, 4);
    EXPECT_EQ(report_.bad, (Spans{{bad.offset, bad.size}}));
    EXPECT_FALSE(Resident(bad));
    EXPECT_TRUE(Resident(ESpan(2, 3)));
    EXPECT_TRUE(Resident(ESpan(4, 5)));
    quonDownloadServerSet& set = instance_->downloadQueue.Resolver()->serverSet;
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
        container_->Close();
        report_ = Report();
        server_->ClearFaults();
        server_->AddFault(row.fault);
        if (urls_.empty()) StartDownloads();
        const quonSpan eSpan = ESpan(1, 6);
        std::string out(5 * 1024, '\0');
        EXPECT_EQ(Result(Stream(eSpan, CSpan(1, 6), header_, out.data())), row.result);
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
    std::string out(content_.size(), '\0');
    EXPECT_EQ(Result(Stream(ESpan(0, 1), CSpan(0, 1), header_, out.data())), 3);
    EXPECT_EQ(report_.calls, 1);
    EXPECT_EQ(report_.result, 3);
    report_ = Report();

    StartDownloads();
    const quonSpan misaligned{ESpan(1, 2).offset + 1, 100};
    EXPECT_NE(Result(Stream(misaligned, CSpan(1, 2), header_, out.data())), 0);
    EXPECT_TRUE(log_.Contains("Failed to prepare file streamer. Error ("));
    report_ = Report();

    instance_->downloadQueue.concurrencyLimit = 0;  // the request stays in line
    const uint64_t op = Stream(ESpan(0, 2), CSpan(0, 2), header_, out.data());
    instance_->ScheduleCancel(&op, 1);
    EXPECT_EQ(Result(op), QUON_RESULT_CANCELLED);
    EXPECT_EQ(report_.calls, 1);
    EXPECT_EQ(report_.result, QUON_RESULT_CANCELLED);
    EXPECT_TRUE(report_.bad.empty());
    EXPECT_EQ(server_->RequestCount(), 0u);
}

}  // namespace
