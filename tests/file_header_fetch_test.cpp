// Header fetches of a made build's files: from the e-header cache, from the
// main container, and from the CDN (with the size learned from a first
// short read, bad servers passed over, and the header stored back), and the
// loose variant with its own e-header container.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/async_state/async_file_header_fetch_state.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "tests/support/cdn_build.h"

namespace {

using platform_server::Fault;
using platform_server::FaultKind;
using EntryRef = quonEncodingHeaderCache::EntryRef;
using korvalen_testing::CdnBuild;
using korvalen_testing::CompressibleText;

struct Fetch {
    EntryRef header;
    uint64_t op = 0;
};

quonResult RunFetch(CdnBuild& cdn, const quonFileInfo& info, bool allowDownload, Fetch* fetch,
                    uint32_t knownSize = 0, quonLooseFileStorage* loose = nullptr) {
    {
        auto state = cdn.instance->registry.Launch<quonAsyncFileHeaderFetchState>(nullptr, nullptr);
        if (loose) {
            state.object->InitializeLooseWrite(loose, info, &fetch->header, knownSize);
        } else {
            state.object->Initialize(info, &fetch->header, allowDownload, 1, knownSize, nullptr);
        }
        fetch->op = state.object->opId;
    }
    return cdn.instance->registry.WaitForResult(nullptr, fetch->op);
}

void Store(CdnBuild& cdn, uint32_t size) {
    ASSERT_EQ(cdn.container->Reserve(&cdn.file.eKey, cdn.file.eSize), 0);
    ASSERT_EQ(cdn.container->WriteSpan(&cdn.file.eKey, cdn.encoded.data(), 0, size), 0);
}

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
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (const std::string& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
    quonInstance* instance;
    std::mutex lock;
    std::vector<std::string> lines;
};

// A header the e-spec sizes, resident in the main container: one read, no
// download; the second fetch is answered by the cache.
TEST(FileHeaderFetch, FromTheMainContainerThenFromTheCache) {
    CdnBuild cdn("header_fetch_local", CompressibleText(6000, 1), "b:{1K*=z}");
    ASSERT_TRUE(cdn.ok);
    cdn.StartDownloads();
    Store(cdn, cdn.headerSize);
    Fetch first;
    EXPECT_EQ(RunFetch(cdn, cdn.Info(), true, &first), 0);
    ASSERT_TRUE(first.header);
    EXPECT_EQ(first.header->header->blockCount, cdn.header->blockCount);
    Fetch second;
    EXPECT_EQ(RunFetch(cdn, cdn.Info(), false, &second), 0);
    EXPECT_EQ(second.header.Get(), first.header.Get());
    EXPECT_EQ(cdn.server->RequestCount(), 0u);
}

// No e-spec and nothing stored: the first download asks for at most 4096
// bytes, the header announces more, a second download fetches exactly its
// size, and the header is stored in the main container.
TEST(FileHeaderFetch, ALongHeaderIsFetchedAgainWithItsSize) {
    // 256-byte blocks: a table of 12 + 24 * 200 bytes.
    CdnBuild cdn("header_fetch_long", CompressibleText(200 * 256, 2), "b:{256*=z}");
    ASSERT_TRUE(cdn.ok);
    ASSERT_GT(cdn.headerSize, 4096u);
    cdn.StartDownloads();
    cdn.LoadIndices();
    Stats stats(cdn.instance.get());
    quonFileInfo info = cdn.Info();
    info.eSpec = nullptr;
    Fetch fetch;
    EXPECT_EQ(RunFetch(cdn, info, true, &fetch), 0);
    ASSERT_TRUE(fetch.header);
    EXPECT_EQ(fetch.header->header->blockCount, 200u);
    EXPECT_EQ(stats.Count("read_file.header_read.too_small"), 1);
    ASSERT_TRUE(cdn.server->WaitForRequests(2, std::chrono::seconds(30)));
    const auto requests = cdn.DataRequests();
    ASSERT_EQ(requests.size(), 2u);
    const uint64_t at = cdn.file.offset;
    EXPECT_EQ(requests[0].range,
              "bytes=" + std::to_string(at) + "-" + std::to_string(at + 4096 - 1));
    EXPECT_EQ(requests[1].range,
              "bytes=" + std::to_string(at) + "-" + std::to_string(at + cdn.headerSize - 1));
    EXPECT_TRUE(cdn.Resident({0, cdn.headerSize}));
    EXPECT_FALSE(cdn.Resident({cdn.headerSize, 1}));
}

// A corrupt header from one server: it is reported and passed over, and the
// other server answers; corrupt on both, the fetch gives up with 7.
TEST(FileHeaderFetch, CorruptHeadersArePassedOverUntilNoServerIsLeft) {
    tarn::log::LogCapture log;
    CdnBuild cdn("header_fetch_corrupt", CompressibleText(6000, 3), "b:{1K*=z}");
    ASSERT_TRUE(cdn.ok);
    cdn.StartDownloads();
    cdn.LoadIndices();
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = cdn.file.offset + 20;
    corrupt.length = 4;
    corrupt.listener = static_cast<int>(cdn.a);
    cdn.server->AddFault(corrupt);
    Fetch once;
    EXPECT_EQ(RunFetch(cdn, cdn.Info(), true, &once), 0);
    ASSERT_TRUE(once.header);
    const auto requests = cdn.DataRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().listener, cdn.b);  // the good header came from b
    EXPECT_LE(requests.size(), 2u);

