/*
 * Runs HTTP downloads through one curl multi handle that is driven by a single worker thread.
 * StartDownload queues a transfer as pending; the worker sets it up, moves it to the active list,
 * polls sockets, and feeds received bytes to the request's handler from curl's callbacks. A
 * finished, failed or cancelled transfer is turned into a completion record under listsLock and
 * freed, and the record is delivered after the lock is released. Other threads only change the
 * lists, the overrides and the cancel marks, then wake the worker. Where waitLock and listsLock
 * are both needed, waitLock comes first.
 */
#include "quon/src/download/download_curl.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_printf.h"
#include "platform/ascii_case.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/memory.h"
#include "quon/src/stats.h"

#define QUON_CURL_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

constexpr uint64_t kMillisecond = 1000000ull;
constexpr uint64_t kSecond = 1000000000ull;
// The longest wait while sockets are watched or transfers are paused.
constexpr uint64_t kPollSliceWhileWatching = 8 * kMillisecond;
constexpr uint64_t kThrottleInterval = 250 * kMillisecond;
// A cancelled transfer let run on to keep its connection (unsized, or past
// the cancel threshold) is given up when it has not ended this long after:
// a server that stalls the rest would otherwise hold the cancel until
// curl's low-speed time-out.
constexpr uint64_t kCancelledRunOnLimit = kSecond;
// A connect-to text of this length or more is refused, so the longest one accepted has 2047
// characters.
constexpr uint32_t kConnectToLimit = 2048;
constexpr uint32_t kDumpLockWaitMs = 2500;

uint64_t Now() {
    return static_cast<uint64_t>(zcGetMonotonicTimeNs());
}

// curl's memory through the library's temporary allocator, for every
// downloader of the process that asks for it.
std::mutex gCurlGlobalLock;
// Both counts are guarded by gCurlGlobalLock.
uint32_t gHookedDownloaders = 0;
uint32_t gCurlUsers = 0;

// A request for 0 bytes becomes 1 byte, so that a null result always means that memory ran out.
void* CurlMalloc(size_t size) {
    return quonGetTemporaryAllocator()->Allocate(size ? size : 1, 8);
}
void CurlFree(void* block) {
    if (block) quonGetTemporaryAllocator()->Free(block);
}
void* CurlRealloc(void* block, size_t size) {
    if (block == nullptr) return CurlMalloc(size);
    return quonGetTemporaryAllocator()->Reallocate(block, size ? size : 1, 8);
}
char* CurlStrdup(const char* text) {
    const size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(CurlMalloc(n));
    if (copy) memcpy(copy, text, n);
    return copy;
}
// Dividing back detects a wrapped product. With a 64-bit size_t, a count of 2^61 and a size of 16
// multiply to 0, and 0 / 16 is not 2^61, so null is returned. A size of 0 skips the division.
void* CurlCalloc(size_t count, size_t size) {
    const size_t n = count * size;
    if (size != 0 && n / size != count) return nullptr;
    void* block = CurlMalloc(n);
    if (block) memset(block, 0, n);
    return block;
}

// Curl's global state is shared by the process, so the first user initialises it and its choice of
// allocator holds until the last user has gone. A failed start leaves the count at 0, and the next
// caller tries again.
bool CurlGlobalAcquire(bool hook) {
    std::lock_guard<std::mutex> hold(gCurlGlobalLock);
    CURLcode r = CURLE_OK;
    if (gCurlUsers == 0) {
        r = hook ? curl_global_init_mem(CURL_GLOBAL_DEFAULT, CurlMalloc, CurlFree, CurlRealloc,
                                        CurlStrdup, CurlCalloc)
                 : curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    if (r != CURLE_OK) return false;
    ++gCurlUsers;
    if (hook) ++gHookedDownloaders;
    return true;
}

// Must be called once for each successful CurlGlobalAcquire. The last release cleans up curl, so
// no curl handle may be left by then.
void CurlGlobalRelease(bool hook) {
    std::lock_guard<std::mutex> hold(gCurlGlobalLock);
    if (hook && gHookedDownloaders) --gHookedDownloaders;
    if (gCurlUsers && --gCurlUsers == 0) curl_global_cleanup();
}

// 0 is included because curl reports it when no response code was received.
bool IsSuccessStatus(int32_t status) {
    return status == 0 || status == 200 || status == 204 || status == 206;
}

// "bytes first-last/length" (or "bytes */length"): the span, false for anything else.
bool ParseContentRange(const char* value, size_t n, uint64_t* first, uint64_t* last) {
    // Header data has no terminator, and strtoull below needs one, hence the copy.
    std::string v(value, n);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    size_t i = 0;
    while (i < v.size() && v[i] == ' ') ++i;
    if (v.compare(i, 6, "bytes ") != 0) return false;
    i += 6;
    char* end = nullptr;
    const char* s = v.c_str() + i;
    if (*s < '0' || *s > '9') return false;
    *first = strtoull(s, &end, 10);
    if (*end != '-') return false;
    s = end + 1;
    if (*s < '0' || *s > '9') return false;
    *last = strtoull(s, &end, 10);
    // The length after the slash is not looked at. The outputs may have been written even when the
    // result is false, so they count only when it is true.
    return *end == '/' && *last >= *first;
}

}  // namespace

// One settings object for the whole process, created on the first call.
quonCurlDownloaderSettings& quonGetCurlDownloaderSettings() {
    static quonCurlDownloaderSettings settings;
    return settings;
}

quonCurlDownloader::quonCurlDownloader(quonDownloadQueue* queue) : queue(queue) {}

// Does nothing more if Shutdown was already called.
quonCurlDownloader::~quonCurlDownloader() {
    Shutdown();
}

