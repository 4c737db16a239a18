/*
 * Runs the product updater end to end against a local HTTPS version service and two local CDN
 * listeners, and checks its error mapping, row choice and JSON parser on their own. A sync test
 * builds a product into the served tree with Make, publishes its rows with Serve, creates the
 * updater with New, then calls Sync and, once that succeeds, Download. The error callback and the
 * progress recorder write into the fixture's errors_ and progress_, and log captures supply the
 * lines to compare. Fixture state lives for one test, so tests that loop over several cases have
 * to reset folders, faults and recorded errors themselves.
 */
#include "bootstrapper/quon_product.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/errors/error_catalog.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/product_build_for_test.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/test_support_for_test.h"
#include "core/log/log_capture_for_test.h"
#include "core/log/sinks.h"
#include "core/registry/user_text_for_test.h"
#include "core/zc/zc_md5.h"
#include "platform/drive_type.h"
#include "platform/file_ops.h"
#include "platform/known_folders.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"
#include "quon/src/psv/psv_manifest.h"
#include "quon/src/result.h"
#include "telemetry/geo_ip.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/version_service.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using platform_server::CdnsRow;
using platform_server::VersionsRow;
using testing::ReadFile;
using testing::WriteFile;

using Files = std::map<std::string, std::string>;

using Korvalen::Registry::testing::SetUserText;

// Maps each regular file's path relative to `root` to its content, so one comparison finds
// missing, extra and changed files alike. Folders get no entry, so an empty folder goes unnoticed.
// `skip` is compared with the whole relative path: "data" leaves out only the top-level folder,
// not "locale/data".
Files Tree(const fs::path& root, const std::string& skip = "data") {
    Files files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        if (relative == skip) {
            // Without this the iterator would still descend into the skipped folder, and its
            // files, whose relative paths differ from `skip`, would be added.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files[relative] = ReadFile(it->path());
    }
    return files;
}

// Counts lines that contain `part` anywhere, so callers can leave out the variable end of a
// message. A line holding the text twice counts once.
size_t CountLines(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Lets a test wait for a line while it is logged.
class LineWaiter {
public:
    // Ownership of the sink passes to the process-wide sink list, and only a raw pointer is kept
    // for Wait. The text to look for is set before Add, because from then on any logging thread
    // may call Write.
    explicit LineWaiter(std::string part) {
        auto sink = std::make_unique<Sink>();
        sink->part = std::move(part);
        sink_ = sink.get();
        tarn::log::GetSinkList().Add(std::move(sink));
    }
    // The predicate is tested before sleeping, so a line logged before this call returns true at
    // once, and spurious wake-ups are ignored. False means the timeout ran out without the line.
    bool Wait(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(sink_->lock);
        return sink_->changed.wait_for(lock, timeout, [&] { return sink_->seen; });
    }

private:
    struct Sink : tarn::log::Sink {
        void Write(const tarn::log::Entry& entry) override {
            // `part` does not change once the sink is in the list, so it is compared without the
            // lock; only `seen` is shared in both directions and needs it.
            if (entry.message.find(part) == std::string::npos) return;
            std::lock_guard<std::mutex> guard(lock);
            // Stays true once set: later matching lines change nothing, and a waiter cannot miss
            // the event.
            seen = true;
            changed.notify_all();
        }
        std::string part;
        std::mutex lock;
        std::condition_variable changed;
        bool seen = false;
    };
    Sink* sink_;
};

// The update method is the lower-case spelling the product accepts, and the tag "Windows" is one
// that MakeAgent defines. Faulty configurations in the tests below are variations of this
// document.
const char kAgentConfig[] = R"({"all":{"config":{"update_method":"containerless_pwdq"}},
    "platform":{"win":{"config":{"tags":["Windows"]}}}})";

// One build of a product on the CDN tree and its rows.
struct Product {
    // Holds the keys and results of make-build, from which the rows are derived, so the published
    // rows agree with the files in the CDN tree.
    make_build::Build build;
    std::string cdnPath;
    uint32_t buildId = 0;

    // Only the region varies: rows made for "us" and "qpa" name the same build and the same
    // BuildId.
    VersionsRow Row(const std::string& region) const {
        return make_build::VersionsRowOf(build, region, buildId);
    }
    CdnsRow Cdn(const std::string& name) const { return make_build::CdnsRowOf(name, cdnPath); }
};

// The version service over HTTPS on *.localhost with a certificate of a test
// authority in the machine's trust store, two plain CDN listeners, and the
// products made by make-build into the served tree.
class ProductSyncTest : public ::testing::Test {
protected:
    // The steps depend on each other: the authority has to exist before it signs the server
    // certificate, and the listeners before the service and the user texts, which need their
    // indices and ports.
    void SetUp() override {
        // A proxy set in the environment could take the requests meant for the local listeners, so
        // both spellings of each variable are removed.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            ::unsetenv(name);
        GetInstallerCommandLine().options = InstallerCommandLine::Options{};
        Settings::Reset();
        StringTable::Load();
        qpa::ClearGeoIpCache();
        fs::create_directories(cdnRoot_);
        ca_ = platform::testing::MakeTestCa(root_.str(), "product-ca");
        // The certificate covers these three host names only. A test that syncs with a URL region
        // other than us, eu or cn needs its name added here, or the TLS check rejects the
        // connection.
        serverCert_ = platform::testing::MakeTestServerIdentity(
            ca_, root_.str(), "versions", "DNS:us.localhost,DNS:eu.localhost,DNS:cn.localhost");
        platform::testing::TrustTestCa(ca_, "product-ca");
        store_ = platform::KnownFolderPath(platform::KnownFolder::TrustStore);
        server_.SetTlsIdentity(serverCert_.cert_path, serverCert_.key_path);
        // AddListener returns an index, not a port. The port is asked for later with Port(index),
        // while faults name the listener by this index.
        tls_ = server_.AddListener(0, true);
        cdn1_ = server_.AddListener(0, false);
        cdn2_ = server_.AddListener(0, false);
        service_.emplace(server_, std::vector<uint32_t>{cdn1_, cdn2_});
        const std::string port = std::to_string(server_.Port(tls_));
        SetUserText("Tarnwick", "VersionServiceDomain", "localhost:" + port);
        SetUserText("Tarnwick", "VersionServiceChinaHost", "cn.localhost:" + port);
    }
    // Drive table sources, command line options and settings are process-wide, so they are put
    // back here; otherwise the network drive case, for one, could affect tests that run later.
    void TearDown() override {
        server_.Stop();
        platform::SetDriveTableSources(nullptr, nullptr);
        GetInstallerCommandLine().options = InstallerCommandLine::Options{};
        Settings::Reset();
    }

