/*
 * Decides whether a failed page-in on a mapped table is tried again and counts the outcome; the
 * guarded loops in the header call the filter after each failure, pause when it answers true, and
 * report the attempt count once the body completes.
 */
#include "vesk/src/dynamic/in_page_error.h"

#include "core/zc/zc_clock.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_printf.h"

bool vskInPageErrorFilter(uint32_t code, uintptr_t address, const void* base, size_t size,
                          uint32_t attempt, const vskStatsCallback* stats, vskResult* result) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    // The lower bound is tested first, so the unsigned subtraction cannot wrap. The range is half
    // open: with size 8192, offset 8191 is accepted and 8192 is not.
    if (code != platform::kInPageErrorCode || address < start || address - start >= size) {
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__, "Unable to handle exception. Code: '%u'",
                           code);
        char name[128];
        zcSNPrintf(name, sizeof name, "%s.%u",
                   "dynamic_container.structured_exception.in_page_error.unhandled", code);
        vskStatsCounter(stats, 1.0f, name, 1);
        return false;
    }
    if (attempt < 3) return true;
    zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                       "Exhausted 'IN_PAGE_ERROR' handling attempts.");
    vskStatsCounter(stats, 1.0f,
                    "dynamic_container.structured_exception.in_page_error.retries_failed", 1);
    // Null when the caller answers a plain value and passes the fault on instead.
    if (result) *result = vskResult_InPageError;
    return false;
}

// Attempt 0, a body that never failed, matches neither test and counts nothing.
void vskInPageErrorRetrySucceeded(uint32_t attempt, const vskStatsCallback* stats) {
    if (attempt == 1)
        vskStatsCounter(stats, 1.0f,
                        "dynamic_container.structured_exception.in_page_error.retry_1_succeeded",
                        1);
    if (attempt == 2)
        vskStatsCounter(stats, 1.0f,
                        "dynamic_container.structured_exception.in_page_error.retry_2_succeeded",
                        1);
}

void vskInPageErrorPause() {
    zcSleepNanoseconds(500ll * 1000 * 1000);
}

void vskInPageErrorPassOn() {
    platform::PassOnInPageError();
}
