/*
 * Exercises the range download against a local HTTP server, from splitting a byte range into
 * pieces to the retries, the log and the file scheme. Two tests call BuildPieces and
 * VerifyChecksummedBlocks directly on computed data; the others go through FetchURL with a fixture
 * that writes the served files, opens two listeners on one server and points the streaming log
 * into its own folder. The allowed folder, the switches and the transfer rates live outside the
 * fixture, so a test that changes a switch or the folder has to see it put back.
 */
#include "legacy/streaming/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/hash/md5.h"
#include "core/legacy_log/legacy_log.h"
#include "core/zc/zc_hex.h"
#include "platform/test_root.h"
#include "tools/platform-server/platform_server.h"

namespace Korvalen::Streaming {
namespace {

// A stored record is 1024 data bytes plus 32 digest digits, 1056 bytes in all, and a full chunk
// file holds four of them, 4224 bytes. The literal offsets in the tests below follow from these
// two sizes.
constexpr int64_t kBlock = 1024;
constexpr int64_t kChunk = 4096;

// i * 13 alone repeats every 256 bytes, which would make all 1024-byte blocks equal. The i / 509
// term breaks that period, so that data taken from a wrong block shows up in a comparison.
std::string Pattern(size_t size, int seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 13 + seed + i / 509) & 0xFF);
    return text;
}

// Data stored as blocks each followed by the hexadecimal MD5 of its bytes.
std::string Checksummed(const std::string& data) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        // substr clips the last block, which still gets a digest of its own: 2500 bytes become
        // records of 1056, 1056 and 484 bytes.
        const std::string block = data.substr(at, kBlock);
        uint8_t digest[16];
        Hash::MD5(digest, block.data(), block.size());
        // 32 digits and the terminator, which the string append below relies on.
        char hex[33];
        zcHexEncode(hex, sizeof(hex), digest, 16);
        out += block + hex;
    }
    return out;
}

TEST(StreamingDownloadTest, PiecesOfChecksummedChunks) {
    SplitDescriptor split{kBlock, kChunk};
    DownloadRequest request;
    request.path = "f";
    request.split = &split;
    std::vector<DownloadPiece> pieces;
    uint64_t skip = 0;
    // Data 1500..6499 of a 10,000-byte file: blocks 1..6, chunks 0 and 1.
    ASSERT_TRUE(BuildPieces(request, 10000, 1500, 5000, pieces, skip));
    // A digest covers a whole block, so the first piece starts at block 1 (data byte 1024) and the
    // 476 bytes before the wanted offset have to be skipped after the check.
    EXPECT_EQ(skip, 1500u - 1024u);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].path, "f.0");
    EXPECT_EQ(pieces[0].start, 1056);
    EXPECT_EQ(pieces[0].end, 4 * 1056 - 1);
    // count leaves the digests out: blocks 1 to 3 carry 3 * 1024 data bytes, while start and end
    // span 3 * 1056 stored ones.
    EXPECT_EQ(pieces[0].count, 3072);
    EXPECT_EQ(pieces[1].path, "f.1");
    EXPECT_EQ(pieces[1].start, 0);
    EXPECT_EQ(pieces[1].end, 3 * 1056 - 1);
    EXPECT_EQ(pieces[1].count, 3072);
    // The last block is clipped to the file size.
    ASSERT_TRUE(BuildPieces(request, 10000, 9990, 10, pieces, skip));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].path, "f.2");
    EXPECT_EQ(pieces[0].start, 1056);
    // Chunk 2 begins at data byte 8192, so byte 9990 lies in its second block, which starts at
    // 9216 and has 10000 - 9216 = 784 bytes left.
    EXPECT_EQ(pieces[0].end, 1056 + 784 + 32 - 1);
    // Not chunked: one piece; ranges outside the file and broken layouts are refused.
    split.chunkSize = 0;
    ASSERT_TRUE(BuildPieces(request, 10000, 1500, 5000, pieces, skip));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].path, "f");
    // With a single file the stored position counts from block 0, so the end of block 6 is the end
    // of the seventh record.
    EXPECT_EQ(pieces[0].end, 7 * 1056 - 1);
    EXPECT_FALSE(BuildPieces(request, 10000, 9990, 11, pieces, skip));
    EXPECT_FALSE(BuildPieces(request, 10000, 10000, 1, pieces, skip));
    split = {0, 0};
    EXPECT_FALSE(BuildPieces(request, 10000, 0, 10, pieces, skip));
    // A chunk must hold whole blocks; 1000 bytes cannot hold even one of 1024.
    split = {kBlock, 1000};
    EXPECT_FALSE(BuildPieces(request, 10000, 0, 10, pieces, skip));
}

