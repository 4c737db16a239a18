#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/in_page_guard.h"
#include "vesk/src/result.h"
#include "vesk/src/stats.h"

// The in-page-error protocol of every operation on a mapped table: the body
// runs guarded; a page-in failure inside the table's mapping is retried up to
// three attempts in all, 500 ms apart, and then answered with InPageError
// (operations answering a result) or passed on as the fault it is (operations
// answering a count or a flag). A fault outside the mapping is never retried.

// The decision after a page-in failure at `address` on attempt number
// `attempt` (1 for the first failure): true to retry. On the third attempt
// it logs, counts, stores InPageError in *result (when given) and answers
// false.
bool vskInPageErrorFilter(uint32_t code, uintptr_t address, const void* base, size_t size,
                          uint32_t attempt, const vskStatsCallback* stats, vskResult* result);
// The counter of a body that completed after one or two retries.
void vskInPageErrorRetrySucceeded(uint32_t attempt, const vskStatsCallback* stats);
// Waits before the next attempt.
void vskInPageErrorPause();
// Hands the fault on as unhandled (ends the process through the crash
// handling unless someone else catches SIGBUS).
[[noreturn]] void vskInPageErrorPassOn();

// Runs body() (answering a vskResult) under the protocol.
template <class Body>
vskResult vskGuardedResult(const void* base, size_t size, const vskStatsCallback* stats,
                           Body&& body) {
    for (uint32_t attempt = 0;;) {
        vskResult result = vskResult_Success;
        uintptr_t address = 0;
        if (platform::RunInPageGuarded(base, size, &address, [&] { result = body(); })) {
            vskInPageErrorRetrySucceeded(attempt, stats);
            return result;
        }
        ++attempt;
        vskResult given = vskResult_Success;
        if (!vskInPageErrorFilter(platform::kInPageErrorCode, address, base, size, attempt, stats,
                                  &given))
            return given;
        vskInPageErrorPause();
    }
}

// Runs body() (answering a count or a flag) under the protocol; the third
// failure is passed on.
template <class T, class Body>
T vskGuardedValue(const void* base, size_t size, const vskStatsCallback* stats, Body&& body) {
    for (uint32_t attempt = 0;;) {
        T value{};
        uintptr_t address = 0;
        if (platform::RunInPageGuarded(base, size, &address, [&] { value = body(); })) {
            vskInPageErrorRetrySucceeded(attempt, stats);
            return value;
        }
        ++attempt;
        if (!vskInPageErrorFilter(platform::kInPageErrorCode, address, base, size, attempt, stats,
                                  nullptr))
            vskInPageErrorPassOn();
        vskInPageErrorPause();
    }
}
