// The throughput throttle of the curl downloader: shares the total receive
// rate between the server nodes that serve requests and between the
// transfers of each node, and moves the download queue's concurrency limit.

#include <algorithm>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_log.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_curl.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/stats.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;
constexpr uint64_t kMillisecond = 1000000ull;

uint64_t Now() {
    return static_cast<uint64_t>(zcGetMonotonicTimeNs());
}

}  // namespace

void quonCurlDownloader::SetThroughputLimit(uint32_t bytesPerSecond) {
    std::unique_lock<std::shared_timed_mutex> hold(listsLock);
    const uint32_t limit = bytesPerSecond == 0 ? kQuonNoThroughputLimit : bytesPerSecond;
    if (throughputLimit < limit && limit < kQuonNoThroughputLimit)
        reachState = 1;
    else if (limit < throughputLimit)
        reachState = 2;
    else
        reachState = 0;
    limitChangeTime = Now();
    throughputLimit = limit;
}

void quonCurlDownloader::ThrottlePass(uint64_t now) {
    std::shared_lock<std::shared_timed_mutex> hold(listsLock);
    if (active.empty() || queue == nullptr) return;
    quonCdnKeyResolver* resolver = queue->Resolver();
    if (resolver == nullptr) return;
    quonDownloadServerSet& set = resolver->serverSet;

    std::vector<Record> records;
    uint64_t sum = 0;
    {
        std::lock_guard<std::mutex> setHold(set.lock);
        for (const auto& [id, node] : set.nodeTable) {
            if (node->inFlight == 0) continue;
            Record r;
            r.nodeId = id;
            r.measured = static_cast<uint32_t>(std::min(node->estimator.rate, 4294967295.0));
            r.budget = node->budget;
            sum += r.budget;
            records.push_back(std::move(r));
        }
    }
    for (Transfer* t : active) {
        for (Record& r : records) {
            if (r.nodeId != t->nodeId) continue;
            r.transfers.push_back(t);
            r.orderKey += t->request->size;
            break;
        }
    }
    const uint64_t limit = throughputLimit;
    if (sum > limit) {
        std::sort(records.begin(), records.end(),
                  [](const Record& a, const Record& b) { return a.orderKey < b.orderKey; });
        uint64_t excess = sum - limit;
        for (Record& r : records) {
            if (excess == 0) break;
            const uint64_t cut = std::min<uint64_t>(static_cast<uint64_t>(r.budget * 0.9), excess);
            r.budget -= static_cast<uint32_t>(cut);
            excess -= cut;
        }
        ApplyRecords(records, true);
        lastPassTime = now;
        return;
    }

    uint64_t spare = limit - sum;
    bool granted = false;
    if (!newTransfers.empty()) {
        const uint64_t share = spare / newTransfers.size();
        for (Record& r : records) {
            for (Transfer* t : r.transfers) {
                if (!newTransfers.count(t)) continue;
                r.budget =
                    static_cast<uint32_t>(std::min<uint64_t>(r.budget + share, 0xFFFFFFFFull));
                spare -= share;
            }
        }
        newTransfers.clear();
        granted = true;
    }
    uint64_t reclaimed = 0;
    for (Record& r : records) {
        const float budget = static_cast<float>(r.budget);
        const float measured = static_cast<float>(r.measured);
        if (budget - budget * 0.1f > measured) {
            const uint32_t cut = static_cast<uint32_t>((budget - measured) * 0.025f);
            r.budget -= std::min(cut, r.budget);
            r.reduced = true;
            reclaimed += cut;
        }
    }
    spare += reclaimed;
    if (!granted && reclaimed == 0 && spare == 0) {
        if (now - lastConcurrencyChange > kSecond) {
            lastConcurrencyChange = now;
            AdjustConcurrency(-1);
        }
        lastPassTime = now;
        return;
    }
    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return a.orderKey > b.orderKey; });
    uint64_t grantedAmount = 0;
    uint64_t remaining = spare;
    for (Record& r : records) {
        if (r.measured < r.budget - r.budget * 0.05) continue;
        const uint64_t g =
            std::max(std::min<uint64_t>(static_cast<uint64_t>(r.measured * 0.05), remaining),
                     static_cast<uint64_t>(remaining * 0.05));
        r.budget = static_cast<uint32_t>(std::min<uint64_t>(r.budget + g, 0xFFFFFFFFull));
        remaining -= std::min(g, remaining);
        grantedAmount += g;
    }
    if (active.size() >= queue->concurrencyLimit.load()) {
        Record* first = nullptr;
        for (Record& r : records) {
            if (r.reduced) continue;
            const uint64_t half = remaining / 2;
            r.budget = static_cast<uint32_t>(std::min<uint64_t>(r.budget + half, 0xFFFFFFFFull));
            remaining -= half;
            grantedAmount += half;
            if (first == nullptr) first = &r;
        }
        if (first) {
            first->budget =
                static_cast<uint32_t>(std::min<uint64_t>(first->budget + remaining, 0xFFFFFFFFull));
            grantedAmount += remaining;
            remaining = 0;
        }
    }
    if (static_cast<double>(spare) - static_cast<double>(grantedAmount) > 0.1 &&
        now - lastConcurrencyChange > kSecond) {
        lastConcurrencyChange = now;
        AdjustConcurrency(+1);
    }
    ApplyRecords(records, false);
    lastPassTime = now;
}

