/*
 * Moves requests from a waiting ring to the downloader, and their results back to the server set
 * and the handler. Submit puts a request in the ring and Pump starts what the limit allows; the
 * downloader reports through OnRequestComplete, which frees the slot, pumps again and then calls
 * the handler unless the request went back in line. PumpHook restarts the line after a wait. The
 * ring, the in-flight count and the pumping mark are guarded by the mutex, which is dropped around
 * StartDownload, CancelDownload and the handlers.
 */
#include "quon/src/download/download_queue.h"

#include <atomic>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_log.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_curl.h"
#include "quon/src/download/proxy_downloader.h"

#define QUON_QUEUE_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

constexpr uint32_t kUrlBufferSize = 2048;
constexpr uint64_t kRetryDelay = 1000000000ull;

uint64_t Now() {
    return static_cast<uint64_t>(zcGetMonotonicTimeNs());
}

}  // namespace

quonDownloadRequest* quonDownloadRequest::Create() {
    return new quonDownloadRequest();
}

void quonDownloadRequest::Destroy(quonDownloadRequest* request) {
    delete request;
}

// Fails the request at once, going through the queue so that the slot Pump has just counted is
// given back.
void quonDownloader::StartDownload(const char* /*url*/, quonDownloadRequest* request) {
    if (request->queue) request->queue->OnRequestComplete(request, QUON_DOWNLOAD_FAILED, 0);
}

quonDownloadQueue::quonDownloadQueue(quonInstance* instance, quonStatsSink* sink)
    : instance(instance), sink(sink) {}

quonDownloadQueue::~quonDownloadQueue() {
    Shutdown();
}

quonResult quonDownloadQueue::Initialize(const quonInstanceParams* p) {
    Shutdown();
    std::unique_lock<std::mutex> hold(lock);
    params = p;
    // Parameters that rule streaming out are not an error: the caller gets success, but enabled
    // stays false and Submit fails what it is given.
    const bool on = p->containerAccessMode != QUON_ACCESS_READ_ONLY &&
                    p->maxConcurrentDownloadRequests != 0 &&
                    p->instanceMode != QUON_INSTANCE_MODE_STATIC && p->cdnServerUrlCount != 0 &&
                    !p->cdnConfigKey.IsZero();
    if (!on) {
        QUON_QUEUE_LOG(2, "Streaming is disabled due to instance parameters.");
        return QUON_RESULT_SUCCESS;
    }
    // The key is loaded before the downloader and the resolver exist, so a failure here has
    // nothing to tear down.
    if (p->ostrevinKeyName && p->ostrevinKeyName[0] != '\0') {
        const quonResult r = quonCdnCipherLoadKey(p->ostrevinKeyName, cipherKey.bytes);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_QUEUE_LOG(4, "Failed to load ostrevin key. Streaming disabled. Error (%u): %s", r,
                           quonResultText[r]);
            return r;
        }
        cipherKeyLoaded = true;
    }

    quonDownloader* created = nullptr;
    if (p->proxyStartDownload) {
        created = new quonProxyDownloader(instance, p->proxyStartDownload, p->proxyCancelDownload,
                                          p->proxyCancelAll, p->proxyUserData);
    } else {
        auto* curl = new quonCurlDownloader(this);
        quonCurlDownloaderParams cp;
        cp.affinityMask = p->downloaderThreadAffinityMask;
        cp.priorityIndex = p->downloaderThreadPriorityIndex;
        cp.tickCallback = p->downloaderTickCallback;
        cp.tickUserData = p->downloaderTickUserData;
        cp.hookAllocator = p->curlMemoryThroughLibraryAllocator != 0;
        cp.cancelThreshold = p->cancelCompletionThreshold;
        if (!curl->Initialize(cp)) {
            delete curl;
            QUON_QUEUE_LOG(3, "Failed to initialize downloader, streaming will be disabled.");
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        created = curl;
    }
    maximumConcurrency = p->maxConcurrentDownloadRequests;
    // A maximum of 0 from the downloader means no cap. With 64 in the parameters and 16
    // connections the ceiling becomes 16.
    if (created->GetMaxConnections() != 0 && created->GetMaxConnections() < maximumConcurrency)
        maximumConcurrency = created->GetMaxConnections();

    auto* r = new quonCdnKeyResolver(sink, p->cdnPath, p->cdnConfigKey, p->hostResolveCallback,
                                     p->hostResolveUserData);
    r->SetDownloader(created);
    r->serverSet.AddServers(p->cdnServerUrls, p->cdnServerUrlCount);
    if (r->serverSet.ServerCount() == 0)
        QUON_QUEUE_LOG(3, "Download server set is empty. Downloading is disabled.");
    downloader = created;
    resolver = r;
    // Refresh calls out to host resolution, which may answer within the call, so the queue's lock
    // is released first. Submit refuses requests until enabled is set after it.
    hold.unlock();
    r->serverSet.Refresh();
    enabled = true;
    return QUON_RESULT_SUCCESS;
}

