/*
 * Keeps the CDN servers, the nodes their host names resolve to, and the choice of a node for each
 * request. Refresh looks the hosts up and OnHostsResolved turns the addresses into nodes;
 * SelectServer then picks one and counts the request on it, and OnRequestResult takes that count
 * back and retires or delays the node according to the status. Received bytes gather until Tick
 * turns them into rates, which steer later choices. One lock guards this state, and calls to the
 * handler that resolves hosts and sets connection overrides are made without it.
 */
#include "quon/src/download/download_server_set.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_number.h"
#include "core/zc/zc_url.h"

#define QUON_SET_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

constexpr uint64_t kSecond = kQuonNanosecondsPerSecond;
constexpr uint64_t kResolutionInterval = 300 * kSecond;
constexpr uint64_t kSettlingDelay = 5 * kSecond;
// A node with this many requests running is passed over as busy.
constexpr uint32_t kBusyInFlight = 3;

uint64_t Now() {
    return static_cast<uint64_t>(zcGetMonotonicTimeNs());
}

bool IsSuccess(int32_t status) {
    return status == 0 || status == 200 || status == 204 || status == 206;
}

struct SchemeEntry {
    const char* scheme;
    const char* defaultPort;
};
constexpr SchemeEntry kSchemes[] = {{"http", "80"}, {"https", "443"}};

// The case of the scheme does not matter; null means that it is not supported.
const SchemeEntry* FindScheme(const char* scheme) {
    for (const SchemeEntry& e : kSchemes) {
        if (zcStrEqualNoCase(e.scheme, scheme)) return &e;
    }
    return nullptr;
}

bool QueryFlag(const zcUrl& url, const char* name) {
    const char* value = nullptr;
    uint32_t length = 0;
    // Just the value 1 sets a flag: "fallback=1" does, "fallback=true" and "fallback=01" do not.
    return url.GetQueryParameter(name, &value, &length) && length == 1 && value[0] == '1';
}

// Identifies a node across lookups by address and port. The port is added as four bytes, lowest
// first, so 443 (0x1BB) becomes BB 01 00 00. It is 0 when the URL names no port.
quonKey AddressKey(const std::string& address, uint32_t port) {
    std::string bytes = address;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((port >> (8 * i)) & 0xFF));
    quonKey key;
    zcMD5(key.bytes, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return key;
}

// Takes `elapsed` off a remaining time measured from `base`.
void Decay(uint64_t now, uint64_t* base, uint64_t* remaining, uint32_t* countToClear) {
    if (*remaining == 0) return;
    // A base set after the caller read its clock would make the unsigned difference wrap, so it
    // counts as no time passed.
    const uint64_t elapsed = now > *base ? now - *base : 0;
    *remaining -= std::min(elapsed, *remaining);
    // The base moves up so that the same time is not taken off twice. With 5 s left from second
    // 10, a call at 12 leaves 3 s and base 12; a call at 15 leaves none and clears the count, if
    // one was passed.
    if (*remaining != 0) {
        *base = now;
    } else if (countToClear) {
        *countToClear = 0;
    }
}

}  // namespace

// Averages over the whole total until the estimator is measured, and after that blends new samples
// into a rate whose old share halves every five seconds.
void quonThroughputEstimator::Update(uint64_t bytes, uint64_t elapsedNs) {
    // Read before the totals grow, so the sample that completes the warm-up still goes into the
    // plain average.
    const bool warmUp = !Measured();
    totalBytes += bytes;
    totalTime += elapsedNs;
    if (elapsedNs != 0) {
        lastRate = static_cast<double>(bytes) /
                   static_cast<double>(static_cast<float>(static_cast<double>(elapsedNs) / 1e9));
    }
    if (warmUp) {
        if (totalTime != 0)
            rate = static_cast<double>(totalBytes) /
                   static_cast<double>(static_cast<float>(static_cast<double>(totalTime) / 1e9));
    } else if (elapsedNs >= 50000) {
        // For a one second sample w is 2^-0.2, about 0.871. An old rate of 10 and a new one of 20
        // give 0.129 x 20 + 0.871 x 10, about 11.3. Samples under 50 microseconds reach the totals
        // but not the rate.
        const double s = static_cast<double>(elapsedNs) / 1e9;
        const double w = 1.0 / std::pow(2.0, s / 5.0);
        rate = (static_cast<double>(bytes) / s) * (1.0 - w) + w * rate;
    }
}

