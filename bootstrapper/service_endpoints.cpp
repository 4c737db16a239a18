/*
 * Builds the version service and help addresses from hosts read anew at each call, so a changed
 * setting takes effect without a restart.
 */
#include "bootstrapper/service_endpoints.h"

#include <cctype>

#include "telemetry/endpoints.h"

namespace Bootstrapper {

std::string GetVersionServiceChinaBase() {
    return "https://" + qpa::analytics::ReadServiceHost("VersionServiceChinaHost",
                                                        kDefaultVersionServiceChinaHost);
}

std::string GetVersionServiceHostSuffix() {
    return "." +
           qpa::analytics::ReadServiceHost("VersionServiceDomain", kDefaultVersionServiceDomain);
}

std::string GetHelpHost() {
    return qpa::analytics::ReadServiceHost("HelpHost", kDefaultHelpHost);
}

std::string MakeVersionServiceBase(const std::string& region) {
    std::string lower = region;
    // std::tolower is undefined for negative values, hence the cast through unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "cn") return GetVersionServiceChinaBase();
    return "https://" + lower + GetVersionServiceHostSuffix();
}

}  // namespace Bootstrapper
