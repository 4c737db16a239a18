#include "quon/src/loose_file/loose_file_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"
#include "vesk/src/trie_directory_container.h"
#include "wyx/src/wyx.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

quonKey Key(uint8_t seed) {
    quonKey key;
    for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(seed + i);
    return key;
}

std::string Pid() {
    return std::to_string(getpid());
}

TEST(LooseFileUtils, PathHashAndResidencyKeyIgnoreLetterCase) {
    // FNV-1a 32 of the lowered bytes; only ASCII capitals are lowered.
    const struct {
        const char* path;
        uint32_t hash;
    } table[] = {
        {"", 2166136261u},  // the offset basis
        {"a", 0xE40C292Cu}, {"A", 0xE40C292Cu}, {"foobar", 0xBF9CF968u}, {"FooBar", 0xBF9CF968u},
    };
    for (const auto& row : table) EXPECT_EQ(quonHashPathNoCase(row.path), row.hash) << row.path;
    EXPECT_EQ(quonHashPathNoCase("Data/File.TXT"), quonHashPathNoCase("data/file.txt"));
    EXPECT_NE(quonHashPathNoCase("data/file.txt"), quonHashPathNoCase("data/file.txu"));
    EXPECT_NE(quonHashPathNoCase("\xC3\x84"), quonHashPathNoCase("\xC3\xA4"));  // not ASCII
    const quonKey content = Key(1);
    const quonKey a = quonComputeResidencyKey(content.bytes, "Data/File.TXT");
    EXPECT_EQ(memcmp(a.bytes, quonComputeResidencyKey(content.bytes, "data/file.txt").bytes, 16),
              0);
    EXPECT_NE(memcmp(a.bytes, quonComputeResidencyKey(content.bytes, "data/other.txt").bytes, 16),
              0);
    // A path longer than any path buffer is hashed whole, not cut.
    const std::string longA(2000, 'a');
    const std::string longB = longA + "b";
    EXPECT_NE(memcmp(quonComputeResidencyKey(content.bytes, longA.c_str()).bytes,
                     quonComputeResidencyKey(content.bytes, longB.c_str()).bytes, 16),
              0);
}

TEST(LooseFileUtils, TemporaryNames) {
    char out[780];
    quonMakeTemporaryName("a/b/c.dll", out);
    EXPECT_EQ(std::string(out), "a/b/.c.dll.0." + Pid() + ".temp");
    quonMakeTemporaryName("c.dll", out);
    EXPECT_EQ(std::string(out), ".c.dll.0." + Pid() + ".temp");
    const std::string tooLong(775, 'x');
    EXPECT_GT(quonMakeTemporaryName(tooLong.c_str(), out), 780u);
    EXPECT_STREQ(out, "");
}

