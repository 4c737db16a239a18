// End to end through the library: a made build of several hundred files in
// several archives on the platform server; an instance is created over an
// empty storage folder and initialised (configurations, CDN indices, the
// dynamic container, its manifests made resident by a container batch, the
// encoding table read), then the install manifest's files are fetched by a
// container batch and every file decodes to its input. A second instance
// over the same storage downloads nothing; a third over emptied storage,
// with one archive's bytes damaged in the first answer for it, fetches
// again only the file that failed its check, and decodes each file as soon
// as it is stored. (The benchmark fetches the full 500 MiB build of 5,000
// files; this test keeps to about 20 MiB so that it stays quick under the
// sanitizers.)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "platform/test_root.h"
#include "quon/src/instance.h"
#include "tests/support/build_fetch.h"
#include "tests/support/cdn_tree.h"
#include "tests/support/loopback_cdn.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;
using korvalen_testing::BuildFetch;
using platform_server::Fault;
using platform_server::FaultKind;

class BuildFetchEndToEnd : public ::testing::Test {
protected:
    BuildFetchEndToEnd() : root_("build_fetch") {
        options_.input = root_.str() + "/input";
        options_.output = root_.str() + "/cdn";
        options_.cdnPath = "prod";
        options_.eSpec = "b:{64K*=z}";
        options_.archiveSizeCap = 2u << 20;
        std::mt19937 random(11);
        for (int i = 0; i < 400; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "d%d/f%03d", i % 7, i);
            fs::create_directories(options_.input + "/d" + std::to_string(i % 7));
            std::ofstream(options_.input + "/" + name, std::ios::binary)
                << korvalen_testing::FileContent(500 + random() % 100000, i + 1);
        }
        std::string error;
        ok_ = make_build::MakeBuild(options_, &build_, &error);
        EXPECT_TRUE(ok_) << error;
        server_ = std::make_unique<platform_server::Server>(options_.output);
        for (int i = 0; i < 2; ++i) {
            const uint32_t l = server_->AddListener();
            urls_.push_back("http://node" + std::to_string(l) +
                            ".test:" + std::to_string(server_->Port(l)));
        }
        for (const std::string& u : urls_) pointers_.push_back(u.c_str());
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
    }
    ~BuildFetchEndToEnd() override {
        Destroy();
        if (wyx_) wyxDestroy(wyx_);
    }

    // A new instance over the storage folder, initialised.
    quonResult Create() {
        Destroy();
        storage_ = root_.str() + "/storage";
        params_ = quonInstanceParams();
        params_.storageDirectory = storage_.c_str();
        params_.buildConfigKey = build_.buildConfigKey;
        korvalen_testing::UseLoopbackCdn(&params_, build_.cdnConfigKey, pointers_.data(),
                                         static_cast<uint32_t>(pointers_.size()));
        params_.ioContext = wyx_;
        params_.taskThreadCount = 2;
        params_.makeAllManifestsResident = 1;
        const uint64_t op = quonCreateInstance(&instance_, &params_);
        return quonGetAsyncOpResult(instance_, nullptr, op);
    }
    void Destroy() {
        if (instance_) quonDestroyInstance(instance_);
        instance_ = nullptr;
    }
    // The data requests the server answered (index files excluded).
    std::vector<platform_server::LogEntry> DataRequests() {
        server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
        std::vector<platform_server::LogEntry> out;
        for (const auto& e : server_->Log())
            if (e.path.find("/data/") != std::string::npos &&
                e.path.find(".index") == std::string::npos)
                out.push_back(e);
        return out;
    }

    tarn::log::LogCapture log_;
    platform::ScopedTestRoot root_;
    make_build::Options options_;
    make_build::Build build_;
    bool ok_ = false;
    std::unique_ptr<platform_server::Server> server_;
    std::vector<std::string> urls_;
    std::vector<const char*> pointers_;
    wyxInstance* wyx_ = nullptr;
    std::string storage_;
    quonInstanceParams params_;
    quonInstance* instance_ = nullptr;
};

