// Random 64 KiB reads of one file's content through the file read state:
// from a warm main container, and from the CDN on loopback (the platform
// server serving a made build, nothing kept between reads), against pread
// of the same bytes from the plain decoded file, in one run.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/test_root.h"
#include "quon/src/async_state/async_cdn_index_initialize_state.h"
#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/instance.h"
#include "tests/support/loopback_cdn.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "wyx/src/wyx.h"

namespace {

// Measures reads at random offsets through the instance's read state and through pread. Fixture
// makes a build of one file, cuts the encoded file out of its archive, serves the build on
// loopback and connects an instance to it, with the CDN index loaded before the first read.
// BM_RandomReads picks the source by its argument: it fills the main container up front, closes it
// before each read, or bypasses the instance. Each source starts from the same seed and so follows
// the same sequence of offsets.
constexpr uint32_t kContentSize = 4u << 20;
constexpr uint32_t kReadSize = 64u << 10;
// Used both to encode the file and to describe it in each read, so the two cannot disagree.
const char* const kESpec = "b:{64K*=z}";

// One build, one server and one instance for the whole run.
struct Fixture {
    // The order matters: the build must exist before the server is pointed at it, and the
    // scheduler, download queue and I/O context must be set before the index load is launched. A
    // failed build or index load aborts, since the reads need both.
    Fixture() : root("file_read_bench") {
        namespace fs = std::filesystem;
        fs::create_directories(root.str() + "/input");
        std::mt19937 random(5);
        content.resize(kContentSize);
        // Sixteen different letters carry 4 bits per byte, so the content can be compressed.
        for (char& c : content) c = static_cast<char>('a' + random() % 16);
        plainPath = root.str() + "/input/file";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the build reads it.
        std::ofstream(plainPath, std::ios::binary) << content;
        make_build::Options options;
        options.input = root.str() + "/input";
        options.output = root.str() + "/cdn";
        options.cdnPath = "prod";
        options.eSpec = kESpec;
        std::string error;
        if (!make_build::MakeBuild(options, &build, &error)) abort();
        file = build.files[0];
        char keyPath[39];
        quonFormatCdnKeyPath(keyPath, build.archives[file.archive]);
        std::ifstream in(options.output + "/prod/data/" + keyPath, std::ios::binary);
        const std::string archive((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        // The archive can hold more than this file, whose encoded bytes are the eSize bytes from
        // its offset.
        encoded.assign(archive.begin() + file.offset, archive.begin() + file.offset + file.eSize);

        server = std::make_unique<platform_server::Server>(options.output);
        url = "http://node0.test:" + std::to_string(server->Port(server->AddListener()));
        // Points into `url`, which is a member for that reason and must not change afterwards.
        urls[0] = url.c_str();
        instance = std::make_unique<quonInstance>();
        instance->storageDirectory.Assign((root.str() + "/storage").c_str());
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        container = new (block) quonMemoryContainer();
        instance->mainContainer = container;
        instance->CreateDefaultScheduler(2, 0, 0);
        korvalen_testing::UseLoopbackCdn(&params, build.cdnConfigKey, urls, 1);
        instance->downloadQueue.Initialize(&params);
        wyxInstanceParams io;
        wyx = wyxCreate(&io, nullptr);
        instance->ioContext = wyx;
        uint64_t op = 0;
        {
            auto state =
                instance->registry.Launch<quonAsyncCdnIndexInitializeState>(nullptr, nullptr);
            state.object->Start(build.cdnConfigKey, &instance->cdnIndexSet, nullptr, nullptr,
                                quonCdnIndexReadMode::MemoryFetch);
            op = state.object->opId;
        }
        if (instance->registry.WaitForResult(nullptr, op) != 0) abort();
        // Random reads would otherwise be served by the recent-read cache.
        instance->recentReadCache.enabled = false;
        plain = open(plainPath.c_str(), O_RDONLY);
    }
    // The instance goes before the I/O context, because it holds a raw pointer to it.
    ~Fixture() {
        close(plain);
        instance->registry.CancelAll();
        instance.reset();
        wyxDestroy(wyx);
    }

    // Stores the encoded bytes under the encoded key, so reads from the warm container still have
    // to decode.
    void StoreAll() {
        container->Reserve(&file.eKey, file.eSize);
        container->WriteSpan(&file.eKey, encoded.data(), 0, file.eSize);
    }
    // Launches one read and blocks until it ends, so `out` only has to stay valid during the call.
    // It needs room for kReadSize bytes; the offset counts decoded bytes, and 0 means success.
    quonResult Read(uint32_t offset, uint8_t* out) {
        quonFileTarget t{};
        std::memcpy(t.cKey, file.cKey.bytes, 16);
        std::memcpy(t.eKey, file.eKey.bytes, 16);
        t.cSize = static_cast<uint32_t>(file.cSize);
        t.eSize = file.eSize;
        t.eSpec = kESpec;
        t.keyBytes = 16;
        uint64_t op = 0;
        {
            auto state = instance->registry.Launch<quonAsyncFileReadState>(nullptr, nullptr);
            state.object->Setup(t, out, offset, kReadSize, 0, false);
            op = state.object->opId;
        }
        return instance->registry.WaitForResult(nullptr, op);
    }

    platform::ScopedTestRoot root;
    std::string content, plainPath, url;
    const char* urls[1] = {};
    make_build::Build build;
    make_build::File file;
    std::vector<uint8_t> encoded;
    std::unique_ptr<platform_server::Server> server;
    quonInstanceParams params;
    std::unique_ptr<quonInstance> instance;
    quonMemoryContainer* container = nullptr;
    wyxInstance* wyx = nullptr;
    int plain = -1;
};

// Built on the first call and shared by all sources, so what one leaves in the container is still
// there for the next.
Fixture& Get() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

void Report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kReadSize);
}

// 0: warm container, 1: CDN, 2: pread of the plain file.
void BM_RandomReads(benchmark::State& state) {
    Fixture& f = Get();
    std::mt19937 random(11);
    std::vector<uint8_t> out(kReadSize);
    const int source = static_cast<int>(state.range(0));
    // Runs before the timed loop. The library may call this function several times while it looks
    // for an iteration count, and the container is then filled again.
    if (source == 0) f.StoreAll();
    for (auto _ : state) {
        // Offsets stay below 4,194,304 - 65,536 = 4,128,768, so a full read always fits in the
        // file. Most offsets are not on a block boundary: a read at 100,000 ends at 165,535 and
        // needs blocks 1 and 2.
        const uint32_t offset = random() % (kContentSize - kReadSize);
        if (source == 1) {
            state.PauseTiming();
            // Repeated before every read, so that data kept from the previous one cannot serve it,
            // and with the clock paused, so that only the read is timed.
            f.container->Close();
            state.ResumeTiming();
        }
        if (source == 2) {
            // Fewer bytes than asked for is a failure too.
            if (pread(f.plain, out.data(), kReadSize, offset) != kReadSize)
                state.SkipWithError("short pread");
        } else if (f.Read(offset, out.data()) != 0) {
            state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    Report(state);
}
// Wall time, because the calling thread mostly waits while the reads are worked on elsewhere; its
// own CPU time would leave that out.
BENCHMARK(BM_RandomReads)->ArgName("container0_cdn1_pread2")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
