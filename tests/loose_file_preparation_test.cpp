// Loose-file preparation of a build update: install manifests made by
// make-build, the files of the install directory identified by hashing
// (more than eight, so the queue's slots are reused), and every file's
// action turned into the update's lists: complete files nowhere, missing
// and foreign files to download, empty files created with their folders,
// and in background-download mode the container lists instead of the
// install directory.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/update/loose_file_preparation.h"
#include "tools/make-build/build_tables.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;

quonKey KeyOf(const std::string& text) {
    quonKey key;
    zcMD5(key.bytes, text.data(), static_cast<uint32_t>(text.size()));
    return key;
}

struct File {
    std::string path;
    std::string content;
};

class LoosePreparation : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = root_.str() + "/install";
        fs::create_directories(install_);
        fs::create_directories(root_.str() + "/storage");
        instance_.storageDirectory.Assign((root_.str() + "/storage").c_str());
        wyxInstanceParams io;
        io_ = wyxCreate(&io, nullptr);
        instance_.ioContext = io_;
        ASSERT_EQ(instance_.CreateDefaultScheduler(2, 0, 0), 0);
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        main_ = new (block) quonMemoryContainer();
        instance_.mainContainer = main_;
        ASSERT_EQ(storage_.Initialize(&instance_, "prod", nullptr, install_.c_str(),
                                      QUON_LOOSE_CONTAINERLESS, nullptr, nullptr),
                  0);
        target_.instance = &instance_;
        target_.progress = &progress_;
        target_.looseStorage = &storage_;
        target_.containerLists = containerLists_;
        target_.spanLists = spanLists_;
        target_.patchFileLists = patchFileLists_;
        loose_.storage = &storage_;
        loose_.readTargetInstall = true;
        loose_.looseDownloadList = &downloads_;
        loose_.extractList = &extracts_;
        loose_.looseResumeList = &resumes_;
        loose_.looseHeaderList = &headers_;
        loose_.missingFileCount = &missingFiles_;
        loose_.missingBytes = &missingBytes_;
        loose_.extractCount = &extractCount_;
        loose_.extractBytes = &extractBytes_;
        loose_.reportProgress = [](void* user) {
            ++static_cast<LoosePreparation*>(user)->progressReports_;
        };
        loose_.reportProgressUser = this;
    }
    void TearDown() override {
        storage_.Close();
        instance_.registry.CancelAll();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(main_);
    }
    // The main container holds the encoded file of this content whole.
    void Hold(const std::string& content) {
        const quonKey key = KeyOf("e" + content);
        const std::vector<uint8_t> encoded(content.size() + 40, 0x5A);
        ASSERT_EQ(
            main_->ReserveAndWrite(&key, encoded.data(), static_cast<uint32_t>(encoded.size())), 0);
    }
    void Write(const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(install_ + "/" + path).parent_path());
        std::ofstream(install_ + "/" + path, std::ios::binary) << content;
    }
    // Plans the files as the target build; answers the first failure.
    quonResult Prepare(const std::vector<File>& files, bool* wasPending) {
        std::vector<make_build::EncodingEntry> entries;
        std::vector<make_build::InstallEntry> install;
        std::map<std::string, bool> seen;
        for (const File& f : files) {
            install.push_back({f.path, KeyOf(f.content), static_cast<uint32_t>(f.content.size())});
            if (seen[f.content]) continue;
            seen[f.content] = true;
            entries.push_back({KeyOf(f.content), f.content.size(), KeyOf("e" + f.content),
                               f.content.size() + 40, "z"});
        }
        tableBytes_ = make_build::WriteEncodingTable(entries, 1);
        EXPECT_EQ(instance_.encodingTable.Load(tableBytes_.data(), tableBytes_.size()), 0);
        storage_.targetManifestData = make_build::WriteInstallManifest(install, {});
        prep_ = std::make_unique<quonLooseFilePreparation>(target_, loose_);
        bool pending = false;
        quonResult r = prep_->PrepareLooseFiles(&pending, [this] {
            std::lock_guard<std::mutex> hold(lock_);
            identified_ = true;
            changed_.notify_all();
        });
        *wasPending = pending;
        if (r != 0) return r;
        if (pending) {
            std::unique_lock<std::mutex> hold(lock_);
            EXPECT_TRUE(
                changed_.wait_for(hold, std::chrono::seconds(30), [&] { return identified_; }));
        }
        // The queue may still be inside a completion: drained before going on.
        struct Drained {
            std::mutex lock;
            std::condition_variable changed;
            bool done = false;
        } drained;
        if (!prep_->Drain(
                [](void* user) {
                    auto* d = static_cast<Drained*>(user);
                    std::lock_guard<std::mutex> hold(d->lock);
                    d->done = true;
                    d->changed.notify_all();
                },
                &drained)) {
            std::unique_lock<std::mutex> hold(drained.lock);
            drained.changed.wait(hold, [&] { return drained.done; });
        }
        return prep_->ClassifyLooseFiles();
    }
    static bool Holds(const zcArray<quonLooseFileRecord*>& list, const std::string& path) {
        for (const quonLooseFileRecord* r : list)
            if (r->path == path) return true;
        return false;
    }

    platform::ScopedTestRoot root_{"loose_preparation"};
    std::string install_;
    wyxInstance* io_ = nullptr;
    struct IoGuard {
        wyxInstance** io;
        ~IoGuard() { wyxDestroy(*io); }
    } ioGuard_{&io_};
    quonInstance instance_;
    quonMemoryContainer* main_ = nullptr;
    quonLooseFileStorage storage_;
    std::vector<uint8_t> tableBytes_;
    quonUpdateProgress progress_;
    zcArray<quonFileDescriptor> containerLists_[3];
    zcArray<quonMakeResidentSpan> spanLists_[3];
    zcArray<quonFileDescriptor> patchFileLists_[3];
    zcArray<quonLooseFileRecord*> downloads_, extracts_, resumes_, headers_;
    uint32_t missingFiles_ = 0;
    uint64_t missingBytes_ = 0;
    uint32_t extractCount_ = 0;
    uint64_t extractBytes_ = 0;
    std::atomic<uint32_t> progressReports_{0};
    quonPlanningTarget target_;
    quonLoosePlanningTarget loose_;
    std::unique_ptr<quonLooseFilePreparation> prep_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool identified_ = false;
};