// Each step leaves enough state behind for Shutdown to undo a partial start: a false result needs
// no clean-up here beyond the multi handle. The worker is created last because it uses the wake
// signal and the multi handle at once.
bool quonCurlDownloader::Initialize(const quonCurlDownloaderParams& p) {
    params = p;
    // At 0 a cancelled transfer of known size is never cut by the threshold; at 1 it is cut as
    // long as any byte is outstanding.
    params.cancelThreshold = std::clamp(p.cancelThreshold, 0.0, 1.0);
    if (!CurlGlobalAcquire(p.hookAllocator)) {
        QUON_CURL_LOG(4, "Failed to perform global curl initialization.");
        return false;
    }
    hookedAllocator = p.hookAllocator;
    // Set as soon as curl's global state is held, so that Shutdown releases it even if a later
    // step fails.
    initialized = true;
    // A wake signal of the system's own: no loopback port is opened for it.
    if (!wake.Open()) {
        QUON_CURL_LOG(4, "Failed to initialize worker thread wake functionality.");
        return false;
    }
    m_curlMulti = curl_multi_init();
    if (m_curlMulti == nullptr) {
        QUON_CURL_LOG(4, "Failed to initialize curl multi handle.");
        return false;
    }
    // An entry with a pointer passes the pointer, one without passes the number, since
    // curl_multi_setopt reads its argument by the option's own type.
    struct MultiOption {
        CURLMoption option;
        long value;
        void* pointer;
        const char* message;
    };
    const MultiOption options[] = {
        {CURLMOPT_SOCKETFUNCTION, 0, reinterpret_cast<void*>(OnCurlSocketActionCallback),
         "Curl call failed: curl_multi_setopt(m_curlMulti, CURLMOPT_SOCKETFUNCTION, "
         "OnCurlSocketActionCallback). Error(%d): %s"},
        {CURLMOPT_SOCKETDATA, 0, this,
         "Curl call failed: curl_multi_setopt(m_curlMulti, CURLMOPT_SOCKETDATA, this). Error(%d): "
         "%s"},
        {CURLMOPT_TIMERFUNCTION, 0, reinterpret_cast<void*>(OnCurlTimerCallback),
         "Curl call failed: curl_multi_setopt(m_curlMulti, CURLMOPT_TIMERFUNCTION, "
         "OnCurlTimerCallback). Error(%d): %s"},
        {CURLMOPT_TIMERDATA, 0, this,
         "Curl call failed: curl_multi_setopt(m_curlMulti, CURLMOPT_TIMERDATA, this). Error(%d): "
         "%s"},
        {CURLMOPT_MAX_TOTAL_CONNECTIONS, _quonDownloaderMaximumGlobalConnections, nullptr,
         "Curl call failed: curl_multi_setopt(m_curlMulti, CURLMOPT_MAX_TOTAL_CONNECTIONS, "
         "long(_quonDownloaderMaximumGlobalConnections)). Error(%d): %s"},
        {CURLMOPT_MAXCONNECTS, _quonDownloaderMaximumGlobalConnections, nullptr,
         "Curl call failed: curl_multi_setopt(m_curlMulti, CURLMOPT_MAXCONNECTS, "
         "long(_quonDownloaderMaximumGlobalConnections)). Error(%d): %s"},
        {CURLMOPT_MAX_HOST_CONNECTIONS, _quonDownloaderMaximumHostConnections, nullptr,
         "Curl call failed: curl_multi_setopt(m_curlMulti, CURLMOPT_MAX_HOST_CONNECTIONS, "
         "long(_quonDownloaderMaximumHostConnections)). Error(%d): %s"},
    };
    for (const MultiOption& o : options) {
        const CURLMcode r = o.pointer ? curl_multi_setopt(m_curlMulti, o.option, o.pointer)
                                      : curl_multi_setopt(m_curlMulti, o.option, o.value);
        if (r != CURLM_OK) {
            QUON_CURL_LOG(4, o.message, static_cast<int>(r), curl_multi_strerror(r));
            curl_multi_cleanup(m_curlMulti);
            // Cleared so that Shutdown does not clean up the handle a second time.
            m_curlMulti = nullptr;
            return false;
        }
    }
    previousLoopTime = Now();
    if (zcThread::Create(&worker, ThreadProc, this, 0) != 0) {
        QUON_CURL_LOG(4, "Failed to create worker thread.");
        return false;
    }
    workerStarted = true;
    zcThread::WaitUntilStarted(&worker.start);
    // A mask of 0 and a mask with every bit set both leave the worker's affinity alone.
    if (p.affinityMask != 0 && p.affinityMask != ~0ull)
        zcThread::SetAffinity(worker.handle, p.affinityMask);
    zcThread::SetPriority(&worker, p.priorityIndex);
    return true;
}

// Ends in a fixed order: pending transfers are completed as cancelled, the worker is joined, the
// remaining completions are delivered on the calling thread, and after that curl's objects are
// released. Delivery has to follow the join, since the worker's last pass may still add records.
void quonCurlDownloader::Shutdown() {
    // The exchange lets just one caller through, so an explicit call and the destructor do not
    // repeat the work.
    if (shuttingDown.exchange(true)) return;
    {
        std::unique_lock<std::shared_timed_mutex> hold(listsLock);
        for (Transfer* t : pending) {
            // Complete turns this code into the cancelled status. A pending transfer has no easy
            // handle yet, and this path needs none.
            t->curlResult = CURLE_ABORTED_BY_CALLBACK;
            Complete(t);
            FreeTransfer(t);
        }
        pending.clear();
    }
    if (workerStarted) {
        {
            // The flag is already set and the worker tests it under this lock, so it either sees
            // the flag or is asleep and gets the notification. Wake covers the other case, a
            // worker that is waiting on sockets.
            std::lock_guard<std::mutex> hold(waitLock);
            waitCondition.notify_all();
        }
        Wake();
        worker.Join();
        workerStarted = false;
    }
    DeliverCompletions();
    for (auto& [id, o] : overrides) curl_slist_free_all(o.list);
    overrides.clear();
    wake.Close();
    if (initialized) {
        quonStatsSink* sink = queue ? queue->Sink() : nullptr;
        quonEmitStatsTiming(sink, 1.0f, "download.throughput.total_bytes", totalBytes.load());
        quonEmitStatsTiming(sink, 1.0f, "download.throttle.time_above", timeAbove / kMillisecond);
        quonEmitStatsTiming(sink, 1.0f, "download.throttle.time_below", timeBelow / kMillisecond);
        const uint64_t activeMs = activeTime / kMillisecond;
        // Bytes per second of active time: 5000000 bytes in 2000 ms give 2500000. With no full
        // millisecond of activity the result is 0, which avoids the division.
        const uint64_t throughput =
            totalBytes.load() && activeMs ? totalBytes.load() * 1000 / activeMs : 0;
        quonReportEvent(
            sink, "downloader_performance|total_bytes=%llu|throughput=%llu|throughput_limit=%llu|",
            static_cast<unsigned long long>(totalBytes.load()),
            static_cast<unsigned long long>(throughput),
            static_cast<unsigned long long>(throughputLimit));
    }
    // Transfers still active here belong to operations that the instance
    // cancelled and awaited before it shut downloading down.
    for (Transfer* t : active) FreeTransfer(t);
    active.clear();
    if (m_curlMulti) curl_multi_cleanup(m_curlMulti);
    m_curlMulti = nullptr;
    if (initialized) CurlGlobalRelease(hookedAllocator);
    initialized = false;
}

