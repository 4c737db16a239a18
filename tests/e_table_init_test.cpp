// Encoding-table initialisation through the read path against the platform
// server: a table file of a made build loaded from the CDN, then from the
// main container, and the failures of its header, its regions and its reads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/async_state/async_e_table_init_state.h"
#include "tests/support/cdn_build.h"
#include "tools/make-build/build_tables.h"

namespace {

using korvalen_testing::CdnBuild;
using platform_server::Fault;
using platform_server::FaultKind;

quonKey Key(uint32_t n, uint8_t tag) {
    quonKey k{};
    k.bytes[0] = static_cast<uint8_t>(n >> 8);
    k.bytes[1] = static_cast<uint8_t>(n);
    for (int i = 2; i < 16; ++i) k.bytes[i] = static_cast<uint8_t>(tag + i);
    return k;
}

// A table of 40 files in 1 KiB pages: two content pages, one encoding page,
// about 3 KiB in all.
std::string TableFile() {
    std::vector<make_build::EncodingEntry> entries;
    for (uint32_t i = 0; i < 40; ++i)
        entries.push_back({Key(i, 1), 1000u + i, Key(i, 2), 500u + i, i % 2 ? "z" : "n"});
    const std::vector<uint8_t> bytes = make_build::WriteEncodingTable(entries, 1);
    return std::string(bytes.begin(), bytes.end());
}

struct Completions {
    std::atomic<int> count{0};
    static void Count(void* user, quonInstance*, uint64_t) {
        ++static_cast<Completions*>(user)->count;
    }
};

class ETableInit : public ::testing::Test {
protected:
    // A build whose one file is `content`, in blocks of 1 KiB.
    void Make(const std::string& content) {
        cdn_ = std::make_unique<CdnBuild>("e_table_init", content, "b:{1K*=z}");
        ASSERT_TRUE(cdn_->ok);
    }
    uint64_t Launch(const quonFileInfo& info) {
        auto state = cdn_->instance->registry.Launch<quonAsyncETableInitState>(Completions::Count,
                                                                               &completions_);
        state.object->Start(info, &table_);
        return state.object->opId;
    }
    quonResult Init() { return Wait(Launch(cdn_->Info())); }
    quonResult Wait(uint64_t op) { return cdn_->instance->registry.WaitForResult(nullptr, op); }
    // Stores the encoded header and the first block (the table's header and
    // the start of its first region).
    void StoreFirstBlock() {
        quonContainer* c = cdn_->container;
        ASSERT_EQ(c->Reserve(&cdn_->file.eKey, cdn_->file.eSize), 0);
        const quonSpan s = cdn_->ESpan(0, 1);
        ASSERT_EQ(c->WriteSpan(&cdn_->file.eKey, cdn_->encoded.data(), 0, s.offset + s.size), 0);
    }
    bool FindsFile(uint32_t n) {
        quonFileInfo info{};
        return table_.FindByCKey(Key(n, 1).bytes, 16, &info) == 0 &&
               memcmp(info.eKey, Key(n, 2).bytes, 16) == 0 && info.contentSize == 1000u + n &&
               info.encodedSize == 500u + n && std::string(info.eSpec) == (n % 2 ? "z" : "n");
    }
    size_t Logged(const std::string& text) {
        size_t n = 0;
        for (const auto& line : log_.Lines())
            if (line.text.find(text) != std::string::npos) ++n;
        return n;
    }