TEST(LooseFileUtils, JoinRefusesPathsThatLeaveTheBase) {
    char out[780];
    EXPECT_TRUE(quonJoinLoosePath(out, "/install", "a/./b/../c"));
    EXPECT_STREQ(out, "/install/a/c");
    for (const char* path :
         {"", "/etc/passwd", "\\x", "c:/x", "c:x", "..", "a/../../b", "a/../..", "../install/x"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(quonJoinLoosePath(out, "/install", path));
        EXPECT_STREQ(out, "");
    }
}

TEST(LooseFileUtils, StaleTemporaryFilesSweep) {
    platform::ScopedTestRoot root("loose_sweep");
    const std::string dir = root.str() + "/install";
    // Process ids above the kernel's limit belong to no running process; the
    // test's own id does.
    const std::vector<std::string> removed = {".c.dll.0.999999998.temp", ".x.0..temp",
                                              "sub/.d.bin.0.999999997.temp"};
    const std::vector<std::string> kept = {".0.1.temp", "c.dll.0.999999998.temp", ".c.dll.temp",
                                           "sub/plain.txt", ".mine.bin.0." + Pid() + ".temp"};
    for (const auto& name : removed) WriteText(dir + "/" + name, "t");
    for (const auto& name : kept) WriteText(dir + "/" + name, "k");
    EXPECT_FALSE(quonRemoveStaleTemporaryFiles(dir.c_str()));
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    EXPECT_TRUE(quonRemoveStaleTemporaryFiles((dir + "/missing").c_str()));
}

TEST(LooseFileUtils, CopyDeleteAndFinalize) {
    platform::ScopedTestRoot root("loose_utils");
    const std::string dir = root.str();
    WriteText(dir + "/src", "source");
    WriteText(dir + "/deep/dst", "old bytes");
    EXPECT_EQ(quonCopyLooseFile((dir + "/src").c_str(), (dir + "/deep/dst").c_str()), 0);
    EXPECT_EQ(ReadText(dir + "/deep/dst"), "source");
    EXPECT_EQ(quonCopyLooseFile((dir + "/src").c_str(), (dir + "/new/dir/dst").c_str()), 0);
    {
        tarn::log::LogCapture log;
        EXPECT_EQ(quonCopyLooseFile((dir + "/none").c_str(), (dir + "/x").c_str()), 1);
        EXPECT_TRUE(log.Contains("Failed to copy duplicate loose file " + dir + "/x. Error(2)"));
    }

    EXPECT_EQ(quonDeleteLooseFile((dir + "/absent").c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(quonDeleteLooseFile((dir + "/src").c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(fs::exists(dir + "/src"));

    uint32_t size = 0;
    EXPECT_EQ(quonGetLooseFileInfo((dir + "/deep/dst").c_str(), &size), 0);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(quonGetLooseFileInfo((dir + "/absent").c_str(), &size), 6);

    // The complete file replaces a target in one rename: the callback is not
    // needed for that.
    int calls = 0;
    auto refuse = [](void* user, quonInstance*, const char*) {
        ++*static_cast<int*>(user);
        return false;
    };
    WriteText(dir + "/t/target", "old");
    WriteText(dir + "/t/.target.0.1.temp", "new");
    EXPECT_EQ(quonFinalizeTemporaryFile(dir.c_str(), "t/target", "t/.target.0.1.temp", nullptr,
                                        refuse, &calls),
              0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ReadText(dir + "/t/target"), "new");
    EXPECT_FALSE(fs::exists(dir + "/t/.target.0.1.temp"));
    // Something the rename cannot replace (a folder with a file in it) must
    // go first: a callback that never removes it gets three passes, then 1,
    // and the temporary file stays.
    WriteText(dir + "/t/busy/inside", "x");
    WriteText(dir + "/t/.busy.0.1.temp", "new");
    {
        tarn::log::LogCapture log;
        EXPECT_EQ(quonFinalizeTemporaryFile(dir.c_str(), "t/busy", "t/.busy.0.1.temp", nullptr,
                                            refuse, &calls),
                  1);
        EXPECT_TRUE(log.Contains("using deletion callback."));
    }
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(fs::exists(dir + "/t/.busy.0.1.temp"));
    // Nothing to move any more.
    EXPECT_EQ(quonFinalizeTemporaryFile(dir.c_str(), "t/other", "t/.other.0.1.temp", nullptr,
                                        nullptr, nullptr),
              6);
}

// Every write goes through the asynchronous file I/O: a handle without it
// writes nothing and answers 1.
TEST(LooseFileHandles, AWriteThatCannotBeQueuedFails) {
    platform::ScopedTestRoot root("loose_unqueued");
    const std::string install = root.str() + "/install";
    quonLooseFileRecord record;
    record.path = "t/target.bin";
    record.info.contentSize = 3;
    quonLooseFileContainerlessHandle handle;
    ASSERT_EQ(handle.Open(nullptr, install.c_str(), &record, QUON_LOOSE_OPEN_AFRESH), 0);
    tarn::log::LogCapture log;
    EXPECT_EQ(handle.Write("abc", 0, 3), 1);
    EXPECT_TRUE(log.Contains("Failed to start write for file t/target.bin"));
    EXPECT_EQ(fs::file_size(install + "/t/target.bin"), 0u);
}

// A writer killed at any moment while it replaces a file through temporary
// files again and again: the target is always one whole version, and what
// the kill left behind is only temporary files, which the sweep removes.
TEST(LooseFileHandles, AKilledWriterLeavesAWholeFile) {
    platform::ScopedTestRoot root("loose_kill");
    const std::string install = root.str() + "/install";
    fs::create_directories(install + "/t");
    constexpr uint32_t kSize = 65536;
    std::mt19937 random(5);
    for (int round = 0; round < 8; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            // The child's own I/O worker: the parent's threads are not copied by fork.
            wyxInstanceParams io;
            quonInstance instance;
            instance.ioContext = wyxCreate(&io, nullptr);
            quonLooseFileStorage storage;
            storage.installDirectory = install;
            storage.instance = &instance;
            quonLooseFileRecord record;
            record.path = "t/target.bin";
            record.info.contentSize = kSize;
            for (uint32_t version = 0;; ++version) {
                const std::string piece(kSize / 4, static_cast<char>('a' + version % 26));
                quonLooseFileHandleVariant holder;
                if (quonLooseFileStorage::OpenHandle(&storage, &holder, &record,
                                                     QUON_LOOSE_OPEN_TEMPORARY) != 0)
                    _exit(2);
                for (uint32_t i = 0; i < 4; ++i)
                    if (holder.Get()->Write(piece.data(), i * (kSize / 4), kSize / 4) != 0)
                        _exit(3);
                if (holder.Get()->Finalize(nullptr, nullptr, nullptr) != 0) _exit(4);
                if (write(fds[1], &version, sizeof version) != sizeof version) _exit(5);
            }
        }
        ASSERT_GT(child, 0);
        close(fds[1]);
        const uint32_t reports = 1 + random() % 12;
        uint32_t version = 0;
        for (uint32_t i = 0; i < reports; ++i)
            ASSERT_EQ(read(fds[0], &version, sizeof version), static_cast<ssize_t>(sizeof version));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        close(fds[0]);
        const std::string target = ReadText(install + "/t/target.bin");
        ASSERT_EQ(target.size(), kSize);
        EXPECT_EQ(target, std::string(kSize, target[0]));
        EXPECT_FALSE(quonRemoveStaleTemporaryFiles(install.c_str()));
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(install + "/t"))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"target.bin"});
    }
}

// An instance with a storage directory and an asynchronous I/O context.
class LooseStorage : public ::testing::Test {
protected:
    void SetUp() override {
        storageDir_ = root_.str() + "/storage";
        install_ = root_.str() + "/install";
        fs::create_directories(storageDir_);
        instance_.storageDirectory.Assign(storageDir_.c_str());
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
        ASSERT_NE(wyx_, nullptr);
        instance_.ioContext = wyx_;
        instance_.statsSink.statsCallback = [](void* user, quonInstance*, const char* text) {
            static_cast<LooseStorage*>(user)->stats_.push_back(text);
        };
        instance_.statsSink.statsUserData = this;
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        main_ = new (block) quonMemoryContainer();
        instance_.mainContainer = main_;
    }
    void TearDown() override {
        storage_.Close();
        instance_.registry.CancelAll();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(main_);
        wyxDestroy(wyx_);
    }

    quonResult Init(uint8_t mode, const char* product = "prod") {
        return storage_.Initialize(&instance_, product, nullptr, install_.c_str(), mode, nullptr,
                                   nullptr);
    }
    quonLooseFileRecord Record(const std::string& path, uint32_t size, uint8_t seed = 1) {
        quonLooseFileRecord record;
        const quonKey content = Key(seed);
        memcpy(record.info.cKey, content.bytes, 16);
        record.info.contentSize = size;
        record.info.encodedSize = size + 20;
        const quonKey eKey = Key(static_cast<uint8_t>(seed + 100));
        memcpy(record.info.eKey, eKey.bytes, 16);
        record.info.eKeyLength = 16;
        record.path = path;
        record.storageKey = storage_.mode == QUON_LOOSE_RESIDENCY_CONTAINER
                                ? quonComputeResidencyKey(content.bytes, path.c_str())
                                : content;
        return record;
    }
    std::vector<std::pair<uint32_t, uint32_t>> Resident(const quonKey& key, uint32_t size) {
        quonLooseSpan spans[8];
        const uint32_t n = storage_.QueryResidentSpans(key, spans, 8, {0, size});
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t i = 0; i < n && i < 8; ++i) out.push_back({spans[i].offset, spans[i].size});
        return out;
    }
    quonResult Write(const quonLooseFileRecord& record, uint32_t flags,
                     const std::vector<std::pair<uint32_t, std::string>>& pieces,
                     bool finalize = false) {
        quonLooseFileHandleVariant holder;
        quonResult r = quonLooseFileStorage::OpenHandle(&storage_, &holder, &record, flags);
        if (r != 0) return r;
        for (const auto& piece : pieces) {
            r = holder.Get()->Write(piece.second.data(), piece.first,
                                    static_cast<uint32_t>(piece.second.size()));
            if (r != 0) return r;
        }
        return finalize ? holder.Get()->Finalize(&instance_, nullptr, nullptr) : 0;
    }
    // Where the file's bytes are: the install path, or the hard-link
    // container's file for its storage key.
    std::string DataPath(const quonLooseFileRecord& record) {
        if (storage_.mode != QUON_LOOSE_HARD_LINK_CONTAINER) return install_ + "/" + record.path;
        char hex[33];
        zcKeyToHexString(hex, record.storageKey.bytes);
        const std::string h(hex);
        return storageDir_ + "/hardlink/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
    }

    platform::ScopedTestRoot root_{"loose_storage"};
    std::string storageDir_;
    std::string install_;
    quonInstance instance_;
    wyxInstance* wyx_ = nullptr;
    quonMemoryContainer* main_ = nullptr;
    quonLooseFileStorage storage_;
    std::vector<std::string> stats_;
};

