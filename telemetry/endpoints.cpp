#include "telemetry/endpoints.h"

#include <cctype>
#include <vector>

#include "core/registry/registry.h"
#include "core/text/utf.h"

namespace qpa::analytics {
namespace {

constexpr char kSettingsKey[] = "Tarnwick";
constexpr Korvalen::Registry::DWORD kHostBufferSize = 512;

}  // namespace

bool IsPlainHost(const std::string& host) {
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.front() == ':')
        return false;
    for (const char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' &&
            c != '[' && c != ']')
            return false;
    return true;
}

std::string ReadServiceHost(const char* valueName, const char* fallback) {
    std::vector<char16_t> buffer(kHostBufferSize / 2 + 1, 0);
    Korvalen::Registry::DWORD type = 0, size = 0;
    if (!Korvalen::Registry::GetUserValue(kSettingsKey, valueName, &type, buffer.data(),
                                          kHostBufferSize, &size) ||
        type != Korvalen::Registry::REG_SZ)
        return fallback;
    buffer[size / 2] = 0;  // the stored text may carry no terminator
    std::string host(kHostBufferSize * 2, '\0');
    Korvalen::String::WideToUtf8(host.data(), static_cast<uint32_t>(host.size()), buffer.data(),
                                 -1);
    host.resize(host.find('\0'));
    return IsPlainHost(host) ? host : fallback;
}

ServiceHosts GetServiceHosts() {
    return {ReadServiceHost("TelemetryHost", kDefaultTelemetryHost),
            ReadServiceHost("TelemetryHostChina", kDefaultTelemetryHostChina),
            ReadServiceHost("GeoIpHost", kDefaultGeoIpHost)};
}

std::string GetTelemetryUrl(const TelemetryContextInfo& context) {
    const bool china = context.region == "CN";
    const std::string host = china
                                 ? ReadServiceHost("TelemetryHostChina", kDefaultTelemetryHostChina)
                                 : ReadServiceHost("TelemetryHost", kDefaultTelemetryHost);
    return "https://" + host + "/data";
}

std::string GetTelemetryUrl() {
    return GetTelemetryUrl(GetTelemetryContextInfo());
}

std::string GetGeoIpUrl() {
    return "http://" + ReadServiceHost("GeoIpHost", kDefaultGeoIpHost) + "/geoip";
}

}  // namespace qpa::analytics
