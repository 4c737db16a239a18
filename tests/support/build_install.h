#pragma once

// Installs made builds into an install folder through the library's build
// update entry point, against the platform server on loopback: the builds'
// CDN tree, the server with two nodes, instances over one storage folder,
// the update, and the checks of the install folder and of the request log.
// Used by the end-to-end install test and its benchmark (no test framework
// here).

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/test_root.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/instance.h"
#include "quon/src/update/async_build_update_state.h"
#include "tests/support/install_tree.h"
#include "tests/support/loopback_cdn.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "wyx/src/wyx.h"

namespace korvalen_testing {

class BuildInstall {
public:
    static constexpr const char* kESpec = "b:{256K*=z}";

    explicit BuildInstall(const std::string& rootName)
        : root_(rootName), cdn_(root_.str() + "/cdn") {
        std::filesystem::create_directories(cdn_);
        server = std::make_unique<platform_server::Server>(cdn_);
        for (int i = 0; i < 2; ++i) {
            const uint32_t l = server->AddListener();
            urls_.push_back("http://node" + std::to_string(l) +
                            ".test:" + std::to_string(server->Port(l)));
        }
        for (const std::string& u : urls_) pointers_.push_back(u.c_str());
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
    }
    ~BuildInstall() {
        DestroyInstance();
        if (wyx_) wyxDestroy(wyx_);
    }

    std::string Folder(const char* name) const { return root_.str() + "/" + name; }
    std::string InstallFolder() const { return Folder("install"); }
    std::string StorageFolder() const { return Folder("storage"); }

    // Writes `files` into the input folder `name` and makes build `id` of
    // them on the CDN tree (every build under the same product folder);
    // false with `error` set on failure. The input folder is removed after.
    bool Make(const InstallTree::Files& files, const char* name, uint32_t id,
              make_build::Build* build, std::string* error) {
        make_build::Options options;
        options.input = Folder(name);
        options.output = cdn_;
        options.cdnPath = "prod";
        options.eSpec = eSpec;
        options.buildId = id;
        options.archiveSizeCap = archiveSizeCap;
        InstallTree::Write(options.input, files);
        const bool ok = make_build::MakeBuild(options, build, error);
        std::filesystem::remove_all(options.input);
        return ok;
    }

    // A new instance of `build` over the storage folder, initialised; the
    // instance makes the build's manifests resident itself when asked.
    quonResult NewInstance(const make_build::Build& build, bool manifestsResident) {
        DestroyInstance();
        storage_ = StorageFolder();
        params_ = quonInstanceParams();
        params_.storageDirectory = storage_.c_str();
        params_.buildConfigKey = build.buildConfigKey;
        korvalen_testing::UseLoopbackCdn(&params_, build.cdnConfigKey, pointers_.data(), static_cast<uint32_t>(pointers_.size()));
        params_.ioContext = wyx_;
        params_.taskThreadCount = 2;
        params_.makeAllManifestsResident = manifestsResident;
        params_.maxConcurrentDownloadRequests = maxConcurrentDownloadRequests;
        params_.downloaderTickCallback = downloaderTickCallback;
        params_.downloaderTickUserData = downloaderTickUserData;
        const uint64_t op = quonCreateInstance(&instance, &params_);
        return quonGetAsyncOpResult(instance, nullptr, op);
    }
    void DestroyInstance() {
        if (instance) quonDestroyInstance(instance);
        instance = nullptr;
    }

    // The parameters of a build update of the instance's build into the
    // install folder, from `base` (all zero: none).
    quonBuildUpdateParams UpdateParams(const quonKey& base = quonKey{}, uint32_t flags = 0) {
        install_ = InstallFolder();
        quonBuildUpdateParams p;
        p.threadCount = 2;
        p.targetTagQuery = "";
        p.installDirectory = install_.c_str();
        p.name = "bts";
        p.baseBuildKey = base;
        p.updateFlags = flags;
        return p;
    }
    // One such update, to its end.
    quonResult Install(const quonKey& base = quonKey{}, uint32_t flags = 0) {
        const quonBuildUpdateParams p = UpdateParams(base, flags);
        return quonGetAsyncOpResult(instance, nullptr, quonStartBuildUpdate(instance, &p));
    }