TEST_F(LooseStorage, InitializeChoosesAndLowersTheMode) {
    fs::create_directories(storageDir_ + "/residency/old");
    WriteText(storageDir_ + "/residency/old/file", "x");
    tarn::log::LogCapture log;
    ASSERT_EQ(Init(QUON_LOOSE_HARD_LINK_CONTAINER), 0);
    EXPECT_EQ(storage_.mode, QUON_LOOSE_HARD_LINK_CONTAINER);
    EXPECT_NE(storage_.hardLinkContainer, nullptr);
    EXPECT_NE(storage_.eHeaderCache, nullptr);
    EXPECT_TRUE(fs::exists(storageDir_ + "/hardlink/.trie_directory"));
    EXPECT_TRUE(fs::is_directory(install_));
    EXPECT_FALSE(fs::exists(storageDir_ + "/residency"));

    ASSERT_EQ(Init(QUON_LOOSE_RESIDENCY_CONTAINER), 0);
    EXPECT_EQ(storage_.mode, QUON_LOOSE_RESIDENCY_CONTAINER);
    EXPECT_EQ(storage_.hardLinkContainer, nullptr);
    EXPECT_TRUE(fs::exists(storageDir_ + "/prod/.residency"));

    ASSERT_EQ(Init(QUON_LOOSE_RESIDENCY_CONTAINER, nullptr), 0);
    EXPECT_EQ(storage_.mode, QUON_LOOSE_CONTAINERLESS);
    EXPECT_TRUE(log.Contains("No product provided, continuing without residency container."));
    // A product name that would climb out of the storage directory is refused.
    ASSERT_EQ(Init(QUON_LOOSE_RESIDENCY_CONTAINER, "../escape"), 0);
    EXPECT_EQ(storage_.mode, QUON_LOOSE_CONTAINERLESS);
    EXPECT_FALSE(fs::exists(root_.str() + "/escape"));

    instance_.ioContext = nullptr;
    EXPECT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 3);
    EXPECT_TRUE(log.Contains("Failed to initialize container. Wyx must be initialized first."));
    instance_.ioContext = wyx_;
}