TEST(StreamingDownloadTest, ChecksummedBlocksVerified) {
    const std::string data = Pattern(2500, 1);
    std::string stored = Checksummed(data);
    std::string copy = stored;
    ASSERT_TRUE(VerifyChecksummedBlocks(copy, kBlock));
    EXPECT_EQ(copy, data);
    // In order: the first data byte, a data byte of the second record (which starts at 1056), the
    // last digit of the last digest, and a data byte just before that digest.
    const size_t damaged[] = {0, 1100, stored.size() - 1, stored.size() - 40};
    for (size_t at : damaged) {
        copy = stored;
        copy[at] ^= 0x20;
        EXPECT_FALSE(VerifyChecksummedBlocks(copy, kBlock)) << at;
    }
    copy = stored.substr(0, 2 * 1056 + 20);  // a last record too short for its digest
    EXPECT_FALSE(VerifyChecksummedBlocks(copy, kBlock));
}

// Serves one plain file and one file split into checksummed chunks. Members are built in
// declaration order, so the test folder exists before the server that is rooted in it, and
// outlives it.
class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() : root_("streaming_download"), server_(root_.str() + "/www") {
        std::filesystem::create_directories(root_.str() + "/www/s");
        std::filesystem::create_directories(root_.str() + "/local");
        Write("s/plain.bin", plain_);
        // 10,000 bytes give the files split.bin.0 and split.bin.1 with 4096 data bytes each and
        // split.bin.2 with 1808, the names BuildPieces derives from the path.
        for (size_t k = 0; k * kChunk < split_.size(); ++k)
            Write("s/split.bin." + std::to_string(k),
                  Checksummed(split_.substr(k * kChunk, kChunk)));
        // Both listeners belong to the same server and serve the same files, so a retry can move
        // to another address and still find identical content. The request log tells them apart by
        // listener.
        for (int i = 0; i < 2; ++i) {
            listeners_[i] = server_.AddListener();
            list_->AddServer(server_.BaseUrl(listeners_[i]) + "/s/");
        }
        // This reference is given back in the destructor, which is how the list is let go instead
        // of by delete.
        list_->AddRef();
        Log::SetChannelDirectory(0, root_.str().c_str());
        // A log file left open by an earlier test of this process is closed.
        if (Log::Lock(0)) {
            Log::CloseIdleFiles(true);
            Log::Unlock();
        }
    }
    ~DownloadTest() override {
        list_->Release();
        // The folder setting outlives the fixture; SchemesAndSwitches expects to start with no
        // folder allowed.
        SetFileUrlFolder("");
    }
    void Write(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a request can read it.
        std::ofstream(root_.str() + "/www/" + name, std::ios::binary) << bytes;
    }
    DownloadRequest Request(const std::string& path, const SplitDescriptor* split,
                            int32_t retries = 3) {
        DownloadRequest request;
        request.url = server_.BaseUrl(listeners_[0]) + "/s/" + path;
        request.path = path;
        request.split = split;
        request.maxRetry = retries;
        request.serverList = list_;
        return request;
    }
    std::string StreamingLog() {
        std::ifstream in(root_.str() + "/Logs/Streaming.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    const std::string plain_ = Pattern(20000, 2);
    const std::string split_ = Pattern(10000, 3);
    const SplitDescriptor layout_{kBlock, kChunk};
    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    uint32_t listeners_[2];
    URL::ServerList* list_ = new URL::ServerList;
};

TEST_F(DownloadTest, PlainAndChecksummedRanges) {
    std::string out(5000, '\0');
    ASSERT_TRUE(FetchURL(Request("plain.bin", nullptr), out.data(), plain_.size(), 12345, 5000));
    EXPECT_EQ(out, plain_.substr(12345, 5000));

    ASSERT_TRUE(FetchURL(Request("split.bin", &layout_), out.data(), split_.size(), 1500, 5000));
    EXPECT_EQ(out, split_.substr(1500, 5000));
    std::string tail(10, '\0');
    ASSERT_TRUE(FetchURL(Request("split.bin", &layout_), tail.data(), split_.size(), 9990, 10));
    EXPECT_EQ(tail, split_.substr(9990));
    const auto log = server_.Log();
    // One request for the plain range, two for the range across chunks 0 and 1, and one for the
    // tail.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].path, "/s/split.bin.0");
    EXPECT_EQ(log[1].range, "bytes=1056-4223");
    EXPECT_EQ(log[2].path, "/s/split.bin.1");
    EXPECT_EQ(log[3].path, "/s/split.bin.2");
    // The rates are shared by the whole process, so earlier tests may have added some and no exact
    // count can be expected.
    EXPECT_GT(GetTransportSettings().rateCount, 0);
}

TEST_F(DownloadTest, CorruptBlockIsFetchedAgainFromTheOtherServer) {
    platform_server::Fault corrupt;
    corrupt.kind = platform_server::FaultKind::Corrupt;
    corrupt.offset = 2000;
    corrupt.length = 1;
    // Only the first request is damaged. Data 1024 to 4023 needs blocks 1 to 3 of chunk 0, one
    // piece, so the second request can only be the repeat.
    corrupt.firstN = 1;
    server_.AddFault(corrupt);
    std::string out(3000, '\0');
    ASSERT_TRUE(FetchURL(Request("split.bin", &layout_), out.data(), split_.size(), 1024, 3000));
    EXPECT_EQ(out, split_.substr(1024, 3000));
    const auto log = server_.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].listener, log[1].listener);
    // The piece is fetched again as a whole, not just the block that failed.
    EXPECT_EQ(log[0].range, log[1].range);
}

