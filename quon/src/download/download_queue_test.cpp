#include "quon/src/download/download_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_clock.h"
#include "quon/src/download/cdn_key_resolver.h"

namespace {

// Records what a request receives.
struct RecordingHandler : quonCdnDownloadHandler {
    std::string data;
    // Kept as a list so that a missing or a second completion shows up, not just a wrong status.
    std::vector<int32_t> completions;
    bool accept = true;
    bool OnData(quonDownloadRequest*, const void* bytes, uint32_t size) override {
        data.append(static_cast<const char*>(bytes), size);
        return accept;
    }
    void OnComplete(quonDownloadRequest*, int32_t status) override {
        completions.push_back(status);
    }
};

// The embedding program's downloader: it keeps the started requests.
struct Proxy {
    struct Started {
        std::string url;
        uint64_t offset;
        uint32_t size;
        quonProxyDataFunction data;
        quonProxyCompletionFunction complete;
        quonDownloadRequest* request;
    };
    std::vector<Started> started;
    std::vector<quonDownloadRequest*> cancelled;
    // When false, Start refuses the request and records nothing.
    bool take = true;
    static bool Start(void* user, quonInstance*, const char* url, uint64_t offset, uint32_t size,
                      quonProxyDataFunction data, quonProxyCompletionFunction complete,
                      quonDownloadRequest* request) {
        auto* p = static_cast<Proxy*>(user);
        if (!p->take) return false;
        p->started.push_back({url, offset, size, data, complete, request});
        return true;
    }
    static void Cancel(void* user, quonInstance*, quonDownloadRequest* request) {
        static_cast<Proxy*>(user)->cancelled.push_back(request);
    }
};

// Collects counter lines as they are emitted, such as "quon.download.requests.issued:1|c" with a
// line feed, so Count must be given the whole line.
struct Stats {
    std::vector<std::string> lines;
    static void Collect(void* user, quonInstance*, const char* text) {
        static_cast<Stats*>(user)->lines.push_back(text);
    }
    size_t Count(const std::string& line) const {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

void AnswerAddresses(void* user, const char* host, const char*, int32_t,
                     quonHostAnswerFunction answer, void* context) {
    auto* table = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    for (const auto& [name, address] : *table) {
        // A host that is not in the table gets no answer call at all, which is how a test makes a
        // lookup yield no node.
        if (name != host) continue;
        const char* text = address.c_str();
        answer(context, &text, 1);
    }
}

class DownloadQueueTest : public ::testing::Test {
protected:
    DownloadQueueTest() : queue(nullptr, &sink) {
        sink.statsCallback = Stats::Collect;
        sink.statsUserData = &stats;
        // Initialize turns streaming off for an all-zero key, so one byte must be set.
        params.cdnConfigKey.bytes[0] = 1;
        params.cdnServerUrls = urls.data();
        params.cdnServerUrlCount = static_cast<uint32_t>(urls.size());
        params.cdnPath = "prod";
        params.hostResolveCallback = AnswerAddresses;
        params.hostResolveUserData = &hosts;
        // A start function makes Initialize choose the proxy downloader over the curl one.
        params.proxyStartDownload = Proxy::Start;
        params.proxyCancelDownload = Proxy::Cancel;
        params.proxyUserData = &proxy;
    }
    ~DownloadQueueTest() override {
        for (quonDownloadRequest* r : requests) quonDownloadRequest::Destroy(r);
    }
    quonDownloadRequest* Request(uint32_t size = 100, uint8_t kind = QUON_CDN_KIND_DATA) {
        quonDownloadRequest* r = quonDownloadRequest::Create();
        r->handler = &handler;
        r->size = size;
        // Not zero, so that a test can see the offset being carried through.
        r->offset = 5;
        r->kind = kind;
        r->cdnKey.bytes[15] = 0xab;
        requests.push_back(r);
        return r;
    }
    // The reference dies with the next Initialize, which deletes the resolver holding the set.
    // FindNode and nodeTable need the set's lock.
    quonDownloadServerSet& Set() { return queue.Resolver()->serverSet; }

    tarn::log::LogCapture log;
    Stats stats;
    quonStatsSink sink;
    std::vector<const char*> urls{"http://a", "http://b"};
    std::vector<std::pair<std::string, std::string>> hosts{{"a", "10.0.0.1"}, {"b", "10.0.0.2"}};
    Proxy proxy;
    RecordingHandler handler;
    quonInstanceParams params;
    // Declared after the sink, the hosts, the proxy, the handler and the parameters, so it is
    // destroyed, and shuts down, while they still exist.
    quonDownloadQueue queue;
    std::vector<quonDownloadRequest*> requests;
};

// Each change alone must be enough to switch streaming off, while Initialize still reports
// success.
TEST_F(DownloadQueueTest, ParametersCanTurnDownloadingOff) {
    auto zeroKey = [](quonInstanceParams& p) { p.cdnConfigKey = quonKey{}; };
    auto noUrls = [](quonInstanceParams& p) { p.cdnServerUrlCount = 0; };
    auto noRequests = [](quonInstanceParams& p) { p.maxConcurrentDownloadRequests = 0; };
    auto staticMode = [](quonInstanceParams& p) { p.instanceMode = QUON_INSTANCE_MODE_STATIC; };
    auto readOnly = [](quonInstanceParams& p) { p.containerAccessMode = QUON_ACCESS_READ_ONLY; };
    // The plus turns each lambda, which captures nothing, into a plain function pointer, giving
    // the list one element type.
    for (void (*change)(quonInstanceParams&) :
         {+zeroKey, +noUrls, +noRequests, +staticMode, +readOnly}) {
        quonInstanceParams p = params;
        change(p);
        log.Clear();
        handler.completions.clear();
        ASSERT_EQ(queue.Initialize(&p), 0);
        EXPECT_TRUE(log.Contains("Streaming is disabled due to instance parameters."));
        EXPECT_FALSE(queue.Enabled());
        // The failure arrives before Submit returns, and the downloader is not asked.
        queue.Submit(Request());
        EXPECT_EQ(handler.completions, std::vector<int32_t>{-1});
        EXPECT_TRUE(proxy.started.empty());
    }
}

TEST_F(DownloadQueueTest, ABadCipherKeyFailsInitialisation) {
    params.ostrevinKeyName = "../escape";
    EXPECT_NE(queue.Initialize(&params), 0);
    EXPECT_TRUE(log.Contains("Failed to load ostrevin key. Streaming disabled. Error ("));
    EXPECT_FALSE(queue.Enabled());
}

TEST_F(DownloadQueueTest, ProxyCarriesRequestsDataAndCompletions) {
    ASSERT_EQ(queue.Initialize(&params), 0);
    EXPECT_EQ(queue.maximumConcurrency.load(), 32u);  // the proxy sets no cap
    quonDownloadRequest* r = Request(100);
    queue.Submit(r);
    ASSERT_EQ(proxy.started.size(), 1u);
    // A copy, not a reference: completing with 503 starts the request again, and the push into
    // started may move the vector's storage.
    const Proxy::Started s = proxy.started[0];
    // Node a is listed first and neither node has been measured, so it is chosen. After the host
    // come cdnPath, the directory of the kind, two directories for the key and its 32 hex digits,
    // which end in the ab set by Request.
    EXPECT_EQ(s.url, "http://a/prod/data/00/00/000000000000000000000000000000ab");
    EXPECT_EQ(s.offset, 5u);
    EXPECT_EQ(s.size, 100u);
    EXPECT_EQ(r->queue, &queue);
    EXPECT_TRUE(s.data(r, "abc", 3));
    handler.accept = false;
    EXPECT_FALSE(s.data(r, "d", 1));  // the handler refuses: the program stops the transfer
    EXPECT_EQ(handler.data, "abcd");
    // A 503 goes back in line and is offered again; the handler hears nothing of it.
    EXPECT_TRUE(s.complete(r, 503));
    EXPECT_TRUE(handler.completions.empty());
    // The 503 put node a into a one second backoff, but node b is free, so the retry starts at
    // once.
    ASSERT_EQ(proxy.started.size(), 2u);
    EXPECT_EQ(proxy.started[1].request, r);
    EXPECT_EQ(r->triedListId, 0u);
    EXPECT_FALSE(proxy.started[1].complete(r, 200));
    EXPECT_EQ(handler.completions, std::vector<int32_t>{200});
    EXPECT_EQ(queue.InFlight(), 0u);
    // Two starts, and one failure for the 503; the final 200 is not a failure.
    EXPECT_EQ(stats.Count("quon.download.requests.issued:1|c\n"), 2u);
    EXPECT_EQ(stats.Count("quon.download.requests.failed:1|c\n"), 1u);

    // The program refusing a request completes it with -1 before Submit returns.
    proxy.take = false;
    queue.Submit(Request());
    EXPECT_EQ(handler.completions.back(), -1);
}

TEST_F(DownloadQueueTest, CancelWaitingAndIssuedRequests) {
    ASSERT_EQ(queue.Initialize(&params), 0);
    // Set after Initialize, whose Shutdown puts the limit back to 32. With one slot the second
    // request has to wait.
    queue.concurrencyLimit = 1;
    quonDownloadRequest* first = Request();
    quonDownloadRequest* second = Request();
    queue.Submit(first);
    queue.Submit(second);
    EXPECT_EQ(proxy.started.size(), 1u);
    EXPECT_EQ(queue.WaitingCount(), 1u);
    EXPECT_TRUE(queue.Cancel(second));  // waiting: never completes
    EXPECT_FALSE(queue.Cancel(first));  // issued: the downloader is told
    EXPECT_EQ(proxy.cancelled, std::vector<quonDownloadRequest*>{first});
    EXPECT_TRUE(handler.completions.empty());
    // A cancelled request that was already issued still completes once, with the status the
    // program gives. Only 429 and 503 would be turned into a cancelled status.
    proxy.started[0].complete(first, 0);
    EXPECT_EQ(handler.completions, std::vector<int32_t>{0});
    // The freed slot starts nothing, because the second request has left the line.
    EXPECT_EQ(proxy.started.size(), 1u);
    EXPECT_FALSE(queue.Cancel(nullptr));
}

TEST_F(DownloadQueueTest, UrlsOf2048CharactersAreRefused) {
    // "http://a/" (9) + path + "data/" (5) + key path (38).
    for (const size_t length : {2047u, 2048u}) {
        SCOPED_TRACE(length);
        // The last 1 is the slash after the path. For 2047 that leaves 1994 letters: 9 + 1994 + 1
        // + 5 + 38 = 2047.
        std::string path(length - 9 - 5 - 38 - 1, 'p');
        params.cdnPath = path.c_str();
        params.cdnServerUrlCount = 1;
        ASSERT_EQ(queue.Initialize(&params), 0);
        proxy.started.clear();
        handler.completions.clear();
        queue.Submit(Request());
        if (length == 2047) {
            ASSERT_EQ(proxy.started.size(), 1u);
            EXPECT_EQ(proxy.started[0].url.size(), 2047u);
            proxy.started[0].complete(requests.back(), 206);
        } else {
            EXPECT_TRUE(proxy.started.empty());
            EXPECT_EQ(handler.completions, std::vector<int32_t>{-1});
            EXPECT_TRUE(log.Contains("Failed to start download, url is too long: http://a/ppp"));
            std::lock_guard<std::mutex> hold(Set().lock);
            // -1 divided by 100 gives 0, the default case of the set, which retires the node for 5
            // s x 1.5 = 7.5 s.
            EXPECT_NE(Set().FindNode(0)->retirementRemaining, 0u);  // the node had a -1
        }
    }
}

TEST_F(DownloadQueueTest, BusyNodesHoldTheRequestAtTheHeadForASecond) {
    ASSERT_EQ(queue.Initialize(&params), 0);
    {
        std::lock_guard<std::mutex> hold(Set().lock);
        // Ten seconds of backoff on each node makes the selection answer that all are busy.
        for (auto& [id, node] : Set().nodeTable) node->backoffRemaining = 10000000000ull;
    }
    quonDownloadRequest* r = Request();
    queue.Submit(r);
    EXPECT_TRUE(proxy.started.empty());
    EXPECT_EQ(queue.WaitingCount(), 1u);
    // Read after Submit, so a second later than this is at or past the retry time the queue
    // stored.
    const uint64_t now = static_cast<uint64_t>(zcGetMonotonicTimeNs());
    {
        std::lock_guard<std::mutex> hold(Set().lock);
        // Only node 1 is freed, so the request can go nowhere else.
        Set().FindNode(1)->backoffRemaining = 0;
    }
    queue.PumpHook(now);  // earlier than a second after: nothing
    EXPECT_TRUE(proxy.started.empty());
    queue.PumpHook(now + 1000000000ull);
    ASSERT_EQ(proxy.started.size(), 1u);
    EXPECT_EQ(r->serverId, 1u);
}

TEST_F(DownloadQueueTest, SelectionFailuresCompleteTheRequest) {
    hosts.clear();  // nothing resolves: no node
    ASSERT_EQ(queue.Initialize(&params), 0);
    queue.Submit(Request());
    // -2 reports exhausted hosts, as opposed to the -1 of other failures.
    EXPECT_EQ(handler.completions, std::vector<int32_t>{-2});
    EXPECT_TRUE(log.Contains("Failed to start download. Select failed. Hosts exhausted."));

    hosts = {{"a", "10.0.0.1"}};
    ASSERT_EQ(queue.Initialize(&params), 0);
    quonDownloadRequest* r = Request();
    // No list 99 was opened. The table must hold a node for this to show, since an empty table is
    // reported first.
    r->triedListId = 99;
    queue.Submit(r);
    EXPECT_EQ(handler.completions.back(), -1);
    EXPECT_TRUE(log.Contains("Failed to start download. Select failed. Invalid parameter."));

    // The scheme is not supported, so the URL is skipped. Initialize still succeeds, and requests
    // then end with -2.
    urls = {"ftp://nothing"};
    params.cdnServerUrls = urls.data();
    params.cdnServerUrlCount = 1;
    ASSERT_EQ(queue.Initialize(&params), 0);
    EXPECT_TRUE(log.Contains("Download server set is empty. Downloading is disabled."));
    queue.Submit(Request());
    EXPECT_EQ(handler.completions.back(), -2);
}

}  // namespace
