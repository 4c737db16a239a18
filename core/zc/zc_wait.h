#pragma once

#include <cstdint>

// Keyed waits: a thread waits until a condition on a watched address holds;
// wake-ups are addressed by the watched address. Waiters sleep in one of 128
// buckets chosen by the address, each with its own lock, so a wake-up is never
// lost between a waiter's last test and its sleep.

// The condition of a wait: `function` applied to `value` (the watched value).
struct zcAddressPredicate {
    const void* value;
    bool (*function)(const void* value);

    bool Test() const { return function(value); }
};

// Holds when the pointer-sized word at `value` is 0.
bool zcIsZero(const void* value);

// No time limit for zcWaitOnAddress.
constexpr int64_t zcWaitForever = INT64_MAX;

// Waits until the predicate holds (true) or `timeoutNs` nanoseconds have
// passed (false). A predicate that holds already returns at once.
bool zcWaitOnAddress(const void* address, const zcAddressPredicate* predicate, int64_t timeoutNs);

// Wakes every waiter on `address` whose predicate now holds.
void zcWakeAddress(const void* address);
