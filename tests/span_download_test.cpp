// Span downloads from the platform server: a range of an encoded file into a
// buffer; a server that breaks off, ends short or stalls leaves only the
// missing bytes to be asked of another server, and only a complete range
// succeeds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/async_state/async_span_download_state.h"
#include "quon/src/download/download_curl.h"
#include "tests/support/cdn_tree.h"

namespace {

using korvalen_testing::CdnTree;
using platform_server::Fault;
using platform_server::FaultKind;

class SpanDownloads : public ::testing::Test {
protected:
    SpanDownloads() : t_("span_downloads", {3u << 20}, "b:{256K*=n}") {}
    void SetUp() override {
        ASSERT_TRUE(t_.ok);
        file_ = t_.build.files[0];
        std::ifstream in(t_.options.output + t_.ArchivePath(0), std::ios::binary);
        archive_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_GE(archive_.size(), uint64_t{file_.offset} + file_.eSize);
        // A stalled transfer is given up after one second.
        saved_ = quonGetCurlDownloaderSettings();
        quonGetCurlDownloaderSettings().lowSpeedTimeSeconds = 1;
        quonGetCurlDownloaderSettings().lowSpeedLimit = 1000;
    }
    void TearDown() override { quonGetCurlDownloaderSettings() = saved_; }

    quonKey EKey() const { return file_.eKey; }
    // Launches a download of the file's encoded span, at its known location
    // in the archive unless `locate`.
    uint64_t Download(uint32_t offset, uint32_t size, bool locate = false) {
        out_.assign(size, '\0');
        auto state = t_.instance->registry.Launch<quonAsyncSpanDownloadState>(nullptr, nullptr);
        const quonKey archive = locate ? quonKey{} : t_.build.archives[file_.archive];
        state.object->Initialize(EKey(), offset, size, out_.data(), Progress, &progressCalls_,
                                 archive, locate ? 0 : file_.offset);
        return state.object->opId;
    }
    quonResult Wait(uint64_t op) { return t_.instance->registry.WaitForResult(nullptr, op); }
    std::string Expected(uint32_t offset, uint32_t size) const {
        return archive_.substr(file_.offset + offset, size);
    }
    static std::string Range(uint64_t first, uint64_t size) {
        return "bytes=" + std::to_string(first) + "-" + std::to_string(first + size - 1);
    }
    static void Progress(void* user, const quonKey&, uint64_t, uint32_t received, uint32_t size) {
        auto* calls = static_cast<int*>(user);
        ++*calls;
        EXPECT_LE(received, size);
    }

    tarn::log::LogCapture log_;
    CdnTree t_;
    make_build::File file_;
    std::string archive_;
    std::string out_;
    int progressCalls_ = 0;
    quonCurlDownloaderSettings saved_;
};

// Located through the CDN indices, the range comes in one request and lands
// whole in the buffer.
TEST_F(SpanDownloads, ARangeIsLocatedAndDownloaded) {
    t_.UseMemoryContainer();
    t_.StartDownloads();
    t_.LoadIndices();
    const uint32_t offset = 1000, size = 2u << 20;
    ASSERT_EQ(Wait(Download(offset, size, true)), 0);
    EXPECT_TRUE(out_ == Expected(offset, size));
    EXPECT_GT(progressCalls_, 0);
    const auto requests = t_.DataRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, Range(uint64_t{file_.offset} + offset, size));
}

// The first answer breaks off, ends short, carries nothing or stalls in the
// middle: the second request asks the other node for exactly the bytes
// still missing, and the buffer ends complete.
TEST_F(SpanDownloads, TheMissingBytesComeFromAnotherServer) {
    struct Row {
        const char* name;
        FaultKind kind;
        uint64_t bytes;
    };
    t_.UseMemoryContainer();
    t_.StartDownloads();
    const uint32_t offset = 4096, size = (2u << 20) + 777;
    for (const Row& row : {Row{"closed mid-body", FaultKind::CloseAfter, 1u << 20},
                           Row{"short body", FaultKind::ShortBody, 300000},
                           Row{"no content", FaultKind::NoContent, 0},
                           Row{"stalled node", FaultKind::Stall, 500000}}) {
        SCOPED_TRACE(row.name);
        t_.server->ClearFaults();
        t_.server->WaitForRequests(t_.server->RequestCount(), std::chrono::seconds(30));
        t_.server->ClearLog();
        Fault fault;
        fault.kind = row.kind;
        fault.bytes = row.bytes;
        fault.firstN = 1;
        t_.server->AddFault(fault);
        ASSERT_EQ(Wait(Download(offset, size)), 0);
        EXPECT_TRUE(out_ == Expected(offset, size));
        const auto requests = t_.DataRequests();
        ASSERT_EQ(requests.size(), 2u);
        const uint64_t first = uint64_t{file_.offset} + offset;
        EXPECT_EQ(requests[0].range, Range(first, size));
        // What the client kept of the first answer is what it does not ask again.
        const uint64_t kept = row.kind == FaultKind::NoContent ? 0 : row.bytes;
        EXPECT_EQ(requests[1].range, Range(first + kept, size - kept));
        EXPECT_NE(requests[1].listener, requests[0].listener);
    }
    EXPECT_TRUE(log_.Contains("Span download failed for '"));
}

// Every server failing ends with 7 once the hosts are exhausted; a key in
// no CDN index with 6; a cancel while the request waits in line with 2 and
// no request at all.
TEST_F(SpanDownloads, ExhaustedNotFoundAndCancelled) {
    t_.UseMemoryContainer();
    t_.StartDownloads();
    t_.LoadIndices();
    Fault broken;
    broken.kind = FaultKind::Status;
    broken.status = 500;
    const uint32_t id = t_.server->AddFault(broken);
    EXPECT_EQ(Wait(Download(0, 5000)), QUON_RESULT_NOT_AVAILABLE);
    t_.server->RemoveFault(id);

    uint64_t unknownOp = 0;
    {
        out_.assign(100, '\0');
        auto state = t_.instance->registry.Launch<quonAsyncSpanDownloadState>(nullptr, nullptr);
        quonKey unknown{};
        unknown.bytes[0] = 0x5A;
        state.object->Initialize(unknown, 0, 100, out_.data(), nullptr, nullptr);
        unknownOp = state.object->opId;
    }
    EXPECT_EQ(Wait(unknownOp), QUON_RESULT_NOT_FOUND);

    t_.server->WaitForRequests(t_.server->RequestCount(), std::chrono::seconds(30));
    const size_t before = t_.server->RequestCount();
    t_.instance->downloadQueue.concurrencyLimit = 0;
    const uint64_t op = Download(0, 5000);
    t_.instance->ScheduleCancel(&op, 1);
    EXPECT_EQ(Wait(op), QUON_RESULT_CANCELLED);
    EXPECT_EQ(t_.server->RequestCount(), before);
}

}  // namespace
