// Streaming a block-table file through the container file streamer against
// decoding the same file in memory with the one-shot decoder, in one run.
// The file: 1 GiB of content encoded with "b:256K*=z:{6,15}" (256 KiB zlib
// blocks, about 2:1); the streamer gets it in 64 KiB pieces, checks every
// block's MD5 and stores the blocks in the instance's main container, a
// dynamic container made empty before each run; the decoder checks
// the same hashes and inflates the whole file. Each iteration runs both once,
// in alternating order; "stream_MBps" and "decode_MBps" count encoded bytes
// per second, and "speed_ratio" is the median over the pairs of decode time /
// stream time (the target is at least 0.8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "core/zc/zc_test_folder.h"
#include "quon/src/codec/decode.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/file_streamer/container_file_streamer.h"
#include "quon/src/instance.h"
#include "quon/src/memory.h"

namespace {

constexpr uint32_t kContentSize = 1u << 30;
constexpr uint32_t kPiece = 64 * 1024;
const char* const kESpec = "b:256K*=z:{6,15}";

struct File {
    std::vector<uint8_t> bytes;
    quonFileInfo info{};
};

// Compressible content (about 2:1), encoded once.
const File& TheFile() {
    static const File file = [] {
        File f;
        std::vector<uint8_t> content(kContentSize);
        std::mt19937 random(42);
        size_t i = 0;
        while (i < content.size()) {
            const size_t run = 1 + random() % 32;
            const uint8_t value = static_cast<uint8_t>(random());
            const bool repeat = random() % 2;
            for (size_t k = 0; k < run && i < content.size(); ++k, ++i) {
                content[i] = repeat ? value : static_cast<uint8_t>(random());
            }
        }
        quonFileEncoder encoder(content.data(), kContentSize, kESpec, nullptr, nullptr, nullptr,
                                false);
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (encoder.Encode(&data, &size, f.info.eKey) == QUON_RESULT_SUCCESS) {
            f.bytes.assign(data, data + size);
            quonGetTemporaryAllocator()->Free(data);
        }
        f.info.contentSize = kContentSize;
        f.info.encodedSize = size;
        f.info.eSpec = kESpec;
        f.info.eKeyLength = 16;
        return f;
    }();
    return file;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_StreamIntoContainerVsDecode(benchmark::State& state) {
    const File& file = TheFile();
    if (file.bytes.empty()) {
        state.SkipWithError("encoding failed");
        return;
    }
    quonInstance instance;
    instance.buildConfig.clientVersion = quonVersion{3, 0, 0};
    zcTestFolder folder;
    const std::string directory = folder / "container";
    // Opened afresh (truncated) for each run, outside the timed part.
    auto reopen = [&] {
        quonDestroyContainer(instance.mainContainer);
        instance.mainContainer = nullptr;
        quonDynamicContainerParams params;
        params.mode = QUON_DYNAMIC_TRUNCATE;
        params.directory = directory.c_str();
        quonDynamicContainer* container = nullptr;
        if (quonOpenDynamicContainer(&instance, nullptr, params, &container) != 0) return false;
        instance.mainContainer = container;
        return true;
    };
    // Completions run at once on the streaming thread.
    instance.taskScheduler = quonCreateUserTaskScheduler(
        [](void*, quonTaskFunction task, void* data, uint32_t) { task(data); }, nullptr, nullptr,
        nullptr);
    std::vector<uint8_t> decoded(kContentSize);
    quonResult streamed = 0xFF;
    auto complete = [](void* user, quonResult result, const quonSpan*, uint32_t, uint32_t) {
        *static_cast<quonResult*>(user) = result;
    };

    auto stream = [&] {
        quonContainerFileStreamer streamer;
        if (streamer.PrepareFile(&instance, &file.info, complete, nullptr, &streamed, nullptr) !=
            0) {
            return false;
        }
        for (uint32_t at = 0; at < file.info.encodedSize; at += kPiece) {
            const uint32_t n = std::min(kPiece, file.info.encodedSize - at);
            streamer.OnData(file.bytes.data() + at, n);
        }
        streamer.Finish();
        return streamed == QUON_RESULT_SUCCESS;
    };
    auto decode = [&] {
        std::vector<uint8_t> input = file.bytes;  // the decoder may work in place
        const auto start = std::chrono::steady_clock::now();
        const quonResult r =
            quonDecodeFile(decoded.data(), kContentSize, input.data(), file.info.encodedSize,
                           file.info.eKey, kESpec, 16, false, nullptr, nullptr, true, nullptr);
        return std::pair{r == QUON_RESULT_SUCCESS, Seconds(start)};
    };

    std::vector<double> ratios, streamSeconds, decodeSeconds;
    bool streamFirst = true;
    for (auto _ : state) {
        double streamTime = 0, decodeTime = 0;
        bool ok = true;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == streamFirst) {
                ok = reopen() && ok;
                const auto start = std::chrono::steady_clock::now();
                ok = stream() && ok;
                streamTime = Seconds(start);
            } else {
                const auto [decodedOk, seconds] = decode();
                ok = decodedOk && ok;
                decodeTime = seconds;
            }
        }
        streamFirst = !streamFirst;
        if (!ok) {
            state.SkipWithError("failed");
            break;
        }
        state.SetIterationTime(streamTime);
        streamSeconds.push_back(streamTime);
        decodeSeconds.push_back(decodeTime);
        ratios.push_back(decodeTime / streamTime);
    }
    const double megabytes = file.info.encodedSize / 1e6;
    state.counters["stream_MBps"] = megabytes / Median(streamSeconds);
    state.counters["decode_MBps"] = megabytes / Median(decodeSeconds);
    state.counters["speed_ratio"] = Median(ratios);
    quonDestroyContainer(instance.mainContainer);
    instance.mainContainer = nullptr;
}
BENCHMARK(BM_StreamIntoContainerVsDecode)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
