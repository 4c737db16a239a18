#include "platform/proxy_settings.h"

#include <cstdlib>

namespace platform {
namespace {

std::string Variable(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

}  // namespace

bool GetUserProxyConfig(UserProxyConfig* config) {
    *config = UserProxyConfig{};
    const std::string http = Variable("http_proxy", "HTTP_PROXY");
    const std::string https = Variable("https_proxy", "HTTPS_PROXY");
    if (!http.empty()) config->proxy = "http=" + http;
    if (!https.empty()) config->proxy += (config->proxy.empty() ? "https=" : ";https=") + https;
    config->proxy_bypass = Variable("no_proxy", "NO_PROXY");
    return true;
}

}  // namespace platform
