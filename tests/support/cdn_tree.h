#pragma once

// A made build of many files on the platform server and an instance that
// fetches from it: a scheduler, the download queue over two listeners, the
// build's CDN indices (when loaded) and a memory or a dynamic main container.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/test_root.h"
#include "quon/src/codec/decode.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/instance.h"
#include "tests/support/cdn_downloads.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "wyx/src/wyx.h"

namespace korvalen_testing {

// Content that compresses somewhat: runs of letters from a small alphabet.
inline std::string FileContent(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n;) {
        const char c = static_cast<char>('a' + random() % 20);
        for (size_t run = 1 + random() % 4; run > 0 && i < n; --run) s[i++] = c;
    }
    return s;
}

class CdnTree {
public:
    // `sizes` gives one input file per entry ("f00000" ...), encoded with
    // `eSpec`, packed into archives of at most `archiveCap` bytes.
    CdnTree(const std::string& rootName, const std::vector<size_t>& sizes, const std::string& eSpec,
            uint64_t archiveCap = 256ull << 20)
        : root_(rootName.c_str()) {
        namespace fs = std::filesystem;
        options.input = root_.str() + "/input";
        options.output = root_.str() + "/cdn";
        options.cdnPath = "prod";
        options.eSpec = eSpec;
        options.archiveSizeCap = archiveCap;
        fs::create_directories(options.input);
        for (size_t i = 0; i < sizes.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "f%05zu", i);
            contents[name] = FileContent(sizes[i], static_cast<uint32_t>(i + 1));
            std::ofstream(options.input + "/" + name, std::ios::binary) << contents[name];
        }
        std::string error;
        ok = make_build::MakeBuild(options, &build, &error);
        EXPECT_TRUE(ok) << error;
        for (const make_build::File& f : build.files) {
            quonFileInfo info{};
            std::memcpy(info.cKey, f.cKey.bytes, 16);
            std::memcpy(info.eKey, f.eKey.bytes, 16);
            info.contentSize = static_cast<uint32_t>(f.cSize);
            info.encodedSize = f.eSize;
            info.eKeyLength = 16;
            files.push_back(info);
        }
        // The e-spec texts live in the build's records.
        for (size_t i = 0; i < files.size(); ++i) files[i].eSpec = build.files[i].eSpec.c_str();
        server = std::make_unique<platform_server::Server>(options.output);
        a = server->AddListener();
        b = server->AddListener();
        instance = std::make_unique<quonInstance>();
        instance->storageDirectory.Assign((root_.str() + "/storage").c_str());
        EXPECT_EQ(instance->CreateDefaultScheduler(2, 0, 0), 0);
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
        instance->ioContext = wyx_;
    }
    ~CdnTree() {
        if (instance) instance->registry.CancelAll();
        if (instance) instance->downloadQueue.Shutdown();
        CloseContainer();
        instance.reset();
        if (wyx_) wyxDestroy(wyx_);
    }

    void UseMemoryContainer() {
        CloseContainer();
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        instance->mainContainer = new (block) quonMemoryContainer();
    }
    // A dynamic container under the storage folder ("data").
    quonResult UseDynamicContainer() {
        CloseContainer();
        const std::string directory = root_.str() + "/storage/data";
        std::filesystem::create_directories(directory);
        quonDynamicContainerParams params;
        params.directory = directory.c_str();
        params.ioInstance = wyx_;
        quonDynamicContainer* container = nullptr;
        const quonResult r =
            quonOpenDynamicContainer(instance.get(), &instance->statsSink, params, &container);
        instance->mainContainer = container;
        return r;
    }
    void CloseContainer() {
        if (instance && instance->mainContainer) {
            quonDestroyContainer(instance->mainContainer);
            instance->mainContainer = nullptr;
        }
    }

    // Starts the download queue over both listeners.
    void StartDownloads() {
        ASSERT_EQ(
            StartCdnDownloads(instance.get(), build.cdnConfigKey, *server, {a, b}, &downloads_), 0);
    }
    // Loads the build's CDN indices into the instance, then clears the log.
    void LoadIndices() {
        ASSERT_EQ(LoadCdnIndices(instance.get(), build.cdnConfigKey), 0);
        server->WaitForRequests(server->RequestCount(), std::chrono::seconds(30));
        earlierArrivals = server->RequestCount();
        server->ClearLog();
    }

    // The data requests the server answered (index downloads excluded),
    // once every request that arrived is logged.
    std::vector<platform_server::LogEntry> DataRequests() {
        server->WaitForRequests(server->RequestCount(), std::chrono::seconds(30));
        std::vector<platform_server::LogEntry> out;
        for (const auto& e : server->Log())
            if (e.path.find("/data/") != std::string::npos &&
                e.path.find(".index") == std::string::npos)
                out.push_back(e);
        return out;
    }
    // The server path of a file's archive.
    std::string ArchivePath(size_t file) const {
        char keyPath[39];
        quonFormatCdnKeyPath(keyPath, build.archives[build.files[file].archive]);
        return "/prod/data/" + std::string(keyPath);
    }

    // Whether the main container holds the file whole and its stored bytes
    // decode to the input file's content.
    bool StoredAndDecodes(size_t i) {
        const quonFileInfo& f = files[i];
        quonKey key;
        std::memcpy(key.bytes, f.eKey, 16);
        quonContainer* c = instance->mainContainer;
        if (!c->IsFileResident(&key)) return false;
        std::vector<uint8_t> stored(f.encodedSize);
        if (c->ReadSpan(&key, stored.data(), 0, f.encodedSize) != 0) return false;
        std::vector<uint8_t> decoded(f.contentSize);
        if (quonDecodeFile(decoded.data(), f.contentSize, stored.data(), f.encodedSize, f.eKey,
                           f.eSpec, 16, false, nullptr, nullptr, true, nullptr) != 0)
            return false;
        const std::string& want = contents[build.files[i].path];
        return std::string(decoded.begin(), decoded.end()) == want;
    }
    std::string Root() const { return root_.str(); }

private:
    platform::ScopedTestRoot root_;

public:
    bool ok = false;
    make_build::Options options;
    make_build::Build build;
    std::map<std::string, std::string> contents;  // by relative path
    std::vector<quonFileInfo> files;              // in the build's file order
    std::unique_ptr<platform_server::Server> server;
    uint32_t a = 0, b = 0;
    size_t earlierArrivals = 0;  // requests before the log was last cleared
    std::unique_ptr<quonInstance> instance;

private:
    wyxInstance* wyx_ = nullptr;
    CdnDownloadParams downloads_;
};

}  // namespace korvalen_testing
