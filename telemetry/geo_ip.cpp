#include "telemetry/geo_ip.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/ascii_case.h"
#include "telemetry/endpoints.h"
#include "telemetry/http/perform.h"

namespace qpa {
namespace {

constexpr int32_t kGeoIpStatus = 204;
constexpr int32_t kMaxRedirects = 5;
constexpr char kDefaultRegion[] = "US";

std::mutex g_geoLock;

GeoIpInfo& Cache() {
    static GeoIpInfo cache;
    return cache;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string TrimUpper(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    std::string value(text);
    for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return value;
}

void TakeHeaderLine(std::string_view line, GeoIpInfo* cache) {
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return;
    const std::string name(line.substr(0, colon));
    const std::string value = TrimUpper(line.substr(colon + 1));
    if (platform::AsciiEqualIgnoringCase(name, "X-Geoip-Country")) {
        cache->country = value;
        if (value == "CN") cache->region = "CN";
    } else if (cache->region.empty() && platform::AsciiEqualIgnoringCase(name, "X-Geoip-Region")) {
        cache->region = value == "SEA" ? "SG" : value;
    }
}

}  // namespace

size_t GeoIpHeaderCallback(char* data, size_t size, size_t count, void* cache) {
    const size_t n = size * count;
    if (std::memchr(data, '\0', n)) return 0;
    std::string_view block(data, n);
    while (!block.empty()) {
        const size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        TakeHeaderLine(line, static_cast<GeoIpInfo*>(cache));
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    return count;
}

GeoIpInfo GetGeoIpInfo() {
    std::lock_guard<std::mutex> guard(g_geoLock);
    GeoIpInfo& cache = Cache();
    if (!cache.region.empty()) return cache;
    const auto hook = [&cache](void* handle) {
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &cache);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, GeoIpHeaderCallback);
    };
    const auto [result, status] = analytics::http::Perform(
        analytics::GetGeoIpUrl(), hook, "GET", {}, std::string(), kMaxRedirects, nullptr, 0);
    if (result != CURLE_OK || status != kGeoIpStatus) {
        cache = GeoIpInfo{};
        return {kDefaultRegion, std::string()};
    }
    return cache;
}

void ClearGeoIpCache() {
    std::lock_guard<std::mutex> guard(g_geoLock);
    Cache() = GeoIpInfo{};
}

}  // namespace qpa
