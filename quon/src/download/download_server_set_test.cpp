/*
 * Drives a quonDownloadServerSet through its public methods and checks the nodes, the selection
 * results, the captured log and the calls it makes on its handler. The fixture builds a set from
 * CDN URLs and a host table, and the fake handler answers resolutions inside the call, so nodes
 * can be looked up as soon as Make returns. Time is passed in as an argument or written straight
 * into node fields, so no test has to wait. Node ids start at 0 in a new set and follow creation
 * order, which lets the tests name nodes by number. A successful selection raises a node's
 * in-flight count, and OnRequestResult has to be called to release it.
 */
#include "quon/src/download/download_server_set.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_clock.h"
#include "core/zc/zc_url.h"

namespace {

constexpr uint64_t kSecond = kQuonNanosecondsPerSecond;

// Answers resolutions from a table and records the override calls.
struct FakeHandler : quonDownloadServerSetHandler {
    // A host without an entry here resolves with result 1 and no addresses, which is how the tests
    // produce a failed resolution.
    std::map<std::string, std::vector<std::string>> hosts;
    // Kept in call order and not emptied by Make, so a test that compares the whole vector after
    // earlier activity clears it first.
    std::vector<std::string> calls;
    void ResolveHosts(quonDownloadServer* const* servers, uint32_t count, uint8_t family,
                      quonHostsResolvedCallback callback, void* userData) override {
        EXPECT_EQ(family, 1);
        for (uint32_t i = 0; i < count; ++i) {
            auto it = hosts.find(servers[i]->host);
            callback(userData, servers[i], it == hosts.end() ? 1 : 0,
                     it == hosts.end() ? std::vector<std::string>() : it->second);
        }
    }
    void OnConnectionOverride(uint32_t id, const char* host, const char* address) override {
        calls.push_back("set " + std::to_string(id) + " " + host + " " + address);
    }
    void OnConnectionOverrideCleared(uint32_t id) override {
        calls.push_back("clear " + std::to_string(id));
    }
    void OnBadData(const char*, const char*, const quonKey&, bool) override {}
    void OnServerPerformance(const char* host, const quonDownloadServerPerformance& t,
                             bool) override {
        calls.push_back(std::string("perf ") + host + " 4xx=" + std::to_string(t.count4xx));
    }
};

// Fixture for tests that need resolved nodes. Calling Make again replaces the set, so node
// pointers from the earlier one must not be used afterwards, and the replaced set still reports
// its performance to the same handler.
class ServerSetTest : public ::testing::Test {
protected:
    void Make(const std::vector<const char*>& urls,
              const std::map<std::string, std::vector<std::string>>& hosts) {
        // The table has to be in place before Refresh, because the fake handler reads it during
        // that call.
        handler.hosts = hosts;
        set = std::make_unique<quonDownloadServerSet>();
        set->SetHandler(&handler);
        set->AddServers(urls.data(), static_cast<uint32_t>(urls.size()));
        set->Refresh();
    }
    // Returns 0 both for node 0 and when nothing was chosen, so a test that expects a refusal
    // passes `result` and checks that instead. A `tried` of 0 means no tried list.
    uint32_t Select(uint32_t tried = 0, uint32_t* result = nullptr) {
        uint32_t id = 0, count = 0;
        const uint32_t r = set->SelectServer(&id, &count, tried);
        if (result) *result = r;
        return id;
    }
    quonDownloadServerNode* Node(uint32_t id) { return set->FindNode(id); }
    // Makes a node measured with the given rate.
    void Measure(uint32_t id, double rate) {
        // Exactly the threshold of Measured(), which compares with >=, so the node counts as
        // measured without any Update call.
        Node(id)->estimator.totalTime = 2 * kSecond;
        Node(id)->estimator.rate = rate;
    }

