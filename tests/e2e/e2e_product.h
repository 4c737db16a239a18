#pragma once

// The end-to-end tests' products: about fifty files of a client-like install
// (nested folders, compressible and incompressible data, an empty file, a
// repeated one), made into a CDN tree with make-build and served by the
// platform server: a plain listener stands for the CDN, an HTTPS listener
// with a certificate of the root's test CA for the version service (its
// tables name the plain listener), as the setup program and the Agent meet
// them. Also: which objects of a build a request log fetched.

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/test_ca.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "tests/support/install_tree.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/telemetry_routes.h"
#include "tools/platform-server/version_service.h"

namespace korvalen_testing {

// The client product's files (about 4 MiB over 50 files); `extra` files are
// added to a build as given (the client program, for example).
inline InstallTree::Files E2eClientFiles() {
    InstallTree::Files files;
    for (uint32_t i = 0; i < 48; ++i) {
        InstallTree::Entry e;
        e.seed = 5000 + i;
        e.size = 4096 + (i * 7919u) % (160u << 10);
        if (i % 9 == 4) e.size = 600u << 10;  // a few that span several blocks
        e.compresses = i % 7 != 3;
        char path[64];
        std::snprintf(path, sizeof path, "%s/file%02u.dat",
                      i % 3 == 0 ? "Data" : (i % 3 == 1 ? "Data/Sub" : "Bin"), i);
        files[path] = e;
    }
    files["Data/empty.txt"] = InstallTree::Entry{};
    files["Data/again.dat"] = files["Data/file00.dat"];  // the same bytes under another path
    return files;
}

// A TLS identity for "localhost" and 127.0.0.1, issued by `ca`.
inline platform::testing::TestIdentity MakeServerIdentity(const platform::testing::TestIdentity& ca,
                                                          const std::string& dir) {
    platform::testing::CertOptions o;
    o.common_name = "localhost";
    o.code_signing_usage = false;
    o.subject_alt_name = "DNS:localhost,IP:127.0.0.1";
    return platform::testing::MakeTestSigner(ca, dir, "server", o);
}

// Products on the platform server: listener 0 plain (the CDN), listener 1
// HTTPS (the version service and everything else), with the telemetry
// ingest (answering 200) and the geo service (region US).
class ProductServer {
public:
    ProductServer(const std::string& root, const platform::testing::TestIdentity& ca)
        : cdn_(root + "/cdn"), tls_(MakeServerIdentity(ca, root)) {
        std::filesystem::create_directories(cdn_);
        server = std::make_unique<platform_server::Server>(cdn_);
        server->SetTlsIdentity(tls_.cert_path, tls_.key_path);
        server->AddListener();
        server->AddListener(0, true);
        versions =
            std::make_unique<platform_server::VersionService>(*server, std::vector<uint32_t>{0});
        ingest = std::make_unique<platform_server::IngestRoute>(*server, 200);
        platform_server::GeoAnswer us;
        us.status = 200;
        us.region = "US";
        us.country = "US";
        geo = std::make_unique<platform_server::GeoRoute>(*server, us);
    }

    const std::string& CdnFolder() const { return cdn_; }
    // The version service's base, and the patch URL the setup program hands the Agent.
    std::string ServiceBase() const { return server->BaseUrl(1); }
    std::string PatchUrl() const { return ServiceBase() + "/patch"; }

    // Writes `files` into `input` and makes them build `buildId` of `product`
    // (MakeFolder).
    bool Make(const std::string& product, const InstallTree::Files& files, const std::string& input,
              make_build::Build* build, std::string* error, uint32_t buildId = 1) {
        InstallTree::Write(input, files);
        return MakeFolder(product, input, buildId, build, error);
    }
    // The next builds name `cdnHost` in their cdns rows and write their
    // tables as files too: a plain file server over CdnFolder() on that
    // host serves them whole.
    void ServeAsFiles(const std::string& cdnHost) { cdnHost_ = cdnHost; }

    // Makes the files of `input` build `buildId` of `product` (CDN path
    // "tpr/<product>", every file tagged "Windows", with `productConfig` as
    // its product configuration when not empty); the version service serves
    // its tables; `eSpec` says how its files are encoded.
    bool MakeFolder(const std::string& product, const std::string& input, uint32_t buildId,
                    make_build::Build* build, std::string* error,
                    const std::string& productConfig = "",
                    const std::string& eSpec = "b:{64K*=z}") {
        make_build::Options options;
        options.input = input;
        options.output = cdn_;
        options.cdnPath = "tpr/" + product;
        options.product = product;
        options.buildId = buildId;
        options.eSpec = eSpec;
        options.tags = {make_build::TagRule{"Windows", 1, "*"}};
        if (!cdnHost_.empty()) {
            options.cdnHosts = {cdnHost_};
            options.servedTables = true;
        }
        if (!productConfig.empty()) {
            options.productConfigFile = input + ".product.json";
            std::ofstream(options.productConfigFile) << productConfig;
        }
        if (!make_build::MakeBuild(options, build, error)) return false;
        versions->SetProduct(product, build->versionsTable, build->cdnsTable);
        return true;
    }

    // Serves `versionsTable` and `cdnsTable` as the tables of `product`: from
    // the version service and, when the builds are served as files, from the
    // files a plain file server hands out (make-build wrote them with the
    // build's own rows only).
    bool SetTables(const std::string& product, const std::string& versionsTable,
                   const std::string& cdnsTable) {
        versions->SetProduct(product, versionsTable, cdnsTable);
        if (cdnHost_.empty()) return true;
        const std::string served = cdn_ + "/" + product;
        std::ofstream v(served + "/versions", std::ios::binary | std::ios::trunc);
        std::ofstream c(served + "/cdns", std::ios::binary | std::ios::trunc);
        v << versionsTable;
        c << cdnsTable;
        return static_cast<bool>(v.flush()) && static_cast<bool>(c.flush());
    }

    std::unique_ptr<platform_server::Server> server;
    std::unique_ptr<platform_server::VersionService> versions;
    std::unique_ptr<platform_server::IngestRoute> ingest;
    std::unique_ptr<platform_server::GeoRoute> geo;

private:
    std::string cdn_;
    std::string cdnHost_;
    platform::testing::TestIdentity tls_;
};

// The paths of `build` whose objects the ranged data requests fetched (an
// object counts when a request's range covers any byte of it).
inline std::set<std::string> FetchedPaths(const std::vector<platform_server::LogEntry>& requests,
                                          const make_build::Build& build,
                                          const std::string& cdnPath) {
    std::set<std::string> paths;
    for (const platform_server::LogEntry& r : requests) {
        uint64_t first = 0, last = 0;
        if (std::sscanf(r.range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) != 2)
            continue;
        for (const make_build::File& f : build.files) {
            if (f.eSize == 0) continue;
            char path[39];
            quonFormatCdnKeyPath(path, build.archives[f.archive]);
            if (r.path != "/" + cdnPath + "/data/" + path) continue;
            if (f.offset <= last && f.offset + uint64_t{f.eSize} > first) paths.insert(f.path);
        }
    }
    return paths;
}

}  // namespace korvalen_testing
