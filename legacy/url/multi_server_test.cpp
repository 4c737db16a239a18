#include "legacy/url/multi_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/test_root.h"
#include "tools/platform-server/platform_server.h"

namespace Korvalen::URL {
namespace {

TEST(ServerRankingTest, RunningMeanKeepsTheLastSamples) {
    RunningMean mean(2);
    mean.Add(1);
    EXPECT_DOUBLE_EQ(mean.Mean(), 1);
    mean.Add(2);
    mean.Add(6);
    EXPECT_DOUBLE_EQ(mean.Mean(), 4);  // 6 and 2
    RunningMean copy = mean;
    copy.Add(10);
    EXPECT_DOUBLE_EQ(copy.Mean(), 8);
    EXPECT_DOUBLE_EQ(mean.Mean(), 4);
}

TEST(ServerRankingTest, Scores) {
    ServerRecord fresh;
    EXPECT_EQ(ServerScore(fresh, 0, 1000), 146.41000000000008);

    // Half the latency scale, half the best rate, one failure in two attempts.
    ServerRecord tried;
    tried.attempts = 2;
    tried.failures = 1;
    tried.latency.Add(500e6);
    tried.rate.Add(50);
    EXPECT_NEAR(ServerScore(tried, 100, 1000), 0.6 * 100 * 0.6 * 1.1 * 0.6, 1e-9);
    // Latency beyond the scale is the worst; a rate without a best rate is 0.
    tried.latency.Add(5000e6);
    tried.latency.Add(5000e6);
    EXPECT_NEAR(ServerScore(tried, 0, 1000), 0.1 * 100 * 0.6 * 1.1 * 0.1, 1e-9);
    // Abandoned attempts weigh on their own: one failure and two abandoned in four.
    ServerRecord hedged;
    hedged.attempts = 4;
    hedged.failures = 1;
    hedged.abandoned = 2;
    hedged.latency.Add(500e6);
    hedged.rate.Add(50);
    EXPECT_NEAR(ServerScore(hedged, 100, 1000), 0.6 * 100 * 0.85 * 0.6 * 0.6, 1e-9);

    // An untried server of weight 50 outranks a tried one of score 100 and weight 70.
    EXPECT_GT(50 * ServerScore(fresh, 0, 1000), 70 * 100.0);
}

TEST(ServerRankingTest, JoinServerUrl) {
    const struct {
        const char* base;
        const char* relative;
        const char* joined;
    } cases[] = {
        {"http://a/", "/x/y", "http://a/x/y"}, {"http://a", "x", "http://a/x"},
        {"http://a\\", "\\x", "http://a/x"},   {"http://a/b", "x\\y", "http://a/b/x/y"},
        {"dir", "x/y", "dir\\x\\y"},           {"c:\\dir\\", "//x", "c:\\dir\\x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JoinServerUrl(c.base, c.relative), c.joined) << c.base << " " << c.relative;
}

TEST(ServerRankingTest, FailuresCountedByResult) {
    auto* list = new ServerList;
    list->AddRef();
    list->AddServer("http://a/");
    const struct {
        int32_t result;
        double failures;
    } cases[] = {{URL_FAILED, 1},       {URL_TIMED_OUT, 1},         {URL_NOT_FOUND, 1},
                 {URL_FORBIDDEN, 1},    {URL_NAME_NOT_RESOLVED, 1}, {URL_CANNOT_CONNECT, 1},
                 {URL_NOT_MODIFIED, 0}, {URL_WRITE_REFUSED, 0},     {URL_STOPPED, 0},
                 {URL_BAD_REQUEST, 0},  {URL_INCOMPLETE, 0},        {URL_OK, 0}};
    for (const auto& c : cases) {
        list->servers[0].failures = 0;
        auto inner = MakeHttpCallback(nullptr, 1000);
        MultiServerCallback attempt(inner, "http://a/", "", list);
        attempt.OnComplete(c.result);
        EXPECT_EQ(list->servers[0].failures, c.failures) << c.result;
        EXPECT_EQ(inner->result, c.result);
        EXPECT_TRUE(attempt.done);
    }
    {
        // A cut-off attempt reaches nobody.
        auto inner = MakeHttpCallback(nullptr, 1000);
        MultiServerCallback attempt(inner, "http://a/", "host.test", list);
        EXPECT_EQ(attempt.GetHeaders()->at("Host"), "host.test");
        EXPECT_TRUE(attempt.Abandon());
        attempt.OnComplete(URL_OK);
        EXPECT_FALSE(inner->done);
        EXPECT_FALSE(attempt.OnData("x", 1));
        EXPECT_EQ(list->RefCount(), 2);
    }
    EXPECT_EQ(list->Release(), 0);
}

class MultiServerTest : public ::testing::Test {
protected:
    MultiServerTest() : root_("multi_server"), server_(root_.str() + "/www") {
        std::filesystem::create_directories(root_.str() + "/www/files");
        std::ofstream(root_.str() + "/www/files/data.bin", std::ios::binary) << data_;
        for (int i = 0; i < 3; ++i) listeners_[i] = server_.AddListener();
        list_ = new ServerList;
        list_->AddRef();
    }
    ~MultiServerTest() override { list_->Release(); }

    // Seeds the C runtime generator so that the next sort keeps the servers in
    // the order they were added (all untried, so the weights alone decide).
    void SeedForAddedOrder() {
        for (unsigned seed = 1;; ++seed) {
            std::srand(seed);
            const int a = std::rand() % 100, b = std::rand() % 100, c = std::rand() % 100;
            if (a > b && b > c) {
                std::srand(seed);
                return;
            }
        }
    }

    std::shared_ptr<HttpCallback> Callback(AllocString& body) {
        auto callback = MakeHttpCallback(std::make_shared<StringBuffer>(&body), 10000);
        callback->directConnection = true;
        return callback;
    }
    size_t RequestsOn(uint32_t listener) const {
        size_t n = 0;
        for (const auto& entry : server_.Log()) n += entry.listener == listener;
        return n;
    }

    const std::string data_ = std::string(3000, 'd');
    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    uint32_t listeners_[3];
    ServerList* list_;
};

TEST_F(MultiServerTest, SlowServerIsAbandonedAfterASecond) {
    for (uint32_t listener : listeners_) list_->AddServer(server_.BaseUrl(listener) + "/files/");
    platform_server::Fault slow;
    slow.kind = platform_server::FaultKind::Delay;
    slow.listener = static_cast<int>(listeners_[0]);
    slow.delayMs = 2500;
    server_.AddFault(slow);
    SeedForAddedOrder();

    AllocString body;
    auto callback = Callback(body);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(MultiServerDownload(list_, "data.bin", callback));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(callback->result, URL_OK);
    EXPECT_EQ(std::string(body.data(), body.size()), data_);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));

    Lock::ScopedLock hold(list_->lock);
    const ServerRecord* slowRecord = list_->Find(server_.BaseUrl(listeners_[0]) + "/files/");
    const ServerRecord* fastRecord = list_->Find(server_.BaseUrl(listeners_[1]) + "/files/");
    const ServerRecord* unused = list_->Find(server_.BaseUrl(listeners_[2]) + "/files/");
    EXPECT_EQ(slowRecord->abandoned, 1);
    EXPECT_EQ(slowRecord->attempts, 1);
    EXPECT_EQ(fastRecord->attempts, 1);
    EXPECT_EQ(fastRecord->latency.Count(), 1);
    EXPECT_EQ(fastRecord->rate.Count(), 1);
    EXPECT_GT(list_->maximumRate, 0);
    EXPECT_EQ(unused->attempts, 0);
    EXPECT_EQ(RequestsOn(listeners_[2]), 0u);
    EXPECT_EQ(list_->usedServers.size(), 2u);
}

TEST_F(MultiServerTest, QuickFailureEndsTheHedge) {
    for (uint32_t listener : listeners_) list_->AddServer(server_.BaseUrl(listener) + "/files/");
    server_.SetRefusing(listeners_[0], true);
    SeedForAddedOrder();
    AllocString body;
    auto callback = Callback(body);
    ASSERT_TRUE(MultiServerDownload(list_, "data.bin", callback));
    EXPECT_EQ(callback->result, URL_CANNOT_CONNECT);
    Lock::ScopedLock hold(list_->lock);
    EXPECT_EQ(list_->Find(server_.BaseUrl(listeners_[0]) + "/files/")->failures, 1);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(MultiServerTest, UsedServersAreSkippedUntilAllAreUsed) {
    list_->AddServer(server_.BaseUrl(listeners_[0]) + "/files/");
    list_->AddServer(server_.BaseUrl(listeners_[1]) + "/files/", "cdn.test");
    for (int round = 0; round < 3; ++round) {
        AllocString body;
        auto callback = Callback(body);
        ASSERT_TRUE(MultiServerDownload(list_, "/data.bin", callback));
        EXPECT_EQ(callback->result, URL_OK);
    }
    // Two rounds took one server each; the third found both used.
    EXPECT_EQ(RequestsOn(listeners_[0]) + RequestsOn(listeners_[1]), 3u);
    EXPECT_GE(RequestsOn(listeners_[0]), 1u);
    EXPECT_GE(RequestsOn(listeners_[1]), 1u);
    for (const auto& entry : server_.Log()) {
        if (entry.listener == listeners_[1]) {
            EXPECT_EQ(entry.host, "cdn.test");
        }
    }
}

TEST_F(MultiServerTest, AbsoluteUrlsAndEmptyListsMakeOnePlainRequest) {
    list_->AddServer("http://127.0.0.1:1/never/");
    AllocString body;
    auto callback = Callback(body);
    ASSERT_TRUE(MultiServerDownload(
        list_,
        "HTTP://127.0.0.1:" + std::to_string(server_.Port(listeners_[2])) + "/files/data.bin",
        callback));
    EXPECT_EQ(callback->result, URL_OK);
    EXPECT_EQ(list_->servers[0].attempts, 0);

    AllocString second;
    auto plain = Callback(second);
    ASSERT_TRUE(
        MultiServerDownload(nullptr, server_.BaseUrl(listeners_[1]) + "/files/data.bin", plain));
    EXPECT_EQ(std::string(second.data(), second.size()), data_);
}

}  // namespace
}  // namespace Korvalen::URL
