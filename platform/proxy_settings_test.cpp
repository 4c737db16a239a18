#include "platform/proxy_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/uuid.h"

namespace platform {
namespace {

// Sets the proxy variables of one case and restores an empty environment.
class ProxyEnvironment {
public:
    ProxyEnvironment() { Clear(); }
    ~ProxyEnvironment() { Clear(); }
    static void Clear() {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }
};

TEST(ProxySettings, ProxyListFromTheEnvironment) {
    struct Case {
        const char* http_lower;
        const char* http_upper;
        const char* https_lower;
        const char* no_proxy;
        const char* proxy;
        const char* bypass;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "", ""},
        {"p1:80", nullptr, nullptr, nullptr, "http=p1:80", ""},
        {nullptr, "P2:81", nullptr, nullptr, "http=P2:81", ""},
        {"p1:80", "P2:81", nullptr, nullptr, "http=p1:80", ""},  // the lower-case form wins
        {"", "P2:81", nullptr, nullptr, "http=P2:81", ""},       // an empty value counts as unset
        {nullptr, nullptr, "http://s:443", "localhost,127.0.0.1", "https=http://s:443",
         "localhost,127.0.0.1"},
        {"p1:80", nullptr, "s:443", nullptr, "http=p1:80;https=s:443", ""},
    };
    for (const Case& c : cases) {
        ProxyEnvironment env;
        if (c.http_lower) ::setenv("http_proxy", c.http_lower, 1);
        if (c.http_upper) ::setenv("HTTP_PROXY", c.http_upper, 1);
        if (c.https_lower) ::setenv("https_proxy", c.https_lower, 1);
        if (c.no_proxy) ::setenv("NO_PROXY", c.no_proxy, 1);
        UserProxyConfig config;
        ASSERT_TRUE(GetUserProxyConfig(&config));
        EXPECT_FALSE(config.auto_detect);
        EXPECT_EQ(config.auto_config_url, "");
        EXPECT_EQ(config.proxy, c.proxy);
        EXPECT_EQ(config.proxy_bypass, c.bypass);
    }
}

TEST(Uuid, RandomVersionFourInTextForm) {
    Uuid a, b;
    ASSERT_TRUE(CreateUuid(&a));
    ASSERT_TRUE(CreateUuid(&b));
    const std::string text = UuidToString(a);
    ASSERT_EQ(text.size(), 36u);
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(text[i], '-');
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[i])) &&
                        !std::isupper(text[i]));
    }
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_NE(text, UuidToString(b));
}

}  // namespace
}  // namespace platform
