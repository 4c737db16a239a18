/*
 * Runs HttpSource against a local test server and checks both the requests it sends and the state
 * it leaves in the manifest. The fixture writes a file below the server's root and registers the
 * server and the file in the process-wide manifest, so that a read passes through the choice of
 * url, the download and the server's log. A separate test checks how the HTTP and cache sources
 * answer residency queries.
 */
#include "legacy/storage/http_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "legacy/streaming/manifest.h"
#include "platform/test_root.h"
#include "tools/platform-server/platform_server.h"

namespace Korvalen::Storage {
namespace {

class HttpSourceTest : public ::testing::Test {
protected:
    // The parts must join to the file's place on disk: the location ends in /cdn/, the directory
    // is data/ and the name is file.bin. The listener is added first because the location is built
    // from its base url.
    HttpSourceTest() : root_("http_source"), server_(root_.str() + "/www") {
        std::filesystem::create_directories(root_.str() + "/www/cdn/data");
        std::ofstream(root_.str() + "/www/cdn/data/file.bin", std::ios::binary) << data_;
        listener_ = server_.AddListener();
        Streaming::ManifestInfo* manifest = Streaming::GetManifestInfo();
        Streaming::ServerItem& item = manifest->servers["main"];
        item.name = "main";
        item.location = server_.BaseUrl(listener_) + "/cdn/";
        item.maxRetry = 2;
        id_ = manifest->fileIds.GetId("/game/file.bin");
        Streaming::FileEntry& entry = manifest->fileEntries[id_];
        entry.localPath = "/game/file.bin";
        entry.remoteDirectory = "data/";
        entry.remoteName = "file.bin";
        entry.size = static_cast<int64_t>(data_.size());
        entry.present = true;
    }
    // The manifest outlives the fixture, so it is released to keep this test's servers and ids out
    // of the next one.
    ~HttpSourceTest() override { Streaming::ReleaseManifestInfo(); }

    // The content changes from q to r at 40000, so the read of 1500 bytes at 39500 crosses the
    // change and a shifted offset would show.
    const std::string data_ = std::string(40000, 'q') + std::string(1000, 'r');
    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    uint32_t listener_;
    int32_t id_;
};

TEST_F(HttpSourceTest, ReadsFromTheChosenServer) {
    HttpSource http(id_, static_cast<int64_t>(data_.size()));
    StorageSource& source = http;
    std::string out(1500, '\0');
    EXPECT_FALSE(source.Read(out.data(), -1, 10));
    ASSERT_TRUE(source.Read(out.data(), 39500, 1500));
    EXPECT_EQ(out, data_.substr(39500));
    ASSERT_EQ(server_.Log().size(), 1u);
    EXPECT_EQ(server_.Log()[0].path, "/cdn/data/file.bin");
    EXPECT_EQ(server_.Log()[0].range, "bytes=39500-40999");
}

TEST_F(HttpSourceTest, FailureRetriesByTheServerItemAndDeactivates) {
    platform_server::Fault fault;
    fault.status = 503;
    server_.AddFault(fault);
    HttpSource source(id_, static_cast<int64_t>(data_.size()));
    std::string out(100, '\0');
    EXPECT_FALSE(source.Read(out.data(), 0, 100));
    // One read makes both requests: the server item's maxRetry of 2 has replaced the default of
    // 10.
    ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(10)));
    EXPECT_EQ(server_.RequestCount(), 2u);
    EXPECT_TRUE(Streaming::GetManifestInfo()->servers["main"].active);  // cannot be deactivated

    Streaming::GetManifestInfo()->servers["main"].canDeactivate = 1;
    EXPECT_FALSE(source.Read(out.data(), 0, 100));
    EXPECT_FALSE(Streaming::GetManifestInfo()->servers["main"].active);
    // The server would answer again, so a failure here shows that its inactive state is respected.
    server_.ClearFaults();
    EXPECT_FALSE(source.Read(out.data(), 0, 100));  // no server left to choose
}

// Sources without residency knowledge leave a span alone in the search.
TEST(StorageSourceTest, RemoteSourcesKeepTheResidencyDefaults) {
    HttpSource http(1, 100000);
    CacheSource cache;
    for (StorageSource* source :
         {static_cast<StorageSource*>(&http), static_cast<StorageSource*>(&cache)}) {
        Span span{20000, 50000, 7};
        EXPECT_FALSE(source->TrimResidentPrefix(span));
        EXPECT_FALSE(source->MeasureMissingPrefix(span));
        EXPECT_EQ(source->AlignToBlocks(span), 0u);
        EXPECT_EQ(span.offset, 20000);
        EXPECT_EQ(span.length, 50000);
        EXPECT_EQ(span.blocks, 7u);
    }
    EXPECT_EQ(http.sourceKind, 0);
    EXPECT_EQ(cache.sourceKind, 4);
    char byte = 0;
    EXPECT_FALSE(cache.Read(&byte, 0, 1));
}

}  // namespace
}  // namespace Korvalen::Storage
