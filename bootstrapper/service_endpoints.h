#pragma once

#include <string>

// Where the version service is. The hosts are settings, read at each use:
// the per-user values "VersionServiceChinaHost" and "VersionServiceDomain"
// (REG_SZ, "host" or "host:port") under the maker's key "Tarnwick"; a missing
// value, or one that is not a plain host name or address with an optional
// port, gives the built-in host.
namespace Bootstrapper {

inline constexpr char kDefaultVersionServiceChinaHost[] = "version.korvalen.cn";
inline constexpr char kDefaultVersionServiceDomain[] = "version.korvalen.com";
// The web host of the help pages (the error screen's link, the product's
// page); the per-user value "HelpHost" under "Tarnwick" points it elsewhere.
inline constexpr char kDefaultHelpHost[] = "help.korvalen.com";

// The help pages' host ("host" or "host:port").
std::string GetHelpHost();

// The fixed base URL of the China endpoint: "https://" + the China host.
std::string GetVersionServiceChinaBase();

// The host suffix of the regional endpoints: "." + the domain.
std::string GetVersionServiceHostSuffix();

// The base URL for a region: the China base for "cn" (any letter case), else
// "https://" + the region in lower case + the host suffix.
std::string MakeVersionServiceBase(const std::string& region);

}  // namespace Bootstrapper