quonDownloadServerSet::quonDownloadServerSet() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t ns =
        static_cast<uint64_t>(ts.tv_sec) * kSecond + static_cast<uint64_t>(ts.tv_nsec);
    randomState = static_cast<uint32_t>(ns);
    // NextRandom would return 0 for ever from a zero state.
    if (randomState == 0) randomState = 1;
}

quonDownloadServerSet::~quonDownloadServerSet() {
    for (auto& server : servers) {
        // RemoveNode adds a node's counts to the server's totals, so all nodes must go before the
        // totals are reported.
        while (!server->nodes.empty()) {
            quonDownloadServerNode* node = server->nodes.back();
            server->nodes.pop_back();
            RemoveNode(node);
        }
        if (handler)
            handler->OnServerPerformance(server->host.c_str(), server->totals, server->fallback);
    }
}

void quonDownloadServerSet::AddServers(const char* const* urls, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const char* text = urls[i] ? urls[i] : "";
        zcUrl url;
        if (!url.Parse(text)) {
            QUON_SET_LOG(3, "Failed to parse CDN url, will skip: %s", text);
            // One bad URL does not cost the others: it is logged and skipped, and the caller gets
            // no error.
            continue;
        }
        auto server = std::make_unique<quonDownloadServer>();
        if (!ParseCdnUrl(server.get(), url, text)) {
            QUON_SET_LOG(3, "Failed to construct CDN server entry; skipping: %s", text);
            continue;
        }
        std::lock_guard<std::mutex> hold(lock);
        // One ordinary server is enough to clear this. While it is set, selection goes to the
        // fallback nodes straight away.
        if (!server->fallback) allFallback = false;
        servers.push_back(std::move(server));
    }
}

bool quonDownloadServerSet::ParseCdnUrl(quonDownloadServer* server, const zcUrl& url,
                                        const char* text) {
    if (url.host == nullptr || url.host[0] == '\0') {
        QUON_SET_LOG(3, "CDN url is missing a hostname: %s", text);
        return false;
    }
    server->host = url.host;
    // A URL without a scheme is taken as http.
    const SchemeEntry* scheme = FindScheme(url.scheme ? url.scheme : "http");
    if (scheme == nullptr) {
        QUON_SET_LOG(3, "CDN url uses an unsupported scheme: %s", text);
        return false;
    }
    server->scheme = url.scheme ? url.scheme : "http";
    server->port = static_cast<uint32_t>(url.port);
    server->portText = server->port != 0 ? std::to_string(server->port) : scheme->defaultPort;
    if (server->portText.size() >= 64) {
        QUON_SET_LOG(3, "Invalid port/service specified in url: %s", text);
        return false;
    }
    if (url.path && url.path[0] != '\0') server->path = url.path;
    server->fallback = QueryFlag(url, "fallback");
    server->strict = QueryFlag(url, "strict");
    const char* value = nullptr;
    uint32_t length = 0;
    if (url.GetQueryParameter("maxhosts", &value, &length) && length != 0) {
        uint32_t hosts = 0;
        bool overflow = false;
        zcParseInt32(&hosts, &overflow, value, length);
        server->maximumHosts = hosts;
    }
    // A maxhosts of 0 is raised to 1, since OnHostsResolved would otherwise add no node for this
    // server.
    if (server->maximumHosts == 0) server->maximumHosts = 1;
    return true;
}

void quonDownloadServerSet::Refresh() {
    if (handler == nullptr) {
        QUON_SET_LOG(4, "Download server set is not initialized. Perform DNS lookup failed.");
        return;
    }
    std::vector<quonDownloadServer*> list;
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& server : servers) {
            server->resolving = true;
            // The pointers are used after the lock is left. They survive growth of the server
            // list, because it holds owning pointers and not the servers themselves.
            list.push_back(server.get());
        }
        // Moved on before the lookup starts, so ResolveIfDue does not begin another one while this
        // is running.
        nextResolutionTime = Now() + kResolutionInterval;
    }
    // Called without the lock, because the answer may come inside this call and OnHostsResolved
    // takes the lock itself.
    handler->ResolveHosts(
        list.data(), static_cast<uint32_t>(list.size()), 1,
        [](void* set, quonDownloadServer* server, quonResult result,
           const std::vector<std::string>& addresses) {
            static_cast<quonDownloadServerSet*>(set)->OnHostsResolved(server, result, addresses);
        },
        this);
}

