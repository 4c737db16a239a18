// Instance initialisation against the platform server with a made build: the
// version service's tables fetched over HTTPS and read by the PSV readers,
// then an instance created from the chosen rows: configurations, the CDN
// index group with its key check, the main container, the artifacts and the
// encoding table; and the version service's faults as the reader sees them.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_allocator.h"
#include "core/zc/zc_md5.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"
#include "quon/src/async_state/async_e_table_init_state.h"
#include "quon/src/instance.h"
#include "quon/src/instance_initialize_state.h"
#include "quon/src/psv/psv_manifest.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/version_service.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;
using platform_server::VersionFault;
using platform_server::VersionFaultKind;

size_t Append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct Reply {
    long status = 0;
    std::string body;
};

Reply Get(const std::string& url, const std::string& caFile) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
}

// A parsed table, kept while its rows are used.
template <class Reader>
std::unique_ptr<Reader> Parse(const std::string& text) {
    auto reader = std::make_unique<Reader>(zcGetDefaultAllocator());
    if (!reader->Parse(text.data(), static_cast<uint32_t>(text.size()))) return nullptr;
    return reader;
}

// A small "QVFS" file manifest: the header, path and VFS tables of filler and
// a CFT of two files (E-key, encoded size, decoded size).
std::string RootManifest() {
    std::string out = {'Q', 'V', 'F', 'S', 1, 38, 16, 16};
    auto be = [&out](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    be(0, 4);  // flags
    for (uint32_t v : {38u, 3u, 41u, 5u, 46u, 48u}) be(v, 4);
    be(7, 2);  // path depth
    out.append(8, '\xAB');
    for (int n = 1; n <= 2; ++n) {
        out.append(16, static_cast<char>(n));
        be(100 * n, 4);
        be(200 * n, 4);
    }
    return out;
}

struct Progress {
    std::atomic<int> calls{0};
    std::atomic<uint64_t> completed{0}, total{0};
    static void Record(void* self, quonInstance*, uint32_t kind, uint64_t completed,
                       uint64_t total) {
        auto* p = static_cast<Progress*>(self);
        EXPECT_EQ(kind, QUON_PROGRESS_INSTANCE_INITIALIZE);
        ++p->calls;
        p->completed = completed;
        p->total = total;
    }
};

class InstanceInitialize : public ::testing::Test {
protected:
    InstanceInitialize() : root_("instance_initialize") {
        const std::string input = root_.str() + "/input";
        fs::create_directories(input + "/sub");
        std::ofstream(input + "/a.txt") << std::string(5000, 'a') << "tail";
        std::ofstream(input + "/sub/b.bin") << std::string(70000, 'b');
        std::ofstream(input + "/root.vfs", std::ios::binary) << RootManifest();
        make_build::Options& options = options_;
        options.input = input;
        options.output = root_.str() + "/cdn";
        options.cdnPath = "tpr/prod";
        options.product = "bts";
        options.buildId = 42;
        std::string error;
        EXPECT_TRUE(make_build::MakeBuild(options, &build_, &error)) << error;

        ca_ = platform::testing::MakeTestCa(root_.str(), "ca");
        auto leaf = platform::testing::MakeTestServerIdentity(ca_, root_.str(), "server",
                                                              "DNS:localhost,IP:127.0.0.1");
        server_ = std::make_unique<platform_server::Server>(options.output);
        server_->SetTlsIdentity(leaf.cert_path, leaf.key_path);
        server_->AddListener();
        server_->AddListener();
        versionListener_ = server_->AddListener(0, true);
        service_ = std::make_unique<platform_server::VersionService>(*server_);
        EXPECT_EQ(service_->LoadProducts(options.output + "/version-service"), 1u);

        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
    }
    ~InstanceInitialize() override {
        Destroy();
        if (wyx_) wyxDestroy(wyx_);
    }

    Reply Table(const char* name) {
        return Get(server_->BaseUrl(versionListener_) + "/bts/" + name, ca_.cert_path);
    }

    // Fetches both tables and fills the parameters from the "us" rows; false
    // when a table or its row is not there.
    bool Sync() {
        const Reply versions = Table("versions"), cdns = Table("cdns");
        if (versions.status != 200 || cdns.status != 200) return false;
        versions_ = Parse<quonPsvVersionsReader>(versions.body);
        cdns_ = Parse<quonPsvCdnsReader>(cdns.body);
        if (!versions_ || !cdns_) return false;
        const quonPsvVersionsEntry* row = versions_->Manifest().FindByRegion("us");
        const quonPsvCdnsEntry* cdn = cdns_->Manifest().FindByName("us");
        if (!row || !cdn) return false;
        buildId_ = row->buildId;
        params_.buildConfigKey = row->buildConfig;
        params_.cdnConfigKey = row->cdnConfig;
        params_.cdnPath = cdn->path;
        params_.cdnServerUrls = cdn->servers;
        params_.cdnServerUrlCount = cdn->serverCount;
        return true;
    }

    quonResult Create() {
        Destroy();
        storage_ = root_.str() + "/storage";
        params_.storageDirectory = storage_.c_str();
        params_.ioContext = wyx_;
        params_.taskThreadCount = 2;
        params_.progressCallback = Progress::Record;
        params_.progressUserData = &progress_;
        const uint64_t op = quonCreateInstance(&instance_, &params_);
        return quonGetAsyncOpResult(instance_, nullptr, op);
    }
    void Destroy() {
        if (instance_) quonDestroyInstance(instance_);
        instance_ = nullptr;
    }
    // Data requests the server answered, index files excluded.
    size_t DataRequests() {
        size_t n = 0;
        for (const auto& e : server_->Log())
            if (e.path.find("/data/") != std::string::npos &&
                e.path.find(".index") == std::string::npos)
                ++n;
        return n;
    }
    bool FindsFile(size_t n) {
        const make_build::File& f = build_.files[n];
        quonFileInfo info{};
        return instance_->encodingTable.FindByCKey(f.cKey.bytes, 16, &info) == 0 &&
               memcmp(info.eKey, f.eKey.bytes, 16) == 0 && info.contentSize == f.cSize;
    }

    // The build's configuration with further lines, published on the CDN;
    // answers its key.
    quonKey PublishBuildConfig(const std::string& extra) {
        const std::string text = build_.buildConfig + extra;
        quonKey key{};
        zcMD5(key.bytes, text.data(), static_cast<uint32_t>(text.size()));
        const std::string path = make_build::CdnFilePath(options_, "config", key);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return key;
    }
    size_t Logged(const std::string& text) {
        size_t n = 0;
        for (const auto& line : log_.Lines()) n += line.text.find(text) != std::string::npos;
        return n;
    }

    platform::ScopedTestRoot root_;
    make_build::Options options_;
    tarn::log::LogCapture log_;
    make_build::Build build_;
    platform::testing::TestIdentity ca_;
    std::unique_ptr<platform_server::Server> server_;
    uint32_t versionListener_ = 0;
    std::unique_ptr<platform_server::VersionService> service_;
    std::unique_ptr<quonPsvVersionsReader> versions_;
    std::unique_ptr<quonPsvCdnsReader> cdns_;
    uint32_t buildId_ = 0;
    wyxInstance* wyx_ = nullptr;
    std::string storage_;
    quonInstanceParams params_;
    quonInstance* instance_ = nullptr;
    Progress progress_;
};

// A fresh storage: the rows lead to the build, whose configuration is fetched
// and kept, the CDN index group read and checked against its key, the main
// container opened and the missing encoding table fetched by the batch and
// read. A second run finds every artifact resident: no batch, no data
// request, and a keyring that cannot be read does not stop it; without
// servers the storage alone suffices.
TEST_F(InstanceInitialize, FromTheVersionServiceToAnInitialisedInstance) {
    ASSERT_TRUE(Sync());
    EXPECT_EQ(buildId_, 42u);
    ASSERT_EQ(params_.cdnServerUrlCount, 2u);

    ASSERT_EQ(Create(), 0);
    EXPECT_TRUE(instance_->initialized);
    EXPECT_TRUE(
        fs::exists(storage_ + "/config/" + make_build::KeyHex(build_.buildConfigKey).substr(0, 2)));
    ASSERT_TRUE(instance_->cdnIndexSet.initialized);
    // The group index is merged from the archives' indices, which were
    // fetched, and checked against the group key of the CDN configuration.
    size_t indices = 0;
    for (const auto& e : server_->Log()) indices += e.path.find(".index") != std::string::npos;
    EXPECT_EQ(indices, build_.archives.size());
    // The missing encoding table came in one ranged request, was stored and read.
    EXPECT_EQ(DataRequests(), 1u);
    EXPECT_TRUE(instance_->encodingTable.Loaded());
    for (size_t f = 0; f < build_.files.size(); ++f) EXPECT_TRUE(FindsFile(f)) << f;
    EXPECT_EQ(progress_.completed, progress_.total);
    EXPECT_GE(progress_.total, build_.encoding.eSize);

    // Every artifact resident now: no batch, nothing fetched.
    server_->ClearLog();
    progress_.calls = 0;
    params_.keyringKey.bytes[0] = 0x5a;  // no such keyring anywhere
    ASSERT_EQ(Create(), 0);
    EXPECT_TRUE(instance_->initialized);
    EXPECT_TRUE(instance_->encodingTable.Loaded());
    for (size_t f = 0; f < build_.files.size(); ++f) EXPECT_TRUE(FindsFile(f)) << f;
    EXPECT_EQ(DataRequests(), 0u);
    EXPECT_TRUE(
        log_.Contains("Failed to read keyring config '5a000000000000000000000000000000'. "
                      "Error ("));
    EXPECT_GE(progress_.calls, 1);
    EXPECT_EQ(progress_.completed, progress_.total);
    EXPECT_GE(progress_.total, build_.encoding.eSize);

    // No CDN key or servers: downloading stays off and the storage suffices.
    server_->ClearLog();
    params_.keyringKey = quonKey{};
    params_.cdnConfigKey = quonKey{};
    params_.cdnServerUrlCount = 0;
    ASSERT_EQ(Create(), 0);
    EXPECT_FALSE(instance_->downloadQueue.Enabled());
    EXPECT_TRUE(instance_->encodingTable.Loaded());
    EXPECT_EQ(server_->RequestCount(), 0u);

    // A container kind that does not exist, after the configuration loaded.
    params_.instanceMode = 3;
    EXPECT_EQ(Create(), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(log_.Contains("Invalid container type 3."));
    EXPECT_FALSE(instance_->initialized);
}

// A build configuration key that no node holds fails the initialisation
// with the key in the message; nothing further is opened.
TEST_F(InstanceInitialize, AMissingBuildConfiguration) {
    ASSERT_TRUE(Sync());
    params_.buildConfigKey.bytes[0] ^= 0xff;
    const quonResult r = Create();
    EXPECT_NE(r, 0);
    EXPECT_NE(r, QUON_RESULT_CANCELLED);
    EXPECT_TRUE(log_.Contains("Failed to read build config '" +
                              make_build::KeyHex(params_.buildConfigKey) + "'. Error (" +
                              std::to_string(r) + "): "));
    EXPECT_EQ(instance_->mainContainer, nullptr);
}

// The version service's faults as the client meets them: no table, a table
// the reader refuses, or one without the region's row; each leaves nothing
// to create an instance from, and clearing the fault brings the rows back.
TEST_F(InstanceInitialize, VersionServiceFaults) {
    struct Case {
        const char* table;
        VersionFault fault;
        const char* logged;  // what the PSV reader says, when it reads anything
    } cases[] = {
        {"versions", {VersionFaultKind::EmptyOk, 0, ""}, nullptr},
        {"versions", {VersionFaultKind::Status, 503, ""}, nullptr},
        {"cdns", {VersionFaultKind::Status, 404, ""}, nullptr},
        {"versions", {VersionFaultKind::Malformed, 0, ""}, "No header type separator ('!')"},
        {"cdns", {VersionFaultKind::Malformed, 0, ""}, "No header type separator ('!')"},
        {"versions", {VersionFaultKind::MissingRow, 0, "us"}, nullptr},
        {"cdns", {VersionFaultKind::MissingRow, 0, "us"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " fault " +
                     std::to_string(static_cast<int>(c.fault.kind)));
        service_->SetFault("bts", c.table, c.fault);
        EXPECT_FALSE(Sync());
        if (c.logged) {
            EXPECT_TRUE(log_.Contains(c.logged));
        }
        service_->SetFault("bts", c.table, {});
        EXPECT_TRUE(Sync());
    }
}

// Patch data that cannot be read leaves patching off and the instance
// initialised: a patch index no node holds is given up with a message; a
// patch manifest read that fails while downloading is on is let go quietly
// (a later initialisation reads it again).
TEST_F(InstanceInitialize, PatchDataFailuresDoNotFail) {
    ASSERT_TRUE(Sync());
    const std::string missing = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* kind;
        std::string lines;
        size_t messages;
    } cases[] = {
        {"Index", "patch-index = " + missing + " " + missing + "\npatch-index-size = 300 300\n", 1},
        {"Manifest", "patch = " + missing + "\npatch-size = 300\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        params_.buildConfigKey = PublishBuildConfig(c.lines);
        ASSERT_EQ(Create(), 0);
        EXPECT_TRUE(instance_->initialized);
        EXPECT_TRUE(instance_->encodingTable.Loaded());
        EXPECT_EQ(Logged(std::string("Failed to initialize Patch ") + c.kind + " with key " +
                         missing + ", patching will be disabled. Error("),
                  c.messages);
        EXPECT_EQ(progress_.completed, progress_.total);
    }
}

// A build with a root file manifest: the root is fetched, read and handed to
// the file-manifest cache, and the encoding table is loaded only when the
// parameters ask for it.
TEST_F(InstanceInitialize, ARootManifestAndTheEncodingTableOnRequest) {
    ASSERT_TRUE(Sync());
    const make_build::File* root = nullptr;
    for (const make_build::File& f : build_.files)
        if (f.path == "root.vfs") root = &f;
    ASSERT_NE(root, nullptr);
    params_.buildConfigKey = PublishBuildConfig(
        "vfs-root = " + make_build::KeyHex(root->cKey) + " " + make_build::KeyHex(root->eKey) +
        "\nvfs-root-size = " + std::to_string(root->cSize) + " " + std::to_string(root->eSize) +
        "\nvfs-root-espec = " + root->eSpec + "\n");
    for (uint8_t withTable : {0, 1}) {
        SCOPED_TRACE(withTable);
        params_.loadEncodingTableWithRootManifest = withTable;
        ASSERT_EQ(Create(), 0);
        EXPECT_EQ(instance_->encodingTable.Loaded(), withTable == 1);
        zcRefPtr<quonFileManifestReader> manifest = instance_->fileManifestCache->Root();
        ASSERT_TRUE(manifest);
        EXPECT_EQ(manifest->DataSize(), root->cSize);
        uint32_t files = 0;
        manifest->ForEachFile(
            [](void* n, const quonFileInfo& f) {
                ++*static_cast<uint32_t*>(n);
                return f.encodedSize % 100 == 0;
            },
            &files);
        EXPECT_EQ(files, 2u);
    }
}

// A missing artifact whose batch request fails is fetched again on its own;
// one that no node delivers fails the initialisation with the retry's
// message.
TEST_F(InstanceInitialize, MissingArtifactsRetriedOnTheirOwn) {
    ASSERT_TRUE(Sync());
    platform_server::Fault notFound;
    notFound.kind = platform_server::FaultKind::Status;
    notFound.status = 404;
    notFound.pathPattern = "*/data/*[!x]";  // archives, not their ".index" files
    notFound.firstN = 1;
    const uint32_t once = server_->AddFault(notFound);
    ASSERT_EQ(Create(), 0);
    EXPECT_TRUE(instance_->encodingTable.Loaded());
    const std::string eKey = make_build::KeyHex(build_.encoding.eKey);
    EXPECT_EQ(Logged("File [" + eKey + "] failed during batch download"), 1u);
    std::vector<int> statuses;
    for (const auto& e : server_->Log())
        if (e.path.find("/data/") != std::string::npos &&
            e.path.find(".index") == std::string::npos)
            statuses.push_back(e.status);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], 404);
    EXPECT_EQ(statuses[1] / 100, 2);
    EXPECT_EQ(progress_.completed, progress_.total);

    server_->RemoveFault(once);
    notFound.firstN = 0;
    server_->AddFault(notFound);
    Destroy();
    fs::remove_all(storage_);
    server_->ClearLog();
    const quonResult r = Create();
    EXPECT_NE(r, 0);
    EXPECT_FALSE(instance_->initialized);
    EXPECT_EQ(
        Logged("Retry for artifact [" + eKey + "] failed. Error (" + std::to_string(r) + "): "),
        1u);
}

// Cancelled while an artifact's retry waits on a node that stalls: the retry
// is stopped with the rest, and the operation ends with 2 only once nothing
// of it runs any more.
TEST_F(InstanceInitialize, CancelledWhileARetryStalls) {
    ASSERT_TRUE(Sync());
    platform_server::Fault notFound;
    notFound.kind = platform_server::FaultKind::Status;
    notFound.status = 404;
    notFound.pathPattern = "*/data/*[!x]";
    notFound.firstN = 1;
    server_->AddFault(notFound);
    platform_server::Fault stall;
    stall.kind = platform_server::FaultKind::Stall;
    stall.pathPattern = "*/data/*[!x]";
    server_->AddFault(stall);
    storage_ = root_.str() + "/storage";
    params_.storageDirectory = storage_.c_str();
    params_.ioContext = wyx_;
    const uint64_t op = quonCreateInstance(&instance_, &params_);
    ASSERT_TRUE(server_->WaitUntil(
        [](const std::vector<platform_server::LogEntry>& log) {
            for (const auto& e : log)
                if (e.status == 404) return true;
            return false;
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(server_->WaitForArrivals(server_->RequestCount() + 1, std::chrono::seconds(30)));
    quonCancelAsyncOp(instance_, op);
    EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), QUON_RESULT_CANCELLED);
    EXPECT_FALSE(instance_->initialized);
    EXPECT_EQ(instance_->registry.Count(), 0u);
}

// Cancelled while the CDN indices do not come: the children stop and the
// operation ends with 2, the instance not initialised.
TEST_F(InstanceInitialize, CancelledWhileTheCdnIndicesStall) {
    ASSERT_TRUE(Sync());
    platform_server::Fault stall;
    stall.kind = platform_server::FaultKind::Stall;
    stall.pathPattern = "*.index";
    server_->AddFault(stall);
    storage_ = root_.str() + "/storage";
    params_.storageDirectory = storage_.c_str();
    params_.ioContext = wyx_;
    const uint64_t op = quonCreateInstance(&instance_, &params_);
    ASSERT_TRUE(server_->WaitForArrivals(1, std::chrono::seconds(30)));
    bool stalled = false;
    for (const auto& e : server_->Log()) stalled |= e.path.find(".index") != std::string::npos;
    EXPECT_FALSE(stalled) << "the index answers never completed";
    quonCancelAsyncOp(instance_, op);
    EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), QUON_RESULT_CANCELLED);
    EXPECT_FALSE(instance_->initialized);
    EXPECT_EQ(instance_->registry.Count(), 0u);
}

}  // namespace
