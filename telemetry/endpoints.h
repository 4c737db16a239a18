#pragma once

#include <string>

#include "telemetry/telemetry_context.h"

// Where telemetry and the geo lookup go. The host names are settings: the
// per-user values "TelemetryHost", "TelemetryHostChina" and "GeoIpHost"
// (REG_SZ, "host" or "host:port") under the maker's key "Tarnwick", read at
// each use; a missing value, or one that is not a plain host name or address
// with an optional port, gives the built-in host.
namespace qpa::analytics {

inline constexpr char kDefaultTelemetryHost[] = "telemetry-in.korvalen.com";
inline constexpr char kDefaultTelemetryHostChina[] = "telemetry-in.korvalen.cn";
inline constexpr char kDefaultGeoIpHost[] = "geo.korvalen.com";

struct ServiceHosts {
    std::string telemetry;
    std::string telemetryChina;
    std::string geoIp;
};

ServiceHosts GetServiceHosts();

// A host name, an IPv4 address or a bracketed IPv6 address, and an optional
// port: nothing that could add a user, a path or a query to a URL.
bool IsPlainHost(const std::string& host);

// The host of the per-user value `valueName` under the maker's key, or
// `fallback` when the value is missing or not a plain host with an optional
// port. Other services of the program keep their hosts the same way.
std::string ReadServiceHost(const char* valueName, const char* fallback);

// "https://<global host>/data", or the China host's when the region is
// exactly "CN".
std::string GetTelemetryUrl();
std::string GetTelemetryUrl(const TelemetryContextInfo& context);

// "http://<geo host>/geoip".
std::string GetGeoIpUrl();

}  // namespace qpa::analytics