TEST_F(LooseStorage, HardLinkFallsBackToResidencyWithoutLinkSupport) {
    // A storage directory that cannot hold hard links to the install: a
    // file where the "hardlink" directory must go makes the check fail with
    // something other than 5, which is answered.
    WriteText(storageDir_ + "/hardlink", "not a directory");
    tarn::log::LogCapture log;
    EXPECT_NE(Init(QUON_LOOSE_HARD_LINK_CONTAINER), 0);
    EXPECT_TRUE(log.Contains("Failed to create hard link storage directory"));
}

// Writes in place in every mode: flag 0 keeps bytes beyond the write, flag
// 2 starts afresh; the container modes record each written span resident.
TEST_F(LooseStorage, InPlaceWritesInEveryMode) {
    for (uint8_t mode : {QUON_LOOSE_CONTAINERLESS, QUON_LOOSE_HARD_LINK_CONTAINER,
                         QUON_LOOSE_RESIDENCY_CONTAINER}) {
        SCOPED_TRACE(int(mode));
        ASSERT_EQ(Init(mode), 0);
        ASSERT_EQ(storage_.mode, mode);
        quonLooseFileRecord record = Record("dir/f" + std::to_string(mode), 10);
        zcMD5(record.info.cKey, "01ab456789", 10);
        using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
        ASSERT_EQ(Write(record, 0, {{0, "0123456789"}}), 0);
        ASSERT_EQ(Write(record, 0, {{2, "ab"}}), 0);
        if (mode != QUON_LOOSE_HARD_LINK_CONTAINER) {
            // A new file grows beside its path, recorded nowhere, until it is
            // finished whole.
            EXPECT_FALSE(fs::exists(DataPath(record)));
            EXPECT_EQ(Resident(record.storageKey, 10), Spans{});
            EXPECT_EQ(storage_.FinishFile(&record), 0);
        }
        EXPECT_EQ(ReadText(DataPath(record)), "01ab456789");
        if (mode == QUON_LOOSE_CONTAINERLESS) {
            EXPECT_EQ(Resident(record.storageKey, 10), Spans{});
        } else {
            EXPECT_EQ(Resident(record.storageKey, 10), (Spans{{0, 10}}));
        }
        ASSERT_EQ(Write(record, QUON_LOOSE_OPEN_AFRESH, {{4, "xy"}}), 0);
        if (mode != QUON_LOOSE_HARD_LINK_CONTAINER) {
            // The install file starts empty again; in residency mode only the
            // new bytes count.
            EXPECT_EQ(ReadText(DataPath(record)), std::string(4, '\0') + "xy");
        }
        if (mode == QUON_LOOSE_RESIDENCY_CONTAINER) {
            EXPECT_EQ(Resident(record.storageKey, 10), (Spans{{4, 2}}));
        }
        // Missing spans: what the write left out.
        quonLooseSpan missing[4];
        const uint32_t n = storage_.QueryNonResidentSpans(record.storageKey, missing, 4, {0, 10});
        if (mode == QUON_LOOSE_RESIDENCY_CONTAINER) {
            ASSERT_EQ(n, 2u);
            EXPECT_EQ(missing[0].offset, 0u);
            EXPECT_EQ(missing[1].offset, 6u);
        } else if (mode == QUON_LOOSE_CONTAINERLESS) {
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(storage_.RemoveFile(record.storageKey), 0);
        EXPECT_EQ(Resident(record.storageKey, 10), Spans{});
    }
}

// The install directory stays open for the storage's files; when it is
// removed between two of them (the user deleted the install), the next file
// makes it again instead of failing in the removed folder.
TEST_F(LooseStorage, AnInstallDirectoryRemovedBetweenFilesIsMadeAgain) {
    for (uint8_t mode : {QUON_LOOSE_CONTAINERLESS, QUON_LOOSE_RESIDENCY_CONTAINER}) {
        SCOPED_TRACE(int(mode));
        ASSERT_EQ(Init(mode), 0);
        for (const char* path : {"a/first", "a/second"}) {
            quonLooseFileRecord record = Record(path, 8);
            zcMD5(record.info.cKey, "content!", 8);
            ASSERT_EQ(Write(record, 0, {{0, "content!"}}), 0);
            ASSERT_EQ(storage_.FinishFile(&record), 0);
            EXPECT_EQ(ReadText(install_ + "/" + path), "content!");
            fs::remove_all(install_);
        }
    }
}

// Finishing a written file: a file at its path that is longer than its
// content is cut to it; one that does not hold its content is refused and
// recorded not resident; a new file that is not whole is refused, removed,
// and never reaches its path.
TEST_F(LooseStorage, FinishFileLeavesOnlyWholeFilesAtTheirPaths) {
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    const struct {
        const char* name;
        const char* atPath;     // what stands at the path (null: nothing)
        const char* temporary;  // what a new file's temporary holds (null: none)
        quonResult result;
        const char* after;  // at the path afterwards (null: nothing)
    } cases[] = {
        {"whole in place", "content!", nullptr, 0, "content!"},
        {"a stale tail in place", "content!and the old tail", nullptr, 0, "content!"},
        {"other bytes in place", "CONTENT!", nullptr, QUON_RESULT_DATA_ERROR, "CONTENT!"},
        {"short in place", "cont", nullptr, QUON_RESULT_DATA_ERROR, "cont"},
        {"a whole new file", nullptr, "content!", 0, "content!"},
        {"a new file cut short", nullptr, "conte", QUON_RESULT_DATA_ERROR, nullptr},
        {"nothing written", nullptr, nullptr, QUON_RESULT_DATA_ERROR, nullptr},
    };
    ASSERT_EQ(Init(QUON_LOOSE_RESIDENCY_CONTAINER), 0);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quonLooseFileRecord record = Record("finish/f" + std::to_string(n++), 8);
        zcMD5(record.info.cKey, "content!", 8);
        const std::string path = install_ + "/" + record.path;
        const std::string temp =
            install_ + "/finish/.f" + std::to_string(n - 1) + ".0." + Pid() + ".temp";
        if (c.atPath) {
            WriteText(path, c.atPath);
            ASSERT_EQ(storage_.residencyContainer->Reserve(record.storageKey, 8, 0, true), 0);
        }
        if (c.temporary) WriteText(temp, c.temporary);
        EXPECT_EQ(storage_.FinishFile(&record), c.result);
        EXPECT_FALSE(fs::exists(temp));
        if (c.after) {
            EXPECT_EQ(ReadText(path), c.after);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
        EXPECT_EQ(Resident(record.storageKey, 8), c.result == 0 ? (Spans{{0, 8}}) : Spans{});
    }
}

// Writing beside the target: nothing is recorded until Finalize moves the
// file onto the install path (replacing what stood there) and records it
// whole; Discard and destruction remove the temporary file.
TEST_F(LooseStorage, TemporaryFilesReplaceTheTargetOnFinalize) {
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    for (uint8_t mode : {QUON_LOOSE_CONTAINERLESS, QUON_LOOSE_RESIDENCY_CONTAINER}) {
        SCOPED_TRACE(int(mode));
        ASSERT_EQ(Init(mode), 0);
        const quonLooseFileRecord record = Record("t/target.bin", 4);
        const std::string temp = install_ + "/t/.target.bin.0." + Pid() + ".temp";
        WriteText(install_ + "/t/target.bin", "old content");
        {
            quonLooseFileHandleVariant holder;
            ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, &record,
                                                       QUON_LOOSE_OPEN_TEMPORARY),
                      0);
            ASSERT_EQ(holder.Get()->Write("new!", 0, 4), 0);
            EXPECT_TRUE(fs::exists(temp));
            EXPECT_EQ(Resident(record.storageKey, 4), Spans{});
            EXPECT_EQ(holder.Get()->Finalize(&instance_, nullptr, nullptr), 0);
            EXPECT_EQ(holder.Get()->Finalize(&instance_, nullptr, nullptr), 3);
            EXPECT_EQ(holder.Get()->Discard(), 3);
        }
        EXPECT_EQ(ReadText(install_ + "/t/target.bin"), "new!");
        EXPECT_FALSE(fs::exists(temp));
        if (mode == QUON_LOOSE_RESIDENCY_CONTAINER) {
            EXPECT_EQ(Resident(record.storageKey, 4), (Spans{{0, 4}}));
        }

        // A temporary file of the wrong size fails to finalize and is left
        // for Discard; a handle destroyed with one pending removes it.
        {
            quonLooseFileHandleVariant holder;
            ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, &record,
                                                       QUON_LOOSE_OPEN_TEMPORARY),
                      0);
            ASSERT_EQ(holder.Get()->Write("ab", 0, 2), 0);
            EXPECT_EQ(holder.Get()->Finalize(&instance_, nullptr, nullptr), 1);
            EXPECT_TRUE(fs::exists(temp));
            EXPECT_EQ(holder.Get()->Discard(), 0);
            EXPECT_FALSE(fs::exists(temp));
        }
        {
            quonLooseFileHandleVariant holder;
            ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, &record,
                                                       QUON_LOOSE_OPEN_TEMPORARY),
                      0);
        }
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(ReadText(install_ + "/t/target.bin"), "new!");
        // In place, there is nothing to finalize.
        quonLooseFileHandleVariant holder;
        ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, &record, 0), 0);
        EXPECT_EQ(holder.Get()->Finalize(&instance_, nullptr, nullptr), 3);
    }
}