    // make-build of `files` as `product`; tags: name -> patterns (type 1
    // for platform names, 2 for locales).
    Product Make(const std::string& product, const Files& files, uint32_t buildId,
                 const std::vector<make_build::TagRule>& tags, const std::string& config = "") {
        // A failed build is reported with EXPECT, so the test runs on with an incomplete Product;
        // the first failure in the output is then the one to look at.
        Product made;
        made.cdnPath = testing::ProductCdnPath(product);
        made.buildId = buildId;
        std::string error;
        EXPECT_TRUE(testing::MakeProduct({product, files, buildId, tags, config}, root_.str(),
                                         cdnRoot_, &made.build, &error))
            << error;
        return made;
    }

    // Each file carries platform tags and locale tags, and an install takes the files that match
    // both kinds. With "Windows" and "enUS" these are Agent.exe and locale/enUS.txt:
    // locale/deDE.txt lacks the locale, and mac/agent.dylib has the locale but only the platform
    // tag "OSX".
    Product MakeAgent(const std::string& config = kAgentConfig) {
        const Files files = {{"Agent.exe", std::string(40000, 'a') + "agent"},
                             {"locale/enUS.txt", "hello"},
                             {"locale/deDE.txt", "hallo"},
                             {"mac/agent.dylib", "mac"}};
        return Make("agent", files, 7001,
                    {{"Windows", 1, "Agent.exe"},
                     {"Windows", 1, "locale/*"},
                     {"OSX", 1, "mac/*"},
                     {"enUS", 2, "Agent.exe"},
                     {"enUS", 2, "mac/*"},
                     {"enUS", 2, "locale/enUS.txt"},
                     {"deDE", 2, "Agent.exe"},
                     {"deDE", 2, "mac/*"},
                     {"deDE", 2, "locale/deDE.txt"}},
                    config);
    }

    // Replaces both tables of the product together, so a later call in the same test leaves
    // nothing of the earlier rows.
    void Serve(const std::string& product, const std::vector<VersionsRow>& versions,
               const std::vector<CdnsRow>& cdns) {
        service_->SetProduct(product, platform_server::VersionsTable(versions),
                             platform_server::CdnsTable(cdns));
    }

    // The version URL and the row use the same region here. "us" gets an empty fallback because it
    // is itself the fallback of the others; the locale stays empty and the current build 0.
    QuonProduct::Params AgentParams(const std::string& region = "eu") const {
        QuonProduct::Params params;
        params.product = "agent";
        params.urlRegion = region;
        params.rowRegion = region;
        params.fallbackRegion = region == "us" ? "" : "us";
        params.storagePath = root_.str() + "/platform/Agent";
        params.needsProductConfig = true;
        return params;
    }

    // The parser is created only for a product that needs a configuration; otherwise the pointer
    // is null. The callback records the error and returns, so the product's own handling after an
    // error runs too. It captures the fixture, which therefore has to outlive the product.
    std::unique_ptr<QuonProduct> New(const QuonProduct::Params& params) {
        return std::make_unique<QuonProduct>(
            params,
            params.needsProductConfig ? std::make_unique<JsonProductConfigParser>() : nullptr,
            [this](QuonProduct::ErrorCode code, const std::string& stage) {
                errors_.emplace_back(code, stage);
            });
    }

    // Clears the earlier values when it is called, not when progress arrives, so progress_ holds
    // the calls of the latest Sync or Download alone.
    std::function<void(float)> Recorder() {
        progress_.clear();
        return [this](float value) { progress_.push_back(value); };
    }

    // The order of these members matters: cdnRoot_ is built from root_ and server_ from cdnRoot_,
    // and destruction in reverse order ends the service before the server it refers to, and the
    // server before the folder it serves.
    platform::ScopedTestRoot root_{"product_sync"};
    std::string cdnRoot_ = root_.str() + "/cdn";
    std::string store_;
    platform::testing::TestIdentity ca_, serverCert_;
    platform_server::Server server_{cdnRoot_};
    // Optional because its constructor takes listener indices, which exist only after SetUp has
    // added the listeners.
    std::optional<platform_server::VersionService> service_;
    uint32_t tls_ = 0, cdn1_ = 0, cdn2_ = 0;
    // The code is kept as int, to which the unscoped ErrorCode converts by itself, so expectations
    // can be written with plain numbers.
    std::vector<std::pair<int, std::string>> errors_;
    std::vector<float> progress_;
};

