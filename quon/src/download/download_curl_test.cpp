/*
 * Checks the text the curl downloader builds to send a host, with or without a port, to a fixed
 * address, and its empty result for oversized input.
 */
#include "quon/src/download/download_curl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CurlDownloader, ConnectToTextsForConnectionOverrides) {
    struct Row {
        const char* host;
        const char* address;
        const char* text;
    } rows[] = {
        {"cdn.example", "10.0.0.1", "cdn.example::10.0.0.1:"},  // any port, the same port
        {"cdn.example:8080", "10.0.0.1", "cdn.example:8080:10.0.0.1:"},
        {"cdn.example", "10.0.0.1:81", "cdn.example::10.0.0.1:81"},
        {"cdn.example", "[::1]", "cdn.example::[::1]:"},
        {"cdn.example", "[::1]:81", "cdn.example::[::1]:81"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(quonCurlDownloader::BuildConnectTo(row.host, row.address), row.text);
    }
    // 2040 host characters, two colons, 8 address characters and a last colon would make 2051; the
    // answer is then an empty string, not a cut one.
    const std::string longHost(2040, 'h');
    EXPECT_EQ(quonCurlDownloader::BuildConnectTo(longHost.c_str(), "10.0.0.1"), "");
}

}  // namespace