// Brings a server's nodes into line with a new list of addresses: known addresses keep their node
// with its rate and counts, vanished ones retire, and new ones get nodes up to maximumHosts.
void quonDownloadServerSet::OnHostsResolved(quonDownloadServer* server, quonResult result,
                                            const std::vector<std::string>& addresses) {
    struct Fresh {
        std::string address;
        quonKey key;
    };
    std::vector<Fresh> fresh;
    for (const std::string& a : addresses) {
        const quonKey key = AddressKey(a, server->port);
        // An address listed twice must not become two nodes, as matching below removes just one
        // entry for each node.
        if (std::none_of(fresh.begin(), fresh.end(), [&](const Fresh& f) { return f.key == key; }))
            fresh.push_back({a, key});
    }
    // The downloader's overrides change after the set's lock is left, so that
    // the set's lock is never held while the downloader's lock is requested.
    std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> added;
    std::vector<uint32_t> cleared;
    {
        std::lock_guard<std::mutex> hold(lock);
        server->resolving = false;
        // A failed lookup leaves the nodes as they were, so a short DNS outage does not empty the
        // set.
        if (result != QUON_RESULT_SUCCESS) return;
        uint32_t kept = 0;
        for (size_t i = 0; i < server->nodes.size();) {
            quonDownloadServerNode* node = server->nodes[i];
            auto found = std::find_if(fresh.begin(), fresh.end(),
                                      [&](const Fresh& f) { return f.key == node->key; });
            if (found == fresh.end()) {
                // A retiring node gets no new requests. With requests still running it has to
                // stay, and OnRequestResult deletes it when the last one ends.
                node->state = QUON_NODE_RETIRING;
                if (node->inFlight == 0) {
                    QUON_SET_LOG(2, "Retiring server node %u. Server '%s' | Address '%s'", node->id,
                                 node->host.c_str(), node->address.c_str());
                    cleared.push_back(node->id);
                    server->nodes.erase(server->nodes.begin() + static_cast<ptrdiff_t>(i));
                    RemoveNode(node);
                    // The erase moved the next node to this index, so the index is not advanced.
                    continue;
                }
            } else {
                node->state = QUON_NODE_NORMAL;
                ++kept;
                *found = std::move(fresh.back());
                // The matched entry has been overwritten by the last one, which can now go. What
                // is left in fresh at the end are the addresses without a node.
                fresh.pop_back();
            }
            ++i;
        }
        // Retiring nodes whose address came back can push the number over the limit. With three
        // kept and a maximum of 2, the first in the list is set to retire.
        if (kept > server->maximumHosts) {
            for (quonDownloadServerNode* node : server->nodes) {
                if (kept == server->maximumHosts) break;
                if (node->state == QUON_NODE_RETIRING) continue;
                node->state = QUON_NODE_RETIRING;
                --kept;
            }
        }
        for (const Fresh& f : fresh) {
            if (kept >= server->maximumHosts) break;
            auto* node = new quonDownloadServerNode();
            // Ids count upward and are not given back on removal, so an old id held by a request
            // or a tried list finds no node instead of a different one.
            node->id = nodeIdCounter++;
            node->key = f.key;
            node->state = QUON_NODE_NEW;
            node->fallback = server->fallback;
            node->strict = server->strict;
            node->host = server->host;
            node->address = f.address;
            node->server = server;
            node->baseUrl = server->scheme + "://" + server->host;
            if (server->port != 0) node->baseUrl += ":" + std::to_string(server->port);
            if (!server->path.empty()) node->baseUrl += "/" + server->path;
            // A path that already ends in a slash does not get a second one.
            if (node->baseUrl.back() != '/') node->baseUrl += "/";
            // Each added node pushes the end of the settling time to five seconds from now.
            settlingTime = Now() + kSettlingDelay;
            settling = true;
            // A node is listed twice, here by id and in its server's list. Both must change
            // together.
            nodeTable[node->id] = node;
            QUON_SET_LOG(2, "Adding server node %u. Server '%s' | Address '%s'", node->id,
                         node->host.c_str(), node->address.c_str());
            server->nodes.push_back(node);
            added.push_back({node->id, {node->host, node->address}});
            ++kept;
            hasNodes = true;
        }
    }
    if (handler) {
        for (uint32_t id : cleared) handler->OnConnectionOverrideCleared(id);
        for (const auto& [id, hostAddress] : added)
            handler->OnConnectionOverride(id, hostAddress.first.c_str(),
                                          hostAddress.second.c_str());
    }
}