TEST_F(ProductSyncTest, TheSetupProgramUpdatesItselfFromARestampedBuild) {
    // A copy of the setup program with a higher build is the remote build.
    const fs::path setup = testing::BuildDir() / "bin" / "Tarnwick-Setup.exe";
    const std::string stamped = root_.str() + "/Tarnwick-Setup.exe";
    // The stamp is written into a copy in the test folder; the program in the build folder keeps
    // its own version for other tests.
    fs::copy_file(setup, stamped);
    ASSERT_EQ(testing::RunProgram((testing::BuildDir() / "bin" / "korvalen_stamp_version").string(),
                                  {"2.0.0.5000", stamped}),
              0);
    // The second file exists to be left out: it has only the "OSX" tag, so its absence after the
    // download shows that tags were applied.
    const Files files = {{"Tarnwick-Setup.exe", ReadFile(stamped)}, {"mac/setup", "mac only"}};
    const Product bts =
        Make("bts", files, 5000, {{"Windows", 1, "Tarnwick-Setup.exe"}, {"OSX", 1, "mac/*"}});
    Serve("bts", {bts.Row("us"), bts.Row("qpa")}, {bts.Cdn("us")});

    // Upper case on purpose: the URL host and the logged region below are expected as "us", and
    // the CDN row is published as "us", so the letter case of the option must not matter.
    GetInstallerCommandLine().options.region = "US";
    QuonProduct::Params params;
    {
        // This Locator ends with the block, before the update. The check at the end of the test
        // creates a new one, so it reads the build number again from what is on disk by then.
        Locator locator;
        params = MakeSetupProductParams(locator);
    }
    EXPECT_EQ(params.product, "bts");
    EXPECT_EQ(params.urlRegion, "US");
    // The row is looked up by the settings' product code, not by the download region. As the
    // fallback is empty, Sync succeeds only if that very row is in the table.
    EXPECT_EQ(params.rowRegion, Settings::Get().ProductCode);
    EXPECT_EQ(params.fallbackRegion, "");
    EXPECT_EQ(params.currentBuild, 4232) << "no downloaded setup program yet";
    EXPECT_FALSE(params.needsProductConfig);

    tarn::log::LogCapture log;
    auto product = New(params);
    EXPECT_EQ(product->GetVersionUrl(),
              "https://us.localhost:" + std::to_string(server_.Port(tls_)) + "/bts");
    ASSERT_TRUE(product->Sync(Recorder()));
    EXPECT_EQ(progress_, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(product->GetRemoteBuild(), 5000);
    ASSERT_TRUE(product->Download(Recorder())) << (errors_.empty() ? "" : errors_[0].second);
    EXPECT_EQ(progress_, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_TRUE(errors_.empty());

    // The "Windows" tags: the file of another platform stays on the CDN.
    EXPECT_EQ(Tree(params.storagePath),
              (Files{{"Tarnwick-Setup.exe", files.at("Tarnwick-Setup.exe")}}));
    // Tree leaves this folder out, so its existence is checked separately.
    EXPECT_TRUE(fs::is_directory(params.storagePath + "/data"));
    const auto lines = log.Tagged();
    const std::string begin =
        "I Beginning Download:  productCode=bts locale= downloadRegion=us "
        "installLocation=" +
        params.storagePath + " buildConfig=" + make_build::KeyHex(bts.build.buildConfigKey) +
        " cdnConfig=" + make_build::KeyHex(bts.build.cdnConfigKey);
    EXPECT_EQ(CountLines(lines, begin), 1u);
    EXPECT_EQ(CountLines(lines, "D No remote product config needed for bts"), 1u);

    // The downloaded copy's build is the current build now.
    Locator again;
    // Closes the loop: the version stamped as 2.0.0.5000 is read back from the downloaded file as
    // build 5000, where it was 4232 before.
    EXPECT_EQ(MakeSetupProductParams(again).currentBuild, 5000);
}

TEST_F(ProductSyncTest, TheAgentInstallsWithTheTagsOfItsProductConfiguration) {
    const Product agent = MakeAgent();
    Serve("agent", {agent.Row("eu")}, {agent.Cdn("eu")});

    // The option is "EU" while the rows are published as "eu"; Sync and Download have to match
    // them regardless of case.
    GetInstallerCommandLine().options.region = "EU";
    QuonProduct::Params params;
    {
        Locator locator;
        params = MakeAgentProductParams(locator);
        EXPECT_EQ(params.storagePath, locator.GetAgentFolder());
    }
    EXPECT_EQ(params.product, "agent");
    EXPECT_EQ(params.rowRegion, "EU");
    EXPECT_EQ(params.fallbackRegion, "us");
    EXPECT_EQ(params.currentBuild, -1) << "no Agent.exe";
    EXPECT_TRUE(params.needsProductConfig);
    // Set by hand after the parameters are made, so that the locale tag joins the configuration's
    // platform tag. Without it the expected tree below would not be narrowed to one language.
    params.locale = "enUS";

    tarn::log::LogCapture log;
    auto product = New(params);
    ASSERT_TRUE(product->Sync(Recorder()));
    EXPECT_EQ(product->GetRemoteBuild(), 7001);
    ASSERT_TRUE(product->Download(Recorder())) << ::testing::PrintToString(log.Tagged());
    EXPECT_EQ(progress_, (std::vector<float>{0.0f, 1.0f}));
    // "Windows" from the configuration, "enUS" from the locale.
    EXPECT_EQ(Tree(params.storagePath), (Files{{"Agent.exe", std::string(40000, 'a') + "agent"},
                                               {"locale/enUS.txt", "hello"}}));

    // The region "US" in any letter case has no fallback.
    GetInstallerCommandLine().options.region = "US";
    Locator us;
    EXPECT_EQ(MakeAgentProductParams(us).fallbackRegion, "");
}

// Each fault of the version service, the CDN or the machine, and what the
// product reports.
TEST_F(ProductSyncTest, FaultsEndWithTheirCodeStageAndLine) {
    const Product agent = MakeAgent();
    const std::string hex = make_build::KeyHex(agent.build.productConfigKey);
    // The configuration file on the CDN is named by its key in hex. Matching on that name lets a
    // fault hit this file and leave the build's other files alone.
    const std::string configFile = "*/" + hex;
    const auto serveNormal = [&] { Serve("agent", {agent.Row("eu")}, {agent.Cdn("eu")}); };
    const std::string badConfig = R"({"all":{"config":{"update_method":"Containerless_PWDQ"}},
        "platform":{"win":{"config":{"tags":["Windows"]}}}})";
    const std::string numberTag = R"({"all":{"config":{"update_method":"containerless_pwdq"}},
        "platform":{"win":{"config":{"tags":["Windows", 7]}}}})";
    const std::string storage = root_.str() + "/platform/Agent";

    // One row of the table. `region` serves as URL and row region through AgentParams, and `line`
    // is checked for success cases as well, where it shows which path led to the success.
    struct Case {
        const char* name;
        // Runs after the common reset and before the product is created. The lambdas capture
        // locals by reference, which is fine because the table is used only inside this test.
        std::function<void()> arrange;
        std::string region;
        int code;  // 0: success
        std::string stage;
        std::string line;  // a line that must be logged once
    };
    const Case cases[] = {
        {"versions 503",
         [&] {
             serveNormal();
             service_->SetFault("agent", "versions",
                                {platform_server::VersionFaultKind::Status, 503, ""});
         },
         "eu", 4, "fetch_version", "E Failed to download versions file"},
        {"versions empty",
         [&] {
             // An empty answer has a code of its own, 3, apart from the failed request (4) and the
             // table that does not parse (2).
             serveNormal();
             service_->SetFault("agent", "versions",
                                {platform_server::VersionFaultKind::EmptyOk, 0, ""});
         },
         "eu", 3, "fetch_version", "E Sync retrieved an empty file"},
        {"versions malformed",
         [&] {
             serveNormal();
             service_->SetFault("agent", "versions",
                                {platform_server::VersionFaultKind::Malformed, 0, ""});
         },
         "eu", 2, "fetch_version", "E Failed to download versions file"},
        {"row region missing, fallback present",
         [&] { Serve("agent", {agent.Row("us")}, {agent.Cdn("eu")}); }, "eu", 0, "",
         "E Region not found in versions file, eu"},
        {"row and fallback missing", [&] { Serve("agent", {agent.Row("kr")}, {agent.Cdn("eu")}); },
         "eu", 2, "fetch_version", "E Fallback region not found in versions file, us"},
        {"the China host", [&] { Serve("agent", {agent.Row("cn")}, {agent.Cdn("cn")}); }, "cn", 0,
         "", "I Beginning Download:"},
        {"cdns without us", [&] { Serve("agent", {agent.Row("us")}, {agent.Cdn("eu")}); }, "us", 2,
         "cdns_file", "E Region not found in cdns file, us"},
        {"cdns without eu takes us", [&] { Serve("agent", {agent.Row("eu")}, {agent.Cdn("us")}); },
         "eu", 0, "", "E Region not found in cdns file, eu"},
        {"cdns without eu and us", [&] { Serve("agent", {agent.Row("eu")}, {agent.Cdn("kr")}); },
         "eu", 2, "cdns_file", "E Fallback region not found in cdns file, us"},
        {"configuration corrupt on the first host",
         [&] {
             // The fault is tied to the first CDN listener, so the second still sends a good copy.
             // Success here shows that content which fails its check makes the product try the
             // next host.
             serveNormal();
             platform_server::Fault fault;
             fault.kind = platform_server::FaultKind::Corrupt;
             fault.listener = static_cast<int>(cdn1_);
             fault.pathPattern = configFile;
             fault.length = 4;
             server_.AddFault(fault);
         },
         "eu", 0, "", "I Beginning Download:"},
        {"configuration corrupt everywhere",
         [&] {
             // No listener is named, so no host is left with a good copy. The result is code 4, a
             // download error, rather than 2 for bad data.
             serveNormal();
             platform_server::Fault fault;
             fault.kind = platform_server::FaultKind::Corrupt;
             fault.pathPattern = configFile;
             fault.length = 4;
             server_.AddFault(fault);
         },
         "eu", 4, "config_file", "E Failed to obtain product config blob file"},
        {"update method in another letter case",
         [&] {
             // A changed configuration gives a different product, so the rows have to come from
             // `other`; those of `agent` still name the accepted configuration.
             const Product other = MakeAgent(badConfig);
             Serve("agent", {other.Row("eu")}, {other.Cdn("eu")});
         },
         "eu", 2, "update_method", "E Unsupported update method, Containerless_PWDQ"},
        {"configuration without tags",
         [&] {
             // The update method "x" is unsupported as well, yet the missing tags are what gets
             // reported: the tags are checked before the method.
             const Product other = MakeAgent(R"({"all":{"config":{"update_method":"x"}}})");
             Serve("agent", {other.Row("eu")}, {other.Cdn("eu")});
         },
         "eu", 2, "config_file", "E Missing tags in product config"},
        {"no product configuration key",
         [&] {
             // Works on a copy of the row; `agent` is shared by all cases and must stay intact.
             VersionsRow row = agent.Row("eu");
             row.productConfig = "";
             Serve("agent", {row}, {agent.Cdn("eu")});
         },
         "eu", 4, "config_file", "E Failed to obtain product config blob file"},
        {"a network drive",
         [&] {
             // The table mounts an nfs export on the "platform" folder. The storage path lies
             // below it and so counts as a network folder, though the files are really on the
             // local disk.
             serveNormal();
             const std::string table = root_.str() + "/mounts";
             WriteFile(table, "server:/export " + root_.str() + "/platform nfs rw 0 0\n");
             platform::SetDriveTableSources(table.c_str(), nullptr);
         },
         "eu", 7, storage, "E Installation to network folders is not supported: " + storage},
        {"a file in the folder's place",
         [&] {
             // The parent folder is created first, so the regular file at the storage path is the
             // only thing in the way of creating the folder.
             serveNormal();
             fs::create_directories(root_.str() + "/platform");
             WriteFile(storage, "not a folder");
         },
         "eu", 6, storage, "E Failed to create download directory: " + storage},
        {"an oversized versions table",
         [&] {
             // The table starts with a good row, followed by 1 << 20 = 1048576 characters of
             // filler. The size alone ends it, during the transfer: the code is 4, not the 2 of a
             // table that does not parse.
             std::string big = platform_server::VersionsTable({agent.Row("eu")});
             big += std::string(1 << 20, '#') + "\n";
             service_->SetProduct("agent", big, platform_server::CdnsTable({agent.Cdn("eu")}));
         },
         "eu", 4, "fetch_version", "E Failed to download versions file"},
        {"an https to http redirect",
         [&] {
             // The redirect leads from https to plain http. The product has to report a failed
             // download instead of taking the table from there.
             serveNormal();
             platform_server::Fault fault;
             fault.kind = platform_server::FaultKind::Status;
             fault.listener = static_cast<int>(tls_);
             fault.pathPattern = "/agent/versions";
             fault.status = 302;
             fault.headers = {
                 {"Location", "http://127.0.0.1:" + std::to_string(server_.Port(cdn1_)) +
                                  "/version-service/agent/versions"}};
             server_.AddFault(fault);
         },
         "eu", 4, "fetch_version", "E Failed to download versions file"},
        {"a certificate outside the trust store",
         [&] {
             // The server keeps its certificate, but the authority that signed it is no longer in
             // the store. The loop copies the authority back before each case, as the following
             // ones depend on it.
             serveNormal();
             fs::remove(store_ + "/product-ca.pem");
         },
         "eu", 4, "fetch_version", "E Failed to download versions file"},
        {"a ConfigPath that climbs out",
         [&] {
             // The ".." parts would lead out of the product's folder. The refusal comes from the
             // row itself, before a configuration is requested, hence the stage "cdns_file".
             CdnsRow row = agent.Cdn("eu");
             row.configPath = "tpr/agent/../../etc";
             Serve("agent", {agent.Row("eu")}, {row});
         },
         "eu", 2, "cdns_file", "E Refusing cdns row with an unsafe path, eu"},
        {"a Path with a user part",
         [&] {
             CdnsRow row = agent.Cdn("eu");
             row.path = "tpr@evil/agent";
             Serve("agent", {agent.Row("eu")}, {row});
         },
         "eu", 2, "cdns_file", "E Refusing cdns row with an unsafe path, eu"},
        {"a hostile host is skipped",
         [&] {
             // The first entry holds "/" and "?" and so is not a plain host[:port]. Only that
             // entry is dropped, with a warning; the second host serves the whole download. Unlike
             // an unsafe path, it does not refuse the row.
             CdnsRow row = agent.Cdn("eu");
             row.hosts = {"evil.example/x?", "127.0.0.1:" + std::to_string(server_.Port(cdn2_))};
             Serve("agent", {agent.Row("eu")}, {row});
         },
         "eu", 0, "", "W Skipping unsafe host in cdns file, evil.example/x?"},
        {"BuildId 2^31",
         [&] {
             // 1u << 31 is 2147483648, one more than the largest int32_t, the type GetRemoteBuild
             // returns. The row is refused, so the number never wraps to a negative build.
             VersionsRow row = agent.Row("eu");
             row.buildId = 1u << 31;
             Serve("agent", {row}, {agent.Cdn("eu")});
         },
         "eu", 2, "fetch_version", "E Build id out of range in versions file, 2147483648"},
    };
    // All cases share one fixture, so everything an earlier case may have changed is put back
    // first: the install folder, server and service faults, the mount table, the trusted authority
    // and the recorded errors.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.str() + "/platform");
        server_.ClearFaults();
        service_->SetFault("agent", "versions", {});
        platform::SetDriveTableSources(nullptr, nullptr);
        fs::copy_file(ca_.cert_path, store_ + "/product-ca.pem",
                      fs::copy_options::overwrite_existing);
        errors_.clear();
        c.arrange();
        // Starts after arrange, so that only lines of the product's own run are counted.
        tarn::log::LogCapture log;
        auto product = New(AgentParams(c.region));
        // Download runs only if Sync succeeded. After a failed Sync it would report a second
        // error, code 1 for a product that is not synced, and the check for exactly one error
        // would fail.
        const bool ok = product->Sync(Recorder()) && product->Download(Recorder());
        const auto lines = log.Tagged();
        EXPECT_EQ(CountLines(lines, c.line), 1u) << c.line << "\n"
                                                 << ::testing::PrintToString(lines);
        if (c.code == 0) {
            EXPECT_TRUE(ok);
            // The streamed values are evaluated only when the expectation fails, so errors_[0] is
            // not read while the list is empty.
            EXPECT_TRUE(errors_.empty()) << errors_[0].first << " " << errors_[0].second;
            // A missing region may be logged in a success case, but then the fallback has to be
            // found. A logged fallback failure would mean the success came about in some other
            // way.
            EXPECT_EQ(CountLines(lines, "Fallback region not found"), 0u);
            EXPECT_TRUE(fs::exists(storage + "/Agent.exe"));
            continue;
        }
        EXPECT_FALSE(ok);
        // ASSERT rather than EXPECT, because the next line reads errors_[0] and must not run on an
        // empty list.
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0], std::make_pair(c.code, c.stage));
    }
}

