#include "legacy/url/multi_server.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/memory/memory.h"
#include "core/text/strings.h"
#include "core/time/time.h"
#include "core/zc/zc_number.h"

namespace Korvalen::URL {

// ---- RunningMean ----------------------------------------------------------

RunningMean::RunningMean(int32_t capacity)
    : capacity_(capacity > 0 ? capacity : 1),
      samples_(static_cast<double*>(Memory::Allocate(sizeof(double) * capacity_))) {}

RunningMean::RunningMean(const RunningMean& other)
    : capacity_(other.capacity_),
      count_(other.count_),
      samples_(static_cast<double*>(Memory::Allocate(sizeof(double) * capacity_))),
      mean_(other.mean_) {
    std::memcpy(samples_, other.samples_, sizeof(double) * capacity_);
}

RunningMean& RunningMean::operator=(const RunningMean& other) {
    if (this == &other) return *this;
    RunningMean copy(other);
    std::swap(capacity_, copy.capacity_);
    std::swap(count_, copy.count_);
    std::swap(samples_, copy.samples_);
    std::swap(mean_, copy.mean_);
    return *this;
}

RunningMean::~RunningMean() {
    Memory::Free(samples_);
}

void RunningMean::Add(double sample) {
    samples_[count_ % capacity_] = sample;
    count_ += 1;
    const int32_t n = std::min(count_, capacity_);
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += samples_[i];
    mean_ = sum / n;
}

// ---- ServerList -----------------------------------------------------------

void ServerList::AddServer(const std::string& baseUrl, const std::string& host) {
    Lock::ScopedLock hold(lock);
    ServerRecord record;
    record.baseUrl = baseUrl;
    record.host = host;
    servers.push_back(std::move(record));
}

ServerRecord* ServerList::Find(const std::string& baseUrl) {
    for (ServerRecord& record : servers)
        if (record.baseUrl == baseUrl) return &record;
    return nullptr;
}

double ServerScore(const ServerRecord& record, double maximumRate, double latencyScale) {
    const double n = record.attempts;
    if (n == 0) return 1.1 * 100 * 1.1 * 1.1 * 1.1;
    const double worstLatency = latencyScale * 1000000.0;
    const double latency =
        record.latency.Mean() > worstLatency ? 1.0 : record.latency.Mean() / worstLatency;
    double rate = 1.0;
    if (record.rate.Mean() != 0) rate = maximumRate == 0 ? 0.0 : record.rate.Mean() / maximumRate;
    return (1.1 - latency) * 100 * (1.1 - record.failures / n) * (1.1 - record.abandoned / n) *
           (rate + 0.1);
}

void ServerList::Sort() {
    if (!Lock::TryEnter(&lock)) return;
    for (ServerRecord& record : servers) record.weight = std::rand() % 100;
    const double rate = maximumRate, scale = latencyScale;
    std::sort(servers.begin(), servers.end(),
              [rate, scale](const ServerRecord& a, const ServerRecord& b) {
                  return static_cast<double>(a.weight) * ServerScore(a, rate, scale) >
                         static_cast<double>(b.weight) * ServerScore(b, rate, scale);
              });
    lock.Leave();
}

std::string JoinServerUrl(const std::string& base, const std::string& relative) {
    constexpr size_t kSize = 5000;
    std::string out = base.substr(0, kSize - 1);
    const size_t first = out.find_first_of("/\\");
    const char separator = first == std::string::npos ? '\\' : out[first];
    const char other = separator == '/' ? '\\' : '/';
    if (out.empty() || out.back() != separator) {
        if (!out.empty() && out.back() == other) out.pop_back();
        if (out.size() > kSize - 2) out.resize(kSize - 2);
        out += separator;
    }
    size_t skip = 0;
    while (skip < relative.size() && (relative[skip] == '/' || relative[skip] == '\\')) ++skip;
    out.append(relative, skip, kSize - 1 - out.size());
    std::string result(out.size() + 1, '\0');
    String::CopyPath(out.c_str(), result.data(), static_cast<int>(result.size()));
    result.resize(out.size());
    return result;
}

// ---- MultiServerCallback --------------------------------------------------

MultiServerCallback::MultiServerCallback(std::shared_ptr<IUrlCallback> inner, std::string baseUrl,
                                         std::string host, ServerList* list)
    : HttpCallback(nullptr, inner->GetTimeout()),
      inner(std::move(inner)),
      baseUrl(std::move(baseUrl)),
      host(std::move(host)),
      list(list),
      startTime(static_cast<int64_t>(Time::MonotonicNanoseconds())) {
    synchronous = false;
    if (const HeaderMap* innerHeaders = this->inner->GetHeaders()) headers = *innerHeaders;
    if (!this->host.empty()) headers["Host"] = this->host;
    list->AddRef();
}

MultiServerCallback::~MultiServerCallback() {
    list->Release();
}

// The parameters come from the caller's callback while it is attached.
#define KORVALEN_FORWARD(call, fallback) \
    Lock::ScopedLock hold(attemptLock);  \
    if (inner) return inner->call;       \
    return fallback

bool MultiServerCallback::IsDirectConnection() {
    KORVALEN_FORWARD(IsDirectConnection(), directConnection);
}
const Range* MultiServerCallback::GetRange() {
    KORVALEN_FORWARD(GetRange(), &range);
}
const Cookie* MultiServerCallback::GetCookie() {
    KORVALEN_FORWARD(GetCookie(), HttpCallback::GetCookie());
}
const char* MultiServerCallback::GetContentType() {
    KORVALEN_FORWARD(GetContentType(), nullptr);
}
const char* MultiServerCallback::GetPostData() {
    KORVALEN_FORWARD(GetPostData(), nullptr);
}
uint32_t MultiServerCallback::GetTimeout() {
    KORVALEN_FORWARD(GetTimeout(), timeout);
}
const char* MultiServerCallback::GetVerb() {
    KORVALEN_FORWARD(GetVerb(), verb.c_str());
}

#undef KORVALEN_FORWARD

void MultiServerCallback::OnContentLength(uint64_t length) {
    Lock::ScopedLock hold(attemptLock);
    if (inner) inner->OnContentLength(length);
}

void MultiServerCallback::OnStatus(int32_t status) {
    Lock::ScopedLock hold(attemptLock);
    if (inner) inner->OnStatus(status);
}

bool MultiServerCallback::OnData(const void* data, uint64_t count) {
    bytes += static_cast<int64_t>(count);
    Lock::ScopedLock hold(attemptLock);
    return inner ? inner->OnData(data, count) : false;
}

// The server's statistics are recorded before the answer is passed on, so a
// caller that has its answer also finds the statistics of the attempt.
void MultiServerCallback::OnResponseStarted() {
    {
        Lock::ScopedLock hold(list->lock);
        if (ServerRecord* record = list->Find(baseUrl)) {
            record->latency.Add(static_cast<double>(Time::MonotonicNanoseconds() - startTime + 1));
            record->maximumLatency = std::max(record->maximumLatency, record->latency.Mean());
        }
    }
    Lock::ScopedLock hold(attemptLock);
    if (inner) {
        delivered = true;
        responded.Set();
        inner->OnResponseStarted();
    }
}

bool MultiServerCallback::Abandon() {
    Lock::ScopedLock hold(attemptLock);
    if (delivered) return false;
    inner = nullptr;
    return true;
}

void MultiServerCallback::OnComplete(int32_t result) {
    {
        Lock::ScopedLock hold(list->lock);
        if (ServerRecord* record = list->Find(baseUrl)) {
            switch (result) {
                case URL_OK: {
                    const double elapsed =
                        static_cast<double>(Time::MonotonicNanoseconds() - startTime + 1);
                    record->rate.Add(static_cast<double>(bytes.load()) * 1000000000.0 / elapsed);
                    record->maximumRate = std::max(record->maximumRate, record->rate.Mean());
                    list->maximumRate = std::max(list->maximumRate, record->rate.Mean());
                    break;
                }
                case URL_FAILED:
                case URL_TIMED_OUT:
                case URL_NOT_FOUND:
                case URL_FORBIDDEN:
                case URL_NAME_NOT_RESOLVED:
                case URL_CANNOT_CONNECT:
                    record->failures += 1;
                    break;
                default:
                    break;
            }
        }
    }
    {
        Lock::ScopedLock hold(attemptLock);
        if (inner) {
            delivered = true;
            responded.Set();
            inner->OnComplete(result);
        }
    }
    HttpCallback::OnComplete(result);
}

// ---- MultiServerDownload --------------------------------------------------

namespace {

// Starts an attempt on `record` (counted and marked used); answers the start.
bool StartAttempt(ServerList* list, const std::string& baseUrl, const std::string& url,
                  const std::shared_ptr<IUrlCallback>& callback,
                  std::shared_ptr<MultiServerCallback>& attempt) {
    std::string target;
    {
        Lock::ScopedLock hold(list->lock);
        ServerRecord* record = list->Find(baseUrl);
        if (!record) return false;
        attempt =
            std::make_shared<MultiServerCallback>(callback, record->baseUrl, record->host, list);
        record->attempts += 1;
        list->usedServers.insert(record->baseUrl);
        target = JoinServerUrl(record->baseUrl, url);
    }
    return StartRequest(target.c_str(), attempt);
}

}  // namespace

bool MultiServerDownload(ServerList* list, const std::string& url,
                         std::shared_ptr<IUrlCallback> callback) {
    if (!list || list->servers.empty() || zcStrNICmp(url.c_str(), "http://", 7) == 0)
        return StartRequest(url.c_str(), std::move(callback));
    list->AddRef();
    list->Sort();
    list->latencyScale = 1000.0;

    // The order of this download: a copy of the base URLs, so that a sort by
    // another download cannot move records under it.
    std::vector<std::string> order;
    size_t first = 0;
    {
        Lock::ScopedLock hold(list->lock);
        for (const ServerRecord& record : list->servers) order.push_back(record.baseUrl);
        while (first < order.size() && list->usedServers.count(order[first])) ++first;
        if (first == order.size()) first = 0;
    }
    std::shared_ptr<MultiServerCallback> attempt;
    bool answer = StartAttempt(list, order[first], url, callback, attempt);
    if (!attempt) {
        list->Release();
        return false;
    }
    for (size_t i = first + 1; i < order.size(); ++i) {
        if (attempt->responded.Wait(1000)) break;
        if (!attempt->Abandon()) break;
        {
            Lock::ScopedLock hold(list->lock);
            if (ServerRecord* record = list->Find(attempt->baseUrl)) record->abandoned += 1;
        }
        std::shared_ptr<MultiServerCallback> previous = attempt;
        answer = StartAttempt(list, order[i], url, callback, attempt);
        if (!attempt) attempt = previous;
    }
    if (answer && callback->IsSynchronous()) callback->Wait();
    list->Release();
    return answer;
}

}  // namespace Korvalen::URL
