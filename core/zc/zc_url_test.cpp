#include "core/zc/zc_url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include "core/zc/zc_resolve.h"
#include "core/zc/zc_socket_address.h"
#include "core/zc/zc_test_allocator.h"

namespace {

// "-" stands for an absent part.
std::string Part(const char* text) {
    return text ? text : "-";
}

struct UrlRow {
    const char* text;
    const char* scheme;
    const char* userInfo;
    const char* host;
    int32_t port;
    const char* path;
    const char* query;
    const char* fragment;
};

TEST(ZcUrl, SplitsUrlsIntoDecodedParts) {
    const UrlRow rows[] = {
        {"http://user:pa%20ss@server:8080/a/b%20c?x=1&y#frag", "http", "user:pa ss", "server", 8080,
         "a/b c", "x=1&y", "frag"},
        {"http://[::1]:80/", "http", "-", "::1", 80, "-", "-", "-"},
        {"  https://cdn.example/tpr/data/0a/1b?", "https", "-", "cdn.example", 0, "tpr/data/0a/1b",
         "", "-"},
        {"localhost:8080", "-", "-", "localhost", 8080, "-", "-", "-"},
        {"localhost:8080/versions", "-", "-", "localhost", 8080, "versions", "-", "-"},
        {"file:///tmp//x", "file", "-", "", 0, "tmp//x", "-", "-"},
        {"/only/path", "-", "-", "-", 0, "only/path", "-", "-"},
        {"mailto:someone@host", "mailto", "-", "-", 0, "someone@host", "-", "-"},
        {"http://h/p+q%2Fr", "http", "-", "h", 0, "p+q/r", "-", "-"},
        {"host.example", "-", "-", "host.example", 0, "-", "-", "-"},
        // An '@' after the authority is not user information.
        {"http://h/p?to=a@b#f", "http", "-", "h", 0, "p", "to=a@b", "f"},
        {"http://h?to=a@b", "http", "-", "h", 0, "-", "to=a@b", "-"},
    };
    for (const UrlRow& row : rows) {
        zcUrl url;
        ASSERT_TRUE(url.Parse(row.text)) << row.text;
        EXPECT_EQ(Part(url.scheme), row.scheme) << row.text;
        EXPECT_EQ(Part(url.userInfo), row.userInfo) << row.text;
        EXPECT_EQ(Part(url.host), row.host) << row.text;
        EXPECT_EQ(url.port, row.port) << row.text;
        EXPECT_EQ(Part(url.path), row.path) << row.text;
        EXPECT_EQ(Part(url.query), row.query) << row.text;
        EXPECT_EQ(Part(url.fragment), row.fragment) << row.text;
    }
}

TEST(ZcUrl, RejectsBadPortsEscapesAndCharacters) {
    const char* invalid[] = {
        "http://h:0/",   "http://h:65536/", "http://h:/",      "http://h:8x/",   "http://h:+80/",
        "http://h/%zz",  "http://h/a%2",    "http://h/?q=%g1", "http://h/#%",    "http://h/a\"b",
        "http://h/?a/b", "http://[::1/",    "http://h/a<b>",   "http://u%zz@h/",
    };
    for (const char* text : invalid) {
        zcUrl url;
        EXPECT_FALSE(url.Parse(text)) << text;
    }
    // A failed parse leaves the previous contents.
    zcUrl url;
    ASSERT_TRUE(url.Parse("http://kept/x"));
    EXPECT_FALSE(url.Parse("http://h:0/"));
    EXPECT_STREQ(url.host, "kept");
    EXPECT_STREQ(url.path, "x");
}

TEST(ZcUrl, QueryParameters) {
    zcUrl url;
    ASSERT_TRUE(url.Parse("http://h/p?x=1&y&long=abc&xx=2"));
    const char* value;
    uint32_t length;
    EXPECT_TRUE(url.GetQueryParameter("x", &value, &length));
    EXPECT_EQ(std::string(value, length), "1");
    EXPECT_TRUE(url.GetQueryParameter("y", &value, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(url.GetQueryParameter("long", &value, &length));
    EXPECT_EQ(std::string(value, length), "abc");
    EXPECT_FALSE(url.GetQueryParameter("z", &value, &length));
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(url.GetQueryParameter("X", &value, &length));  // case-sensitive
    EXPECT_FALSE(url.GetQueryParameter("lon", &value, &length));

    zcUrl none;
    ASSERT_TRUE(none.Parse("http://h/p"));
    EXPECT_FALSE(none.GetQueryParameter("x", &value, &length));
}

TEST(ZcUrl, MovesBetweenAllocators) {
    zcTrackingAllocator first, second;
    {
        zcUrl source(&first);
        ASSERT_TRUE(source.Parse("http://h:81/p?q#f"));
        zcUrl target(&second);
        target.MoveAssign(source);
        EXPECT_EQ(source.buffer, nullptr);
        EXPECT_STREQ(target.host, "h");
        EXPECT_STREQ(target.query, "q");
        EXPECT_STREQ(target.fragment, "f");
        EXPECT_EQ(target.port, 81);
        EXPECT_TRUE(second.live.count(target.buffer));
    }
    EXPECT_EQ(first.live.size() + second.live.size(), 0u);
}

TEST(ZcPercentDecode, DecodesCountsAndRejects) {
    char out[4];
    EXPECT_EQ(zcPercentDecode(out, sizeof out, "a%41+", 5), 3);
    EXPECT_EQ(std::string(out, 3), "aA+");
    EXPECT_EQ(zcPercentDecode(out, 2, "abcdef", 6), 6);  // counting goes on
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(zcPercentDecode(out, sizeof out, "%4", 2), -1);
    EXPECT_EQ(zcPercentDecode(out, sizeof out, "%4g", 3), -1);
    EXPECT_TRUE(zcIsUrlChar('@'));
    EXPECT_FALSE(zcIsUrlChar('/'));
    EXPECT_FALSE(zcIsUrlChar('%'));
}

TEST(ZcSocketAddress, ConvertsBothFamilies) {
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(443);
    six.sin6_flowinfo = 0x11223344;
    six.sin6_scope_id = 0x00000002;
    inet_pton(AF_INET6, "fe80::1", &six.sin6_addr);
    zcSocketAddress address = zcSocketAddress::FromNative(reinterpret_cast<sockaddr*>(&six));
    EXPECT_EQ(address.family, 3);
    EXPECT_EQ(address.port, 443);
    EXPECT_EQ(address.ipv6.flowInfo, 0x44332211u);
    EXPECT_EQ(address.ipv6.scopeId, 0x02000000u);

    sockaddr_storage back{};
    uint32_t size = 16;
    EXPECT_EQ(address.ToNative(reinterpret_cast<sockaddr*>(&back), &size), nullptr);
    EXPECT_EQ(size, 28u);
    ASSERT_NE(address.ToNative(reinterpret_cast<sockaddr*>(&back), &size), nullptr);
    EXPECT_EQ(std::memcmp(&back, &six, sizeof six), 0);

    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = htons(80);
    four.sin_addr.s_addr = htonl(0x7f000001);
    address = zcSocketAddress::FromNative(reinterpret_cast<sockaddr*>(&four));
    EXPECT_EQ(address.family, 2);
    EXPECT_EQ(address.port, 80);
    EXPECT_EQ(address.ipv4[0], 127);
    size = 16;
    sockaddr_in again{};
    ASSERT_NE(address.ToNative(reinterpret_cast<sockaddr*>(&again), &size), nullptr);
    EXPECT_EQ(std::memcmp(&again, &four, sizeof four), 0);

    sockaddr other{};
    other.sa_family = AF_UNIX;
    address = zcSocketAddress::FromNative(&other);
    EXPECT_EQ(address.family, -1);
    size = 99;
    EXPECT_EQ(address.ToNative(reinterpret_cast<sockaddr*>(&back), &size), nullptr);
    EXPECT_EQ(size, 99u);
}

TEST(ZcGetAddrInfo, ResolvesLocalAndNumericNamesAndReportsUnknownOnes) {
    zcAddrInfoHints hints;
    hints.family = 2;
    hints.flags = 0x4 | 0x8;  // numeric host and service
    zcAddrInfoList list;
    ASSERT_EQ(zcGetAddrInfo(&hints, "127.0.0.1", "8080", &list), 0);
    EXPECT_EQ(list.status, zcAddrInfoSuccess);
    const addrinfo* entry = list.Next();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->ai_socktype, SOCK_STREAM);
    zcSocketAddress address = zcSocketAddress::FromNative(entry->ai_addr);
    EXPECT_EQ(address.family, 2);
    EXPECT_EQ(address.port, 8080);

    // A numeric-only request for a name: host not found, no list.
    ASSERT_EQ(zcGetAddrInfo(&hints, "localhost", nullptr, &list), 0);
    EXPECT_EQ(list.status, zcAddrInfoHostNotFound);
    EXPECT_EQ(list.list, nullptr);
    EXPECT_EQ(list.Next(), nullptr);

    zcAddrInfoHints local;
    local.family = 2;
    ASSERT_EQ(zcGetAddrInfo(&local, "localhost", nullptr, &list), 0);
    EXPECT_EQ(list.status, zcAddrInfoSuccess);
    ASSERT_NE(list.list, nullptr);

    ASSERT_EQ(zcGetAddrInfo(nullptr, "no-such-host.invalid", nullptr, &list), 0);
    EXPECT_EQ(list.status, zcAddrInfoHostNotFound);
    EXPECT_EQ(list.list, nullptr);

    // Family 1 asks for no family at all.
    zcAddrInfoHints none;
    none.family = 1;
    ASSERT_EQ(zcGetAddrInfo(&none, "127.0.0.1", nullptr, &list), 0);
    EXPECT_EQ(list.status, zcAddrInfoInvalidArgument);
}

}  // namespace