    tarn::log::LogCapture log_;
    std::unique_ptr<CdnBuild> cdn_;
    quonEncodingTable table_;
    Completions completions_;
};

// Downloaded and stored on the first load, read from the container on the
// second: the same table both times, and no request the second time.
TEST_F(ETableInit, FromTheCdnThenFromStorage) {
    Make(TableFile());
    ASSERT_GT(cdn_->header->blockCount, 2u);
    cdn_->StartDownloads();
    cdn_->LoadIndices();
    ASSERT_EQ(Init(), 0);
    EXPECT_TRUE(table_.Loaded());
    for (uint32_t n : {0u, 17u, 39u}) EXPECT_TRUE(FindsFile(n)) << n;
    EXPECT_FALSE(cdn_->DataRequests().empty());
    EXPECT_TRUE(cdn_->Resident({0, cdn_->file.eSize}));

    cdn_->server->ClearLog();
    table_.Reset();
    ASSERT_EQ(Init(), 0);
    EXPECT_TRUE(table_.Loaded());
    EXPECT_TRUE(FindsFile(39));
    EXPECT_EQ(cdn_->server->RequestCount(), 0u);
    EXPECT_EQ(completions_.count, 2);
}

// Files that are no loadable table: nothing is requested for an empty info,
// and a short file, a wrong magic, a header that claims more than the file
// holds, and an empty e-spec string each end the load with its result.
TEST_F(ETableInit, RejectedFiles) {
    const std::string table = TableFile();
    std::string noMagic = table;
    noMagic[1] = 'X';
    std::string tooManyPages = table;
    tooManyPages[16] = static_cast<char>(tooManyPages[16] + 1);  // one more encoding page
    std::string emptyESpec = table;
    emptyESpec[22] = '\0';  // the first string of the e-spec block
    struct Case {
        const char* name;
        std::string content;
        bool emptyInfo;
        quonResult result;
        const char* message;
    } cases[] = {
        {"empty info", table, true, QUON_RESULT_INVALID_PARAMETER, nullptr},
        {"21 bytes", table.substr(0, 21), false, QUON_RESULT_TRUNCATED,
         "Truncated read for encoding table header."},
        {"magic EX", noMagic, false, QUON_RESULT_TRUNCATED, "Invalid encoding table header string"},
        {"regions past the end", tooManyPages, false, QUON_RESULT_TRUNCATED,
         "Encoding table is truncated."},
        {"empty e-spec", emptyESpec, false, QUON_RESULT_DATA_ERROR,
         "Empty e-spec found in encoding table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cdn_.reset();
        Make(c.content);
        cdn_->StartDownloads();
        cdn_->LoadIndices();
        quonFileInfo info = cdn_->Info();
        if (c.emptyInfo) info.contentSize = 0;
        EXPECT_EQ(Wait(Launch(info)), c.result);
        EXPECT_FALSE(table_.Loaded());
        if (c.message) {
            EXPECT_EQ(Logged(c.message), 1u);
        }
        if (c.emptyInfo) {
            EXPECT_EQ(cdn_->server->RequestCount(), 0u);
        }
    }
    EXPECT_EQ(Logged("Failed to parse encoding table header. Error (8): "), 1u);
}

// With the header stored and every server failing, the regions beyond the
// first block cannot be read: one line for each failed read and a single
// completion once all of them ended.
TEST_F(ETableInit, FailedDataReads) {
    Make(TableFile());
    StoreFirstBlock();
    cdn_->StartDownloads();
    cdn_->LoadIndices();
    Fault fault;
    fault.kind = FaultKind::Status;
    fault.status = 404;
    fault.pathPattern = "*/data/*";
    cdn_->server->AddFault(fault);

    // The regions that end beyond the first block's decoded bytes.
    quonEncodingTable parsed;
    ASSERT_EQ(parsed.ParseHeader(reinterpret_cast<const uint8_t*>(TableFile().data())), 0);
    uint64_t lengths[5];
    parsed.RegionLengths(lengths);
    size_t beyond = 0;
    uint64_t end = kQuonEncodingTableHeaderSize;
    for (uint64_t l : lengths) beyond += (end += l) > 1024;
    ASSERT_GE(beyond, 2u);

    const quonResult r = Init();
    EXPECT_NE(r, 0);
    EXPECT_NE(r, QUON_RESULT_CANCELLED);
    EXPECT_FALSE(table_.Loaded());
    EXPECT_EQ(Logged("Failed to read encoding table data. Error(" + std::to_string(r) + ") : "),
              beyond);
    EXPECT_EQ(completions_.count, 1);
    EXPECT_EQ(cdn_->instance->registry.Count(), 0u);  // every read was collected
}

// Cancelled before it starts, and while its data reads wait for downloads
// that never go out: cancelled, the table not loaded, every read collected.
TEST_F(ETableInit, Cancelled) {
    Make(TableFile());
    {
        auto state = cdn_->instance->registry.Launch<quonAsyncETableInitState>(Completions::Count,
                                                                               &completions_);
        state.object->cancelFlag = 1;
        state.object->Cancel();
        const uint64_t op = state.object->opId;
        state = {};
        EXPECT_EQ(Wait(op), QUON_RESULT_CANCELLED);
    }
    EXPECT_EQ(completions_.count, 1);

    StoreFirstBlock();
    cdn_->StartDownloads();
    cdn_->LoadIndices();
    cdn_->instance->downloadQueue.concurrencyLimit = 0;  // requests stay in line
    const uint64_t op = Launch(cdn_->Info());
    // The state and its five data reads are registered once the header is read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cdn_->instance->registry.Count() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(cdn_->instance->registry.Count(), 6u);
    cdn_->instance->ScheduleCancel(&op, 1);
    EXPECT_EQ(Wait(op), QUON_RESULT_CANCELLED);
    EXPECT_FALSE(table_.Loaded());
    EXPECT_EQ(completions_.count, 2);
    EXPECT_EQ(cdn_->instance->registry.Count(), 0u);
    EXPECT_EQ(cdn_->server->RequestCount(), 0u);
}

}  // namespace
