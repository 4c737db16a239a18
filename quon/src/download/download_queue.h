#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quon/src/download/downloader.h"
#include "quon/src/download/stream_workers.h"
#include "quon/src/instance_params.h"
#include "quon/src/ostrevin/ostrevin.h"
#include "quon/src/result.h"
#include "quon/src/stats.h"

class quonCdnKeyResolver;

// Every CDN request of an instance goes through its download queue: it keeps
// waiting requests in order, bounds the requests in flight, picks a server
// node for each, builds the URL and hands the request to the downloader;
// completions go back to the server set, 429 and 503 go back in line.
class quonDownloadQueue {
public:
    quonDownloadQueue(quonInstance* instance, quonStatsSink* sink);
    ~quonDownloadQueue();
    quonDownloadQueue(const quonDownloadQueue&) = delete;
    quonDownloadQueue& operator=(const quonDownloadQueue&) = delete;

    quonResult Initialize(const quonInstanceParams* params);
    void Shutdown();

    void Submit(quonDownloadRequest* request);
    // True when the request was still waiting: it will not complete.
    bool Cancel(quonDownloadRequest* request);
    // True when the request was put back in line.
    bool OnRequestComplete(quonDownloadRequest* request, int32_t status, uint64_t retryAfterNs);
    // Run by the downloader's worker at the end of every iteration.
    void PumpHook(uint64_t now);

    quonCdnKeyResolver* Resolver() const { return resolver.load(); }
    quonDownloader* Downloader() const { return downloader.load(); }
    bool Enabled() const { return enabled.load(); }
    const quonCdnCipherKey* CipherKey() const { return cipherKeyLoaded ? &cipherKey : nullptr; }
    quonInstance* Instance() const { return instance; }
    quonStatsSink* Sink() const { return sink; }

    // Moved by the throughput throttle within 1..maximumConcurrency.
    std::atomic<uint32_t> concurrencyLimit{32};
    std::atomic<uint32_t> maximumConcurrency{32};
    std::atomic<bool> pumpNeeded{false};

    // Where batch downloads verify and store what they receive.
    quonStreamWorkers streamWorkers;

    // For tests and the state dump.
    uint32_t InFlight();
    uint32_t WaitingCount();

private:
    void Pump(std::unique_lock<std::mutex>& hold);
    void PushBack(quonDownloadRequest* request);
    void PushFront(quonDownloadRequest* request);
    static void Unlink(quonDownloadRequest* request);

    quonInstance* instance;
    quonStatsSink* sink;
    std::atomic<quonDownloader*> downloader{nullptr};
    std::atomic<quonCdnKeyResolver*> resolver{nullptr};
    quonCdnCipherKey cipherKey{};
    quonDownloadRequest waiting;  // list sentinel
    std::mutex lock;
    bool pumping = false;
    std::atomic<bool> retryPending{false};
    uint64_t retryTime = 0;
    uint32_t inFlight = 0;
    std::atomic<bool> enabled{false};
    bool cipherKeyLoaded = false;
    const quonInstanceParams* params = nullptr;
};