TEST_F(ProductSyncTest, ANonStringTagEndsTheDownloadWithTheJsonTypeError) {
    // The first tag is a proper string, so the failure comes from the element 7 in the middle of
    // the array. The JSON exception passes through Download to the caller.
    const Product agent = MakeAgent(R"({"all":{"config":{"update_method":"containerless_pwdq"}},
        "platform":{"win":{"config":{"tags":["Windows", 7]}}}})");
    Serve("agent", {agent.Row("eu")}, {agent.Cdn("eu")});
    auto product = New(AgentParams());
    // The configuration is not part of Sync, which still succeeds; the fault shows only in
    // Download.
    ASSERT_TRUE(product->Sync(Recorder()));
    try {
        product->Download(Recorder());
        FAIL() << "no exception";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 302);
    }
}

TEST_F(ProductSyncTest, DownloadBeforeSyncAndAThrowingCallback) {
    auto product = New(AgentParams());
    // Without a selected row there is nothing to download: the call fails with code 1 and an empty
    // stage before progress(0), which is why progress_ stays empty.
    EXPECT_FALSE(product->Download(Recorder()));
    EXPECT_EQ(errors_, (std::vector<std::pair<int, std::string>>{{1, ""}}));
    EXPECT_TRUE(progress_.empty());

    // The callback the Bootstrap gives throws: nothing after it runs.
    service_->SetFault("agent", "versions", {platform_server::VersionFaultKind::Status, 503, ""});
    // Takes the throwing callback directly instead of the recording one from New, so errors_ plays
    // no part here. The 503 gives product code 4, which RaiseQuonProductError turns into setup
    // error 74.
    QuonProduct throwing(AgentParams(), std::make_unique<JsonProductConfigParser>(),
                         &RaiseQuonProductError);
    try {
        throwing.Sync(Recorder());
        FAIL() << "no exception";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), 74);
    }
    // progress(0) was called before the request, and the exception left Sync before progress(1).
    EXPECT_EQ(progress_, (std::vector<float>{0.0f}));
}