// Ten complete files, one foreign file of the right size, one missing file
// and an empty file in a folder that does not exist yet.
TEST_F(LoosePreparation, IdentifiesAndClassifiesEveryFile) {
    std::vector<File> files;
    for (int i = 0; i < 10; ++i) {
        files.push_back({"good/" + std::to_string(i) + ".txt", "content " + std::to_string(i)});
        Write(files.back().path, files.back().content);
    }
    files.push_back({"foreign.bin", "the right bytes"});
    Write("foreign.bin", "not the bytes!!");
    files.push_back({"missing.dat", "never written"});
    files.push_back({"dir/sub/empty", ""});
    bool pending = false;
    ASSERT_EQ(Prepare(files, &pending), 0);
    EXPECT_TRUE(pending);
    EXPECT_EQ(downloads_.Count(), 2u);
    EXPECT_TRUE(Holds(downloads_, "foreign.bin"));
    EXPECT_TRUE(Holds(downloads_, "missing.dat"));
    EXPECT_EQ(missingFiles_, 2u);
    EXPECT_EQ(missingBytes_, 15u + 13u);
    EXPECT_TRUE(fs::is_regular_file(install_ + "/dir/sub/empty"));
    EXPECT_EQ(fs::file_size(install_ + "/dir/sub/empty"), 0u);
    EXPECT_FALSE(fs::exists(install_ + "/foreign.bin"));  // not identified: removed
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(fs::exists(install_ + "/good/" + std::to_string(i) + ".txt"));
    EXPECT_TRUE(containerLists_[0].Empty());
    // Complete files count as written.
    EXPECT_GE(progress_.tables[0].completedWritten, 10u * 9);
    EXPECT_EQ(progressReports_, 11u);  // one per identification
}