// A file the planning found missing is written into its temporary on its
// first open even when something has come to stand at its path since, and
// its finish moves the new file over that; a later open looks for the file
// at its path again and writes it in place.
TEST_F(LooseStorage, AFileFoundMissingIsWrittenBesideWhatCameToItsPath) {
    for (uint8_t mode : {QUON_LOOSE_CONTAINERLESS, QUON_LOOSE_RESIDENCY_CONTAINER}) {
        SCOPED_TRACE(int(mode));
        ASSERT_EQ(Init(mode), 0);
        quonLooseFileRecord record = Record("m/new.bin", 8, static_cast<uint8_t>(mode + 7));
        zcMD5(record.info.cKey, "content!", 8);
        record.missing = 1;
        const std::string path = install_ + "/m/new.bin";
        const std::string temp = install_ + "/m/.new.bin.0." + Pid() + ".temp";
        WriteText(path, "came later");
        bool newTemporary = false;
        {
            quonLooseFileHandleVariant holder;
            ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, &record, 0), 0);
            ASSERT_EQ(holder.Get()->Write("content!", 0, 8), 0);
            newTemporary = holder.WritesNewTemporary();
        }
        EXPECT_EQ(record.missing, 0);
        EXPECT_TRUE(newTemporary);
        EXPECT_EQ(ReadText(path), "came later");
        EXPECT_EQ(ReadText(temp), "content!");
        // Not written from checked blocks: the temporary is read back.
        EXPECT_EQ(storage_.FinishFile(&record, false, newTemporary), 0);
        EXPECT_EQ(ReadText(path), "content!");
        EXPECT_FALSE(fs::exists(temp));

        ASSERT_EQ(Write(record, 0, {{0, "CONTENT!"}}), 0);
        EXPECT_EQ(ReadText(path), "CONTENT!");
        EXPECT_FALSE(fs::exists(temp));
    }
}