// A cancel during the build update while the CDN sends slowly.
TEST_F(ProductSyncTest, CancelAllStopsTheBuildUpdateAndRemovesWhatItWrote) {
    const Product agent = MakeAgent();
    Serve("agent", {agent.Row("eu")}, {agent.Cdn("eu")});
    const std::string storage = root_.str() + "/platform/Agent";
    // The two rounds differ in who created the storage folder. A cancelled download removes the
    // folder if it created it; if the folder was there before, it and its log file stay and only
    // "data" goes.
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "folder existed" : "folder created by the download");
        fs::remove_all(root_.str() + "/platform");
        if (existed) {
            fs::create_directories(storage + "/Logs");
            WriteFile(storage + "/Logs/setup.log", "open log");
        }
        server_.ClearFaults();
        // Empties the request log of the previous round, so the count used for waiting below
        // belongs to this round.
        server_.ClearLog();
        // The indices are served at once, the archives slowly.
        platform_server::Fault quick;
        // Index files below "data" match the slow pattern too; this rule lets them through
        // quickly, so the update soon reaches the archives.
        quick.kind = platform_server::FaultKind::Delay;
        quick.pathPattern = "*.index";
        server_.AddFault(quick);
        platform_server::Fault slow;
        slow.kind = platform_server::FaultKind::Throttle;
        slow.pathPattern = "/" + agent.cdnPath + "/data/*";
        slow.rate = 64;
        server_.AddFault(slow);

        tarn::log::LogCapture log;
        // Registered before the worker starts. If it were created later, the line could already
        // have been logged and the wait would run into its timeout.
        LineWaiter begun("Beginning Download:");
        auto product = New(AgentParams());
        ASSERT_TRUE(product->Sync(Recorder()));
        // Starts as true so that the expected false can only come from Download.
        bool result = true;
        std::thread worker([&] { result = product->Download(Recorder()); });
        // Cancel once the build update's first (slow) request has arrived.
        EXPECT_TRUE(begun.Wait(std::chrono::seconds(120)));
        // The current count plus one asks for a request that arrives after this point, so the
        // cancel hits a running transfer and not the moment before it.
        EXPECT_TRUE(server_.WaitForArrivals(server_.RequestCount() + 1, std::chrono::seconds(120)));
        // Cancels from a third thread, neither the one that created the product nor the one inside
        // Download.
        std::thread([&] { product->CancelAll(); }).join();
        // The worker writes `result`, progress_ and perhaps errors_ without a lock; they may be
        // read only after this join.
        worker.join();
        server_.ClearFaults();

        EXPECT_FALSE(result);
        // A cancel is not an error: Download returns false, but the callback is not called.
        EXPECT_TRUE(errors_.empty());
        const auto lines = log.Tagged();
        EXPECT_EQ(CountLines(lines, "I Canceling update"), 1u);
        EXPECT_EQ(CountLines(lines, "D CancelAll received"), 1u);
        EXPECT_FALSE(fs::exists(storage + "/data")) << ::testing::PrintToString(lines);
        EXPECT_EQ(fs::exists(storage + "/Logs/setup.log"), existed);
        EXPECT_EQ(fs::exists(storage), existed);
    }
}