    // The folder holds exactly `files` (no other file), each with its bytes;
    // empty text when it does, else what differs.
    static std::string CompareFolder(const std::string& folder, const InstallTree::Files& files) {
        namespace fs = std::filesystem;
        std::string problems;
        size_t reported = 0;
        auto note = [&](const std::string& what) {
            if (++reported <= 10) problems += what + "\n";
        };
        std::set<std::string> seen;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory()) continue;
            const std::string rel = fs::relative(it->path(), folder).generic_string();
            if (!it->is_regular_file() || files.count(rel) == 0)
                note("not in the build: " + rel);
            else
                seen.insert(rel);
        }
        if (ec) note("cannot walk " + folder + ": " + ec.message());
        std::string want, got;
        for (const auto& [path, entry] : files) {
            if (seen.count(path) == 0) {
                note("missing: " + path);
                continue;
            }
            InstallTree::Content(entry, &want);
            std::ifstream in(folder + "/" + path, std::ios::binary);
            std::error_code sizeError;
            got.resize(fs::file_size(folder + "/" + path, sizeError));
            in.read(got.data(), static_cast<std::streamsize>(got.size()));
            if (sizeError || !in || got != want)
                note("differs: " + path + " (" + std::to_string(got.size()) + " bytes, want " +
                     std::to_string(want.size()) + ")");
        }
        if (reported > 10) problems += std::to_string(reported - 10) + " more\n";
        return problems;
    }

    // Every request the server answered since the last ClearLog.
    std::vector<platform_server::LogEntry> Requests() const {
        server->WaitForRequests(server->RequestCount(), std::chrono::seconds(30));
        return server->Log();
    }
    // The data requests among them (CDN index files excluded).
    std::vector<platform_server::LogEntry> DataRequests() const {
        std::vector<platform_server::LogEntry> out;
        for (const auto& e : Requests())
            if (e.path.find("/data/") != std::string::npos &&
                e.path.find(".index") == std::string::npos)
                out.push_back(e);
        return out;
    }
    void ClearLog() {
        server->WaitForRequests(server->RequestCount(), std::chrono::seconds(30));
        server->ClearLog();
    }

    // The objects of `build` that the requests fetched: empty text when the
    // requests are, byte for byte, the objects whose e-keys are in `want`
    // (each whole and once, nothing else), else what differs.
    static std::string CompareRequests(const std::vector<platform_server::LogEntry>& requests,
                                       const make_build::Build& build,
                                       const std::set<std::string>& want) {
        struct Object {
            uint32_t offset, size;
            std::string eKey;
        };
        // Each archive's content objects, by offset.
        std::map<std::string, std::vector<Object>> archives;
        std::set<std::string> placed;
        for (const make_build::File& f : build.files) {
            if (f.eSize == 0 || !placed.insert(make_build::KeyHex(f.eKey)).second) continue;
            char path[39];
            quonFormatCdnKeyPath(path, build.archives[f.archive]);
            archives["/prod/data/" + std::string(path)].push_back(
                {f.offset, f.eSize, make_build::KeyHex(f.eKey)});
        }
        for (auto& [path, objects] : archives)
            std::sort(objects.begin(), objects.end(),
                      [](const Object& a, const Object& b) { return a.offset < b.offset; });
        std::string problems;
        std::map<std::string, int> fetched;
        for (const auto& r : requests) {
            uint64_t first = 0, last = 0;
            const auto objects = archives.find(r.path);
            if (objects == archives.end() ||
                std::sscanf(r.range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) != 2 ||
                last < first) {
                problems += "not a range of an archive: " + r.path + " " + r.range + "\n";
                continue;
            }
            if (r.bytesSent != last - first + 1 || r.aborted)
                problems += "answer cut short: " + r.path + " " + r.range + "\n";
            // The range must be objects end to end.
            uint64_t at = first;
            for (const Object& o : objects->second) {
                if (o.offset + uint64_t{o.size} <= first || o.offset > last) continue;
                if (o.offset != at || o.offset + uint64_t{o.size} - 1 > last) break;
                ++fetched[o.eKey];
                at += o.size;
            }
            if (at != last + 1)
                problems += "range holds more than whole objects: " + r.path + " " + r.range + "\n";
        }
        for (const auto& [key, times] : fetched) {
            if (want.count(key) == 0) problems += "fetched, not wanted: " + key + "\n";
            if (times > 1) problems += "fetched " + std::to_string(times) + " times: " + key + "\n";
        }
        for (const std::string& key : want)
            if (fetched.count(key) == 0) problems += "wanted, not fetched: " + key + "\n";
        return problems;
    }

    uint64_t archiveSizeCap = 256ull << 20;  // bytes of objects per CDN archive
    std::string eSpec = kESpec;              // how the next builds' files are encoded
    // Given to the next instance.
    uint32_t maxConcurrentDownloadRequests = 32;
    quonDownloaderTickCallback downloaderTickCallback = nullptr;
    void* downloaderTickUserData = nullptr;
    std::unique_ptr<platform_server::Server> server;
    quonInstance* instance = nullptr;

private:
    platform::ScopedTestRoot root_;
    std::string cdn_;
    std::vector<std::string> urls_;
    std::vector<const char*> pointers_;
    wyxInstance* wyx_ = nullptr;
    std::string storage_;
    std::string install_;
    quonInstanceParams params_;
};

}  // namespace korvalen_testing