// The hard-link handle keeps writes within the key's reservation; Finalize
// clears the install path and records the whole content; Discard drops it.
TEST_F(LooseStorage, HardLinkHandles) {
    ASSERT_EQ(Init(QUON_LOOSE_HARD_LINK_CONTAINER), 0);
    const quonLooseFileRecord record = Record("h/file", 6);
    WriteText(install_ + "/h/file", "stale");
    quonLooseFileHandleVariant holder;
    ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, &record, 0), 0);
    {
        tarn::log::LogCapture log;
        EXPECT_EQ(holder.Get()->Write("toolong", 0, 7), 3);
        EXPECT_TRUE(log.Contains("Failed to write file to hard link container using key"));
    }
    ASSERT_EQ(holder.Get()->Write("abc", 3, 3), 0);
    EXPECT_FALSE(storage_.hardLinkContainer->QueryResidency(record.storageKey));
    EXPECT_EQ(holder.Get()->Finalize(&instance_, nullptr, nullptr), 0);
    EXPECT_FALSE(fs::exists(install_ + "/h/file"));
    EXPECT_TRUE(storage_.hardLinkContainer->QueryResidency(record.storageKey));
    char link[780];
    ASSERT_TRUE(quonJoinLoosePath(link, install_.c_str(), "h/file"));
    EXPECT_EQ(storage_.hardLinkContainer->CreateHardLink(link, record.storageKey), 0);
    EXPECT_EQ(fs::hard_link_count(DataPath(record)), 2u);
    // Discard drops a content that no install path links to.
    const quonLooseFileRecord other = Record("h/other", 2, 9);
    ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, &other, 0), 0);
    ASSERT_EQ(holder.Get()->Write("zz", 0, 2), 0);
    EXPECT_TRUE(storage_.hardLinkContainer->QueryResidency(other.storageKey));
    EXPECT_EQ(holder.Get()->Discard(), 0);
    EXPECT_FALSE(storage_.hardLinkContainer->QueryResidency(other.storageKey));
    EXPECT_FALSE(fs::exists(DataPath(other)));
    // Finalize never deletes through a link planted in the install directory.
    WriteText(root_.str() + "/outside/file", "keep");
    fs::create_directory_symlink(root_.str() + "/outside", install_ + "/linkdir");
    const quonLooseFileRecord linked = Record("linkdir/file", 2, 11);
    ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, &linked, 0), 0);
    EXPECT_EQ(holder.Get()->Finalize(&instance_, nullptr, nullptr), 0);
    EXPECT_EQ(ReadText(root_.str() + "/outside/file"), "keep");
    // A key never reserved is not resident, and asking logs nothing.
    tarn::log::LogCapture log;
    EXPECT_FALSE(storage_.hardLinkContainer->QueryResidency(Key(77)));
    EXPECT_TRUE(log.Lines().empty());
}

