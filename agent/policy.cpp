#include "agent/policy.h"

#include <algorithm>
#include <vector>

#include "core/time/time.h"

namespace Agent {
namespace {

constexpr uint32_t kMinimumIntervalMs = 100;

uint32_t ToMs(uint64_t us) {
    return static_cast<uint32_t>(us / 1000);
}

}  // namespace

Policy::Policy(BaseMessage* message, uint64_t intervalUs)
    : lastRun(Korvalen::Time::MonotonicMicroseconds()), interval(intervalUs), message_(message) {
    if (message_) message_->AddRef();
}

Policy::~Policy() {
    if (message_) message_->Release();
}

void Policy::MakeDue() {
    const uint64_t now = Korvalen::Time::MonotonicMicroseconds();
    lastRun = now < interval ? 0 : std::min(lastRun, now - interval);
    due = true;
}

bool Policy::KeepIfFresh(uint32_t ms) {
    const uint64_t now = Korvalen::Time::MonotonicMicroseconds();
    if (busy || now - lastRun <= uint64_t{ms} * 1000) return true;
    MakeDue();
    return false;
}

PolicyHandler::~PolicyHandler() {
    Clear();
}

void PolicyHandler::Clear() {
    std::map<HashedKey, Policy*> policies;
    {
        Korvalen::Lock::ScopedLock hold(lock_);
        policies.swap(policies_);
    }
    // Released outside the lock: a policy's end may release more references to this handler.
    for (auto& [key, policy] : policies)
        if (policy) policy->Release();
}

void PolicyHandler::SetPolicy(const HashedKey& key, Policy* policy) {
    {
        Korvalen::Lock::ScopedLock hold(lock_);
        Policy*& slot = policies_[key];
        if (slot != policy) {
            if (policy) policy->AddRef();
            if (slot) slot->Release();
            slot = policy;
        }
    }
    wakeEvent_.Set();
}

void PolicyHandler::SetInterval(const HashedKey& key, uint32_t ms) {
    bool wake = false;
    {
        Korvalen::Lock::ScopedLock hold(lock_);
        auto it = policies_.find(key);
        if (it == policies_.end() || !it->second) return;
        Policy& p = *it->second;
        ms = std::max(ms, kMinimumIntervalMs);
        // The product is kept in 32 bits, as the interval always was.
        const uint64_t fresh = static_cast<uint32_t>(ms * 1000u);
        if (p.interval > fresh) p.KeepIfFresh(ms);
        p.interval = fresh;
        wake = fresh < static_cast<uint32_t>(waitMs_ * 1000u);
    }
    if (wake) wakeEvent_.Set();
}

void PolicyHandler::Trigger(const HashedKey& key) {
    {
        Korvalen::Lock::ScopedLock hold(lock_);
        auto it = policies_.find(key);
        if (it == policies_.end() || !it->second) return;
        it->second->MakeDue();
    }
    wakeEvent_.Set();
}

bool PolicyHandler::KeepIfFresh(const HashedKey& key, uint32_t ms) {
    bool fresh = true;
    {
        Korvalen::Lock::ScopedLock hold(lock_);
        auto it = policies_.find(key);
        if (it == policies_.end() || !it->second) return true;
        fresh = it->second->KeepIfFresh(ms);
    }
    if (!fresh) wakeEvent_.Set();
    return fresh;
}

uint32_t PolicyHandler::GetWaitMs() {
    Korvalen::Lock::ScopedLock hold(lock_);
    return waitMs_;
}

Scoped<Policy> PolicyHandler::Find(const HashedKey& key) {
    Korvalen::Lock::ScopedLock hold(lock_);
    auto it = policies_.find(key);
    return it == policies_.end() ? Scoped<Policy>() : Scoped<Policy>(it->second);
}

uint32_t PolicyHandler::RunPass(const std::function<void(BaseMessage*)>& run) {
    std::vector<std::pair<uint64_t, Scoped<Policy>>> selected;  // due time, policy
    uint32_t wait;
    {
        Korvalen::Lock::ScopedLock hold(lock_);
        waitMs_ = kInfiniteWaitMs;
        const uint64_t now = Korvalen::Time::MonotonicMicroseconds();
        for (auto& [key, policy] : policies_) {
            if (!policy) continue;
            Policy& p = *policy;
            const uint32_t ms = ToMs(p.interval);
            const uint64_t elapsed = now - p.lastRun;
            uint32_t contribution;
            if (p.busy) {
                contribution = ms;
            } else if (p.due || elapsed > p.interval) {
                p.busy = true;
                // The request that made it due is taken now, so a request that
                // arrives while it runs makes it due once more afterwards.
                p.due = false;
                selected.emplace_back(p.lastRun + p.interval, Scoped<Policy>(policy));
                contribution = ms;
            } else {
                contribution = static_cast<uint32_t>((p.interval - elapsed) / 1000);
            }
            waitMs_ = std::min(waitMs_, contribution);
        }
        wait = waitMs_;
    }
    std::sort(selected.begin(), selected.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [dueTime, p] : selected) {
        run(p->GetMessage());
        {
            Korvalen::Lock::ScopedLock hold(lock_);
            p->lastRun = Korvalen::Time::MonotonicMicroseconds();
            p->busy = false;
            if (p->due) wait = 0;  // made due while it ran: the next pass runs it again
        }
        p->GetMessage()->Reset();
    }
    return wait;
}

}  // namespace Agent