// Deletes the node after saving its counts in the server's totals. It does not touch the server's
// list, so the caller must take the node out of that first, and holds the lock.
void quonDownloadServerSet::RemoveNode(quonDownloadServerNode* node) {
    quonDownloadServerPerformance& t = node->server->totals;
    t.count3xx += node->counts.count3xx;
    t.count4xx += node->counts.count4xx;
    t.count404 += node->counts.count404;
    t.count5xx += node->counts.count5xx;
    t.bytes += node->counts.bytes;
    nodeTable.erase(node->id);
    delete node;
}

// The caller holds the lock, and the pointer is good only as long as it does, since a finished
// request or a lookup can delete the node.
quonDownloadServerNode* quonDownloadServerSet::FindNode(uint32_t nodeId) {
    auto it = nodeTable.find(nodeId);
    return it == nodeTable.end() ? nullptr : it->second;
}

void quonDownloadServerSet::Settle(uint64_t now) {
    std::lock_guard<std::mutex> hold(lock);
    if (!settling || now < settlingTime) return;
    for (auto& [id, node] : nodeTable) node->state = QUON_NODE_NORMAL;
    settling = false;
}

void quonDownloadServerSet::Tick(uint64_t now) {
    std::lock_guard<std::mutex> hold(lock);
    // However often this is called, the work is done at most once a second.
    if (!hasNodes || now < nextTickTime) return;
    // The set's rate is updated even with no bytes, so it sinks when nothing arrives. A node is
    // updated only if it received something, so an idle one keeps its last rate.
    estimator.Update(bytesThisTick, kSecond);
    bytesThisTick = 0;
    for (auto& [id, node] : nodeTable) {
        if (node->bytesThisTick != 0) {
            node->estimator.Update(node->bytesThisTick, kSecond);
            node->bytesThisTick = 0;
        }
        Decay(now, &node->retirementTimeBase, &node->retirementRemaining, &node->retirementCount);
        // No count is passed, so backoffCount outlives the wait and the next 429 waits longer. A
        // success clears it.
        Decay(now, &node->backoffTimeBase, &node->backoffRemaining, nullptr);
    }
    nextTickTime = now + kSecond;
}

void quonDownloadServerSet::ResolveIfDue(uint64_t now) {
    {
        std::lock_guard<std::mutex> hold(lock);
        if (now < nextResolutionTime) return;
    }
    // Refresh takes the lock itself, so it is called after the scope above has released it.
    Refresh();
}

void quonDownloadServerSet::AddReceivedBytes(uint32_t nodeId, uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock);
    // Bytes for a node that is already gone still count in the set's total.
    bytesThisTick += bytes;
    if (quonDownloadServerNode* node = FindNode(nodeId)) {
        node->counts.bytes += bytes;
        node->bytesThisTick += bytes;
    }
}

// A xorshift step: state 1 becomes 1 ^ 8192 = 8193, stays so after the right shift, and ends as
// 8193 ^ 262176 = 270369. A state that is not zero does not become zero. The caller holds the
// lock.
uint32_t quonDownloadServerSet::NextRandom() {
    uint32_t x = randomState;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    randomState = x;
    return x;
}