TEST_F(DownloadTest, FailuresAreRetriedAndLogged) {
    const struct {
        platform_server::FaultKind kind;
        int status;
        uint64_t bytes;
        const char* text;
        const char* code;
    } cases[] = {
        {platform_server::FaultKind::Status, 404, 0, "DownloadURL failed - File not found",
         "ERROR: 3 (404)"},
        {platform_server::FaultKind::Status, 503, 0, "DownloadURL failed", "ERROR: 1 (503)"},
        {platform_server::FaultKind::ShortBody, 0, 990, "Downloaded smaller than expected",
         "ERROR: 0 (206)"},
        {platform_server::FaultKind::Corrupt, 0, 0, "MD5 check failed", "ERROR: 0 (206)"},
    };
    // The log file is not emptied between cases, so each case needs a combination of code and text
    // that no other case writes.
    for (const auto& c : cases) {
        server_.ClearFaults();
        server_.ClearLog();
        platform_server::Fault fault;
        fault.kind = c.kind;
        fault.status = c.status;
        fault.bytes = c.bytes;
        fault.offset = 0;
        fault.length = 100000;
        server_.AddFault(fault);
        // Only the file with digests can reveal altered bytes, so the corruption case reads that
        // one.
        const bool split = c.kind == platform_server::FaultKind::Corrupt;
        std::string out(1000, '\0');
        const DownloadRequest request =
            split ? Request("split.bin", &layout_, 3) : Request("plain.bin", nullptr, 3);
        EXPECT_FALSE(FetchURL(request, out.data(), split ? split_.size() : plain_.size(), 0, 1000))
            << c.text;
        EXPECT_TRUE(server_.WaitForRequests(3, std::chrono::seconds(10))) << c.text;
        // maxRetry counts all attempts, the first included: 3 means three requests, not four.
        EXPECT_EQ(server_.RequestCount(), 3u) << c.text;
        const std::string log = StreamingLog();
        EXPECT_NE(log.find(std::string(c.code) + " - " + c.text + " - " + request.url),
                  std::string::npos)
            << c.text << "\n"
            << log;
    }
}

