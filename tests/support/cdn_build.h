#pragma once

// A made build on the platform server and an instance that reads it: a
// memory main container, a scheduler thread, the download queue over two
// listeners of the server, and (when asked) the CDN index set loaded from
// the build, so that files are found in their archives.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/test_root.h"
#include "quon/src/async_state/async_cdn_index_initialize_state.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/instance.h"
#include "tests/support/loopback_cdn.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "wyx/src/wyx.h"

namespace korvalen_testing {

// Compressible text: letters from a small alphabet.
inline std::string CompressibleText(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + random() % 16);
    return s;
}

class CdnBuild {
public:
    // One input file of `content` encoded with `eSpec`.
    CdnBuild(const std::string& rootName, const std::string& content, const std::string& eSpec)
        : root_(rootName.c_str()), content(content), eSpec(eSpec) {
        namespace fs = std::filesystem;
        fs::create_directories(root_.str() + "/input");
        std::ofstream(root_.str() + "/input/file", std::ios::binary) << content;
        make_build::Options options;
        options.input = root_.str() + "/input";
        options.output = root_.str() + "/cdn";
        options.cdnPath = "prod";
        options.eSpec = eSpec;
        std::string error;
        ok = make_build::MakeBuild(options, &build, &error);
        EXPECT_TRUE(ok) << error;
        if (!ok || build.files.size() != 1) return;
        file = build.files[0];
        char keyPath[39];
        quonFormatCdnKeyPath(keyPath, build.archives[file.archive]);
        std::ifstream in(options.output + "/prod/data/" + keyPath, std::ios::binary);
        const std::string archive((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        encoded.assign(archive.begin() + file.offset, archive.begin() + file.offset + file.eSize);
        header = quonEncodingHeaderCreate(file.eKey.bytes, 16, encoded.data(), file.eSize,
                                          &headerSize, nullptr);
        if (header) {
            blockOffsets.push_back(headerSize);
            for (uint32_t i = 0; i < header->blockCount; ++i)
                blockOffsets.push_back(blockOffsets.back() + header->blocks[i].encodedSize);
        }
        server = std::make_unique<platform_server::Server>(options.output);
        a = server->AddListener();
        b = server->AddListener();
        instance = std::make_unique<quonInstance>();
        instance->storageDirectory.Assign((root_.str() + "/storage").c_str());
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        container = new (block) quonMemoryContainer();
        instance->mainContainer = container;
        EXPECT_EQ(instance->CreateDefaultScheduler(1, 0, 0), 0);
    }
    ~CdnBuild() {
        if (instance) instance->registry.CancelAll();
        instance.reset();
        if (wyx_) wyxDestroy(wyx_);
        quonEncodingHeaderDestroy(header);
    }

    // Starts the download queue over both listeners.
    void StartDownloads() {
        for (uint32_t l : {a, b})
            urls_.push_back("http://node" + std::to_string(l) +
                            ".test:" + std::to_string(server->Port(l)));
        for (const std::string& u : urls_) pointers_.push_back(u.c_str());
        korvalen_testing::UseLoopbackCdn(&params_, build.cdnConfigKey, pointers_.data(), static_cast<uint32_t>(pointers_.size()));
        ASSERT_EQ(instance->downloadQueue.Initialize(&params_), 0);
    }
    // Loads the CDN indices of the build into the instance (downloaded,
    // kept in memory); then clears the server's request log.
    void LoadIndices() {
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
        instance->ioContext = wyx_;
        uint64_t op = 0;
        {
            auto state =
                instance->registry.Launch<quonAsyncCdnIndexInitializeState>(nullptr, nullptr);
            state.object->Start(build.cdnConfigKey, &instance->cdnIndexSet, nullptr, nullptr,
                                quonCdnIndexReadMode::MemoryFetch);
            op = state.object->opId;
        }
        ASSERT_EQ(instance->registry.WaitForResult(nullptr, op), 0);
        server->WaitForRequests(server->RequestCount(), std::chrono::seconds(30));
        server->ClearLog();
    }

    quonFileInfo Info() const {
        quonFileInfo info{};
        std::memcpy(info.cKey, file.cKey.bytes, 16);
        std::memcpy(info.eKey, file.eKey.bytes, 16);
        info.contentSize = static_cast<uint32_t>(file.cSize);
        info.encodedSize = file.eSize;
        info.eSpec = eSpec.c_str();
        info.eKeyLength = 16;
        return info;
    }
    // The encoded span of blocks [first, end).
    quonSpan ESpan(uint32_t first, uint32_t end) const {
        return {blockOffsets[first], blockOffsets[end] - blockOffsets[first]};
    }
    // The test's own root folder.
    std::string Root() const { return root_.str(); }
    bool Resident(quonSpan span) { return container->IsSpanResident(&file.eKey, span); }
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

private:
    platform::ScopedTestRoot root_;

public:
    bool ok = false;
    std::string content;
    std::string eSpec;
    make_build::Build build;
    make_build::File file;
    std::vector<uint8_t> encoded;  // the file's object
    quonEncodingHeader* header = nullptr;
    uint32_t headerSize = 0;
    std::vector<uint32_t> blockOffsets;  // of each block, then the end
    std::unique_ptr<platform_server::Server> server;
    uint32_t a = 0, b = 0;
    std::unique_ptr<quonInstance> instance;
    quonMemoryContainer* container = nullptr;

private:
    wyxInstance* wyx_ = nullptr;
    std::vector<std::string> urls_;
    std::vector<const char*> pointers_;
    quonInstanceParams params_;
};

}  // namespace korvalen_testing
