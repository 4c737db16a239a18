#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "telemetry/http/request.h"

// One HTTP transfer on a fresh libcurl easy handle, with the user's proxy.
namespace qpa::analytics::http {

// Called with the easy handle (a CURL*) after every option of Perform is set,
// so that a caller can add options of its own. May be empty.
using HandleSetupHook = std::function<void(void* handle)>;

// "Bootstrapper/2.0.0.4232", built once.
const std::string& DefaultUserAgent();

// Limits of every transfer: connecting, and the whole transfer. A silent
// server therefore never holds the caller longer than `total`.
struct TransferTimeouts {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds total{30000};
};
TransferTimeouts GetTransferTimeouts();
void SetTransferTimeouts(const TransferTimeouts& timeouts);

// A time by which the transfers that watch it end: one under way is given up
// (libcurl's progress callback looks at it), one that starts later is
// limited to the time left, and one that starts after it fails at once with
// CURLE_OPERATION_TIMEDOUT. Unset until Set; Set may be called from any
// thread.
class TransferDeadline {
public:
    using Clock = std::chrono::steady_clock;
    void Set(Clock::time_point at) { at_.store(at.time_since_epoch().count()); }
    bool IsSet() const { return at_.load() != kUnset; }
    // The time left (zero or less once passed); only meaningful when set.
    Clock::duration Left() const {
        return Clock::duration(at_.load()) - Clock::now().time_since_epoch();
    }

private:
    static constexpr Clock::rep kUnset = Clock::duration::max().count();
    std::atomic<Clock::rep> at_{kUnset};
};

// The deadline that the transfers of the calling thread watch (null: none).
void WatchDeadlineOnThisThread(const TransferDeadline* deadline);

// Performs one transfer with the method text as given, the headers (a
// "User-Agent" header replaces the user agent on the wire), the user agent
// (empty: the default one), redirects followed when maxRedirects > 0 (at most
// that many), and the body when bodyLength is not 0. HTTPS peers are verified
// against the system's certificate authorities and those of the machine's
// trust store. The response body is not read. Answers {libcurl's result code,
// the HTTP status (0 when none arrived)}.
std::pair<int, int32_t> Perform(const std::string& url, const HandleSetupHook& hook,
                                const std::string& method, const HeaderMap& headers,
                                const std::string& userAgent, int32_t maxRedirects,
                                const void* body, uint32_t bodyLength);

}  // namespace qpa::analytics::http