// Sorts the nodes that may serve a request into busy, retired, measured and unmeasured, and notes
// the best. The second pass also lets in retired nodes, at a reduced weight, when the first offers
// too little choice.
quonDownloadServerSet::Candidates quonDownloadServerSet::Collect(const std::vector<uint32_t>* tried,
                                                                 bool wantFallback,
                                                                 bool secondPass) {
    Candidates c;
    double bestWeight = 0;
    for (auto& server : servers) {
        for (quonDownloadServerNode* node : server->nodes) {
            // The kinds do not mix: either ordinary or fallback nodes are considered, not both in
            // one call.
            if (node->state == QUON_NODE_RETIRING || node->fallback != wantFallback) continue;
            if (tried && std::find(tried->begin(), tried->end(), node->id) != tried->end())
                continue;
            if (node->inFlight >= kBusyInFlight || node->backoffRemaining != 0) {
                ++c.busy;
                continue;
            }
            const bool retired = node->retirementRemaining != 0;
            if (node->estimator.Measured()) {
                double weight = node->estimator.rate;
                if (retired) {
                    // A strict node with a measured rate is not used while retired, even in the
                    // second pass.
                    if (!secondPass || node->strict) {
                        ++c.retired;
                        continue;
                    }
                    // The weight lies between a quarter and half of the rate and falls with the
                    // time left and the number of retirements. For a rate of 8, 5 s left and a
                    // count of 1, q is 2, e is 1 + 1 = 2, and the weight is 2 + 2 x 0.81 = 3.62.
                    const double q = node->estimator.rate * 0.25;
                    const double e =
                        static_cast<double>(static_cast<float>(
                            static_cast<double>(node->retirementRemaining / 1000000) / 5000.0)) +
                        node->retirementCount;
                    weight = q + q * std::pow(0.9, e);
                }
                if (weight < 0) {
                    ++c.retired;
                    continue;
                }
                ++c.measured;
                // On equal weights the later node wins. As bestWeight starts at 0, a measured node
                // also replaces an unmeasured one noted earlier.
                if (weight >= bestWeight) {
                    bestWeight = weight;
                    c.best = node;
                }
            } else {
                if (retired && !secondPass) continue;
                c.unmeasured.push_back(node);
                // An unmeasured node is best only while nothing else is, so the first listed is
                // taken when none has a rate.
                if (c.best == nullptr) c.best = node;
            }
        }
    }
    return c;
}

// Chooses a node and counts the request on it. Each answer of QUON_SELECT_CHOSEN must be matched
// by one OnRequestResult for that node, or it stays counted as in flight.
uint32_t quonDownloadServerSet::SelectServer(uint32_t* nodeId, uint32_t* count,
                                             uint32_t triedListId) {
    std::lock_guard<std::mutex> hold(lock);
    *nodeId = UINT32_MAX;
    *count = 0;
    if (nodeTable.empty()) return QUON_SELECT_NO_NODE;
    const std::vector<uint32_t>* tried = nullptr;
    bool exhausted = false;
    // 0 means the request has tried nothing yet; another id that is not open is an error for the
    // caller.
    if (triedListId != 0) {
        auto it = triedLists.find(triedListId);
        if (it == triedLists.end()) return QUON_SELECT_NO_SUCH_LIST;
        tried = &it->second.nodes;
        exhausted = it->second.exhausted;
    }
    // Fallback nodes come into play when the list has no ordinary node left to offer.
    const bool wantFallback = exhausted || allFallback;
    Candidates c = Collect(tried, wantFallback, false);
    bool firstStands = false;
    if (c.Total() != 0) {
        // Decides whether the first pass offers enough choice. A total of 3 with 1 retired stands,
        // since 3 > 1 and 3 > 2. A total of 2 with 1 retired does not, so the nodes are collected
        // again with the retired ones let in.
        firstStands = c.retired + c.Total() < 2 || (c.Total() > c.retired && c.Total() > 2);
        if (!firstStands) c = Candidates();
    }
    if (c.Total() == 0) c = Collect(tried, wantFallback, true);

    quonDownloadServerNode* chosen = c.best;
    // New nodes have to be tried to get a rate. While they outnumber the measured ones, the first
    // of them is taken outright.
    if (firstStands && c.unmeasured.size() > c.measured) {
        chosen = c.unmeasured.front();
    } else if (firstStands && !c.unmeasured.empty()) {
        const uint32_t previous = randomState;
        const uint32_t next = NextRandom();
        // The low 24 bits divided by 2^24 give a number from 0 up to but not including 1. 0x100000
        // gives 0.0625 and goes to an unmeasured node; 0x800000 gives 0.5 and stays with the best.
        // About one request in ten explores.
        const double r = static_cast<double>((next + previous) & 0xFFFFFF) * (1.0 / 16777216.0);
        if (r <= 0.1) chosen = c.unmeasured.front();
    }
    if (chosen == nullptr) {
        // All busy tells the queue to wait and ask again; no node ends the request.
        return c.busy != 0 && c.busy == c.Total() ? QUON_SELECT_ALL_BUSY : QUON_SELECT_NO_NODE;
    }
    *nodeId = chosen->id;
    *count = 1;
    ++chosen->inFlight;
    ++totalInFlight;
    return QUON_SELECT_CHOSEN;
}