// Reserving a key again with another size drops it and reserves it once
// more, counted once; the queries' answers for keys never reserved.
TEST_F(LooseStorage, ContainerReservationsAndQueries) {
    for (uint8_t mode : {QUON_LOOSE_HARD_LINK_CONTAINER, QUON_LOOSE_RESIDENCY_CONTAINER}) {
        SCOPED_TRACE(int(mode));
        stats_.clear();
        ASSERT_EQ(Init(mode), 0);
        const quonKey key = Key(40);
        const char* counter = mode == QUON_LOOSE_RESIDENCY_CONTAINER
                                  ? "quon.residency_container.reserve.file_already_exists:1|c"
                                  : "quon.hard_link_container.reserve.file_already_exists:1|c";
        auto reserve = [&](uint32_t size) {
            return mode == QUON_LOOSE_RESIDENCY_CONTAINER
                       ? storage_.residencyContainer->Reserve(key, size, 0, true)
                       : storage_.hardLinkContainer->Reserve(key, size, 0);
        };
        ASSERT_EQ(reserve(100), 0);
        ASSERT_EQ(storage_.UpdateResidency(key, {0, 100}), 0);
        tarn::log::LogCapture log;
        ASSERT_EQ(reserve(50), 0);
        EXPECT_TRUE(log.Contains("due to size mismatch"));
        int counted = 0;
        for (const auto& line : stats_) counted += line.find(counter) != std::string::npos;
        EXPECT_EQ(counted, 1);
        quonLooseSpan spans[2];
        if (mode == QUON_LOOSE_HARD_LINK_CONTAINER) {
            EXPECT_EQ(storage_.QueryResidentSpans(key, spans, 2, {0, 50}), 0u);
        } else {
            EXPECT_EQ(storage_.QueryResidentSpans(key, spans, 2, {0, 50}), 1u);  // marked resident
            // Reserved at this size when its file was opened: marking it
            // resident keeps that reservation and records the whole file.
            const quonKey opened = Key(41);
            ASSERT_EQ(storage_.residencyContainer->Reserve(opened, 30, 0, false), 0);
            EXPECT_EQ(storage_.QueryResidentSpans(opened, spans, 2, {0, 30}), 0u);
            ASSERT_EQ(storage_.residencyContainer->Reserve(opened, 30, 0, true), 0);
            ASSERT_EQ(storage_.QueryResidentSpans(opened, spans, 2, {0, 30}), 1u);
            EXPECT_EQ(spans[0].offset, 0u);
            EXPECT_EQ(spans[0].size, 30u);
            counted = 0;
            for (const auto& line : stats_) counted += line.find(counter) != std::string::npos;
            EXPECT_EQ(counted, 1);
        }
        // Never reserved: no resident span, the whole window missing.
        EXPECT_EQ(storage_.QueryResidentSpans(Key(90), spans, 2, {10, 20}), 0u);
        ASSERT_EQ(storage_.QueryNonResidentSpans(Key(90), spans, 2, {10, 20}), 1u);
        EXPECT_EQ(spans[0].offset, 10u);
        EXPECT_EQ(spans[0].size, 20u);
        // An all-zero key is never valid.
        EXPECT_EQ(storage_.UpdateResidency(quonKey{}, {0, 1}), 3);
        EXPECT_EQ(storage_.RemoveFile(quonKey{}), 3);
    }
}