void quonDownloadQueue::Shutdown() {
    // Refusing new requests comes first. The exchange below then empties the pointer before the
    // delete runs, so a completion raised during the delete finds no downloader in Pump and starts
    // nothing.
    enabled = false;
    // The downloader's worker uses the resolver: it goes first.
    delete downloader.exchange(nullptr);
    // The pieces the downloader handed on are stored before the queue goes.
    streamWorkers.Stop();
    delete resolver.exchange(nullptr);
    std::lock_guard<std::mutex> hold(lock);
    cipherKeyLoaded = false;
    concurrencyLimit = 32;
    maximumConcurrency = 32;
}

// The ring is closed by the sentinel: waiting.prev is the last request, waiting.next the first,
// and an empty ring points at itself, so no null checks are needed. The caller holds the lock.
void quonDownloadQueue::PushBack(quonDownloadRequest* request) {
    request->prev = waiting.prev;
    request->next = &waiting;
    waiting.prev->next = request;
    waiting.prev = request;
}

void quonDownloadQueue::PushFront(quonDownloadRequest* request) {
    request->next = waiting.next;
    request->prev = &waiting;
    waiting.next->prev = request;
    waiting.next = request;
}

// Pointing the request at itself marks it as out of line, which Cancel tests through IsLinked.
void quonDownloadQueue::Unlink(quonDownloadRequest* request) {
    request->prev->next = request->next;
    request->next->prev = request->prev;
    request->next = request->prev = request;
}

void quonDownloadQueue::Submit(quonDownloadRequest* request) {
    // A null queue tells OnRequestComplete that the request holds no slot yet; it is set when Pump
    // starts the request.
    request->queue = nullptr;
    std::atomic_ref<uint8_t>(request->cancelled).store(0);
    if (!enabled) {
        if (request->handler) request->handler->OnComplete(request, QUON_DOWNLOAD_FAILED);
        return;
    }
    std::unique_lock<std::mutex> hold(lock);
    PushBack(request);
    Pump(hold);
}

bool quonDownloadQueue::Cancel(quonDownloadRequest* request) {
    if (!enabled || request == nullptr) return false;
    std::unique_lock<std::mutex> hold(lock);
    // Still in line means no slot and no server node is held, so unlinking is the whole
    // cancellation and the handler is not called.
    if (request->IsLinked()) {
        Unlink(request);
        return true;
    }
    // In flight, or between this queue and the downloader (taken from the
    // line and not started yet, or finished and not handed back yet): the
    // mark reaches it wherever the downloader's own cancel cannot.
    std::atomic_ref<uint8_t>(request->cancelled).store(1);
    // A completion raised from inside CancelDownload takes this same lock, which is not recursive.
    hold.unlock();
    if (quonDownloader* d = downloader.load()) d->CancelDownload(request);
    return false;
}

