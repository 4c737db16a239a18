#pragma once

#include <string>

// The current user's proxy settings. The system keeps them in its own proxy
// configuration; here they come from the environment that command-line tools
// use: http_proxy, https_proxy and no_proxy (the lower-case form first, then
// the upper-case one). There is no automatic detection or configuration
// script on this platform.
namespace platform {

struct UserProxyConfig {
    bool auto_detect = false;
    std::string auto_config_url;  // UTF-8; always empty here
    // The manual proxy list in the system's text form: "http=<proxy>" and
    // "https=<proxy>" pieces joined by ';', for each variable that is set and
    // not empty; empty when neither is.
    std::string proxy;
    std::string proxy_bypass;  // the value of no_proxy, empty when unset
};

// Fills `config` from the environment. Answers true (the settings can always
// be read).
bool GetUserProxyConfig(UserProxyConfig* config);

}  // namespace platform