void quonCurlDownloader::Resume(quonDownloadRequest*) {
    // The worker resumes every transfer whose handler let go at the start of
    // its next pass.
    Wake();
}

// Ends a wait on sockets in Poll. It does not end the wait on waitCondition in ThreadProc, which
// is why StartDownload and Shutdown notify that one too.
void quonCurlDownloader::Wake() {
    if (const int error = wake.Set()) {
        QUON_CURL_LOG(4, "Failed to preemptively wake worker thread.. Error(%d): %s", error,
                      strerror(error));
    }
}

std::string quonCurlDownloader::BuildConnectTo(const char* host, const char* address) {
    std::string text = host;
    if (text.find(':') == std::string::npos) text += ':';
    text += ':';
    text += address;
    const std::string a = address;
    // In a bracketed IPv6 address only a colon after the bracket starts a port: "[::1]:80" has
    // one, "[::1]" does not.
    const size_t bracket = a.rfind(']');
    const bool hasPort = bracket != std::string::npos ? a.find(':', bracket) != std::string::npos
                                                      : a.find(':') != std::string::npos;
    if (!hasPort) text += ':';
    // Empty text is the sign for "too long" that SetConnectionOverride tests.
    if (text.size() >= kConnectToLimit) return std::string();
    return text;
}

void quonCurlDownloader::SetConnectionOverride(const uint32_t* nodeId, const char* host,
                                               const char* address) {
    const std::string text = BuildConnectTo(host, address);
    if (text.empty()) {
        QUON_CURL_LOG(4, "Hostname and address are too long to override.");
        return;
    }
    std::unique_lock<std::shared_timed_mutex> hold(listsLock);
    // An entry that is already there for the node is kept, and the new address is ignored.
    if (overrides.count(*nodeId)) return;
    Override o;
    o.list = curl_slist_append(nullptr, text.c_str());
    if (o.list == nullptr) {
        QUON_CURL_LOG(4, "Failed to create string list using connection '%s'", text.c_str());
        return;
    }
    o.address = address;
    // The map entry now owns the curl list; the local copy holds the same pointer and must not
    // free it.
    overrides.emplace(*nodeId, o);
}

void quonCurlDownloader::ClearConnectionOverride(const uint32_t* nodeId) {
    std::unique_lock<std::shared_timed_mutex> hold(listsLock);
    auto it = overrides.find(*nodeId);
    if (it == overrides.end()) return;
    // Curl does not copy a connect-to list, so it has to stay while transfers use it. The entry is
    // only marked here, and the FreeTransfer call that drops the last use frees it.
    if (it->second.uses != 0) {
        it->second.active = false;
        return;
    }
    curl_slist_free_all(it->second.list);
    overrides.erase(it);
}

// Does no curl work itself: the transfer is queued here and set up by the worker, as the multi
// handle belongs to that thread.
void quonCurlDownloader::StartDownload(const char* url, quonDownloadRequest* request) {
    if (shuttingDown) {
        QUON_CURL_LOG(2, "Downloader is shutting down; cancelling request.");
        if (request->queue) request->queue->OnRequestComplete(request, QUON_DOWNLOAD_CANCELLED, 0);
        return;
    }
    // Owned by the pending list, later by the active list, and deleted in FreeTransfer.
    auto* t = new Transfer();
    t->downloader = this;
    t->request = request;
    t->nodeId = request->serverId;
    t->url = url;
    {
        std::unique_lock<std::shared_timed_mutex> hold(listsLock);
        pending.push_back(t);
        // Cancelled by the queue before this list had it: CancelDownload
        // found nothing, so the mark is taken over here, under the lock it
        // searches under.
        if (std::atomic_ref<uint8_t>(request->cancelled).load()) t->cancel = 1;
    }
    // Taken after listsLock has been released. The worker's wait condition locks waitLock first
    // and listsLock inside it, so holding them the other way round here could deadlock.
    std::lock_guard<std::mutex> hold(waitLock);
    waitCondition.notify_all();
    // The notification reaches an idle worker, this one a worker that is busy polling.
    Wake();
}

// Only marks the transfer; the worker ends it in its next pass and reports the completion. A
// shared lock is enough, since the lists stay as they are and the mark is atomic.
void quonCurlDownloader::CancelDownload(quonDownloadRequest* request) {
    bool woke = false;
    {
        std::shared_lock<std::shared_timed_mutex> hold(listsLock);
        for (auto* list : {&pending, &active}) {
            for (Transfer* t : *list) {
                if (t->request != request) continue;
                uint8_t expected = 0;
                // Only the change from 0 to 1 wakes the worker, so repeated cancels cost nothing.
                woke = t->cancel.compare_exchange_strong(expected, 1);
                goto found;
            }
        }
    }
found:
    if (woke) Wake();
}

// Marks pending and active transfers alike and wakes the worker once, if at least one mark was
// new.
void quonCurlDownloader::CancelAll() {
    bool changed = false;
    {
        std::shared_lock<std::shared_timed_mutex> hold(listsLock);
        for (auto* list : {&pending, &active}) {
            for (Transfer* t : *list) {
                uint8_t expected = 0;
                if (t->cancel.compare_exchange_strong(expected, 1)) changed = true;
            }
        }
    }
    if (changed) Wake();
}

// Covers active transfers, not pending ones. The callback runs with listsLock held shared, so it
// must not start downloads or change overrides, which need the lock exclusively. Returning false
// from it ends the walk and becomes the result.
bool quonCurlDownloader::EnumerateTransfers(TransferCallback callback, void* userData) {
    std::shared_lock<std::shared_timed_mutex> hold(listsLock);
    for (Transfer* t : active) {
        if (!callback(userData, t->url.c_str(), static_cast<uint32_t>(t->bytesReceived),
                      t->request->size, t->cancel.load() != 0))
            return false;
    }
    return true;
}