    tarn::log::LogCapture log;
    // Members are destroyed in reverse order, so the handler has to be declared before the set:
    // the set's destructor still calls OnServerPerformance on it.
    FakeHandler handler;
    std::unique_ptr<quonDownloadServerSet> set;
};

TEST(DownloadServerSet, ParsesCdnUrls) {
    // The rows fix the edge cases: maxhosts=0 is raised to 1 and a URL without it keeps 5,
    // "fallback=true" does not set the flag while "fallback=1" does, and the scheme keeps its case
    // although "HTTP" still yields port 80.
    struct Row {
        const char* url;
        bool ok;
        const char* scheme;
        const char* portText;
        uint32_t maxHosts;
        bool fallback, strict;
        const char* path;
    } rows[] = {
        {"https://cdn.example/prod?maxhosts=0&fallback=1", true, "https", "443", 1, true, false,
         "prod"},
        {"HTTP://cdn.example", true, "HTTP", "80", 5, false, false, ""},
        {"cdn.example:8080/a/b?strict=1&maxhosts=3", true, "http", "8080", 3, false, true, "a/b"},
        {"http://cdn.example?fallback=true", true, "http", "80", 5, false, false, ""},
        {"ftp://cdn.example/", false, nullptr, nullptr, 0, false, false, nullptr},
        {"/only/a/path", false, nullptr, nullptr, 0, false, false, nullptr},
    };
    tarn::log::LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        zcUrl url;
        // Parsing succeeds for the bad rows as well; it is ParseCdnUrl that has to turn them down.
        ASSERT_TRUE(url.Parse(row.url));
        quonDownloadServer server;
        ASSERT_EQ(quonDownloadServerSet::ParseCdnUrl(&server, url, row.url), row.ok);
        // Rejected rows hold null expected strings, which must not reach the std::string
        // comparisons below.
        if (!row.ok) continue;
        EXPECT_EQ(server.scheme, row.scheme);
        EXPECT_EQ(server.portText, row.portText);
        EXPECT_EQ(server.maximumHosts, row.maxHosts);
        EXPECT_EQ(server.fallback, row.fallback);
        EXPECT_EQ(server.strict, row.strict);
        EXPECT_EQ(server.path, row.path);
    }
    EXPECT_TRUE(log.Contains("CDN url uses an unsupported scheme: ftp://cdn.example/"));
    EXPECT_TRUE(log.Contains("CDN url is missing a hostname: /only/a/path"));
}

TEST_F(ServerSetTest, ResolutionAddsKeepsAndRetiresNodes) {
    Make({"https://cdn.example/prod?maxhosts=2", "http://other:81"},
         {{"cdn.example", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1"}},
          {"other", {"10.1.0.1"}}});
    ASSERT_EQ(set->nodeTable.size(), 3u);  // two kept for the first server (maxhosts)
    // The base URL ends in a slash with or without a path, and it names the port only for the
    // server whose URL did.
    EXPECT_EQ(Node(0)->baseUrl, "https://cdn.example/prod/");
    EXPECT_EQ(Node(2)->baseUrl, "http://other:81/");
    EXPECT_EQ(Node(0)->state, QUON_NODE_NEW);
    EXPECT_EQ(handler.calls,
              (std::vector<std::string>{"set 0 cdn.example 10.0.0.1", "set 1 cdn.example 10.0.0.2",
                                        "set 2 other 10.1.0.1"}));
    EXPECT_TRUE(log.Contains("Adding server node 1. Server 'cdn.example' | Address '10.0.0.2'"));
    // Settle takes the time as an argument, so passing a moment six seconds ahead of the monotonic
    // clock ends the settling period without a wait.
    set->Settle(static_cast<uint64_t>(zcGetMonotonicTimeNs()) + 6 * kSecond);
    EXPECT_EQ(Node(0)->state, QUON_NODE_NORMAL);

    // The next answer drops 10.0.0.1 (idle: removed at once) and 10.0.0.2 is busy
    // when it disappears too (removed when its request ends).
    Node(1)->inFlight = 1;
    handler.calls.clear();
    handler.hosts["cdn.example"] = {"10.0.0.3"};
    handler.hosts.erase("other");  // a failed resolution keeps the nodes
    set->Refresh();
    EXPECT_EQ(Node(0), nullptr);
    ASSERT_NE(Node(1), nullptr);
    EXPECT_EQ(Node(1)->state, QUON_NODE_RETIRING);
    ASSERT_NE(Node(2), nullptr);
    // The new address gets id 3 although node 0 is gone: ids are not reused, so a late result for
    // a removed node cannot land on another one.
    ASSERT_NE(Node(3), nullptr);
    EXPECT_EQ(Node(3)->address, "10.0.0.3");
    // There is no "clear 1" yet, since the override of a busy node stays until its last request
    // ends.
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"clear 0", "set 3 cdn.example 10.0.0.3"}));
    set->OnRequestResult(1, 200, 0);
    EXPECT_EQ(Node(1), nullptr);
    EXPECT_EQ(handler.calls.back(), "clear 1");
    EXPECT_TRUE(log.Contains("Retiring server node 1. Server 'cdn.example' | Address '10.0.0.2'"));
}