TEST_F(BuildFetchEndToEnd, FetchedOnceKeptThenRepaired) {
    ASSERT_TRUE(ok_);
    ASSERT_GE(build_.archives.size(), 4u);
    std::string error;

    // Empty storage: the initialisation fetches its manifests, the batch the
    // content, in far fewer requests than files.
    ASSERT_EQ(Create(), 0);
    ASSERT_TRUE(instance_->encodingTable.Loaded());
    const size_t initRequests = DataRequests().size();
    EXPECT_GE(initRequests, 1u);
    {
        BuildFetch fetch(instance_, build_);
        ASSERT_TRUE(fetch.Run(&error)) << error;
        EXPECT_EQ(fetch.files.size(), 400u);
        EXPECT_EQ(fetch.requested, 400u);  // the manifests were resident already
        EXPECT_TRUE(fetch.failedFirstPass.empty());
        ASSERT_TRUE(fetch.Verify(options_.input, &error)) << error;
    }
    const size_t contentRequests = DataRequests().size() - initRequests;
    EXPECT_GE(contentRequests, 1u);
    EXPECT_LE(contentRequests, 3 * build_.archives.size());

    // A second instance over the same storage: no data request at all.
    server_->ClearLog();
    ASSERT_EQ(Create(), 0);
    {
        BuildFetch fetch(instance_, build_);
        ASSERT_TRUE(fetch.Run(&error)) << error;
        EXPECT_EQ(fetch.requested, 0u);
        ASSERT_TRUE(fetch.Verify(options_.input, &error)) << error;
    }
    EXPECT_TRUE(DataRequests().empty());

    // Emptied storage; the first answer for one archive carries damaged
    // bytes inside the first file that lies in it.
    Destroy();
    fs::remove_all(storage_ + "/data");
    ASSERT_EQ(Create(), 0);
    // This time each file is decoded as soon as it is reported stored.
    BuildFetch fetch(instance_, build_);
    fetch.decodeWhileFetching = 3;
    ASSERT_TRUE(fetch.Prepare(&error)) << error;
    const make_build::File* damaged = nullptr;
    for (const make_build::File& f : build_.files)
        if (f.archive == build_.files.back().archive && f.eSize > 0 &&
            (damaged == nullptr || f.offset < damaged->offset))
            damaged = &f;
    ASSERT_NE(damaged, nullptr);
    char keyPath[39];
    quonFormatCdnKeyPath(keyPath, build_.archives[damaged->archive]);
    const std::string path = "/prod/data/" + std::string(keyPath);
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.pathPattern = path;
    corrupt.offset = damaged->offset + damaged->eSize / 2;
    corrupt.length = 4;
    corrupt.firstN = 1;
    server_->AddFault(corrupt);
    server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
    server_->ClearLog();
    ASSERT_TRUE(fetch.FetchContent(&error)) << error;
    EXPECT_EQ(fetch.failedFirstPass, std::vector<std::string>{make_build::KeyHex(damaged->eKey)});
    // The damaged file was handed over only after its repair, every file once.
    ASSERT_TRUE(fetch.DecodeAll(1));
    EXPECT_EQ(fetch.DecodedWhileFetching(), fetch.files.size());
    ASSERT_TRUE(fetch.Verify(options_.input, &error)) << error;
    // One request more than the first time: the repair, for that file alone.
    const auto third = DataRequests();
    EXPECT_EQ(third.size(), contentRequests + 1);
    std::vector<platform_server::LogEntry> ofArchive;
    for (const auto& e : third)
        if (e.path == path) ofArchive.push_back(e);
    ASSERT_GE(ofArchive.size(), 2u);
    EXPECT_EQ(ofArchive.back().range,
              "bytes=" + std::to_string(damaged->offset) + "-" +
                  std::to_string(uint64_t{damaged->offset} + damaged->eSize - 1));
}

}  // namespace
