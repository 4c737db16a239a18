#include "quon/src/update/async_extract_compact_state.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/instance.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/testing/codec_fixtures.h"
#include "vesk/src/maintenance/extractor.h"
#include "wyx/src/wyx.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

uint64_t FolderBytes(const std::string& dir) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

// The files an extraction works on, their contents and outcomes.
struct Files {
    std::vector<std::unique_ptr<quonLooseFileRecord>> records;
    std::vector<std::vector<uint8_t>> contents;
    std::vector<quonLooseFileRecord*> List() const {
        std::vector<quonLooseFileRecord*> list;
        for (const auto& r : records) list.push_back(r.get());
        return list;
    }
};

// One extraction run over a main container in a folder of its own: the
// instance, the container, the loose-file storage and the outcomes.
class ExtractRun {
public:
    ExtractRun(const std::string& root, bool exclusive) : root_(root) {
        instance_.storageDirectory.Assign(root.c_str());
        wyxInstanceParams io;
        io_ = wyxCreate(&io, nullptr);
        instance_.ioContext = io_;
        instance_.CreateDefaultScheduler(2, 0, 0);
        const std::string dir = root + "/data";
        fs::create_directories(dir);
        quonDynamicContainerParams params;
        params.mode = exclusive ? QUON_DYNAMIC_READ_WRITE_EXCLUSIVE : QUON_DYNAMIC_READ_WRITE;
        params.directory = dir.c_str();
        params.ioInstance = io_;
        opened = quonOpenDynamicContainer(&instance_, nullptr, params, &main_);
        instance_.mainContainer = main_;
        instance_.containerAccessMode =
            exclusive ? QUON_ACCESS_READ_WRITE_EXCLUSIVE : QUON_ACCESS_READ_WRITE;
        install = root + "/install";
        storage.Initialize(&instance_, "prod", nullptr, install.c_str(), QUON_LOOSE_CONTAINERLESS,
                           nullptr, nullptr);
    }
    ~ExtractRun() {
        instance_.registry.CancelAll();
        storage.Close();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(main_);
    }

    // A file of `size` bytes, stored encoded in the main container unless
    // told otherwise.
    void Add(Files* files, size_t size, uint32_t seed, bool store = true) {
        auto content = quon_testing::MixedContent(size, seed);
        const quon_testing::EncodedFile file = quon_testing::Encode(content, "b:{16K*=z}");
        ASSERT_EQ(file.result, 0);
        auto record = std::make_unique<quonLooseFileRecord>();
        zcMD5(record->info.cKey, content.data(), static_cast<uint32_t>(content.size()));
        record->info.contentSize = static_cast<uint32_t>(content.size());
        std::memcpy(record->info.eKey, file.eKey, 16);
        record->info.encodedSize = static_cast<uint32_t>(file.bytes.size());
        record->info.eSpec = "b:{16K*=z}";
        record->info.eKeyLength = 16;
        record->path = "d" + std::to_string(seed % 3) + "/f" + std::to_string(seed) + ".bin";
        std::memcpy(record->storageKey.bytes, record->info.cKey, 16);
        if (store) {
            ASSERT_EQ(
                main_->ReserveAndWrite(&Key(*record), file.bytes.data(), record->info.encodedSize),
                0);
        }
        files->records.push_back(std::move(record));
        files->contents.push_back(std::move(content));
    }
    static const quonKey& Key(const quonLooseFileRecord& r) {
        return *reinterpret_cast<const quonKey*>(r.info.eKey);
    }
    bool Installed(const Files& files, size_t i) {
        return ReadFile(install + "/" + files.records[i]->path) == files.contents[i];
    }

    // Runs one extraction to its end; answers its result.
    quonResult Run(const std::vector<quonLooseFileRecord*>& list, uint32_t maxGiB,
                   uint64_t memory = 0x40000000, bool noStorage = false,
                   bool* compacted = nullptr) {
        results.clear();
        quonExtractCompactConfig config;
        config.storage = noStorage ? nullptr : &storage;
        config.records = list.data();
        config.count = static_cast<uint32_t>(list.size());
        config.memoryLimit = memory;
        config.maxDuplicateExtractionGiB = maxGiB;
        config.fileDone = FileDone;
        config.fileDoneArgument = this;
        uint64_t op = 0;
        quonAsyncExtractCompactState* state = nullptr;
        {
            auto launched =
                instance_.registry.Launch<quonAsyncExtractCompactState>(nullptr, nullptr);
            state = launched.object;
            state->AddRef();
            state->Configure(config);
            op = state->opId;
        }
        const quonResult r = instance_.registry.WaitForResult(nullptr, op);
        if (compacted) *compacted = state->UsesCompaction();
        state->Release();
        return r;
    }
    static void FileDone(void* self, quonLooseFileRecord* record, quonResult result) {
        auto* run = static_cast<ExtractRun*>(self);
        std::lock_guard<std::mutex> hold(run->lock);
        run->results[record] = result;
        if (run->killAfter > 0 && run->results.size() >= run->killAfter) raise(SIGKILL);
    }