TEST_F(DownloadTest, SchemesAndSwitches) {
    const std::string local = root_.str() + "/local/file.bin";
    std::ofstream(local, std::ios::binary) << plain_;
    DownloadRequest request = Request("plain.bin", nullptr);
    std::string out(100, '\0');

    // The upper-case scheme also shows that schemes are matched without regard to case.
    request.url = "FILE://" + local;
    EXPECT_FALSE(FetchURL(request, out.data(), plain_.size(), 50, 100));  // no folder allowed yet
    SetFileUrlFolder(root_.str() + "/local");
    ASSERT_TRUE(FetchURL(request, out.data(), plain_.size(), 50, 100));
    EXPECT_EQ(out, plain_.substr(50, 100));
    EXPECT_FALSE(
        FetchURL(request, out.data(), plain_.size(), plain_.size() - 50, 100));  // short read
    // The file exists and the url begins with the allowed folder, but the parent step leads out of
    // it; comparing the prefix alone would let it through.
    request.url = "file://" + root_.str() + "/local/../www/s/plain.bin";
    EXPECT_FALSE(FetchURL(request, out.data(), plain_.size(), 0, 100));
    request.url = "ftp://127.0.0.1/plain.bin";
    EXPECT_FALSE(FetchURL(request, out.data(), plain_.size(), 0, 100));

    request = Request("plain.bin", nullptr);
    // The switch is process-wide and must be turned off again for later tests. EXPECT lets the
    // test run on to the reset after a failure, where ASSERT would return first.
    GetLayerSwitches().downloadsDisabled = true;
    EXPECT_FALSE(FetchURL(request, out.data(), plain_.size(), 0, 100));
    GetLayerSwitches().downloadsDisabled = false;
    // None of the refusals or local reads above may have reached the HTTP server, although each
    // request carries its server list.
    EXPECT_EQ(server_.RequestCount(), 0u);
}

// A file url is read only when the file it names, its symbolic links
// followed, lies below the configured folder; the manifest's check of a
// location resolves the links the same way.
TEST_F(DownloadTest, FileUrlsThroughLinksOutOfTheFolderAreRefused) {
    namespace fs = std::filesystem;
    const std::string local = root_.str() + "/local";
    fs::create_directories(local + "/sub");
    std::ofstream(local + "/sub/file.bin", std::ios::binary) << plain_;
    fs::create_directory_symlink(root_.str() + "/www", local + "/out");
    // A relative target is resolved from the link's own folder, so this one leads to the test
    // root.
    fs::create_directory_symlink("..", local + "/up");
    fs::create_symlink(root_.str() + "/www/s/plain.bin", local + "/plain.bin");
    // The target does not exist, so this case covers a link that cannot be followed to a file.
    fs::create_symlink(root_.str() + "/www/s/missing.bin", local + "/dangling.bin");
    fs::create_directory_symlink("sub", local + "/inside");
    SetFileUrlFolder(local);
    const struct {
        const char* path;  // below the folder
        bool allowed;
    } cases[] = {
        {"/sub/file.bin", true},
        {"/inside/file.bin", true},  // a link that stays inside the folder
        {"/out/s/plain.bin", false},
        {"/up/www/s/plain.bin", false},
        {"/plain.bin", false},
        {"/out/", false},  // as a server location
        {"/dangling.bin", false},
    };
    std::string out(100, '\0');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        DownloadRequest request = Request("plain.bin", nullptr);
        request.url = "file://" + local + c.path;
        // The location check and the download must agree on each path, or a manifest could accept
        // a location that later fails to load.
        EXPECT_EQ(IsAllowedLocation(request.url), c.allowed);
        // A path ending in a slash names a server location, not a file, so there is nothing to
        // fetch.
        if (request.url.back() == '/') continue;
        EXPECT_EQ(FetchURL(request, out.data(), plain_.size(), 50, 100), c.allowed);
        if (c.allowed) {
            EXPECT_EQ(out, plain_.substr(50, 100));
        }
    }
    // A refused file url must not fall back to the servers in the request's list.
    EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace Korvalen::Streaming
