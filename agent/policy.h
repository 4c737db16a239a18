#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "agent/interfaces.h"
#include "agent/model.h"
#include "core/lock/critical_section.h"
#include "core/lock/event.h"
#include "core/lock/ref_counted.h"

// Policies: the messages that the Agent client sends again and again (the
// games list, each game's state, each operation's poll), each with a repeat
// interval, and the handler that runs the due ones on the policy thread and
// says how long the thread may sleep.
namespace Agent {

constexpr uint32_t kInfiniteWaitMs = 4294967295u;
// Intervals in microseconds.
constexpr uint64_t kGamesListInterval = 300000000;
constexpr uint64_t kAgentUpdateInterval = 300000000;
constexpr uint64_t kGameStateInterval = 60000000;
constexpr uint64_t kOperationInterval = uint64_t{kInfiniteWaitMs} * 1000;

class PolicyHandler;

class Policy : public Korvalen::Lock::RefCounted {
public:
    // A new policy is due at once; it holds a reference to the message.
    Policy(BaseMessage* message, uint64_t intervalUs);
    ~Policy() override;

    // Runs on the next pass. Called under the handler's lock.
    void MakeDue();
    // True (nothing changed) when busy or run within `ms`; else MakeDue and false.
    bool KeepIfFresh(uint32_t ms);

    BaseMessage* GetMessage() const { return message_; }
    bool busy = false;
    bool due = true;
    uint64_t lastRun = 0;
    uint64_t interval = 0;

private:
    BaseMessage* message_;
};

class PolicyHandler : public Korvalen::Lock::RefCounted {
public:
    PolicyHandler() = default;
    ~PolicyHandler() override;

    // Stores the policy under the key (replacing any other), then wakes the thread.
    void SetPolicy(const HashedKey& key, Policy* policy);
    // Sets the policy's interval to max(ms, 100) milliseconds.
    void SetInterval(const HashedKey& key, uint32_t ms);
    // Makes the policy due and wakes the thread; nothing when the key has no policy.
    void Trigger(const HashedKey& key);
    // KeepIfFresh under the lock, with the wake-up when it made the policy due.
    bool KeepIfFresh(const HashedKey& key, uint32_t ms);

    // One pass of the policy thread: runs every due policy with `run`, in the
    // order of their due times; answers the time the thread may wait.
    uint32_t RunPass(const std::function<void(BaseMessage*)>& run);

    // Releases every policy (their messages hold operations and resources
    // that hold this handler: the owner breaks those rings when it stops).
    void Clear();

    Korvalen::Lock::Event& WakeEvent() { return wakeEvent_; }
    uint32_t GetWaitMs();
    // The policy under the key, with a reference (null when none).
    Scoped<Policy> Find(const HashedKey& key);

private:
    uint32_t waitMs_ = 100;
    std::map<HashedKey, Policy*> policies_;
    Korvalen::Lock::Event wakeEvent_;
    Korvalen::Lock::CriticalSection lock_;
};

}  // namespace Agent