void quonCurlDownloader::ApplyRecords(std::vector<Record>& records, bool seed) {
    for (Record& r : records) {
        if (r.transfers.empty()) continue;
        const uint32_t per =
            std::max<uint32_t>(1, r.budget / static_cast<uint32_t>(r.transfers.size()));
        for (Transfer* t : r.transfers) {
            // Under a throughput limit the worker paces each transfer to its cap
            // itself: libcurl's own limit lets whole socket buffers through at once
            // on a fast link, and together with the pacing it holds transfers far
            // below their caps. Without a limit the caps go to libcurl unchanged.
            t->pacing.cap = throughputLimit == kQuonNoThroughputLimit ? 0 : per;
            const CURLcode c = curl_easy_setopt(t->easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                                                static_cast<curl_off_t>(t->pacing.cap ? 0 : per));
            if (c != CURLE_OK)
                zcLogChannelPrintf("quon", 3, __FILE__, __LINE__,
                                   "Failed to set request throughput limit. C-Error(%u)",
                                   static_cast<unsigned>(c));
        }
    }
    quonDownloadServerSet& set = queue->Resolver()->serverSet;
    std::lock_guard<std::mutex> setHold(set.lock);
    for (Record& r : records) {
        quonDownloadServerNode* node = set.FindNode(r.nodeId);
        if (node == nullptr) continue;
        node->budget = r.budget;
        if (seed) {
            node->estimator.rate = r.budget;
            node->estimator.totalTime = 2 * kSecond;
        }
    }
}

void quonCurlDownloader::AdjustConcurrency(int delta) {
    const uint32_t old = queue->concurrencyLimit.load();
    const uint32_t maximum = std::max<uint32_t>(1, queue->maximumConcurrency.load());
    int64_t value = static_cast<int64_t>(old) + delta;
    value = std::clamp<int64_t>(value, 1, maximum);
    if (static_cast<uint32_t>(value) > old) queue->pumpNeeded.exchange(true);
    queue->concurrencyLimit = static_cast<uint32_t>(value);
}

void quonCurlDownloader::UpdateThrottleStatistics(uint64_t now) {
    std::shared_lock<std::shared_timed_mutex> hold(listsLock);
    if (active.empty() || reachState == 0 || queue == nullptr || queue->Resolver() == nullptr)
        return;
    double rate;
    {
        quonDownloadServerSet& set = queue->Resolver()->serverSet;
        std::lock_guard<std::mutex> setHold(set.lock);
        rate = static_cast<double>(static_cast<uint64_t>(set.ThroughputLastTick()));
    }
    const float limit = static_cast<float>(throughputLimit);
    const bool below = static_cast<float>(rate) < limit - limit * 0.1f;
    const bool above = static_cast<float>(rate) > limit + limit * 0.05f;
    const uint64_t step = now - previousLoopTime;
    auto reached = [&] {
        quonEmitStatsTiming(queue->Sink(), 1.0f, "download.throttle.time_to_reach",
                            (now - limitChangeTime) / kMillisecond);
        reachState = 0;
    };
    if (reachState == 2) {
        if (!above) reached();
        if (below)
            timeBelow += step;
        else if (above)
            timeAbove += step;
    } else if (reachState == 1) {
        if (below) {
            timeBelow += step;
        } else {
            reached();
            if (above) timeAbove += step;
        }
    }
}

void quonCurlDownloader::Pacing::Refill(uint64_t now) {
    if (cap == 0) return;
    if (last != 0 && now > last) {
        const double burst = cap / 20.0;  // at most 50 ms of credit: no bursts
        allowance = std::min(allowance + cap * (static_cast<double>(now - last) / 1e9), burst);
    }
    last = now;
}

void quonCurlDownloader::ResumePausedTransfers(uint64_t now) {
    if (pausedCount == 0) return;
    // Only this thread changes the active list, so it walks it without the lock
    // (a resumed transfer's data callback may call back into the queue).
    for (size_t i = 0; i < active.size(); ++i) {
        Transfer* t = active[i];
        if (!t->pacing.paused) continue;
        t->pacing.Refill(now);
        if (t->pacing.cap != 0 && t->pacing.allowance <= 0) continue;
        t->pacing.paused = false;
        --pausedCount;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
}
