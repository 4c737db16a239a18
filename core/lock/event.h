#pragma once

#include <pthread.h>

#include <cstdint>

namespace Korvalen::Lock {

// Wait without a time limit.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// An auto-reset event, created not signalled. Set signals it; a signal stays
// until exactly one waiter passes (or Reset clears it); setting a signalled
// event changes nothing.
class Event {
public:
    // Creating the event cannot fail in a process that may go on: a failure
    // ends the process (fatal error, exit code 1).
    Event();
    ~Event();

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();

    // Waits until the event is signalled and consumes the signal: true. False
    // when `timeout_ms` milliseconds passed first (kInfinite: no limit; 0:
    // only looks).
    bool Wait(uint32_t timeout_ms = kInfinite);

private:
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    bool signalled_ = false;
};

}  // namespace Korvalen::Lock
