#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quon/src/key.h"
#include "quon/src/result.h"

constexpr uint64_t kQuonNanosecondsPerSecond = 1000000000ull;

// A byte rate measured over the first two seconds as a plain average, then
// as an exponential average with a half-life of five seconds.
struct quonThroughputEstimator {
    void Update(uint64_t bytes, uint64_t elapsedNs);
    bool Measured() const { return totalTime >= 2 * kQuonNanosecondsPerSecond; }

    uint64_t totalBytes = 0;
    uint64_t totalTime = 0;  // ns
    double rate = 0;         // bytes per second
    double lastRate = 0;
};

// Failed results and bytes of one server, summed from its nodes.
struct quonDownloadServerPerformance {
    uint32_t count3xx = 0;
    uint32_t count4xx = 0;
    uint32_t count404 = 0;
    uint32_t count5xx = 0;
    uint64_t bytes = 0;
};

struct quonDownloadServer;

enum : uint32_t {
    QUON_NODE_NORMAL = 0,
    QUON_NODE_NEW = 1,
    QUON_NODE_RETIRING = 2,
};

// One resolved address of a CDN server.
struct quonDownloadServerNode {
    uint32_t id = 0;
    std::string baseUrl;
    std::string host;
    std::string address;
    uint32_t inFlight = 0;
    uint64_t retirementTimeBase = 0;
    uint64_t backoffTimeBase = 0;
    uint64_t retirementRemaining = 0;  // ns; 0: not retired
    uint64_t backoffRemaining = 0;     // ns; 0: not backing off
    uint32_t retirementCount = 0;
    uint32_t backoffCount = 0;
    quonKey key{};  // MD5 of the address text and the server's port (4 bytes, little-endian)
    quonThroughputEstimator estimator;
    uint32_t budget = 0;  // bytes per second granted by the throttle
    uint64_t bytesThisTick = 0;
    uint32_t state = QUON_NODE_NEW;
    bool fallback = false;
    bool strict = false;
    quonDownloadServerPerformance counts;  // bytes = all bytes received from this node
    quonDownloadServer* server = nullptr;
};

// One CDN URL of the instance parameters.
struct quonDownloadServer {
    std::string host;
    std::string path;    // without the leading '/'
    std::string scheme;  // as written; "http" when the URL has none
    std::string portText;
    uint32_t port = 0;  // 0 when the URL names none
    uint32_t maximumHosts = 5;
    std::vector<quonDownloadServerNode*> nodes;
    bool resolving = false;
    bool fallback = false;
    bool strict = false;
    quonDownloadServerPerformance totals;
};

class zcUrl;
class quonDownloadServerSet;

// The answer of one server's resolution.
typedef void (*quonHostsResolvedCallback)(void* userData, quonDownloadServer* server,
                                          quonResult result,
                                          const std::vector<std::string>& addresses);

// What the server set asks of its owner (the CDN key resolver).
class quonDownloadServerSetHandler {
public:
    virtual void ResolveHosts(quonDownloadServer* const* servers, uint32_t count,
                              uint8_t addressFamily, quonHostsResolvedCallback callback,
                              void* userData) = 0;
    virtual void OnConnectionOverride(uint32_t nodeId, const char* host, const char* address) = 0;
    virtual void OnConnectionOverrideCleared(uint32_t nodeId) = 0;
    virtual void OnBadData(const char* host, const char* address, const quonKey& key,
                           bool fallback) = 0;
    virtual void OnServerPerformance(const char* host, const quonDownloadServerPerformance& totals,
                                     bool fallback) = 0;
    virtual ~quonDownloadServerSetHandler() = default;
};

// Results of SelectServer.
enum : uint32_t {
    QUON_SELECT_CHOSEN = 0,
    QUON_SELECT_NO_SUCH_LIST = 1,
    QUON_SELECT_ALL_BUSY = 2,
    QUON_SELECT_NO_NODE = 3,
};

// The library's view of the CDN: servers, their nodes (one per resolved
// address), each node's health, rate and budget, and the tried lists of
// retried downloads. One lock guards everything; callers that read nodes
// directly hold `lock`.
class quonDownloadServerSet {
public:
    quonDownloadServerSet();
    ~quonDownloadServerSet();
    quonDownloadServerSet(const quonDownloadServerSet&) = delete;
    quonDownloadServerSet& operator=(const quonDownloadServerSet&) = delete;

    void SetHandler(quonDownloadServerSetHandler* h) { handler = h; }

    void AddServers(const char* const* urls, uint32_t count);
    static bool ParseCdnUrl(quonDownloadServer* server, const zcUrl& url, const char* text);

    void Refresh();
    void OnHostsResolved(quonDownloadServer* server, quonResult result,
                         const std::vector<std::string>& addresses);

    uint32_t SelectServer(uint32_t* nodeId, uint32_t* count, uint32_t triedListId);
    void OnRequestResult(uint32_t nodeId, int32_t status, uint64_t retryAfterNs);
    void AddReceivedBytes(uint32_t nodeId, uint64_t bytes);

    // Periodic work of the downloader's worker loop.
    void Settle(uint64_t now);
    void Tick(uint64_t now);
    void ResolveIfDue(uint64_t now);

    // Tried lists (under the lock).
    uint32_t OpenTriedList(uint32_t firstNodeId);
    void AddToTriedList(uint32_t listId, uint32_t nodeId);
    void CloseTriedList(uint32_t listId);
    // -1 when the list does not exist.
    int IsTriedListExhausted(uint32_t listId);

    // Lock held by the caller.
    void RetireNode(quonDownloadServerNode* node, double factor);
    quonDownloadServerNode* FindNode(uint32_t nodeId);
    uint32_t ServerCount() const { return static_cast<uint32_t>(servers.size()); }
    quonDownloadServer* Server(uint32_t i) { return servers[i].get(); }
    double ThroughputLastTick() const { return estimator.lastRate; }

    std::mutex lock;
    quonDownloadServerSetHandler* handler = nullptr;
    // The node table, in order of creation (ids rise).
    std::unordered_map<uint32_t, quonDownloadServerNode*> nodeTable;

private:
    struct TriedList {
        std::vector<uint32_t> nodes;
        bool exhausted = false;
    };
    struct Candidates {
        uint32_t busy = 0;
        uint32_t retired = 0;
        uint32_t measured = 0;
        std::vector<quonDownloadServerNode*> unmeasured;
        quonDownloadServerNode* best = nullptr;
        uint32_t Total() const {
            return busy + measured + static_cast<uint32_t>(unmeasured.size());
        }
    };

    Candidates Collect(const std::vector<uint32_t>* tried, bool wantFallback, bool secondPass);
    bool ComputeExhausted(const std::vector<uint32_t>& tried);
    void RemoveNode(quonDownloadServerNode* node);
    void RetireIdleNode(quonDownloadServerNode* node);
    void Backoff(quonDownloadServerNode* node, uint64_t retryAfterNs);
    uint32_t NextRandom();

    std::vector<std::unique_ptr<quonDownloadServer>> servers;
    std::unordered_map<uint32_t, TriedList> triedLists;
    uint64_t nextTickTime = 0;
    uint64_t nextResolutionTime = 0;
    uint64_t settlingTime = 0;
    bool settling = false;
    bool hasNodes = false;
    bool allFallback = true;
    uint64_t bytesThisTick = 0;
    quonThroughputEstimator estimator;
    uint32_t totalInFlight = 0;
    uint32_t randomState = 1;
    uint32_t nextTriedListId = 1;
    uint32_t nodeIdCounter = 0;
};