void quonDownloadServerSet::RetireNode(quonDownloadServerNode* node, double factor) {
    uint64_t base = 5 * kSecond;
    // Doubles from 5 s for each earlier retirement that has not run out: 5, 10, 20, 40, 80, then
    // 160 cut to 120. Stopping at the limit keeps a high count from overflowing.
    for (uint32_t i = 0; i < node->retirementCount && base < 120 * kSecond; ++i) base *= 2;
    base = std::min<uint64_t>(base, 120 * kSecond);
    node->retirementTimeBase = Now();
    // The factor applies after the cap, so 120 s with a factor of 5 is 600 s. The new time
    // replaces what was left and is not added to it.
    node->retirementRemaining = static_cast<uint64_t>(static_cast<double>(base) * factor);
    ++node->retirementCount;
}

void quonDownloadServerSet::Backoff(quonDownloadServerNode* node, uint64_t retryAfterNs) {
    // A wait given by the server is used as it is and does not lengthen later backoffs.
    if (retryAfterNs != 0) {
        node->backoffRemaining = retryAfterNs;
        QUON_SET_LOG(
            4, "Request failed with too many requests. Retrying in '%llu' seconds. NodeId:'%d",
            static_cast<unsigned long long>(retryAfterNs / kSecond), static_cast<int>(node->id));
    } else {
        // Waits 1, 2, 4, 8, 16, 32 and then 60 seconds. The test for 6 also keeps the shift within
        // range.
        const uint64_t seconds =
            node->backoffCount >= 6 ? 60 : std::min<uint64_t>(1ull << node->backoffCount, 60);
        node->backoffRemaining = seconds * kSecond;
        ++node->backoffCount;
        QUON_SET_LOG(
            4,
            "Request failed with too many requests. Applying exponential backoff. Retrying "
            "in '%llu' seconds. NodeId:'%d'",
            static_cast<unsigned long long>(seconds), static_cast<int>(node->id));
    }
    node->backoffTimeBase = Now();
}