bool quonCurlDownloader::DumpState(char* out, uint32_t size) {
    std::shared_lock<std::shared_timed_mutex> hold(listsLock, std::defer_lock);
    if (!hold.try_lock_for(std::chrono::milliseconds(kDumpLockWaitMs))) {
        QUON_CURL_LOG(4, "Failed to aquire downloader lock while dumping state.");
    }
    zcSNPrintf(out, size,
               "Downloader | Queue Count: %u | Active Count: %u | Complete Count: %u | Shutting "
               "Down: %c\n",
               static_cast<unsigned>(pending.size()), static_cast<unsigned>(active.size()),
               static_cast<unsigned>(completions.size()), shuttingDown ? 'T' : 'F');
    return true;
}

void quonCurlDownloader::ThreadProc(void* self) {
    auto* d = static_cast<quonCurlDownloader*>(self);
    zcThread::SetCurrentThreadName("QUON Curl Downloader Thread");
    while (!d->shuttingDown) {
        {
            std::unique_lock<std::mutex> hold(d->waitLock);
            // The result of the wait is ignored on purpose: an idle worker still makes a pass
            // about once a second, which keeps the server set and the queue's hook running.
            d->waitCondition.wait_for(hold, std::chrono::seconds(1), [d] {
                if (d->shuttingDown) return true;
                std::shared_lock<std::shared_timed_mutex> lists(d->listsLock);
                return !d->pending.empty() || !d->active.empty();
            });
        }
        // Tested again because the wait also ends for shutdown, and no new pass should begin then.
        if (d->shuttingDown) break;
        d->LoopIteration();
    }
}

// Curl calls this to say how soon it wants to run again. A negative value means no timer and gives
// the full second; otherwise the wait is held between 1 ms and 1 s, so 0 becomes 1 ms and 5000
// becomes 1 s.
int quonCurlDownloader::OnCurlTimerCallback(CURLM*, long timeoutMs, void* self) {
    auto* d = static_cast<quonCurlDownloader*>(self);
    if (timeoutMs < 0) {
        d->curlTimeout = kSecond;
    } else {
        d->curlTimeout = std::clamp<uint64_t>(static_cast<uint64_t>(timeoutMs) * kMillisecond,
                                              kMillisecond, kSecond);
    }
    return 0;
}

// Keeps watchedSockets in step with what curl wants watched. Curl calls it from within its multi
// functions, on the worker once that is running, so the map needs no lock.
int quonCurlDownloader::OnCurlSocketActionCallback(CURL*, curl_socket_t socket, int what,
                                                   void* self, void*) {
    auto* d = static_cast<quonCurlDownloader*>(self);
    if (what == CURL_POLL_NONE) return 0;
    if (what == CURL_POLL_REMOVE) {
        d->watchedSockets.erase(socket);
        return 0;
    }
    // Replaces the earlier directions; curl states the full set each time.
    d->watchedSockets[socket] = what;
    return 0;
}

// Waits once for sockets, a wake signal or a time-out, and passes ready sockets to curl. With
// Woken or TimedOut curl has not run yet, and LoopIteration does that.
quonCurlDownloader::PollResult quonCurlDownloader::Poll(int* running) {
    // A copy is needed because curl_multi_socket_action below can call OnCurlSocketActionCallback,
    // which changes watchedSockets in the middle of the loop.
    std::vector<platform::SocketWatch> watches;
    watches.reserve(watchedSockets.size());
    for (const auto& [socket, what] : watchedSockets) {
        platform::SocketWatch w;
        w.socket = socket;
        w.read = (what & CURL_POLL_IN) != 0;
        w.write = (what & CURL_POLL_OUT) != 0;
        watches.push_back(w);
    }
    // With sockets watched and a curl time-out of 200 ms the wait is 8 ms, with a time-out of 3 ms
    // it is 3 ms. With no sockets the curl time-out is used whole.
    uint64_t wait = watchedSockets.empty() || curlTimeout <= kPollSliceWhileWatching
                        ? curlTimeout
                        : kPollSliceWhileWatching;
    // Paused transfers are looked at again within a slice (a held one is
    // also woken by its handler's Resume). One resumed in this pass is
    // driven at once: curl may not watch its socket again until it has run.
    if (pausedCount != 0 || heldCount != 0) wait = std::min(wait, kPollSliceWhileWatching);
    if (resumed) wait = 0;
    resumed = false;
    int error = 0;
    // The wait is rounded up to whole milliseconds: 1500000 ns become 2 ms. Rounding down would
    // turn short waits into 0 and make the worker spin, while a true 0 stays 0.
    switch (platform::WaitForSockets(wake, watches.data(), watches.size(),
                                     static_cast<int>((wait + kMillisecond - 1) / kMillisecond),
                                     &error)) {
        case platform::SocketWaitOutcome::Failed:
            QUON_CURL_LOG(4, "Failed to poll for events using select(). Error(%d): %s", error,
                          strerror(error));
            return PollResult::Failed;
        // An interrupted wait is no error and is treated like one that ran out.
        case platform::SocketWaitOutcome::Interrupted:
        case platform::SocketWaitOutcome::TimedOut:
            return PollResult::TimedOut;
        case platform::SocketWaitOutcome::Woken:
            return PollResult::Woken;
        case platform::SocketWaitOutcome::Ready:
            break;
    }
    for (const platform::SocketWatch& w : watches) {
        int flags = 0;
        if (w.readable) flags |= CURL_CSELECT_IN;
        if (w.writable) flags |= CURL_CSELECT_OUT;
        if (w.failed) flags |= CURL_CSELECT_ERR;
        if (flags == 0) continue;
        const CURLMcode r = curl_multi_socket_action(m_curlMulti, w.socket, flags, running);
        if (r != CURLM_OK) {
            QUON_CURL_LOG(4, "curl_multi_socket_action failed to update socket. Error(%d): %s",
                          static_cast<int>(r), curl_multi_strerror(r));
            return PollResult::Failed;
        }
    }
    return PollResult::Events;
}

