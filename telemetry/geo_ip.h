#pragma once

#include <cstddef>
#include <string>

// Where the user is, as the geo service sees the request's origin.
namespace qpa {

struct GeoIpInfo {
    std::string region;   // upper case, such as "US", "CN" or "SG"
    std::string country;  // upper case; empty when unknown
};

// One GET of the geo service's "/geoip" whose headers "X-Geoip-Country" and
// "X-Geoip-Region" give the answer when the status is 204; kept for the rest
// of the process once it produced a region. Any failure answers region "US"
// with no country, and the next call asks again. Concurrent callers wait for
// the lookup in progress.
GeoIpInfo GetGeoIpInfo();

// libcurl's header callback of the lookup; `cache` is the GeoIpInfo being
// filled. Answers `count` to go on, or 0 (ending the transfer) for header data
// that holds a zero byte.
size_t GeoIpHeaderCallback(char* data, size_t size, size_t count, void* cache);

// Empties the cache, so that the next call asks the service again.
void ClearGeoIpCache();

}  // namespace qpa
