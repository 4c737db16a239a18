/*
 * Composes CDN URLs from a node's base URL, a normalised CDN path and a key, and acts as the event
 * handler of the server set it holds. The set calls back in for host resolution, for connection
 * overrides that are passed on to the downloader, and for telemetry lines that go to the stats
 * sink. Node lookups happen under serverSet.lock, because a node pointer means nothing once the
 * lock is released. The downloader is attached after construction through SetDownloader, and
 * override events that come before that are dropped.
 */
#include "quon/src/download/cdn_key_resolver.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "quon/src/download/dns_resolver.h"
#include "quon/src/download/downloader.h"
#include "quon/src/result.h"

#define QUON_CDN_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

// Splits the first four digits into two directory levels: 0a1b2c3d... becomes "0a/1b/0a1b2c3d...".
// The array holds 2 + 1 + 2 + 1 + 32 characters and the terminator, which makes 39; taking it by
// reference lets the compiler refuse any other size.
void quonFormatCdnKeyPath(char (&out)[39], const quonKey& key) {
    char hex[33];
    zcKeyToHexString(hex, key.bytes);
    memcpy(out, hex, 2);
    out[2] = '/';
    memcpy(out + 3, hex + 2, 2);
    out[5] = '/';
    memcpy(out + 6, hex, 32);
    out[38] = '\0';
}

quonCdnKeyResolver::quonCdnKeyResolver(quonStatsSink* sink, const char* path,
                                       const quonKey& configKey, quonHostResolveCallback callback,
                                       void* userData)
    : sink(sink), resolveCallback(callback), resolveUserData(userData), cdnConfigKey(configKey) {
    // "/prod", "prod" and "prod/" all end up as "prod/", while null or empty text becomes "/".
    // BuildUrl joins its parts without adding separators, so it depends on this form.
    const char* p = path ? path : "";
    while (*p == '/') ++p;
    cdnPath = p;
    if (cdnPath.empty() || cdnPath.back() != '/') cdnPath += '/';
    // Registered last, when the members that the handler methods read are set.
    serverSet.SetHandler(this);
}

// Members are destroyed in reverse order, so serverSet goes after cdnConfigKey and cdnPath and may
// still report server performance on its way out. The sink must therefore outlive the resolver.
quonCdnKeyResolver::~quonCdnKeyResolver() = default;

uint32_t quonCdnKeyResolver::BuildUrl(char* out, uint32_t capacity, const quonKey& key,
                                      uint8_t kind, uint32_t nodeId) {
    std::string base;
    {
        // Held just long enough to copy the base URL. An unknown node leaves the base empty, and
        // the result is then a relative path such as "prod/data/0a/1b/...".
        std::lock_guard<std::mutex> hold(serverSet.lock);
        if (quonDownloadServerNode* node = serverSet.FindNode(nodeId))
            base = node->baseUrl.substr(0, 2047);
    }
    char keyPath[39];
    quonFormatCdnKeyPath(keyPath, key);
    const char* directory = "";
    const char* suffix = "";
    switch (kind) {
        case QUON_CDN_KIND_DATA:
            directory = "data/";
            break;
        case QUON_CDN_KIND_DATA_INDEX:
            directory = "data/";
            suffix = ".index";
            break;
        case QUON_CDN_KIND_PATCH:
            directory = "patch/";
            break;
        case QUON_CDN_KIND_PATCH_INDEX:
            directory = "patch/";
            suffix = ".index";
            break;
        case QUON_CDN_KIND_CONFIG:
            directory = "config/";
            break;
        // An unlisted kind is no error: the key path then follows the CDN path directly.
        default:
            break;
    }
    const std::string url = base + cdnPath + directory + keyPath + suffix;
    if (capacity != 0) {
        const size_t n = std::min<size_t>(url.size(), capacity - 1);
        memcpy(out, url.data(), n);
        out[n] = '\0';
    }
    // The terminator is not counted, so a result equal to or above the capacity means the text was
    // cut.
    return static_cast<uint32_t>(url.size());
}

void quonCdnKeyResolver::ReportBadData(uint32_t nodeId, const quonKey& key) {
    // Held over lookup, report and retirement so that the node stays valid throughout. OnBadData
    // runs under this lock and must not take it again.
    std::lock_guard<std::mutex> hold(serverSet.lock);
    quonDownloadServerNode* node = serverSet.FindNode(nodeId);
    if (node == nullptr) return;
    OnBadData(node->host.c_str(), node->address.c_str(), key, node->fallback);
    serverSet.RetireNode(node, 2.5);
}

void quonCdnKeyResolver::ResolveHosts(quonDownloadServer* const* servers, uint32_t count,
                                      uint8_t addressFamily, quonHostsResolvedCallback callback,
                                      void* userData) {
    const int64_t start = zcGetMonotonicTimeNs();
    // Hosts are resolved one after another on the calling thread, and each server gets exactly one
    // callback, whether it resolved or not.
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<std::string> addresses;
        const quonResult result =
            quonResolveHost(&addresses, servers[i]->host.c_str(), servers[i]->portText.c_str(),
                            addressFamily, resolveCallback, resolveUserData);
        if (result != QUON_RESULT_SUCCESS) {
            QUON_CDN_LOG(4, "Failure when resolving host '%s'. Error(%d): %s",
                         servers[i]->host.c_str(), result, quonResultText[result]);
            // A failed server is handed an empty list, even if some addresses had been appended.
            addresses.clear();
        }
        callback(userData, servers[i], result, addresses);
    }
    QUON_CDN_LOG(2, "DNS resolution completed in %ums.",
                 static_cast<unsigned>((zcGetMonotonicTimeNs() - start) / 1000000));
}

void quonCdnKeyResolver::OnConnectionOverride(uint32_t nodeId, const char* host,
                                              const char* address) {
    if (downloader) downloader->SetConnectionOverride(&nodeId, host, address);
}

void quonCdnKeyResolver::OnConnectionOverrideCleared(uint32_t nodeId) {
    if (downloader) downloader->ClearConnectionOverride(&nodeId);
}

void quonCdnKeyResolver::OnBadData(const char* host, const char* address, const quonKey& key,
                                   bool fallback) {
    // Bad data from a main server gives no event; ReportBadData still retires its node.
    if (!fallback) return;
    char keyText[33], cdnKeyText[33];
    zcKeyToHexString(keyText, key.bytes);
    zcKeyToHexString(cdnKeyText, cdnConfigKey.bytes);
    quonReportEvent(sink, "fallback_bad_data|host=%s|address=%s|key=%s|cdn_key=%s|", host, address,
                    keyText, cdnKeyText);
}

void quonCdnKeyResolver::OnServerPerformance(const char* host,
                                             const quonDownloadServerPerformance& totals,
                                             bool fallback) {
    quonReportEvent(sink,
                    "server_performance|host=%s|total_bytes=%llu|error3xx=%u|error4xx=%u|"
                    "error404=%u|error5xx=%u|is_fallback=%u|",
                    host, static_cast<unsigned long long>(totals.bytes), totals.count3xx,
                    totals.count4xx, totals.count404, totals.count5xx, fallback ? 1u : 0u);
}