// One pass of the worker: resume, poll, let curl work, collect finished transfers, remove them,
// start pending ones, then throttling, statistics and delivery. A failed poll ends the pass early,
// and everything else waits for the next one.
void quonCurlDownloader::LoopIteration() {
    int running = 0;
    // Comes before Poll, so that a transfer resumed here makes the poll return at once.
    ResumePausedTransfers(Now());
    const PollResult polled = Poll(&running);
    if (polled == PollResult::Failed) {
        QUON_CURL_LOG(4, "Failed to poll sockets for events.");
        return;
    }
    if (polled == PollResult::TimedOut || polled == PollResult::Woken) {
        // Lets curl handle its timers, which is also how newly added handles get started.
        const CURLMcode r = curl_multi_socket_action(m_curlMulti, CURL_SOCKET_TIMEOUT, 0, &running);
        if (r != CURLM_OK)
            QUON_CURL_LOG(4, "Failed to process multi socket action. Error (%d): %s",
                          static_cast<int>(r), curl_multi_strerror(r));
    }
    uint32_t completed = 0, started = 0;
    int left = 0;
    // Removing a handle would invalidate curl's message, so this loop only records results and
    // remembers the transfers; removal follows below.
    while (CURLMsg* message = curl_multi_info_read(m_curlMulti, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        const CURLcode r = curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
        if (r != CURLE_OK || t == nullptr) {
            QUON_CURL_LOG(4, "Failed to get easy user data. Error(%d): %s", static_cast<int>(r),
                          curl_easy_strerror(r));
            continue;
        }
        t->curlResult = message->data.result;
        {
            // Complete reads the overrides and appends to completions, both shared with other
            // threads.
            std::unique_lock<std::shared_timed_mutex> hold(listsLock);
            Complete(t);
        }
        processed.insert(t);
        ++completed;
    }
    // Taken once, so that all cancelled transfers of this pass are measured against the same time.
    const uint64_t cancelCheckTime = Now();
    {
        std::unique_lock<std::shared_timed_mutex> hold(listsLock);
        // Runs backwards because removal puts the last element into the freed place, and that
        // element has been visited already.
        for (size_t i = active.size(); i-- > 0;) {
            Transfer* t = active[i];
            // These were completed in the message loop above and must not be completed again; they
            // only need to be removed and freed.
            const bool finished = processed.count(t) != 0;
            const bool aborted =
                !finished && t->cancel.load() && AbortsOnCancel(t, cancelCheckTime);
            if (aborted) {
                t->curlResult = CURLE_ABORTED_BY_CALLBACK;
                Complete(t);
                ++completed;
            }
            if (!finished && !aborted) continue;
            // The handle has to leave the multi handle before FreeTransfer cleans it up.
            const CURLMcode r = curl_multi_remove_handle(m_curlMulti, t->easy);
            if (r != CURLM_OK)
                QUON_CURL_LOG(4,
                              aborted ? "Failed to cancel multi handle. Error (%d): %s"
                                      : "Failed to remove multi handle. Error (%d): %s",
                              static_cast<int>(r), curl_multi_strerror(r));
            active[i] = active.back();
            active.pop_back();
            // The set holds plain pointers, and this one is about to be deleted.
            newTransfers.erase(t);
            FreeTransfer(t);
        }
        // The pointers in it were freed just now. A new transfer could get the same address and
        // would then look finished.
        processed.clear();
        // During shutdown the pending list belongs to Shutdown, which completes its transfers
        // itself.
        if (!shuttingDown) {
            for (Transfer* t : pending) {
                // Cancelled before it began: it is reported as cancelled without curl ever seeing
                // it.
                if (t->cancel.load()) {
                    t->curlResult = CURLE_ABORTED_BY_CALLBACK;
                    Complete(t);
                    FreeTransfer(t);
                    ++completed;
                    continue;
                }
                if (!SetupEasy(t)) {
                    QUON_CURL_LOG(4, "Failed to initialize download request.");
                    // Complete reports this code as a failed download, not as a cancelled one.
                    t->curlResult = CURLE_FAILED_INIT;
                    Complete(t);
                    FreeTransfer(t);
                    ++completed;
                    continue;
                }
                const CURLMcode r = curl_multi_add_handle(m_curlMulti, t->easy);
                if (r != CURLM_OK) {
                    QUON_CURL_LOG(4, "Failed to add handle to curl multi handle. Error (%d): %s",
                                  static_cast<int>(r), curl_multi_strerror(r));
                    t->curlResult = CURLE_FAILED_INIT;
                    Complete(t);
                    FreeTransfer(t);
                    ++completed;
                    continue;
                }
                active.push_back(t);
                newTransfers.insert(t);
                ++started;
            }
            // Every pointer has by now been moved to the active list or freed.
            pending.clear();
        }
    }
    // The worker signals itself, so that its next poll returns at once and curl starts the new
    // handles without waiting for a slice to pass.
    if (started) Wake();

    const uint64_t total = totalBytes.load();
    const uint64_t now = Now();
    bool hasActive;
    {
        std::shared_lock<std::shared_timed_mutex> hold(listsLock);
        hasActive = !active.empty();
    }
    if (completed || started || now - lastPassTime > kThrottleInterval) ThrottlePass(now);
    if (completed || started || running) {
        if (params.tickCallback)
            params.tickCallback(params.tickUserData, queue ? queue->Instance() : nullptr, started,
                                completed, total - previousTotalBytes);
        UpdateThrottleStatistics(now);
    }
    previousLoopTime = now;
    previousTotalBytes = total;
    // activeTime adds up the spans in which at least one transfer was active. A start of 0 means
    // that no span is open, so the first pass with a transfer opens one and the first pass without
    // closes it.
    if (!hasActive && activePeriodStart != 0) {
        activeTime += now - activePeriodStart;
        activePeriodStart = 0;
    } else if (hasActive && activePeriodStart == 0) {
        activePeriodStart = now;
    }
    // No lock is held here, so the receiver of a completion may start or cancel downloads.
    DeliverCompletions();
    if (queue) {
        if (quonCdnKeyResolver* r = queue->Resolver()) {
            r->serverSet.Settle(now);
            r->serverSet.Tick(now);
            r->serverSet.ResolveIfDue(now);
        }
        // Runs last, when the completions have been delivered and the server set has been brought
        // up to this time.
        queue->PumpHook(now);
    }
}

// A cancelled transfer is aborted unless most of a sized request is in (or
// it is unsized), and then still when it has not ended within the run-on limit.
bool quonCurlDownloader::AbortsOnCancel(Transfer* t, uint64_t now) const {
    const uint32_t size = t->request->size;
    // With a threshold of 0.8 and a size of 1000, 799 received bytes mean an abort, while 800 let
    // the transfer run on.
    if (size != 0 && static_cast<double>(t->bytesReceived) / size < params.cancelThreshold)
        return true;
    // The clock starts when the worker first lets the cancelled transfer run on, not when it was
    // cancelled; 0 means not started.
    if (t->runOnSince == 0) t->runOnSince = now;
    return now - t->runOnSince >= kCancelledRunOnLimit;
}

// Swaps the records out under the lock and makes the calls without it, since a receiver that
// called back into this class would otherwise block on listsLock. The transfers are already gone
// by then, so a record carries all that is needed.
void quonCurlDownloader::DeliverCompletions() {
    std::vector<Completion> list;
    {
        std::unique_lock<std::shared_timed_mutex> hold(listsLock);
        list.swap(completions);
    }
    for (const Completion& c : list) {
        if (c.request->queue) {
            c.request->queue->OnRequestComplete(c.request, c.status, c.retryAfter);
        } else if (c.request->handler) {
            c.request->handler->OnComplete(c.request, c.status);
        }
    }
}

// Creates and configures the easy handle of a pending transfer. It must run with listsLock held
// exclusively, because it reads the overrides and counts their uses. After a false result the easy
// handle is null, while headers and a counted override use are left for FreeTransfer.
bool quonCurlDownloader::SetupEasy(Transfer* t) {
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
        QUON_CURL_LOG(4, "Failed to initialize curl easy handle.");
        return false;
    }
    CURL* curlEasy = t->easy;
    auto fail = [&](const char* message, CURLcode r) {
        QUON_CURL_LOG(4, message, static_cast<int>(r), curl_easy_strerror(r));
        curl_easy_cleanup(curlEasy);
        t->easy = nullptr;
        return false;
    };
// Leaves SetupEasy at the first option that fails. The do/while makes it a single statement, which
// the uses under an unbraced if rely on.
#define QUON_EASY_SET(option, value, message)                              \
    do {                                                                   \
        const CURLcode r_ = curl_easy_setopt(curlEasy, option, value);     \
        if (r_ != CURLE_OK) return fail("Curl call failed: " message, r_); \
    } while (0)
    // The way back from curl's finished message to the transfer in LoopIteration.
    QUON_EASY_SET(CURLOPT_PRIVATE, t,
                  "curl_easy_setopt(curlEasy, CURLOPT_PRIVATE, this). Error(%d): %s");
    QUON_EASY_SET(CURLOPT_WRITEFUNCTION, OnCurlDataCallback,
                  "curl_easy_setopt(curlEasy, CURLOPT_WRITEFUNCTION, "
                  "quonCurlDownloader::OnCurlDataCallback). Error(%d): %s");
    QUON_EASY_SET(CURLOPT_WRITEDATA, t,
                  "curl_easy_setopt(curlEasy, CURLOPT_WRITEDATA, this). Error(%d): %s");
    // Asks caches on the way to check with the origin before they answer from their own copy.
    if (t->request->triedListId != 0)
        t->headers = curl_slist_append(t->headers, "Cache-Control: no-cache");
    QUON_EASY_SET(CURLOPT_URL, t->url.c_str(),
                  "curl_easy_setopt(curlEasy, CURLOPT_URL, url.Data()). Error(%d): %s");
    // UINT32_MAX stands for a request without a node, which can have no override.
    if (t->nodeId != UINT32_MAX) {
        auto it = overrides.find(t->nodeId);
        if (it != overrides.end()) {
            const CURLcode r = curl_easy_setopt(curlEasy, CURLOPT_CONNECT_TO, it->second.list);
            if (r != CURLE_OK) {
                QUON_CURL_LOG(4, "Failed to set connection override. C-Error(%u)",
                              static_cast<unsigned>(r));
                curl_easy_cleanup(curlEasy);
                t->easy = nullptr;
                return false;
            }
            // Counted at once together with the flag, so that FreeTransfer gives the use back even
            // if a later option fails.
            ++it->second.uses;
            t->usesOverride = true;
        }
    }
    QUON_EASY_SET(CURLOPT_FOLLOWLOCATION, 1L,
                  "curl_easy_setopt(curlEasy, CURLOPT_FOLLOWLOCATION, long(1)). Error(%d): %s");
    QUON_EASY_SET(CURLOPT_MAXREDIRS, static_cast<long>(_quonDownloaderMaximumRedirects),
                  "curl_easy_setopt(curlEasy, CURLOPT_MAXREDIRS, "
                  "long(_quonDownloaderMaximumRedirects)). Error(%d): %s");
    // Redirects stay on the web: never to file:, ftp: or other schemes.
    QUON_EASY_SET(
        CURLOPT_REDIR_PROTOCOLS_STR, "http,https",
        "curl_easy_setopt(curlEasy, CURLOPT_REDIR_PROTOCOLS_STR, \"http,https\"). Error(%d): %s");
    // The same restriction for the first URL.
    QUON_EASY_SET(
        CURLOPT_PROTOCOLS_STR, "http,https",
        "curl_easy_setopt(curlEasy, CURLOPT_PROTOCOLS_STR, \"http,https\"). Error(%d): %s");
    // A status of 400 or more ends the transfer with an error of its own, so an error page is not
    // passed to the handler as data. Complete then reads the actual status.
    QUON_EASY_SET(CURLOPT_FAILONERROR, 1L,
                  "curl_easy_setopt(curlEasy, CURLOPT_FAILONERROR, long(1)). Error(%d): %s");
    // Pacing charges a whole received block at a time, and the receive buffer bounds that block,
    // so downloads under a limit use a size of their own.
    const long bufferSize = throughputLimit == kQuonNoThroughputLimit
                                ? kQuonCurlReceiveBufferSize
                                : kQuonCurlThrottledReceiveBufferSize;
    QUON_EASY_SET(
        CURLOPT_BUFFERSIZE, bufferSize,
        "curl_easy_setopt(curlEasy, CURLOPT_BUFFERSIZE, long(bufferSize)). Error(%d): %s");
    QUON_EASY_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1),
                  "curl_easy_setopt(curlEasy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1). "
                  "Error(%d): %s");
    QUON_EASY_SET(CURLOPT_CONNECTTIMEOUT, static_cast<long>(params.settings.connectTimeoutSeconds),
                  "curl_easy_setopt(curlEasy, CURLOPT_CONNECTTIMEOUT, "
                  "_quonDownloaderConnectionTimeoutSeconds). Error(%d): %s");
    QUON_EASY_SET(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(params.settings.lowSpeedLimit),
                  "curl_easy_setopt(curlEasy, CURLOPT_LOW_SPEED_LIMIT, "
                  "_quonDownloaderLowSpeedBpsLimit). Error(%d): %s");
    QUON_EASY_SET(CURLOPT_LOW_SPEED_TIME, static_cast<long>(params.settings.lowSpeedTimeSeconds),
                  "curl_easy_setopt(curlEasy, CURLOPT_LOW_SPEED_TIME, "
                  "_quonDownloaderLowSpeedTimeLimitSeconds). Error(%d): %s");
    QUON_EASY_SET(CURLOPT_MAX_RECV_SPEED_LARGE, CurlReceiveCap(throughputLimit, true),
                  "curl_easy_setopt(curlEasy, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(1)). "
                  "Error(%d): %s");
    // Keeps curl from using signals for its time-outs, which does not work in a program with
    // several threads.
    QUON_EASY_SET(CURLOPT_NOSIGNAL, 1L,
                  "curl_easy_setopt(curlEasy, CURLOPT_NOSIGNAL, long(1)). Error(%d): %s");
    QUON_EASY_SET(CURLOPT_HEADERFUNCTION, OnCurlHeaderCallback,
                  "curl_easy_setopt(curlEasy, CURLOPT_HEADERFUNCTION, "
                  "quonCurlDownloader::OnCurlHeaderCallback). Error(%d): %s");
    QUON_EASY_SET(CURLOPT_HEADERDATA, t,
                  "curl_easy_setopt(curlEasy, CURLOPT_HEADERDATA, this). Error(%d): %s");
    if (params.settings.caFile)
        QUON_EASY_SET(CURLOPT_CAINFO, params.settings.caFile,
                      "curl_easy_setopt(curlEasy, CURLOPT_CAINFO, caFile). Error(%d): %s");
    const quonDownloadRequest* request = t->request;
    // The last byte is inclusive: offset 100 and size 50 ask for "100-149". Without a size the
    // text is "100-", and UINT64_MAX marks the open end. With both at 0 no range is sent, and the
    // answer's range is not checked either.
    if (request->size != 0 || request->offset != 0) {
        char buffer[64];
        t->ranged = true;
        t->rangeFirst = request->offset;
        t->rangeLast = request->size != 0 ? request->offset + request->size - 1 : UINT64_MAX;
        if (request->size != 0) {
            zcSNPrintf(buffer, sizeof(buffer), "%s%llu-%llu", "",
                       static_cast<unsigned long long>(request->offset),
                       static_cast<unsigned long long>(request->offset + request->size - 1));
        } else {
            zcSNPrintf(buffer, sizeof(buffer), "%s%llu-", "",
                       static_cast<unsigned long long>(request->offset));
        }
        // The buffer may end with this block, since curl copies string options.
        QUON_EASY_SET(CURLOPT_RANGE, buffer,
                      "curl_easy_setopt(curlEasy, CURLOPT_RANGE, buffer). Error(%d): %s");
    }
    // Lists, unlike strings, are not copied by curl, so the headers must stay until the easy
    // handle is cleaned up.
    if (t->headers)
        QUON_EASY_SET(CURLOPT_HTTPHEADER, t->headers,
                      "curl_easy_setopt(curlEasy, CURLOPT_HTTPHEADER, curlHeaders). Error(%d): %s");
