#pragma once

// Hedged downloads over several servers: servers are ranked by what earlier
// attempts measured, the request starts on the best unused one, and each second
// without a first response byte gives the request to the next server. The first
// attempt that responds feeds the caller's callback.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/lock/critical_section.h"
#include "core/lock/event.h"
#include "core/lock/ref_counted.h"
#include "legacy/url/url_client.h"

namespace Korvalen::URL {

// The mean of the last `capacity` samples.
class RunningMean {
public:
    explicit RunningMean(int32_t capacity = 16);
    RunningMean(const RunningMean& other);
    RunningMean& operator=(const RunningMean& other);
    ~RunningMean();

    void Add(double sample);
    double Mean() const { return mean_; }
    int32_t Count() const { return count_; }

private:
    int32_t capacity_;
    int32_t count_ = 0;
    double* samples_;
    double mean_ = 0.0;
};

struct ServerRecord {
    std::string baseUrl;
    RunningMean latency;  // nanoseconds to the first response notification
    RunningMean rate;     // bytes per second of successful attempts
    double failures = 0;
    double attempts = 0;
    double abandoned = 0;
    double maximumLatency = 0;
    double maximumRate = 0;
    int32_t weight = 0;  // drawn from 0..99 before every sort
    std::string host;    // sent as "Host" when not empty
};

class ServerList : public Lock::RefCounted {
public:
    // Adds a server; its relative paths are joined to `baseUrl`.
    void AddServer(const std::string& baseUrl, const std::string& host = "");
    // Re-weights and sorts the records, unless another thread holds the lock.
    void Sort();
    // The record of that base URL (exact comparison), or null. Call under `lock`.
    ServerRecord* Find(const std::string& baseUrl);

    std::set<std::string> usedServers;
    std::vector<ServerRecord> servers;
    Lock::CriticalSection lock;
    double maximumRate = 0.0;
    double latencyScale = 1000.0;  // milliseconds
};

// The rank of a server: 146.41 when never tried, else latency, failure,
// abandonment and rate terms multiplied.
double ServerScore(const ServerRecord& record, double maximumRate, double latencyScale);

// base + relative with exactly one separator of the base's kind between them.
std::string JoinServerUrl(const std::string& base, const std::string& relative);

// One attempt of a hedged download on one server.
class MultiServerCallback : public HttpCallback {
public:
    MultiServerCallback(std::shared_ptr<IUrlCallback> inner, std::string baseUrl, std::string host,
                        ServerList* list);
    ~MultiServerCallback() override;

    bool IsDirectConnection() override;
    const Range* GetRange() override;
    const Cookie* GetCookie() override;
    const HeaderMap* GetHeaders() override { return &headers; }
    const char* GetContentType() override;
    const char* GetPostData() override;
    uint32_t GetTimeout() override;
    const char* GetVerb() override;
    void OnComplete(int32_t result) override;
    void OnResponseStarted() override;
    void OnContentLength(uint64_t length) override;
    void OnStatus(int32_t status) override;
    bool OnData(const void* bytes, uint64_t count) override;
    bool IsSynchronous() override { return false; }

    // Cuts the attempt off from the caller unless it already delivered;
    // answers whether it was cut off.
    bool Abandon();

    std::shared_ptr<IUrlCallback> inner;
    Lock::Event responded;
    std::string baseUrl;
    std::string host;
    ServerList* list;
    int64_t startTime;
    std::atomic<int64_t> bytes{0};
    Lock::CriticalSection attemptLock;
    bool delivered = false;
};

// Runs a hedged download of `url` (relative to each server's base URL) and
// answers the start result of the last attempt. Without servers, or for a url
// beginning with "http://", a single plain request.
bool MultiServerDownload(ServerList* list, const std::string& url,
                         std::shared_ptr<IUrlCallback> callback);

}  // namespace Korvalen::URL