// Entered and left with the lock held, though it is released on the way. A completion that arrives
// inside StartDownload calls Pump again; the pumping mark turns that call away, and the outer loop
// picks up the freed slot on its next turn instead of recursing.
void quonDownloadQueue::Pump(std::unique_lock<std::mutex>& hold) {
    if (pumping) return;
    quonCdnKeyResolver* r = resolver.load();
    quonDownloader* d = downloader.load();
    if (r == nullptr || d == nullptr) return;  // shutting down: nothing starts
    pumping = true;
    // The limit is read anew on each turn. Lowering it below inFlight stops new starts but leaves
    // running requests alone.
    while (waiting.next != &waiting && inFlight < concurrencyLimit.load()) {
        quonDownloadRequest* request = waiting.next;
        Unlink(request);
        uint32_t count = 0;
        const uint32_t selected =
            r->serverSet.SelectServer(&request->serverId, &count, request->triedListId);
        if (selected == QUON_SELECT_ALL_BUSY) {
            // Back to the front, so the request keeps its place, and the loop ends so that later
            // ones do not overtake it. PumpHook tries again a second later.
            PushFront(request);
            retryTime = Now() + kRetryDelay;
            retryPending = true;
            break;
        }
        retryPending = false;
        if (selected != QUON_SELECT_CHOSEN) {
            const bool exhausted = selected == QUON_SELECT_NO_NODE;
            QUON_QUEUE_LOG(4, "Failed to start download. Select failed. %s",
                           exhausted ? "Hosts exhausted." : "Invalid parameter.");
            hold.unlock();
            OnRequestComplete(request,
                              exhausted ? QUON_DOWNLOAD_HOSTS_EXHAUSTED : QUON_DOWNLOAD_FAILED, 0);
            hold.lock();
            continue;
        }
        char url[kUrlBufferSize];
        const uint32_t length =
            r->BuildUrl(url, sizeof(url), request->cdnKey, request->kind, request->serverId);
        // 2047 characters and the terminator just fill the buffer; 2048 are refused.
        if (length >= kUrlBufferSize) {
            QUON_QUEUE_LOG(4, "Failed to start download, url is too long: %s", url);
            hold.unlock();
            // SelectServer has already counted this request on the node, so the node must get a
            // result even though nothing was sent.
            r->serverSet.OnRequestResult(request->serverId, QUON_DOWNLOAD_FAILED, 0);
            OnRequestComplete(request, QUON_DOWNLOAD_FAILED, 0);
            hold.lock();
            continue;
        }
        quonEmitStatsCounter(sink, 1.0f, "download.requests.issued");
        // The count and the queue pointer are set before the lock is dropped, because
        // StartDownload may complete the request before it returns.
        ++inFlight;
        request->queue = this;
        hold.unlock();
        d->StartDownload(url, request);
        hold.lock();
    }
    pumping = false;
}

bool quonDownloadQueue::OnRequestComplete(quonDownloadRequest* request, int32_t status,
                                          uint64_t retryAfterNs) {
    bool requeue = false;
    if (request->queue != nullptr) {
        // A 429 or 503 counts as failed here even when the request is about to be retried.
        if (status != 0 && !quonIsDownloadSuccess(status))
            quonEmitStatsCounter(sink, 1.0f, "download.requests.failed");
        if (quonCdnKeyResolver* r = resolver.load())
            r->serverSet.OnRequestResult(request->serverId, status, retryAfterNs);
        std::unique_lock<std::mutex> hold(lock);
        if (inFlight) --inFlight;
        // A cancelled request does not go back in line: it ends as cancelled.
        const bool again = status == 429 || status == 503;
        requeue = again && !std::atomic_ref<uint8_t>(request->cancelled).load();
        if (again && !requeue) status = QUON_DOWNLOAD_CANCELLED;
        // A retry joins the end of the line, unlike a request held back by busy nodes. The Pump
        // below may start it again before this call returns.
        if (requeue) PushBack(request);
        Pump(hold);
    }
    // The lock is already released, so the handler may submit or cancel from here.
    if (!requeue && request->handler) request->handler->OnComplete(request, status);
    return requeue;
}

void quonDownloadQueue::PumpHook(uint64_t now) {
    // Two atomic reads keep the usual iteration free of the lock.
    if (!retryPending && !pumpNeeded.load()) return;
    std::unique_lock<std::mutex> hold(lock);
    // retryTime spaces the pumps at least a second apart. A pumpNeeded mark set too early is not
    // cleared here, so a later iteration still acts on it.
    if (now < retryTime) return;
    retryTime = now + kRetryDelay;
    pumpNeeded.exchange(false);
    Pump(hold);
}

uint32_t quonDownloadQueue::InFlight() {
    std::lock_guard<std::mutex> hold(lock);
    return inFlight;
}

uint32_t quonDownloadQueue::WaitingCount() {
    std::lock_guard<std::mutex> hold(lock);
    uint32_t n = 0;
    // Walks the whole ring under the lock, so the cost grows with the line; the sentinel is not
    // counted.
    for (quonDownloadRequest* r = waiting.next; r != &waiting; r = r->next) ++n;
    return n;
}