TEST_F(LooseStorage, ResidencyContainerReadOnlyAndNotResidentMarks) {
    ASSERT_EQ(Init(QUON_LOOSE_RESIDENCY_CONTAINER), 0);
    quonResidencyContainer* writable = storage_.residencyContainer;
    const quonKey key = Key(5);
    ASSERT_EQ(writable->Reserve(key, 64, 0, false), 0);
    // Marking a key never reserved not resident succeeds.
    EXPECT_EQ(writable->UpdateResidency(Key(6), 0, 10, false), 0);
    std::vector<quonKey> keys;
    ASSERT_EQ(writable->ListKeys(&keys), 0);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(memcmp(keys[0].bytes, key.bytes, 16), 0);

    quonResidencyContainer readOnly(nullptr);
    ASSERT_EQ(readOnly.Initialize((storageDir_ + "/prod").c_str(), 1), 0);
    tarn::log::LogCapture log;
    EXPECT_EQ(readOnly.Reserve(Key(7), 8, 0, false), 5);
    EXPECT_EQ(readOnly.Remove(key), 5);
    EXPECT_EQ(readOnly.UpdateResidency(key, 0, 8, false), 5);
}

TEST_F(LooseStorage, SelectPatchSourceFromTheMainContainer) {
    ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
    quonLooseFileRecord record = Record("p", 10);
    EXPECT_FALSE(storage_.SelectPatchSource(&record));
    quonKey eKey;
    memcpy(eKey.bytes, record.info.eKey, 16);
    const std::string bytes(30, 'e');
    ASSERT_EQ(main_->ReserveAndWrite(&eKey, bytes.data(), 30), 0);
    EXPECT_TRUE(storage_.SelectPatchSource(&record));
    EXPECT_FALSE(record.hasPatch);  // the file itself, no re-encode base
}

}  // namespace