    // Corrupt on every server (a fresh instance, so nothing is cached).
    CdnBuild again("header_fetch_corrupt_all", CompressibleText(6000, 3), "b:{1K*=z}");
    ASSERT_TRUE(again.ok);
    again.StartDownloads();
    again.LoadIndices();
    corrupt.listener = -1;
    corrupt.offset = again.file.offset + 20;
    again.server->AddFault(corrupt);
    Fetch never;
    EXPECT_EQ(RunFetch(again, again.Info(), true, &never), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_FALSE(never.header);
    EXPECT_EQ(again.DataRequests().size(), 2u);  // each server once
    EXPECT_FALSE(again.Resident({0, 1}));
}

// Local misses: downloads not allowed, and a key no index knows.
TEST(FileHeaderFetch, MissesWithoutADownload) {
    CdnBuild cdn("header_fetch_miss", CompressibleText(3000, 4), "b:{1K*=z}");
    ASSERT_TRUE(cdn.ok);
    cdn.StartDownloads();
    cdn.LoadIndices();
    Fetch local;
    EXPECT_EQ(RunFetch(cdn, cdn.Info(), false, &local), QUON_RESULT_NOT_FOUND);
    quonFileInfo unknown = cdn.Info();
    unknown.eKey[0] ^= 0xFF;
    Fetch nowhere;
    EXPECT_EQ(RunFetch(cdn, unknown, true, &nowhere), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_EQ(cdn.DataRequests().size(), 0u);
}

// The loose variant keeps headers in the storage's own container: read
// from there when stored, else downloaded and written there; a container
// that cannot take it logs the failure and the fetch still succeeds.
TEST(FileHeaderFetch, LooseHeadersLiveInTheirOwnContainer) {
    struct FullContainer : quonMemoryContainer {
        quonResult ReserveAndWrite(const quonKey*, const void*, uint32_t) override {
            return QUON_RESULT_DISK_FULL;
        }
    };
    tarn::log::LogCapture log;
    CdnBuild cdn("header_fetch_loose", CompressibleText(6000, 5), "b:{1K*=z}");
    ASSERT_TRUE(cdn.ok);
    cdn.StartDownloads();
    cdn.LoadIndices();

    quonMemoryContainer headers;
    quonLooseFileStorage storage;
    storage.eHeaderCache = &headers;
    Fetch fetched;
    EXPECT_EQ(RunFetch(cdn, cdn.Info(), true, &fetched, 0, &storage), 0);
    EXPECT_TRUE(headers.IsFileResident(&cdn.file.eKey));
    EXPECT_FALSE(cdn.Resident({0, 1}));  // not in the main container
    ASSERT_TRUE(cdn.server->WaitForRequests(1, std::chrono::seconds(30)));
    EXPECT_EQ(cdn.DataRequests().size(), 1u);

    // Stored: read back with no request, by a fresh instance cache.
    CdnBuild second("header_fetch_loose_stored", CompressibleText(6000, 5), "b:{1K*=z}");
    ASSERT_TRUE(second.ok);
    second.StartDownloads();
    Fetch stored;
    EXPECT_EQ(RunFetch(second, second.Info(), true, &stored, 0, &storage), 0);
    EXPECT_TRUE(stored.header);
    EXPECT_EQ(second.server->RequestCount(), 0u);

    FullContainer full;
    storage.eHeaderCache = &full;
    CdnBuild third("header_fetch_loose_full", CompressibleText(6000, 5), "b:{1K*=z}");
    ASSERT_TRUE(third.ok);
    third.StartDownloads();
    third.LoadIndices();
    Fetch unstored;
    EXPECT_EQ(RunFetch(third, third.Info(), true, &unstored, 0, &storage), 0);
    EXPECT_TRUE(unstored.header);
    EXPECT_TRUE(log.Contains("Failed to write loose header for file ["));
}

}  // namespace
