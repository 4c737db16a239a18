#pragma once

// Fetching byte ranges of remote files for the storage units: by scheme, from
// a permitted local folder or over the hedged HTTP download, with retries and,
// for files stored in checksummed blocks, an MD5 check of every block.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "legacy/streaming/manifest.h"
#include "legacy/url/multi_server.h"
#include "legacy/url/url_client.h"

namespace Korvalen::Streaming {

// Process-wide switches of the streaming layer (all off at start).
struct LayerSwitches {
    std::atomic<bool> streamingEnabled{false};
    std::atomic<bool> writesAllowed{false};
    std::atomic<bool> markOnlyWrites{false};
    std::atomic<bool> downloadsDisabled{false};
};
LayerSwitches& GetLayerSwitches();

using DownloadOverride = bool (*)(const std::string& piecePath, URL::ServerList* list,
                                  std::shared_ptr<URL::IUrlCallback> callback);

struct TransportSettings {
    static constexpr int kRateHistory = 20;

    uint32_t timeout = 10000;
    bool unused = false;
    std::string cookieName, cookieValue;
    // The last transfer rates and their mean, under rateLock: transfers on
    // several threads end at once.
    std::mutex rateLock;
    int32_t rates[kRateHistory] = {};
    int32_t rateCount = 0;
    int32_t meanRate = 0;
    std::atomic<int32_t> totalBytes{0};
    DownloadOverride downloadOverride = nullptr;

    void AddRate(int32_t rate);
};
TransportSettings& GetTransportSettings();

struct DownloadRequest {
    const SplitDescriptor* split = nullptr;
    std::string url;   // server location + relative path
    std::string path;  // relative path on the servers
    int32_t maxRetry = 10;
    URL::ServerList* serverList = nullptr;
};

// One ranged request (inclusive bounds, in stored bytes) and the data bytes it carries.
struct DownloadPiece {
    std::string path;
    int64_t start = 0;
    int64_t end = 0;
    int32_t count = 0;
};

// The pieces that hold data bytes [offset, offset + count) of a file of
// `fileSize` bytes, and in `skip` the position of `offset` inside the data of
// the first piece. False for a range or a layout that cannot be served.
bool BuildPieces(const DownloadRequest& request, uint64_t fileSize, uint64_t offset, uint32_t count,
                 std::vector<DownloadPiece>& pieces, uint64_t& skip);

// Checks blocks of `blockSize` data bytes each followed by the 32 hexadecimal
// digits of their MD5, and moves the data together to the front of `bytes`.
// False on a mismatch or a malformed record.
bool VerifyChecksummedBlocks(std::string& bytes, int64_t blockSize);

bool FetchURL(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset,
              uint32_t count);
bool DownloadURL(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset,
                 uint32_t count);
bool ReadFileUrl(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset,
                 uint32_t count);

}  // namespace Korvalen::Streaming