    quonResult opened = 1;
    std::string install;
    quonLooseFileStorage storage;
    std::mutex lock;
    std::map<quonLooseFileRecord*, quonResult> results;
    size_t killAfter = 0;
    quonDynamicContainer* main_ = nullptr;

private:
    std::string root_;
    struct Io {
        wyxInstance* context = nullptr;
    };
    wyxInstance* io_ = nullptr;
    quonInstance instance_;
};

class ExtractCompact : public ::testing::Test {
protected:
    platform::ScopedTestRoot root_{"extract_compact"};
};

// The set-up checks, in order: no storage (3); a forced compaction without
// exclusive access (5); a forced compaction under 256 MiB (3). Below 256 MiB
// without forcing, the files are extracted all the same (no compaction).
TEST_F(ExtractCompact, ConfigurationChecks) {
    tarn::log::LogCapture log;
    ExtractRun shared(root_.str() + "/shared", false);
    ASSERT_EQ(shared.opened, 0);
    Files files;
    shared.Add(&files, 20000, 1);
    const auto list = files.List();
    EXPECT_EQ(shared.Run(list, 0, 0x40000000, true), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(shared.results.empty());
    EXPECT_EQ(shared.Run(list, 0), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_TRUE(
        log.Contains("Cannot force extraction compaction without exclusive container access."));

    ExtractRun exclusive(root_.str() + "/exclusive", true);
    ASSERT_EQ(exclusive.opened, 0);
    Files more;
    exclusive.Add(&more, 20000, 2);
    const auto list2 = more.List();
    EXPECT_EQ(exclusive.Run(list2, 0, 0x0FFFFFFF), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(log.Contains("Memory limit is too small for extraction state."));
    bool compacted = true;
    EXPECT_EQ(exclusive.Run(list2, 5, 0x0FFFFFFF, false, &compacted), 0);
    EXPECT_FALSE(compacted);
    EXPECT_TRUE(exclusive.Installed(more, 0));
    EXPECT_TRUE(log.Contains("Memory limit is too small for extraction compaction"));
}

// Without compaction: twelve files (more than the 8 run slots) decoded into
// the install directory; a file whose data is damaged is logged as bad data,
// removed from the container and handed back to the update with 8 (which
// downloads it), without failing the extraction.
TEST_F(ExtractCompact, ExtractsWithoutCompactionAndHandsBackBadData) {
    tarn::log::LogCapture log;
    ExtractRun run(root_.str(), false);
    ASSERT_EQ(run.opened, 0);
    Files files;
    for (uint32_t i = 0; i < 12; ++i) run.Add(&files, 30000 + i * 5000, i);
    // Damage the last block of file 4 in the container.
    quonLooseFileRecord& damaged = *files.records[4];
    std::vector<uint8_t> bytes(damaged.info.encodedSize);
    ASSERT_EQ(run.main_->ReadSpan(&ExtractRun::Key(damaged), bytes.data(), 0, bytes.size()), 0);
    bytes[bytes.size() - 5] ^= 0x77;
    ASSERT_EQ(run.main_->WriteSpan(&ExtractRun::Key(damaged), bytes.data(), 0, bytes.size()), 0);

    bool compacted = true;
    EXPECT_EQ(run.Run(files.List(), 5, 0x40000000, false, &compacted), 0);
    EXPECT_FALSE(compacted);
    ASSERT_EQ(run.results.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        if (i == 4) continue;
        EXPECT_EQ(run.results[files.records[i].get()], 0) << i;
        EXPECT_TRUE(run.Installed(files, i)) << i;
    }
    EXPECT_EQ(run.results[&damaged], QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log.Contains("Detected bad data attempting to extract "));
    EXPECT_FALSE(run.main_->IsFileResident(&ExtractRun::Key(damaged)));
}

// The compaction threshold: an extract list of exactly the duplicate size
// (1 GiB) extracts without compaction, one byte more with it. The sizes are
// the records' own (their data is not in the container, so each file is
// handed back for download).
TEST_F(ExtractCompact, CompactionBeginsOneByteAboveTheDuplicateSize) {
    tarn::log::LogCapture log;
    ExtractRun run(root_.str(), true);
    ASSERT_EQ(run.opened, 0);
    Files files;
    run.Add(&files, 20000, 1);
    run.Add(&files, 20000, 2);
    for (const uint64_t extra : {0ull, 1ull}) {
        SCOPED_TRACE(extra);
        Files fake;
        for (uint32_t i = 0; i < 2; ++i) {
            auto r = std::make_unique<quonLooseFileRecord>(*files.records[i]);
            r->info.eKey[0] ^= 0xFF;  // not in the container
            r->info.encodedSize = 0x20000000 + (i == 1 ? extra : 0);
            fake.records.push_back(std::move(r));
        }
        bool compacted = false;
        const quonResult r = run.Run(fake.List(), 1, 0x40000000, false, &compacted);
        EXPECT_EQ(compacted, extra == 1);
        EXPECT_TRUE(r == 0 || r == QUON_RESULT_CANCELLED) << unsigned(r);
        EXPECT_EQ(run.results.size(), 2u);
        for (const auto& [record, result] : run.results) EXPECT_NE(result, 0);
    }
    EXPECT_TRUE(
        log.Contains("Partial compaction will be used to extract 1073741825 bytes for 2 files."));
}

// A forced compaction over a container open exclusively: every file arrives
// whole in the install directory, the container gives up its keys and its
// archive shrinks.
TEST_F(ExtractCompact, PartialCompactionShrinksTheContainer) {
    ExtractRun run(root_.str(), true);
    ASSERT_EQ(run.opened, 0);
    Files files;
    for (uint32_t i = 0; i < 10; ++i) run.Add(&files, 200000 + i * 7000, i);
    Files kept;
    run.Add(&kept, 150000, 50);  // not extracted
    const uint64_t before = FolderBytes(root_.str() + "/data");
    bool compacted = false;
    EXPECT_EQ(run.Run(files.List(), 0, 0x40000000, false, &compacted), 0);
    EXPECT_TRUE(compacted);
    for (size_t i = 0; i < files.records.size(); ++i) {
        EXPECT_EQ(run.results[files.records[i].get()], 0) << i;
        EXPECT_TRUE(run.Installed(files, i)) << i;
        EXPECT_FALSE(run.main_->IsFileResident(&ExtractRun::Key(*files.records[i])));
    }
    EXPECT_TRUE(run.main_->IsFileResident(&ExtractRun::Key(*kept.records[0])));
    EXPECT_LT(FolderBytes(root_.str() + "/data"), before - 1000000);
}

// An extraction with compaction killed (SIGKILL) after a few files is
// completed by the next run: the files it had not finished are extracted,
// every file ends whole and the container holds none of those.
TEST(ExtractCompactKilled, TheNextRunCompletesIt) {
    platform::ScopedTestRoot root("extract_compact_killed");
    const std::string dir = root.str() + "/run";
    constexpr uint32_t kFiles = 24;
    {
        ExtractRun seed(dir, true);
        ASSERT_EQ(seed.opened, 0);
        Files files;
        for (uint32_t i = 0; i < kFiles; ++i) seed.Add(&files, 120000 + i * 3000, i);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ExtractRun run(dir, true);
        Files files;
        for (uint32_t i = 0; i < kFiles; ++i) run.Add(&files, 120000 + i * 3000, i, false);
        run.killAfter = kFiles / 3;
        run.Run(files.List(), 0);
        _exit(0);  // not reached when the kill came
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The killed writer's files can stay held for a moment after it is
    // reaped (the kernel tears its I/O ring down afterwards), so the
    // exclusive open may find the container locked at first.
    std::unique_ptr<ExtractRun> reopened;
    for (int attempt = 0; attempt < 500; ++attempt) {
        reopened = std::make_unique<ExtractRun>(dir, true);
        if (reopened->opened != QUON_RESULT_CONTAINER_LOCKED) break;
        reopened.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(reopened);
    ExtractRun& next = *reopened;
    ASSERT_EQ(next.opened, 0);
    Files files;
    std::vector<quonLooseFileRecord*> left;
    for (uint32_t i = 0; i < kFiles; ++i) next.Add(&files, 120000 + i * 3000, i, false);
    // What the planning would find: files not yet whole on disk whose data
    // the container still holds.
    size_t whole = 0;
    for (size_t i = 0; i < kFiles; ++i) {
        if (next.Installed(files, i)) {
            ++whole;
            continue;
        }
        ASSERT_TRUE(next.main_->IsFileResident(&ExtractRun::Key(*files.records[i]))) << i;
        left.push_back(files.records[i].get());
    }
    EXPECT_GE(whole, kFiles / 3);
    EXPECT_FALSE(left.empty());
    EXPECT_EQ(next.Run(left, 5), 0);
    for (size_t i = 0; i < kFiles; ++i) EXPECT_TRUE(next.Installed(files, i)) << i;
    // A file written whole just before the kill may keep its container copy
    // (the planning finds it complete on disk); the rest have left.
    for (quonLooseFileRecord* record : left)
        EXPECT_FALSE(next.main_->IsFileResident(&ExtractRun::Key(*record))) << record->path;
    EXPECT_FALSE(vskExtractorBackupExists((dir + "/data").c_str()));
}

}  // namespace
