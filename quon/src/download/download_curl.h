#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/zc/zc_thread.h"
#include "platform/socket_wait.h"
#include "quon/src/download/downloader.h"
#include "quon/src/instance_params.h"

class quonDownloadQueue;

// One throttle record: a server node with requests in flight.
struct quonThrottleRecord {
    uint32_t nodeId = 0;
    uint32_t newTransfers = 0;  // its transfers started since the last pass
    uint32_t measured = 0;      // the node's rate estimate, truncated
    uint32_t budget = 0;
    bool reduced = false;
    uint64_t orderKey = 0;  // the sum of its transfers' request sizes
};

struct quonThrottleOutcome {
    bool apply = false;         // the budgets are to be applied
    bool seed = false;          // and the nodes' rate estimates seeded with them
    int concurrencyChange = 0;  // -1, 0 or +1 (made at most once a second)
};

// One throttle pass over the budgets: cuts them down to the limit, or shares
// the spare rate out to new transfers and to nodes that use their budget.
quonThrottleOutcome quonThrottleBudgets(std::vector<quonThrottleRecord>& records, uint64_t limit,
                                        uint32_t newTransfers, uint32_t activeTransfers,
                                        uint32_t concurrencyLimit);

constexpr uint32_t _quonDownloaderMaximumRedirects = 5;
constexpr uint32_t _quonDownloaderConnectionTimeoutSeconds = 60;
constexpr uint32_t _quonDownloaderLowSpeedBpsLimit = 100;
constexpr uint32_t _quonDownloaderLowSpeedTimeLimitSeconds = 60;
constexpr uint32_t _quonDownloaderMaximumGlobalConnections = 12;
constexpr uint32_t _quonDownloaderMaximumHostConnections = 3;
constexpr uint32_t kQuonCurlReceiveBufferSize = 0x40000;
constexpr uint32_t kQuonCurlThrottledReceiveBufferSize = 0x4000;
constexpr uint32_t kQuonNoThroughputLimit = 0xFFFFFFFF;

// Process-wide transfer settings of every curl downloader made from now on:
// the named time-outs unless a caller (a test) shortens them, and the
// certificate authorities for HTTPS (a PEM file; null: the system's).
struct quonCurlDownloaderSettings {
    uint32_t connectTimeoutSeconds = _quonDownloaderConnectionTimeoutSeconds;
    uint32_t lowSpeedLimit = _quonDownloaderLowSpeedBpsLimit;
    uint32_t lowSpeedTimeSeconds = _quonDownloaderLowSpeedTimeLimitSeconds;
    const char* caFile = nullptr;
};
quonCurlDownloaderSettings& quonGetCurlDownloaderSettings();

struct quonCurlDownloaderParams {
    uint64_t affinityMask = 0;  // 0: leave the thread's affinity
    uint32_t priorityIndex = 4;
    quonDownloaderTickCallback tickCallback = nullptr;
    void* tickUserData = nullptr;
    bool hookAllocator = false;  // route curl's memory through the library allocator
    double cancelThreshold = 0.75;
    quonCurlDownloaderSettings settings = quonGetCurlDownloaderSettings();
};

// The downloader that runs libcurl's multi interface on its own worker
// thread, "QUON Curl Downloader Thread": HTTP range requests with connection
// overrides per server node, the throughput throttle, and the periodic work
// of the server set and the download queue.
class quonCurlDownloader : public quonDownloader {
public:
    explicit quonCurlDownloader(quonDownloadQueue* queue);
    ~quonCurlDownloader() override;

    bool Initialize(const quonCurlDownloaderParams& params);

    void SetConnectionOverride(const uint32_t* nodeId, const char* host,
                               const char* address) override;
    void ClearConnectionOverride(const uint32_t* nodeId) override;
    void StartDownload(const char* url, quonDownloadRequest* request) override;
    void CancelDownload(quonDownloadRequest* request) override;
    void CancelAll() override;
    void SetThroughputLimit(uint32_t bytesPerSecond) override;
    bool EnumerateTransfers(TransferCallback callback, void* userData) override;
    uint32_t GetReceiveBufferSize() override { return kQuonCurlReceiveBufferSize; }
    uint32_t GetMaxConnections() override { return _quonDownloaderMaximumGlobalConnections; }
    bool DumpState(char* out, uint32_t size) override;
    void Resume(quonDownloadRequest* request) override;

    // The connect-to text of an override, or "" when it would be too long.
    static std::string BuildConnectTo(const char* host, const char* address);

    uint64_t TotalBytes() const { return totalBytes.load(); }