// Nothing on disk: no identification, straight to the lists; in background
// mode the downloads go to the container list and no empty file is made.
TEST_F(LoosePreparation, BackgroundDownloadsGoToTheContainer) {
    target_.background = true;
    loose_.updateFlags = QUON_UPDATE_BACKGROUND_DOWNLOAD | 0x4;
    Hold("held");
    bool pending = true;
    ASSERT_EQ(Prepare({{"a.txt", "aaaa"}, {"b/empty", ""}, {"held.bin", "held"}}, &pending), 0);
    EXPECT_FALSE(pending);
    EXPECT_TRUE(downloads_.Empty());
    ASSERT_EQ(containerLists_[0].Count(), 1u);
    EXPECT_EQ(containerLists_[0][0].eSize, 44u);
    EXPECT_EQ(missingBytes_, 44u);
    EXPECT_FALSE(fs::exists(install_ + "/b/empty"));
    // What the container holds stays there: nothing to extract.
    EXPECT_TRUE(extracts_.Empty());
    EXPECT_EQ(extractCount_, 0u);
    EXPECT_EQ(extractBytes_, 0u);
}

// Missing files whose encoded data the container holds are extracted:
// they go to the extract list and count their encoded bytes as extract
// bytes, their content bytes as missing.
TEST_F(LoosePreparation, FilesTheContainerHoldsAreExtracted) {
    Hold("held one");
    Hold("held two!");
    bool pending = true;
    ASSERT_EQ(
        Prepare({{"held/1", "held one"}, {"held/2", "held two!"}, {"gone", "not held"}}, &pending),
        0);
    EXPECT_FALSE(pending);
    EXPECT_EQ(extracts_.Count(), 2u);
    EXPECT_TRUE(Holds(extracts_, "held/1"));
    EXPECT_TRUE(Holds(extracts_, "held/2"));
    EXPECT_EQ(extractCount_, 2u);
    EXPECT_EQ(extractBytes_, (8u + 40) + (9u + 40));
    EXPECT_EQ(downloads_.Count(), 1u);
    EXPECT_EQ(missingFiles_, 3u);
    EXPECT_EQ(missingBytes_, 8u + 9 + 8);
}

// An empty file whose folder is a symbolic link out of the install
// directory is refused, and the link's target is left alone.
TEST_F(LoosePreparation, EmptyFilesAreNotCreatedThroughLinks) {
    const std::string outside = root_.str() + "/outside";
    fs::create_directories(outside);
    fs::create_symlink(outside, install_ + "/link");
    tarn::log::LogCapture log;
    bool pending = false;
    EXPECT_NE(Prepare({{"link/empty", ""}}, &pending), 0);
    EXPECT_FALSE(fs::exists(outside + "/empty"));
    EXPECT_TRUE(log.Contains("Failed to write empty file: 'link/empty'"));
}

// A fresh install whose install directory does not exist yet: the empty
// files are made with it, before any download has made it.
TEST_F(LoosePreparation, EmptyFilesMakeAMissingInstallDirectory) {
    fs::remove_all(install_);
    bool pending = false;
    ASSERT_EQ(Prepare({{"a/b/empty", ""}, {"later.bin", "fetched"}}, &pending), 0);
    EXPECT_FALSE(pending);
    ASSERT_TRUE(fs::is_regular_file(install_ + "/a/b/empty"));
    EXPECT_EQ(fs::file_size(install_ + "/a/b/empty"), 0u);
    EXPECT_TRUE(Holds(downloads_, "later.bin"));
}

}  // namespace