#undef QUON_EASY_SET
    return true;
}

// Called for each header line, without a terminator. It compares the range in the answer with the
// one asked for before any body data arrives; returning anything but n makes curl abort.
size_t quonCurlDownloader::OnCurlHeaderCallback(char* data, size_t size, size_t count,
                                                void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    const size_t n = size * count;
    if (n >= 5 && memcmp(data, "HTTP/", 5) == 0) {
        t->answerRange = false;  // a new answer (after a redirect or a 100)
        return n;
    }
    static const char kContentRange[] = "content-range:";
    if (n > sizeof(kContentRange) - 1 &&
        platform::AsciiEqualIgnoringCase(std::string_view(data, sizeof(kContentRange) - 1),
                                         kContentRange)) {
        // A range that cannot be parsed counts as absent, and a 206 answer is then refused at the
        // end of the headers.
        t->answerRange =
            ParseContentRange(data + sizeof(kContentRange) - 1, n - (sizeof(kContentRange) - 1),
                              &t->answerFirst, &t->answerLast);
        return n;
    }
    if (n <= 2 && (data[0] == '\r' || data[0] == '\n') && t->ranged) {
        // The end of one answer's headers: a ranged request must get its range.
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // A 200 means the server ignored the range and sends the file from its start, so the bytes
        // would land at the wrong offset.
        if (code == 200) t->badRange = true;
        // For 100-149 asked, "bytes 100-149/1000" passes and "bytes 100-120/1000" is refused. With
        // an open end the first byte has to match and any last byte from there on will do.
        if (code == 206 && (!t->answerRange || t->answerFirst != t->rangeFirst ||
                            (t->answerLast != t->rangeLast &&
                             !(t->rangeLast == UINT64_MAX && t->answerLast >= t->answerFirst))))
            t->badRange = true;
        // Curl reports this as a write error, which otherwise means cancelled; Complete tests
        // badRange first and makes it a failure.
        if (t->badRange) return 0;  // aborts the transfer
    }
    return n;
}