// A full disk during the build update, on a small tmpfs (mounting needs root).
TEST_F(ProductSyncTest, AFullDiskEndsTheBuildUpdateWithCode8) {
    const std::string disk = root_.str() + "/small";
    fs::create_directories(disk);
    // The user check comes first, so mount is not even tried without root. The test is also
    // skipped when mount fails for root, as it may in a container.
    if (::geteuid() != 0 || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Unmounts on every way out, a failed ASSERT included, and before the fixture removes its
    // folder. MNT_DETACH lets it succeed even if a file there is still open.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    // 12 << 20 is 12582912 bytes, more than the 8 MiB of the tmpfs, so the file cannot fit.
    std::string random(12 << 20, '\0');
    uint32_t x = 12345;
    // A simple generator with a fixed start, so each run gets the same bytes. They hardly
    // compress, so packing cannot make the file fit. Unsigned arithmetic wraps at 2^32: the first
    // step leaves 87628868, whose top byte is 5. The top byte is taken because the low bits of
    // such a generator repeat quickly.
    for (char& c : random) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    const Product agent =
        Make("agent", {{"Agent.exe", random}}, 7001, {{"Windows", 1, "*"}}, kAgentConfig);
    Serve("agent", {agent.Row("eu")}, {agent.Cdn("eu")});
    QuonProduct::Params params = AgentParams();
    // Only the install goes onto the small disk; the served tree stays in the test folder, where
    // the large build has room.
    params.storagePath = disk + "/Agent";
    tarn::log::LogCapture log;
    auto product = New(params);
    ASSERT_TRUE(product->Sync(Recorder()));
    EXPECT_FALSE(product->Download(Recorder()));
    EXPECT_EQ(errors_, (std::vector<std::pair<int, std::string>>{{8, "quon_update"}}))
        << ::testing::PrintToString(log.Tagged());
    EXPECT_EQ(CountLines(log.Tagged(), "E QUON update failed. Error: disk full"), 1u);
}

TEST(QuonProductErrorTest, ProductCodesBecomeSetupErrors) {
    // The expected texts are the English ones, so the catalog is loaded for that locale
    // explicitly.
    ErrorCatalog::LoadAll("enUS");
    // Every case passes the same stage, "/x/Agent". It becomes the "directory" detail for codes 6
    // and 7, the "message" detail for 1 and 9, and is dropped for the rest. A null text means that
    // the wording is not compared.
    const struct {
        int code;
        int32_t setup;
        ErrorDetails details;
        const char* text;
    } cases[] = {
        {2,
         41,
         {},
         "We're having problems getting patch information. If you keep seeing this, we've "
         "probably broken something. Please bear with us while we fix it."},
        {3, 41, {}, nullptr},
        {4,
         74,
         {},
         "Something went wrong while downloading a required update. Please check your internet "
         "connection and try again."},
        {5, 74, {}, nullptr},
        {6,
         50,
         {{"directory", "/x/Agent"}},
         "Something went wrong while trying to create a directory (\"/x/Agent\"). Please try "
         "again, or check for more solutions at the link below."},
        {7,
         15,
         {{"directory", "/x/Agent"}},
         "Something went wrong while trying to create a directory (\"/x/Agent\"). Please ensure "
         "you have permission to create the directory and try again."},
        {8, 12, {}, "Your hard drive is full! Please clear some space and try again."},
        {1, 2000, {{"message", "/x/Agent"}}, "Whoops! Looks like something broke. /x/Agent"},
        {9, 2000, {{"message", "/x/Agent"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        try {
            // The value 9 is no enumerator, but the enum has int32_t as its fixed type, so the
            // cast is well defined. An unknown code is shown like the generic one, as setup error
            // 2000.
            RaiseQuonProductError(static_cast<QuonProduct::ErrorCode>(c.code), "/x/Agent");
            FAIL() << "returned";
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.GetCode(), c.setup);
            EXPECT_EQ(e.GetDetails(), c.details);
            if (c.text) {
                EXPECT_EQ(DescribeError(e).second, c.text);
            }
        }
    }
    // Catalog and string table are process-wide, so the English catalog is dropped and the string
    // table loaded again for the tests that follow.
    ErrorCatalog::UnloadAll();
    StringTable::Load();
}

TEST(QuonProductTest, BuildUpdateResultsMapToProductCodes) {
    // Goes through every result up to the count, so a result added to the library is expected to
    // map to the generic code 1 until it is given a case here.
    for (unsigned result = 0; result < kQuonResultCount; ++result) {
        SCOPED_TRACE(result);
        const int expected = result == QUON_RESULT_NOT_AVAILABLE            ? 4
                             : result == QUON_RESULT_DISK_FULL              ? 8
                             : result == QUON_RESULT_MISSING_ENCRYPTION_KEY ? 5
                                                                            : 1;
        EXPECT_EQ(BuildUpdateErrorCode(static_cast<quonResult>(result)), expected);
    }
}

TEST(QuonProductTest, FrozenBranchRows) {
    // Sets only the region and leaves the other members zero, as the search goes by region. The
    // entries point at string literals, so they stay valid after the lambda returns.
    const auto rows = [](std::vector<const char*> regions) {
        std::vector<quonPsvVersionsEntry> entries(regions.size());
        for (size_t i = 0; i < regions.size(); ++i) entries[i].region = regions[i];
        return entries;
    };
    // Family 1 accepts "x86", 2 "arm", 3 "wasm" and 0 "unknown"; families 1 and 2 also take rows
    // without an architecture. Versions compare as numbers: on 6.0 the rows 6.3 and 6.2 are both
    // newer and 6.2 is nearer, giving index 1, while on 10.0 neither is new enough. In the last
    // case a capital letter, a trailing space and a missing minor number each rule a row out.
    const struct {
        std::vector<const char*> regions;
        uint32_t family, major, minor;
        int expected;  // index of the row, -1 none
    } cases[] = {
        {{"us", "eu", "windows-6.1"}, 1, 6, 1, 2},
        {{"windows-6.2", "windows-6.3"}, 1, 6, 0, 0},
        {{"windows-6.3", "windows-6.2"}, 1, 6, 0, 1},
        {{"windows-6.2", "windows-6.3"}, 1, 10, 0, -1},
        {{"windows-x86-6.1"}, 2, 6, 1, -1},
        {{"windows-arm-6.1"}, 2, 6, 1, 0},
        {{"windows-6.1"}, 2, 6, 1, 0},
        {{"windows-x86-6.1"}, 1, 6, 1, 0},
        {{"windows-wasm-6.1", "windows-unknown-6.1"}, 3, 6, 1, 0},
        {{"windows-wasm-6.1", "windows-unknown-6.1"}, 0, 6, 1, 1},
        // Equal versions: the first row wins.
        {{"windows-6.2", "windows-x86-6.2"}, 1, 6, 0, 0},
        // A version too large for 32 bits counts as 0.
        {{"windows-4294967296.0"}, 1, 0, 0, 0},
        {{"windows-4294967296.0"}, 1, 6, 0, -1},
        {{"Windows-6.1", "windows-6.1 ", "windows-6"}, 1, 6, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.regions) + " on " + std::to_string(c.major) + "." +
                     std::to_string(c.minor) + " family " + std::to_string(c.family));
        const auto entries = rows(c.regions);
        const quonPsvVersionsEntry* row = FindFrozenBranchRow(
            entries.data(), static_cast<uint32_t>(entries.size()), c.family, c.major, c.minor);
        // The result points into `entries`, so subtracting the start gives the index. Null is
        // handled first, because subtracting from it would be undefined.
        EXPECT_EQ(row == nullptr ? -1 : static_cast<int>(row - entries.data()), c.expected);
    }
}

TEST(QuonProductTest, JsonProductConfiguration) {
    // Before any Parse both getters return empty values and do not throw.
    JsonProductConfigParser parser;
    EXPECT_TRUE(parser.GetTags().empty());
    EXPECT_EQ(parser.GetUpdateMethod(), "");
    // The nested array and the object are passed over, and the strings around them keep their
    // order.
    parser.Parse(R"({"all":{"config":{"update_method":"containerless_pwdq"}},
        "platform":{"win":{"config":{"tags":["Windows", ["nested"], {"o":1}, "x86_64"]}}}})");
    EXPECT_EQ(parser.GetTags(), (std::vector<std::string>{"Windows", "x86_64"}));
    EXPECT_EQ(parser.GetUpdateMethod(), "containerless_pwdq");
    // Empty or unparsable text keeps what was held.
    parser.Parse("");
    // A failed parse is not reported to the caller; the value parsed earlier, still readable
    // below, is the only sign.
    parser.Parse("{not json");
    EXPECT_EQ(parser.GetUpdateMethod(), "containerless_pwdq");

    // A wrong container gives an empty result, a wrong scalar throws. "tags" as a string and "win"
    // or "all" as an array count as absent, while null, true or 1 in the place of a string raises
    // the type error, even after a valid first tag. In the first case "update_method" stands under
    // "win", where it is not read.
    const struct {
        const char* text;
        bool tagsThrow, methodThrows;
        size_t tags;
        const char* method;
    } cases[] = {
        {R"({"platform":{"win":{"config":{"update_method":"m","tags":"Windows"}}}})", false, false,
         0, ""},
        {R"({"platform":{"win":[{"config":{"tags":["a"]}}]},"all":[]})", false, false, 0, ""},
        {R"({"platform":{"win":{"config":{"tags":["a",null]}}},"all":{"config":{"update_method":1}}})",
         true, true, 0, ""},
        {R"({"platform":{"win":{"config":{"tags":[true]}}},"all":{"config":{"update_method":null}}})",
         true, true, 0, ""},
        {R"({"platform":{"win":{"config":{"tags":[]}}},"all":{"config":{"update_method":"m"}}})",
         false, false, 0, "m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new parser for each case, since a text that failed to parse would otherwise leave the
        // previous case's document in place.
        JsonProductConfigParser p;
        p.Parse(c.text);
        if (c.tagsThrow) {
            EXPECT_THROW(p.GetTags(), nlohmann::json::type_error);
        } else {
            EXPECT_EQ(p.GetTags().size(), c.tags);
        }
        // Checked apart from the tags: the getters read different branches of the document, and
        // one that throws leaves the other usable.
        if (c.methodThrows) {
            EXPECT_THROW(p.GetUpdateMethod(), nlohmann::json::type_error);
        } else {
            EXPECT_EQ(p.GetUpdateMethod(), c.method);
        }
    }
}

}  // namespace
}  // namespace Bootstrapper
