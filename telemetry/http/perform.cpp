#include "telemetry/http/perform.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>

#include "core/net/curl_once.h"
#include "platform/trust_store.h"
#include "telemetry/build_info.h"
#include "telemetry/http/proxy.h"

namespace qpa::analytics::http {
namespace {

std::mutex g_timeoutsLock;
TransferTimeouts g_timeouts;
thread_local const TransferDeadline* t_deadline = nullptr;

// libcurl's progress callback: a transfer still under way at the deadline is given up.
int CheckDeadline(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* deadline = static_cast<const TransferDeadline*>(clientp);
    return deadline->IsSet() && deadline->Left() <= TransferDeadline::Clock::duration::zero() ? 1
                                                                                              : 0;
}

// The response body is not wanted; without a handler libcurl would write it
// to the standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// HTTPS peers chain to a certificate authority of the system's or of the
// machine's trust store.
CURLcode AddTrustStore(CURL*, void* sslContext, void*) {
    platform::AddTrustStoreTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext)));
    return CURLE_OK;
}

}  // namespace

const std::string& DefaultUserAgent() {
    static const std::string agent = std::string("Bootstrapper/") + kBootstrapperVersion;
    return agent;
}

TransferTimeouts GetTransferTimeouts() {
    std::lock_guard<std::mutex> guard(g_timeoutsLock);
    return g_timeouts;
}

void SetTransferTimeouts(const TransferTimeouts& timeouts) {
    std::lock_guard<std::mutex> guard(g_timeoutsLock);
    g_timeouts = timeouts;
}

void WatchDeadlineOnThisThread(const TransferDeadline* deadline) {
    t_deadline = deadline;
}

std::pair<int, int32_t> Perform(const std::string& url, const HandleSetupHook& hook,
                                const std::string& method, const HeaderMap& headers,
                                const std::string& userAgent, int32_t maxRedirects,
                                const void* body, uint32_t bodyLength) {
    const TransferDeadline* deadline = t_deadline;
    if (deadline && deadline->IsSet() &&
        deadline->Left() <= TransferDeadline::Clock::duration::zero())
        return {CURLE_OPERATION_TIMEDOUT, 0};
    Korvalen::Net::InitializeCurlOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return {CURLE_FAILED_INIT, 0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());

    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        headerList = curl_slist_append(headerList, line.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_USERAGENT,
                     userAgent.empty() ? DefaultUserAgent().c_str() : userAgent.c_str());

    // An empty proxy means a direct connection, also when the environment
    // names one that the proxy rule did not choose.
    const ProxyChoice proxy = DiscoverProxy(url);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
    if (!proxy.bypass.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.bypass.c_str());

    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    if (bodyLength != 0) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyLength));
    }

    const TransferTimeouts timeouts = GetTransferTimeouts();
    std::chrono::milliseconds total = timeouts.total;
    if (deadline) {
        if (deadline->IsSet()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline->Left());
            total = std::max(std::chrono::milliseconds(1), std::min(total, left));
        }
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckDeadline);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, deadline);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddTrustStore);

    if (hook) hook(curl);

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);
    return {static_cast<int>(result), static_cast<int32_t>(status)};
}

}  // namespace qpa::analytics::http