// What each result does to a node: the status table, retirement factors and back-off.
TEST_F(ServerSetTest, ResultsRetireAndBackOffByStatusClass) {
    // The expected retirement is min(5 x 2^priorRetirements, 120) seconds times a factor for the
    // status. For 502 with one prior retirement that is min(10, 120) x 5 = 50; for -2 with ten it
    // is the cap, 120 x 1.5 = 180. A back-off lasts one second at first, unless a retry-after time
    // is given, which then replaces it: 7 seconds in the second 429 row.
    struct Row {
        int32_t status;
        uint64_t retryAfter;
        uint32_t priorRetirements;
        double retireSeconds;   // 0: not retired
        double backoffSeconds;  // 0: not backing off
        // A 404 is counted twice, in c4 as a 4xx and in c404 on its own.
        uint32_t c3, c4, c404, c5;
    } rows[] = {
        {200, 0, 0, 0, 0, 0, 0, 0, 0},
        {206, 0, 3, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {101, 0, 0, 2.5, 0, 0, 0, 0, 0},
        {302, 0, 0, 2.5, 0, 1, 0, 0, 0},
        {404, 0, 2, 50, 0, 0, 1, 1, 0},  // min(5 x 4, 120) x 2.5
        {401, 0, 0, 12.5, 0, 0, 1, 0, 0},
        {416, 0, 0, 12.5, 0, 0, 1, 0, 0},
        {403, 0, 0, 2.5, 0, 0, 1, 0, 0},
        {429, 0, 0, 0, 1, 0, 1, 0, 0},
        {429, 7 * kSecond, 0, 0, 7, 0, 1, 0, 0},
        {500, 0, 0, 25, 0, 0, 0, 0, 1},
        {502, 0, 1, 50, 0, 0, 0, 0, 1},
        {503, 0, 5, 600, 1, 0, 0, 0, 1},  // 120 x 5, and a back-off
        {505, 0, 0, 5, 0, 0, 0, 0, 1},
        {201, 0, 0, 7.5, 0, 0, 0, 0, 0},
        {-1, 0, 0, 7.5, 0, 0, 0, 0, 0},
        {-2, 0, 10, 180, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        // A new set for each row brings back node id 0 with zero counters, so no row inherits a
        // penalty from the one before.
        Make({"http://cdn"}, {{"cdn", {"10.0.0.1"}}});
        quonDownloadServerNode* node = Node(0);
        node->retirementCount = row.priorRetirements;
        // The selection must come first: it puts the request in flight that OnRequestResult then
        // takes off again.
        ASSERT_EQ(Select(), 0u);
        set->OnRequestResult(0, row.status, row.retryAfter);
        EXPECT_EQ(node->inFlight, 0u);
        EXPECT_DOUBLE_EQ(static_cast<double>(node->retirementRemaining) / kSecond,
                         row.retireSeconds);
        EXPECT_DOUBLE_EQ(static_cast<double>(node->backoffRemaining) / kSecond, row.backoffSeconds);
        EXPECT_EQ(node->counts.count3xx, row.c3);
        EXPECT_EQ(node->counts.count4xx, row.c4);
        EXPECT_EQ(node->counts.count404, row.c404);
        EXPECT_EQ(node->counts.count5xx, row.c5);
    }
}

TEST_F(ServerSetTest, ExponentialBackOffGrowsToSixtySecondsAndClearsOnSuccess) {
    Make({"http://cdn"}, {{"cdn", {"10.0.0.1"}}});
    quonDownloadServerNode* node = Node(0);
    std::vector<uint64_t> seconds;
    for (int i = 0; i < 8; ++i) {
        // A node that is backing off counts as busy and would not be selected. Only the remaining
        // time is reset; backoffCount stays, and that is what makes the next wait longer.
        node->backoffRemaining = 0;  // as if it had run out
        ASSERT_EQ(Select(), 0u);
        set->OnRequestResult(0, 429, 0);
        seconds.push_back(node->backoffRemaining / kSecond);
    }
    // The wait is 2^backoffCount seconds up to 60: the seventh would be 64 and is cut to 60, as is
    // the eighth.
    EXPECT_EQ(seconds, (std::vector<uint64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_TRUE(log.Contains(
        "Request failed with too many requests. Applying exponential backoff. Retrying in '60' "
        "seconds. NodeId:'0'"));
    node->backoffRemaining = 0;
    ASSERT_EQ(Select(), 0u);
    set->OnRequestResult(0, 200, 0);
    EXPECT_EQ(node->backoffCount, 0u);
    EXPECT_TRUE(log.Contains("Cleared exponential backoff. NodeId:'0'"));
}

TEST_F(ServerSetTest, TickDecaysRetirementAndBackOff) {
    Make({"http://cdn"}, {{"cdn", {"10.0.0.1"}}});
    quonDownloadServerNode* node = Node(0);
    node->retirementRemaining = 3 * kSecond;
    node->retirementTimeBase = 100 * kSecond;
    node->retirementCount = 2;
    node->backoffRemaining = 1 * kSecond;
    node->backoffTimeBase = 100 * kSecond;
    node->backoffCount = 3;
    node->bytesThisTick = 5000;
    // Two seconds have passed since both time bases. Retirement drops from 3 seconds to 1, while
    // the back-off has only 1 second left and stops at 0 instead of wrapping round as an unsigned
    // value.
    set->Tick(102 * kSecond);
    EXPECT_EQ(node->retirementRemaining, 1 * kSecond);
    // The count survives while retirement time remains and is cleared when that runs out, at the
    // last tick below.
    EXPECT_EQ(node->retirementCount, 2u);
    EXPECT_EQ(node->backoffRemaining, 0u);
    EXPECT_EQ(node->backoffCount, 3u);  // only a success clears it
    EXPECT_EQ(node->bytesThisTick, 0u);
    // The first tick rates the bytes as one second's worth: 5000 bytes give 5000 per second,
    // whatever the absolute time passed in.
    EXPECT_DOUBLE_EQ(node->estimator.rate, 5000.0);
    set->Tick(102 * kSecond + kSecond / 2);  // not due yet
    // Had the early call been processed, half a second more would be gone.
    EXPECT_EQ(node->retirementRemaining, 1 * kSecond);
    set->Tick(104 * kSecond);
    EXPECT_EQ(node->retirementRemaining, 0u);
    EXPECT_EQ(node->retirementCount, 0u);
}

TEST_F(ServerSetTest, SelectionPrefersUnmeasuredThenFasterNodesAndSkipsBusyOnes) {
    Make({"http://a", "http://b"}, {{"a", {"10.0.0.1"}}, {"b", {"10.0.0.2"}}});
    // Unmeasured nodes are taken first, in order.
    EXPECT_EQ(Select(), 0u);
    set->OnRequestResult(0, 200, 0);
    // Two measured nodes, nothing retired: the faster one.
    Measure(0, 1000);
    // Both nodes need a measurement here, because an unmeasured node would be taken before the
    // rates are compared.
    Measure(1, 5000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Select(), 1u);
    // Node 1 has three requests in flight: busy, so node 0.
    EXPECT_EQ(Select(), 0u);
    EXPECT_EQ(Select(), 0u);
    EXPECT_EQ(Select(), 0u);
    uint32_t result = 0;
    // Each node now has three requests in flight. The result is "all busy" rather than "no node",
    // which tells a caller that nodes exist but none can take a request now.
    Select(0, &result);
    EXPECT_EQ(result, QUON_SELECT_ALL_BUSY);
    for (int i = 0; i < 3; ++i) set->OnRequestResult(1, 200, 0);
    // A retired node is chosen only when nothing else is left.
    set->OnRequestResult(0, 500, 0);
    EXPECT_EQ(Select(), 1u);
    set->OnRequestResult(1, 500, 0);
    // Node 1 wins again on its higher rate, 5000 against 1000.
    EXPECT_EQ(Select(), 1u);  // both retired: the second pass weighs them
    // A node backing off counts as busy.
    Make({"http://a"}, {{"a", {"10.0.0.1"}}});
    Select();
    set->OnRequestResult(0, 429, 0);
    Select(0, &result);
    EXPECT_EQ(result, QUON_SELECT_ALL_BUSY);
}

TEST_F(ServerSetTest, TriedListsAndFallbackNodes) {
    Make({"http://a", "http://b", "http://spare?fallback=1"},
         {{"a", {"10.0.0.1"}}, {"b", {"10.0.0.2"}}, {"spare", {"10.0.0.9"}}});
    uint32_t result = 0;
    Select(77, &result);
    EXPECT_EQ(result, QUON_SELECT_NO_SUCH_LIST);
    // The list starts out holding node 0, so the selection below goes to node 1.
    const uint32_t list = set->OpenTriedList(0);
    EXPECT_EQ(set->IsTriedListExhausted(list), 0);
    EXPECT_EQ(Select(list), 1u);
    set->OnRequestResult(1, 200, 0);
    set->AddToTriedList(list, 1);
    // Exhausted refers to the ordinary nodes: 0 and 1 are both tried, although the fallback node 2
    // is not.
    EXPECT_EQ(set->IsTriedListExhausted(list), 1);
    EXPECT_EQ(Select(list), 2u);  // every other node tried: the fallback node
    set->OnRequestResult(2, 200, 0);
    EXPECT_EQ(Select(), 0u);  // without a list the fallback node is not used
    set->OnRequestResult(0, 200, 0);
    set->AddToTriedList(list, 2);
    Select(list, &result);
    EXPECT_EQ(result, QUON_SELECT_NO_NODE);
    set->CloseTriedList(list);
    // A closed list answers -1, distinct from 0 for an open list that still has nodes to try.
    EXPECT_EQ(set->IsTriedListExhausted(list), -1);

    Make({"http://a"}, {{"a", {"10.0.0.1"}}});
    const uint32_t only = set->OpenTriedList(0);
    Select(only, &result);
    EXPECT_EQ(result, QUON_SELECT_NO_NODE);  // no fallback node at all

    // With an empty host table the resolution fails and the set has no nodes, so even a selection
    // without a tried list finds none.
    Make({"http://a"}, {});
    Select(0, &result);
    EXPECT_EQ(result, QUON_SELECT_NO_NODE);  // nothing resolved
}

TEST_F(ServerSetTest, ServerPerformanceIsReportedAtDestruction) {
    Make({"http://a"}, {{"a", {"10.0.0.1"}}});
    Select();
    set->OnRequestResult(0, 404, 0);
    set->AddReceivedBytes(0, 1234);
    // Drops the "set 0" entry from the resolution, leaving just what the destructor reports. The
    // exact match below also shows that destruction sends no "clear 0".
    handler.calls.clear();
    set.reset();
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"perf a 4xx=1"}));
}

TEST(ThroughputEstimator, AveragesThenDecaysWithAFiveSecondHalfLife) {
    quonThroughputEstimator e;
    e.Update(1000, kSecond);
    EXPECT_DOUBLE_EQ(e.rate, 1000);
    e.Update(3000, kSecond);
    // (1000 + 3000) bytes over 2 seconds. The update that reaches the two-second mark still uses
    // the plain average.
    EXPECT_DOUBLE_EQ(e.rate, 2000);  // warm-up: the plain average
    EXPECT_DOUBLE_EQ(e.lastRate, 3000);
    // One half-life passes, so the old rate and the new sample of 0 weigh one half each: 2000 x
    // 0.5 + 0 x 0.5 = 1000.
    e.Update(0, 5 * kSecond);  // five seconds of nothing halve the rate
    EXPECT_DOUBLE_EQ(e.rate, 1000);
    // 100 bytes in 10 microseconds would be a sample of 10,000,000 bytes per second; even at its
    // tiny weight it would lift the average by about 14.
    e.Update(100, 10000);  // below 50 microseconds: no change of the average
    EXPECT_DOUBLE_EQ(e.rate, 1000);
}

}  // namespace