void quonDownloadServerSet::OnRequestResult(uint32_t nodeId, int32_t status,
                                            uint64_t retryAfterNs) {
    uint32_t clearedId = UINT32_MAX;
    {
        std::lock_guard<std::mutex> hold(lock);
        quonDownloadServerNode* node = FindNode(nodeId);
        // The node may have been removed, or none was chosen and the id is UINT32_MAX.
        if (node == nullptr) return;
        if (node->inFlight) --node->inFlight;
        if (totalInFlight) --totalInFlight;
        if (node->inFlight == 0) {
            // The last request of a retiring node deletes it here. The status is then of no
            // further use, so node is set to null to skip the scoring below.
            if (node->state == QUON_NODE_RETIRING) {
                QUON_SET_LOG(2, "Retiring server node %u. Server '%s' | Address '%s'", node->id,
                             node->host.c_str(), node->address.c_str());
                auto& list = node->server->nodes;
                list.erase(std::remove(list.begin(), list.end(), node), list.end());
                clearedId = node->id;
                RemoveNode(node);
                node = nullptr;
            } else {
                node->budget = 0;
            }
        }
        if (node == nullptr) {
            // Reported below, outside the lock.
        } else if (IsSuccess(status)) {
            // Success resets the backoff steps, but not retirementCount, which clears when the
            // retirement runs out.
            if (node->backoffCount != 0) {
                QUON_SET_LOG(2, "Cleared exponential backoff. NodeId:'%d'",
                             static_cast<int>(node->id));
                node->backoffCount = 0;
            }
        } else {
            quonDownloadServerPerformance& counts = node->counts;
            // Division cuts toward zero, so -1 gives 0 and lands in the default case, as does a
            // 2xx code that IsSuccess does not list, such as 201.
            switch (status / 100) {
                case 1:
                    QUON_SET_LOG(4,
                                 "Encountered informational (%u) HTTP response code in Download "
                                 "Server Set. Treating this as a download failure.",
                                 static_cast<unsigned>(status));
                    RetireNode(node, 0.5);
                    break;
                case 3:
                    ++counts.count3xx;
                    QUON_SET_LOG(4,
                                 "Encountered redirect (%u) HTTP response code in Download Server "
                                 "Set. Treating this as a download failure.",
                                 static_cast<unsigned>(status));
                    RetireNode(node, 0.5);
                    break;
                case 4:
                    ++counts.count4xx;
                    if (status == 404) ++counts.count404;
                    // A 429 delays the node without retiring it. Other codes retire it: a first
                    // 404 for 5 x 2.5 = 12.5 s, a first 403 for 2.5 s.
                    if (status == 429)
                        Backoff(node, retryAfterNs);
                    else
                        RetireNode(node,
                                   status == 404 || status == 401 || status == 416 ? 2.5 : 0.5);
                    break;
                case 5:
                    ++counts.count5xx;
                    // A 503 does both: the backoff keeps the node out, and the retirement of 25 s
                    // the first time still lowers its weight afterwards.
                    if (status == 503) Backoff(node, retryAfterNs);
                    RetireNode(node,
                               status == 500 || status == 502 || status == 504 || status == 503
                                   ? 5.0
                                   : 1.0);
                    break;
                default:
                    RetireNode(node, 1.5);
                    break;
            }
        }
    }
    // Reported after the lock is left, with the id copied out because the node no longer exists.
    if (clearedId != UINT32_MAX && handler) handler->OnConnectionOverrideCleared(clearedId);
}

// True when no ordinary node is left for a request with this tried list. The caller holds the
// lock.
bool quonDownloadServerSet::ComputeExhausted(const std::vector<uint32_t>& tried) {
    if (allFallback) return true;
    for (auto& [id, node] : nodeTable) {
        if (node->fallback) continue;
        // A retired node that is not strict still counts as available, since the second pass of
        // the selection can take it.
        if (node->strict && node->retirementRemaining != 0) continue;
        if (node->backoffRemaining != 0) continue;
        if (std::find(tried.begin(), tried.end(), node->id) != tried.end()) continue;
        return false;
    }
    return true;
}

uint32_t quonDownloadServerSet::OpenTriedList(uint32_t firstNodeId) {
    std::lock_guard<std::mutex> hold(lock);
    const uint32_t id = nextTriedListId++;
    TriedList& list = triedLists[id];
    list.nodes.reserve(8);
    list.nodes.push_back(firstNodeId);
    // The answer is stored, not worked out at each selection, so a node recovering later does not
    // change it until the next AddToTriedList.
    list.exhausted = ComputeExhausted(list.nodes);
    return id;
}

void quonDownloadServerSet::AddToTriedList(uint32_t listId, uint32_t nodeId) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = triedLists.find(listId);
    if (it == triedLists.end()) return;
    it->second.nodes.push_back(nodeId);
    // Once this turns true, SelectServer moves the request on to fallback nodes.
    it->second.exhausted = ComputeExhausted(it->second.nodes);
}

void quonDownloadServerSet::CloseTriedList(uint32_t listId) {
    std::lock_guard<std::mutex> hold(lock);
    // Closing an id that is not open does nothing.
    triedLists.erase(listId);
}

int quonDownloadServerSet::IsTriedListExhausted(uint32_t listId) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = triedLists.find(listId);
    // -1 stands for an unknown list and would pass as true in a plain condition, so callers should
    // compare with 1.
    return it == triedLists.end() ? -1 : (it->second.exhausted ? 1 : 0);
}