    // The receive rate libcurl holds a transfer to (0: none), as the transfer
    // is set up (`starting`) and after each throttle pass.
    static curl_off_t CurlReceiveCap(uint32_t throughputLimit, bool starting);

private:
    // The worker's own pacing of a transfer to its cap (bytes per second; 0: none).
    struct Pacing {
        void Refill(uint64_t now);
        uint64_t cap = 0;
        double allowance = 0;  // bytes it may take now; negative after a large piece
        uint64_t last = 0;
        bool paused = false;
    };
    struct Transfer {
        quonCurlDownloader* downloader = nullptr;
        quonDownloadRequest* request = nullptr;
        uint32_t nodeId = UINT32_MAX;
        std::atomic<uint8_t> cancel{0};
        std::string url;
        uint64_t bytesReceived = 0;
        CURL* easy = nullptr;
        int curlResult = CURLE_FAILED_INIT;
        curl_slist* headers = nullptr;
        bool usesOverride = false;
        bool ranged = false;
        bool badRange = false;  // the answer does not carry the range asked for
        uint64_t rangeFirst = 0, rangeLast = 0;
        uint64_t answerFirst = 0, answerLast = 0;
        bool answerRange = false;
        // When the worker first let a cancelled transfer run on (0: not yet).
        uint64_t runOnSince = 0;
        Pacing pacing;
        bool held = false;  // paused because its handler held it
    };
    bool AbortsOnCancel(Transfer* t, uint64_t now) const;
    struct Override {
        curl_slist* list = nullptr;
        uint32_t uses = 0;
        bool active = true;
        std::string address;
    };
    struct Completion {
        quonDownloadRequest* request;
        int32_t status;
        uint64_t bytesReceived;
        uint64_t retryAfter;
    };
    enum class PollResult { Failed, TimedOut, Woken, Events };

    static void ThreadProc(void* self);
    static size_t OnCurlDataCallback(char* data, size_t size, size_t count, void* transfer);
    static size_t OnCurlHeaderCallback(char* data, size_t size, size_t count, void* transfer);
    static int OnCurlSocketActionCallback(CURL* easy, curl_socket_t socket, int what, void* self,
                                          void* record);
    static int OnCurlTimerCallback(CURLM* multi, long timeoutMs, void* self);

    void Shutdown();
    void Wake();
    void LoopIteration();
    PollResult Poll(int* running);
    bool SetupEasy(Transfer* t);
    void Complete(Transfer* t);
    void FreeTransfer(Transfer* t);
    void DeliverCompletions();
    uint32_t ServerSetNodeIdOf(const Transfer* t) const { return t->nodeId; }

    // The throttle (download_throttle.cpp).
    void ThrottlePass(uint64_t now);
    void ApplyRecords(std::vector<quonThrottleRecord>& records, bool seed);
    void AdjustConcurrency(int delta);
    void UpdateThrottleStatistics(uint64_t now);
    void ResumePausedTransfers(uint64_t now);

    quonDownloadQueue* queue;
    CURLM* m_curlMulti = nullptr;
    std::shared_timed_mutex listsLock;
    std::unordered_map<curl_socket_t, int>
        watchedSockets;  // socket -> curl poll flags (worker only)
    std::vector<Transfer*> pending;
    std::vector<Transfer*> active;
    std::vector<Completion> completions;
    std::unordered_set<Transfer*> processed;
    uint64_t curlTimeout = 1000000000ull;
    uint32_t pausedCount = 0;  // transfers held by the pacing (worker only)
    uint32_t heldCount = 0;    // transfers held by their handler (worker only)
    bool resumed = false;      // a transfer was resumed in this pass (worker only)
    uint32_t throughputLimit = kQuonNoThroughputLimit;
    std::unordered_set<Transfer*> newTransfers;
    uint64_t lastPassTime = 0;
    uint64_t lastConcurrencyChange = 0;
    uint64_t previousLoopTime = 0;
    uint64_t limitChangeTime = 0;
    uint64_t previousTotalBytes = 0;
    uint64_t activePeriodStart = 0;
    uint64_t activeTime = 0;
    std::atomic<uint64_t> totalBytes{0};
    uint64_t timeAbove = 0;
    uint64_t timeBelow = 0;
    uint32_t reachState = 0;
    std::atomic<bool> shuttingDown{false};
    platform::WakeSignal wake;
    zcThread worker;
    bool workerStarted = false;
    bool initialized = false;
    quonCurlDownloaderParams params;
    bool hookedAllocator = false;
    std::unordered_map<uint32_t, Override> overrides;
    std::mutex waitLock;
    std::condition_variable waitCondition;
};
