/*
 * Drives the resolver with a real server set and a host callback that answers in place, so no name
 * query is made. Events are collected through the stats sink and log lines through a capture, and
 * both are compared with literal text. Each server set must be refreshed after AddServers, since
 * that is when hosts are resolved and nodes appear.
 */
#include "quon/src/download/cdn_key_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"

namespace {

// Expects exactly 32 digits. A bad literal marks the test as failed but does not stop it.
quonKey KeyFromHex(const char* hex) {
    quonKey key;
    EXPECT_TRUE(quonParseKeyText(hex, 32, &key));
    return key;
}

// Answers before it returns, as quonResolveHost requires, and gives every host the same address.
void AnswerLoopback(void*, const char*, const char*, int32_t, quonHostAnswerFunction answer,
                    void* context) {
    const char* addresses[] = {"127.0.0.1"};
    answer(context, addresses, 1);
}

// Stands behind the sink's user pointer and copies each line, so the texts can be checked after
// the resolver is gone.
struct Events {
    std::vector<std::string> lines;
    static void Collect(void* user, quonInstance*, const char* text) {
        static_cast<Events*>(user)->lines.push_back(text);
    }
};

TEST(CdnKeyResolver, BuildsCdnPaths) {
    quonStatsSink sink;
    const quonKey cdnKey = KeyFromHex("ffeeddccbbaa99887766554433221100");
    // The leading slash and the absent trailing one both have to be normalised for the URLs below
    // to match.
    quonCdnKeyResolver resolver(&sink, "/prod", cdnKey, AnswerLoopback, nullptr);
    const char* urls[] = {"http://cdn.example:8080/base"};
    resolver.serverSet.AddServers(urls, 1);
    resolver.serverSet.Refresh();
    const quonKey key = KeyFromHex("0a1b2c3d4e5f60718293a4b5c6d7e8f9");
    // Kinds 0 and 1 are data and its index, 2 and 3 patch and its index, 4 config. Kind 7 has no
    // directory, and node 42 does not exist, so its row loses the base URL.
    struct Row {
        uint8_t kind;
        uint32_t node;
        const char* url;
    } rows[] = {
        {1, 0,
         "http://cdn.example:8080/base/prod/data/0a/1b/0a1b2c3d4e5f60718293a4b5c6d7e8f9.index"},
        {0, 0, "http://cdn.example:8080/base/prod/data/0a/1b/0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
        {2, 0, "http://cdn.example:8080/base/prod/patch/0a/1b/0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
        {3, 0,
         "http://cdn.example:8080/base/prod/patch/0a/1b/0a1b2c3d4e5f60718293a4b5c6d7e8f9.index"},
        {4, 0, "http://cdn.example:8080/base/prod/config/0a/1b/0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
        {7, 0, "http://cdn.example:8080/base/prod/0a/1b/0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
        {1, 42, "prod/data/0a/1b/0a1b2c3d4e5f60718293a4b5c6d7e8f9.index"},  // no such node
    };
    for (const Row& row : rows) {
        char out[2048];
        const uint32_t n = resolver.BuildUrl(out, sizeof(out), key, row.kind, row.node);
        EXPECT_EQ(std::string(out), row.url);
        EXPECT_EQ(n, strlen(row.url));
    }
    // A small buffer holds what fits, terminated; the answer is the whole length.
    char small[10];
    // Ten bytes leave room for nine characters and the terminator.
    EXPECT_EQ(resolver.BuildUrl(small, sizeof(small), key, 0, 0), strlen(rows[1].url));
    EXPECT_EQ(std::string(small), "http://cd");
}

TEST(CdnKeyResolver, BadDataRetiresTheNodeAndReportsFallbackNodes) {
    Events events;
    quonStatsSink sink;
    sink.eventCallback = Events::Collect;
    sink.eventUserData = &events;
    const quonKey cdnKey = KeyFromHex("ffeeddccbbaa99887766554433221100");
    const quonKey key = KeyFromHex("00112233445566778899aabbccddeeff");
    {
        // The resolver lives in an inner block because its destruction is part of the test; sink
        // and events are declared outside and outlive it.
        quonCdnKeyResolver resolver(&sink, "prod/", cdnKey, AnswerLoopback, nullptr);
        const char* urls[] = {"http://main", "http://spare?fallback=1"};
        resolver.serverSet.AddServers(urls, 2);
        resolver.serverSet.Refresh();
        // With a count of 1 set beforehand, the factor 2.5 is expected to give a retirement of 25
        // seconds.
        resolver.serverSet.FindNode(0)->retirementCount = 1;
        resolver.ReportBadData(0, key);
        EXPECT_EQ(resolver.serverSet.FindNode(0)->retirementRemaining,
                  25 * kQuonNanosecondsPerSecond);
        // Node 0 is no fallback, so it is retired without an event.
        EXPECT_TRUE(events.lines.empty());
        resolver.ReportBadData(1, key);
        resolver.ReportBadData(9, key);  // gone: nothing
        ASSERT_EQ(events.lines.size(), 1u);
        EXPECT_EQ(events.lines[0],
                  "fallback_bad_data|host=spare|address=127.0.0.1|key="
                  "00112233445566778899aabbccddeeff|cdn_key=ffeeddccbbaa99887766554433221100|");
        // These bytes must turn up as total_bytes=321 in the performance line of "main".
        resolver.serverSet.AddReceivedBytes(0, 321);
    }
    // The two new lines, one for each server, were written while the server set was being
    // destroyed.
    ASSERT_EQ(events.lines.size(), 3u);
    EXPECT_EQ(events.lines[1],
              "server_performance|host=main|total_bytes=321|error3xx=0|error4xx=0|error404=0|"
              "error5xx=0|is_fallback=0|");
    EXPECT_EQ(events.lines[2],
              "server_performance|host=spare|total_bytes=0|error3xx=0|error4xx=0|error404=0|"
              "error5xx=0|is_fallback=1|");
}

TEST(CdnKeyResolver, AFailedResolutionIsLogged) {
    tarn::log::LogCapture log;
    quonStatsSink sink;
    // Returning without an answer leaves the resolution marked as failed, which shows in the log
    // as error 1.
    auto silent = [](void*, const char*, const char*, int32_t, quonHostAnswerFunction, void*) {};
    quonCdnKeyResolver resolver(&sink, "", quonKey{}, silent, nullptr);
    EXPECT_EQ(resolver.cdnPath, "/");
    const char* urls[] = {"http://cdn.example"};
    resolver.serverSet.AddServers(urls, 1);
    resolver.serverSet.Refresh();
    EXPECT_TRUE(log.Contains("Failure when resolving host 'cdn.example'. Error(1): "));
    EXPECT_TRUE(log.Contains("DNS resolution completed in "));
    // A server whose host gave no address gets no node.
    EXPECT_TRUE(resolver.serverSet.nodeTable.empty());
}

}  // namespace