// Receives body data on the worker's thread, inside curl's own calls. Returning n takes the bytes,
// the pause code refuses them for now, and 0 ends the transfer with a write error.
size_t quonCurlDownloader::OnCurlDataCallback(char* data, size_t size, size_t count,
                                              void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    quonCurlDownloader* d = t->downloader;
    const size_t n = size * count;
    if (std::atomic_ref<uint8_t>(t->request->held).load(std::memory_order_acquire) != 0 &&
        t->cancel.load() == 0) {
        // The handler has no room: held until it calls Resume, while this
        // thread goes on with the other transfers; curl hands the same bytes
        // again.
        if (!t->held) ++d->heldCount;
        t->held = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // A cap of 0 means no pacing.
    if (t->pacing.cap != 0) {
        t->pacing.Refill(Now());
        if (t->pacing.allowance <= 0) {
            // Held until the pacing allows more; curl hands the same bytes again.
            if (!t->pacing.paused) ++d->pausedCount;
            t->pacing.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // A whole block is taken even if it exceeds the allowance: 1000 left and a block of 16000
        // give -15000, and the next block waits until refills have lifted the value above 0.
        t->pacing.allowance -= static_cast<double>(n);
    }
    // Counted after both pause checks, since paused bytes are handed over again and would be
    // counted twice.
    d->totalBytes += n;
    if (d->queue) {
        if (quonCdnKeyResolver* r = d->queue->Resolver())
            r->serverSet.AddReceivedBytes(t->nodeId, n);
    }
    t->bytesReceived += n;
    quonDownloadRequest* request = t->request;
    // A false answer from the handler is treated like a cancel: the threshold below decides
    // whether the transfer is cut or runs to its end.
    if (request->handler && request->handler->OnData(request, data, static_cast<uint32_t>(n)) &&
        t->cancel.load() == 0)
        return n;
    if (request->size == 0 ||
        static_cast<double>(t->bytesReceived) / request->size >= d->params.cancelThreshold)
        return n;  // runs to its end so that the connection stays usable; the bytes are dropped
    // Complete sees the resulting write error and reports the download as cancelled.
    return 0;
}

// Turns curl's result into a status and queues the completion; it neither frees the transfer nor
// calls the receiver. The caller holds listsLock exclusively and calls it once for each transfer.
void quonCurlDownloader::Complete(Transfer* t) {
    int32_t status = QUON_DOWNLOAD_FAILED;
    uint64_t retryAfter = 0;
    const Override* o = nullptr;
    if (t->usesOverride) {
        auto it = overrides.find(t->nodeId);
        if (it != overrides.end()) o = &it->second;
    }
    quonStatsSink* sink = queue ? queue->Sink() : nullptr;
    const int code = t->curlResult;
    // Tested ahead of curl's code, because the abort in the header callback looks like a cancel to
    // the branch further down.
    if (t->badRange) {
        QUON_CURL_LOG(4, "Download request '%s' answered without the range asked for.",
                      t->url.c_str());
        status = QUON_DOWNLOAD_FAILED;
    } else if (code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR) {
        long response = 0;
        const CURLcode r = curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &response);
        if (r != CURLE_OK) {
            QUON_CURL_LOG(4, "Failed to get HTTP response code. Error(%d): %s", static_cast<int>(r),
                          curl_easy_strerror(r));
        } else {
            // An HTTP status is passed on as it is, including error codes such as 404.
            status = static_cast<int32_t>(response);
        }
        // A range answer shorter than its Content-Range is no answer.
        if (status == 206 && t->answerRange &&
            t->bytesReceived != t->answerLast - t->answerFirst + 1) {
            // A Content-Range of 100-149 promises 50 bytes; with any other count the data cannot
            // be used.
            QUON_CURL_LOG(4, "Download request '%s' ended after %llu of %llu bytes.",
                          t->url.c_str(), static_cast<unsigned long long>(t->bytesReceived),
                          static_cast<unsigned long long>(t->answerLast - t->answerFirst + 1));
            status = QUON_DOWNLOAD_FAILED;
        }
    } else if (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) {
        status = QUON_DOWNLOAD_CANCELLED;
    } else {
        // Reported for connections with an override, since the event names the address that was
        // connected to.
        if (code == CURLE_WEIRD_SERVER_REPLY && o)
            quonReportEvent(sink, "bad_header|address=%s|url=%s|", o->address.c_str(),
                            t->url.c_str());
        QUON_CURL_LOG(4, "cURL request '%s' failed with %d : %s", t->url.c_str(), code,
                      curl_easy_strerror(static_cast<CURLcode>(code)));
    }
    if (!IsSuccessStatus(status))
        QUON_CURL_LOG(4, "Download request '%s' failed. Code: %d.", t->url.c_str(), status);
    // Retry-After is read for this status alone and converted from seconds to nanoseconds, so 30
    // becomes 30000000000. Without the header curl answers 0, and so does retryAfter.
    if (status == 429 && t->easy) {
        curl_off_t seconds = 0;
        if (curl_easy_getinfo(t->easy, CURLINFO_RETRY_AFTER, &seconds) == CURLE_OK && seconds > 0)
            retryAfter = static_cast<uint64_t>(seconds) * kSecond;
    }
    if (status == 416 && o)
        quonReportEvent(sink, "download_truncated|address=%s|url=%s|", o->address.c_str(),
                        t->url.c_str());
    // Holds the request and not the transfer, which is freed before the record is delivered.
    completions.push_back({t->request, status, t->bytesReceived, retryAfter});
}

// Releases all that a transfer holds, the transfer itself included. While the worker runs, the
// caller holds listsLock exclusively, because an override may be erased.
void quonCurlDownloader::FreeTransfer(Transfer* t) {
    // Poll uses short waits while either count is above 0, so a transfer that ends while paused or
    // held has to be taken out.
    if (t->pacing.paused && pausedCount) --pausedCount;
    if (t->held && heldCount) --heldCount;
    // Goes first, since the easy handle still refers to the override's list and to the headers
    // freed below.
    if (t->easy) curl_easy_cleanup(t->easy);
    if (t->usesOverride) {
        auto it = overrides.find(t->nodeId);
        // The last user of an override that was cleared in the meantime removes it; one that is
        // still active stays for later transfers.
        if (it != overrides.end() && --it->second.uses == 0 && !it->second.active) {
            curl_slist_free_all(it->second.list);
            overrides.erase(it);
        }
    }
    curl_slist_free_all(t->headers);
    delete t;
}
