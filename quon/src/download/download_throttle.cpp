// The throughput throttle of the curl downloader: shares the total receive
// rate between the server nodes that serve requests and between the
// transfers of each node, and moves the download queue's concurrency limit.

#include <algorithm>
#include <atomic>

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

quonThrottleOutcome quonThrottleBudgets(std::vector<quonThrottleRecord>& records, uint64_t limit,
                                        uint32_t newTransfers, uint32_t activeTransfers,
                                        uint32_t concurrencyLimit) {
    quonThrottleOutcome outcome;
    uint64_t sum = 0;
    for (const quonThrottleRecord& r : records) sum += r.budget;
    if (sum > limit) {
        std::stable_sort(records.begin(), records.end(),
                         [](const auto& a, const auto& b) { return a.orderKey < b.orderKey; });
        uint64_t excess = sum - limit;
        for (quonThrottleRecord& r : records) {
            if (excess == 0) break;
            const uint64_t cut = std::min<uint64_t>(static_cast<uint64_t>(r.budget * 0.9), excess);
            r.budget -= static_cast<uint32_t>(cut);
            excess -= cut;
        }
        outcome.apply = true;
        outcome.seed = true;
        return outcome;
    }

    uint64_t spare = limit - sum;
    bool granted = false;
    if (newTransfers != 0) {
        const uint64_t share = spare / newTransfers;
        for (quonThrottleRecord& r : records) {
            for (uint32_t i = 0; i < r.newTransfers; ++i) {
                r.budget =
                    static_cast<uint32_t>(std::min<uint64_t>(r.budget + share, 0xFFFFFFFFull));
                spare -= share;
            }
        }
        granted = true;
    }
    uint64_t reclaimed = 0;
    for (quonThrottleRecord& r : records) {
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
        outcome.concurrencyChange = -1;  // exactly allotted
        return outcome;
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.orderKey > b.orderKey; });
    uint64_t grantedAmount = 0;
    uint64_t remaining = spare;
    for (quonThrottleRecord& r : records) {
        if (r.measured < r.budget - r.budget * 0.05) continue;
        const uint64_t g =
            std::max(std::min<uint64_t>(static_cast<uint64_t>(r.measured * 0.05), remaining),
                     static_cast<uint64_t>(remaining * 0.05));
        r.budget = static_cast<uint32_t>(std::min<uint64_t>(r.budget + g, 0xFFFFFFFFull));
        remaining -= std::min(g, remaining);
        grantedAmount += g;
    }
    if (activeTransfers >= concurrencyLimit) {
        quonThrottleRecord* first = nullptr;
        for (quonThrottleRecord& r : records) {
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
    if (static_cast<double>(spare) - static_cast<double>(grantedAmount) > 0.1)
        outcome.concurrencyChange = +1;
    outcome.apply = true;
    return outcome;
}

void quonCurlDownloader::ThrottlePass(uint64_t now) {
    std::shared_lock<std::shared_timed_mutex> hold(listsLock);
    if (active.empty() || queue == nullptr) return;
    quonCdnKeyResolver* resolver = queue->Resolver();
    if (resolver == nullptr) return;
    quonDownloadServerSet& set = resolver->serverSet;

    std::vector<quonThrottleRecord> records;
    {
        std::lock_guard<std::mutex> setHold(set.lock);
        for (const auto& [id, node] : set.nodeTable) {
            if (node->inFlight == 0) continue;
            quonThrottleRecord r;
            r.nodeId = id;
            r.measured = static_cast<uint32_t>(std::min(node->estimator.rate, 4294967295.0));
            r.budget = node->budget;
            records.push_back(r);
        }
    }
    for (Transfer* t : active) {
        for (quonThrottleRecord& r : records) {
            if (r.nodeId != t->nodeId) continue;
            r.orderKey += t->request->size;
            if (newTransfers.count(t)) ++r.newTransfers;
            break;
        }
    }
    const quonThrottleOutcome outcome =
        quonThrottleBudgets(records, throughputLimit, static_cast<uint32_t>(newTransfers.size()),
                            static_cast<uint32_t>(active.size()), queue->concurrencyLimit.load());
    newTransfers.clear();
    if (outcome.concurrencyChange != 0 && now - lastConcurrencyChange > kSecond) {
        lastConcurrencyChange = now;
        AdjustConcurrency(outcome.concurrencyChange);
    }
    if (outcome.apply) ApplyRecords(records, outcome.seed);
    lastPassTime = now;
}

curl_off_t quonCurlDownloader::CurlReceiveCap(uint32_t throughputLimit, bool starting) {
    // Without a limit the budgets still move the concurrency, but they are
    // no caps: the first transfers take nearly the whole "unlimited" rate and
    // one that starts later, on another node or beside a busy one, would get
    // what is left of it (about 100 MB/s split between that node's
    // transfers) and stall waiting out its cap. Under a limit a transfer
    // waits at 1 byte per second for its share, which the worker then paces.
    if (throughputLimit == kQuonNoThroughputLimit) return 0;
    return starting ? 1 : 0;
}

void quonCurlDownloader::ApplyRecords(std::vector<quonThrottleRecord>& records, bool seed) {
    for (quonThrottleRecord& r : records) {
        uint32_t count = 0;
        for (Transfer* t : active) count += t->nodeId == r.nodeId;
        if (count == 0) continue;
        const uint32_t per = std::max<uint32_t>(1, r.budget / count);
        for (Transfer* t : active) {
            if (t->nodeId != r.nodeId) continue;
            // Under a throughput limit the worker paces each transfer to its cap
            // itself: libcurl's own limit lets whole socket buffers through at once
            // on a fast link, and together with the pacing it holds transfers far
            // below their caps. Without a limit nothing caps a transfer (see
            // CurlReceiveCap).
            t->pacing.cap = throughputLimit == kQuonNoThroughputLimit ? 0 : per;
            const CURLcode c = curl_easy_setopt(t->easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                                                CurlReceiveCap(throughputLimit, false));
            if (c != CURLE_OK)
                zcLogChannelPrintf("quon", 3, __FILE__, __LINE__,
                                   "Failed to set request throughput limit. C-Error(%u)",
                                   static_cast<unsigned>(c));
        }
    }
    quonDownloadServerSet& set = queue->Resolver()->serverSet;
    std::lock_guard<std::mutex> setHold(set.lock);
    for (quonThrottleRecord& r : records) {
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
    if (pausedCount == 0 && heldCount == 0) return;
    // Only this thread changes the active list, so it walks it without the lock
    // (a resumed transfer's data callback may call back into the queue).
    for (size_t i = 0; i < active.size(); ++i) {
        Transfer* t = active[i];
        if (t->held) {
            if (std::atomic_ref<uint8_t>(t->request->held).load(std::memory_order_acquire) != 0 &&
                t->cancel.load() == 0)
                continue;
            // Cleared first: the resumed callback may find the handler full
            // again and hold the transfer anew.
            t->held = false;
            --heldCount;
            if (!t->pacing.paused) {
                curl_easy_pause(t->easy, CURLPAUSE_CONT);
                resumed = true;
            }
        }
        if (!t->pacing.paused) continue;
        t->pacing.Refill(now);
        if (t->pacing.cap != 0 && t->pacing.allowance <= 0) continue;
        t->pacing.paused = false;
        --pausedCount;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        resumed = true;
    }
}
