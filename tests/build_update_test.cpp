// A build update started through the library's entry point on an instance
// initialised against the platform server with a made build: the working
// set, the initialisation (artifacts made resident, manifests and encoding
// table read), the plan carried out priority by priority into the main
// container, the summary line, progress rows and cancellation.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_fake_sysfs.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_storage_device.h"
#include "platform/test_root.h"
#include "quon/src/async_state/async_batch_download_container_state.h"
#include "quon/src/codec/decode.h"
#include "quon/src/instance.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/update/async_build_update_init_state.h"
#include "quon/src/update/async_build_update_state.h"
#include "tests/support/cdn_tree.h"
#include "tests/support/loopback_cdn.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "vesk/src/dynamic/lru.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;

// What the updates of a test record from their callbacks.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<quonProgressRow> rows;
    std::vector<quonProgressRow> summary;
    std::atomic<uint64_t> op{0};
    std::atomic<int> rowsAfterCompletion{0};
    static void Event(void* user, quonInstance*, const char* text) {
        auto* r = static_cast<Recorded*>(user);
        std::lock_guard<std::mutex> hold(r->mutex);
        r->events.push_back(text);
    }
    static void Progress(void* user, quonInstance* instance, const quonProgressRow* rows,
                         uint32_t count) {
        auto* r = static_cast<Recorded*>(user);
        // The completion never comes before the last progress row.
        const uint64_t op = r->op.load();
        if (op != 0 && quonIsAsyncOpComplete(instance, op)) ++r->rowsAfterCompletion;
        std::lock_guard<std::mutex> hold(r->mutex);
        r->rows.insert(r->rows.end(), rows, rows + count);
    }
    static void Summary(void* user, quonInstance*, const quonProgressRow* rows, uint32_t count) {
        auto* r = static_cast<Recorded*>(user);
        std::lock_guard<std::mutex> hold(r->mutex);
        r->summary.assign(rows, rows + count);
    }
};

// The plan of the tests: file n of the made build goes to the container
// list of priority n % 3 unless it is resident.
struct TestPlan {
    static TestPlan* current;
    std::vector<make_build::File> files;
    std::vector<std::string> eSpecs;
    bool spansAtPriority1 = false;
    bool fromAlternate = false;  // files the alternate container holds are copied
    bool looseAsResume = false;  // loose files go through single make-resident requests
    // Set: the plan cancels the update it plans for (its id comes through
    // the promise) before it plans.
    std::promise<uint64_t>* cancelWhilePlanning = nullptr;
    // What the plan answers once it has cancelled.
    quonResult afterCancel = QUON_RESULT_SUCCESS;
    static quonResult Plan(const quonBuildUpdatePlanInput& input) {
        TestPlan* plan = current;
        EXPECT_NE(input.targetDownloadManifest, nullptr);
        if (plan->cancelWhilePlanning) {
            const uint64_t op = plan->cancelWhilePlanning->get_future().get();
            plan->cancelWhilePlanning = nullptr;
            if (plan->afterCancel == QUON_RESULT_SUCCESS) {
                quonCancelAsyncOp(input.instance, op);
            } else {
                // The failure must come after the cancel: the cancel lands
                // here, as the instance's cancellation task would land it.
                zcWriteLockedRef<quonAsyncState> update =
                    input.instance->registry.LockAsyncOperationExclusive(op);
                if (update.object && !update.object->cancelFlag) {
                    update.object->cancelFlag = 1;
                    update.object->Cancel();
                }
                return plan->afterCancel;
            }
        }
        if (input.update->params.installDirectory) return PlanLoose(input);
        for (size_t n = 0; n < plan->files.size(); ++n) {
            const make_build::File& f = plan->files[n];
            if (f.eSize == 0 || input.instance->mainContainer->IsFileResident(&f.eKey)) continue;
            quonFileDescriptor d{};
            std::memcpy(d.cKey, f.cKey.bytes, 16);
            d.cSize = static_cast<uint32_t>(f.cSize);
            std::memcpy(d.eKey, f.eKey.bytes, 16);
            d.eSize = f.eSize;
            d.eSpec = plan->eSpecs[n].c_str();
            if (plan->fromAlternate && input.update->alternateContainer != nullptr &&
                input.update->alternateContainer->IsFileResident(&f.eKey)) {
                input.update->alternateCopyLists[n % 3].PushBack(d);
                ++input.update->alternateCopyCount;
                input.update->alternateCopyBytes += f.eSize;
            } else if (plan->spansAtPriority1 && n % 3 == 1) {
                quonMakeResidentSpan span{};
                span.file = d;
                input.update->spanLists[1].PushBack(span);  // the whole file, one request
            } else {
                input.update->containerLists[n % 3].PushBack(d);
            }
            input.progress->tables[n % 3].totalToWrite += f.eSize;
            input.progress->tables[n % 3].totalToDownload += f.eSize;
            input.update->missingBytes += f.eSize;
            ++input.update->missingFiles;
        }
        return QUON_RESULT_SUCCESS;
    }
    // An install directory: the loose-file storage plans, and every file
    // it leaves to download goes in the loose batch. Files it would hash or
    // resume are left as they lie, so an update over part-written files
    // needs the built-in planning.
    static quonResult PlanLoose(const quonBuildUpdatePlanInput& input) {
        quonLooseFileStorage* storage = input.update->looseStorage;
        quonResult r = storage->ParseInstallManifests(false, true);
        if (r == 0)
            r = storage->BuildLooseFileSet(input.update->params.targetTagQuery,
                                           &input.instance->encodingTable, nullptr, nullptr);
        if (r == 0) r = storage->Prepare(input.update->params.updateFlags);
        if (r != 0) return r;
        for (quonLooseFileRecord* record : storage->looseFiles) {
            if (record->action == QUON_LOOSE_ACTION_FROM_CONTAINER) {
                input.update->extractList.PushBack(record);
                input.progress->AddLooseFile(KeyOf(record->info.eKey), record->info.contentSize, 0,
                                             record->info.contentSize, 0);
                continue;
            }
            if (record->action != QUON_LOOSE_ACTION_DOWNLOAD) continue;
            (current->looseAsResume ? input.update->looseResumeList
                                    : input.update->looseDownloadList)
                .PushBack(record);
            input.progress->AddLooseFile(KeyOf(record->info.eKey), record->info.contentSize,
                                         record->info.encodedSize, record->info.contentSize, 0);
        }
        return QUON_RESULT_SUCCESS;
    }
    static quonKey KeyOf(const uint8_t* bytes) {
        quonKey key{};
        std::memcpy(key.bytes, bytes, 16);
        return key;
    }
};
TestPlan* TestPlan::current = nullptr;

class BuildUpdate : public ::testing::Test {
protected:
    BuildUpdate() : root_("build_update") {
        options_.input = root_.str() + "/input";
        options_.output = root_.str() + "/cdn";
        options_.cdnPath = "prod";
        for (int i = 0; i < 7; ++i) {
            fs::create_directories(options_.input + "/d" + std::to_string(i % 2));
            std::ofstream(options_.input + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i),
                          std::ios::binary)
                << std::string(3000 + 1000 * i, static_cast<char>('a' + i));
        }
        std::string error;
        EXPECT_TRUE(make_build::MakeBuild(options_, &build_, &error)) << error;
        server_ = std::make_unique<platform_server::Server>(options_.output);
        for (int i = 0; i < 2; ++i) {
            const uint32_t l = server_->AddListener();
            urls_.push_back("http://node" + std::to_string(l) +
                            ".test:" + std::to_string(server_->Port(l)));
        }
        for (const std::string& u : urls_) pointers_.push_back(u.c_str());
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
        plan_.files = build_.files;
        for (const make_build::File& f : build_.files) plan_.eSpecs.push_back(f.eSpec);
        TestPlan::current = &plan_;
        quonBuildUpdatePlannerFunction = TestPlan::Plan;
    }
    ~BuildUpdate() override {
        quonBuildUpdatePlannerFunction = nullptr;
        TestPlan::current = nullptr;
        if (instance_) quonDestroyInstance(instance_);
        if (wyx_) wyxDestroy(wyx_);
    }

    quonResult Create() {
        storage_ = root_.str() + "/storage";
        params_.storageDirectory = storage_.c_str();
        params_.buildConfigKey = build_.buildConfigKey;
        korvalen_testing::UseLoopbackCdn(&params_, build_.cdnConfigKey, pointers_.data(),
                                         static_cast<uint32_t>(pointers_.size()));
        params_.ioContext = wyx_;
        params_.taskThreadCount = 2;
        params_.eventLineCallback = Recorded::Event;
        params_.eventLineUserData = &recorded_;
        const uint64_t op = quonCreateInstance(&instance_, &params_);
        return quonGetAsyncOpResult(instance_, nullptr, op);
    }
    quonBuildUpdateParams UpdateParams() {
        quonBuildUpdateParams p;
        p.threadCount = 2;
        p.targetTagQuery = "";
        p.progressCallback = Recorded::Progress;
        p.progressUserData = &recorded_;
        p.summaryCallback = Recorded::Summary;
        p.summaryUserData = &recorded_;
        return p;
    }
    bool Resident(const make_build::File& f) {
        return instance_->mainContainer->IsFileResident(&f.eKey);
    }
    // The set-up of the switch between container and loose files: an
    // install keeping its files in a container open exclusively, updated
    // once into the container.
    void StartInTheContainer() {
        params_.containerAccessMode = QUON_ACCESS_READ_WRITE_EXCLUSIVE;
        ASSERT_EQ(Create(), 0);
        ASSERT_EQ(BackToTheContainer(), 0);
        install_ = root_.str() + "/install";
    }
    // An update into the install directory, with the given duplicate-extraction size.
    quonResult ToLooseFiles(uint32_t maxDuplicateExtractionGiB) {
        quonBuildUpdateParams p = UpdateParams();
        p.installDirectory = install_.c_str();
        p.name = "bts";
        p.maxDuplicateExtractionGiB = maxDuplicateExtractionGiB;
        return quonGetAsyncOpResult(instance_, nullptr, quonStartBuildUpdate(instance_, &p));
    }
    quonResult BackToTheContainer() {
        const quonBuildUpdateParams p = UpdateParams();
        return quonGetAsyncOpResult(instance_, nullptr, quonStartBuildUpdate(instance_, &p));
    }
    // Every file of the build is in the install directory as the input holds
    // it, and no longer in the container.
    void ExpectLooseOnly() {
        for (const make_build::File& f : build_.files) {
            EXPECT_EQ(ReadWhole(install_ + "/" + f.path), ReadWhole(options_.input + "/" + f.path))
                << f.path;
            EXPECT_FALSE(Resident(f)) << f.path;
        }
    }
    // Every file of the build is in the container, its stored bytes decoding
    // to the input's content.
    void ExpectInTheContainer() {
        for (size_t n = 0; n < build_.files.size(); ++n) {
            const make_build::File& f = build_.files[n];
            if (f.eSize == 0) continue;
            ASSERT_TRUE(Resident(f)) << f.path;
            std::vector<uint8_t> stored(f.eSize), decoded(f.cSize);
            ASSERT_EQ(instance_->mainContainer->ReadSpan(&f.eKey, stored.data(), 0, f.eSize), 0)
                << f.path;
            ASSERT_EQ(quonDecodeFile(decoded.data(), static_cast<uint32_t>(f.cSize), stored.data(),
                                     f.eSize, f.eKey.bytes, plan_.eSpecs[n].c_str(), 16, false,
                                     nullptr, nullptr, true, nullptr),
                      0)
                << f.path;
            EXPECT_EQ(std::string(decoded.begin(), decoded.end()),
                      ReadWhole(options_.input + "/" + f.path))
                << f.path;
        }
    }
    static std::string ReadWhole(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static uint64_t FolderBytes(const std::string& dir) {
        uint64_t total = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) total += e.file_size();
        return total;
    }

    platform::ScopedTestRoot root_;
    make_build::Options options_;
    make_build::Build build_;
    std::unique_ptr<platform_server::Server> server_;
    std::vector<std::string> urls_;
    std::vector<const char*> pointers_;
    wyxInstance* wyx_ = nullptr;
    std::string storage_;
    quonInstanceParams params_;
    quonInstance* instance_ = nullptr;
    Recorded recorded_;
    TestPlan plan_;
    std::string install_;
};

TEST_F(BuildUpdate, RunsThePlanPriorityByPriority) {
    ASSERT_EQ(Create(), 0);
    for (const make_build::File& f : build_.files) EXPECT_FALSE(Resident(f)) << f.path;
    tarn::log::LogCapture log;
    const quonBuildUpdateParams p = UpdateParams();
    const uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_NE(op, 0u);
    recorded_.op = op;
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    EXPECT_EQ(recorded_.rowsAfterCompletion, 0);
    for (const make_build::File& f : build_.files) EXPECT_TRUE(Resident(f)) << f.path;
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_TRUE(log.Contains("Update: " + std::to_string(op) + "|Starting Priority[" +
                                 std::to_string(n) + "] Batch"));
    }
    EXPECT_TRUE(log.Contains("Priority[0] | C-Files: 3 | L-Files: 0 | O-Files: 0 | Patch: 0"));
    EXPECT_TRUE(log.Contains("Update: " + std::to_string(op) + " Complete"));

    uint64_t missing = 0;
    for (const make_build::File& f : build_.files) missing += f.eSize;
    std::lock_guard<std::mutex> hold(recorded_.mutex);
    const std::string key = make_build::KeyHex(build_.buildConfigKey);
    std::string line;
    for (const std::string& e : recorded_.events)
        if (e.rfind("build_update|", 0) == 0) line = e;
    EXPECT_EQ(line, "build_update|build_key=" + key + "|missing_bytes=" + std::to_string(missing) +
                        "|missing_files=7|written=" + std::to_string(missing) +
                        "|leech_count=0|leech_bytes=0|leech_failed=0|" +
                        "downloaded=" + std::to_string(missing) +
                        "|retried=0|download_pkey_fail=0|patchable=0|patch_applied=0|"
                        "patch_failed=0|");
    ASSERT_EQ(recorded_.summary.size(), 3u);
    EXPECT_FALSE(recorded_.rows.empty());
    // The last row of each priority shows its files written.
    for (int32_t n = 0; n < 3; ++n) {
        const quonProgressRow* last = nullptr;
        for (const quonProgressRow& r : recorded_.rows)
            if (r.priority == n) last = &r;
        ASSERT_NE(last, nullptr) << n;
        EXPECT_EQ(last->written, last->toWrite) << n;
    }
}

TEST_F(BuildUpdate, EndsAtRequiredDataWithFlag1) {
    ASSERT_EQ(Create(), 0);
    tarn::log::LogCapture log;
    quonBuildUpdateParams p = UpdateParams();
    p.updateFlags = QUON_UPDATE_END_AT_REQUIRED_DATA;
    const uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    EXPECT_TRUE(log.Contains("|Ending at required data."));
    for (size_t n = 0; n < build_.files.size(); ++n)
        EXPECT_EQ(Resident(build_.files[n]), n % 3 == 0) << build_.files[n].path;
}

TEST_F(BuildUpdate, CancelledBeforeItsFirstStageEndsWith2) {
    ASSERT_EQ(Create(), 0);
    const quonBuildUpdateParams p = UpdateParams();
    uint64_t op = 0;
    {
        // The instance's scheduler cannot run the first stage before the
        // cancel: the registry holds the state while it is launched.
        op = quonStartBuildUpdate(instance_, &p);
        quonCancelAsyncOp(instance_, op);
    }
    EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), QUON_RESULT_CANCELLED);
    std::lock_guard<std::mutex> hold(recorded_.mutex);
    for (const std::string& e : recorded_.events) EXPECT_NE(e.rfind("build_update|", 0), 0u);
}

// A failure that comes after the cancel is the cancel's (2), unless it is
// one that stops an update on its own.
TEST_F(BuildUpdate, AFailureAfterACancelEndsWith2UnlessItStopsTheUpdate) {
    const struct {
        quonResult failure;
        quonResult expected;
    } cases[] = {
        {QUON_RESULT_NOT_AVAILABLE, QUON_RESULT_CANCELLED},
        {QUON_RESULT_TRUNCATED, QUON_RESULT_CANCELLED},
        {QUON_RESULT_DISK_FULL, QUON_RESULT_DISK_FULL},
    };
    ASSERT_EQ(Create(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        std::promise<uint64_t> planned;
        plan_.cancelWhilePlanning = &planned;
        plan_.afterCancel = c.failure;
        const quonBuildUpdateParams p = UpdateParams();
        const uint64_t op = quonStartBuildUpdate(instance_, &p);
        planned.set_value(op);
        EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), c.expected);
    }
}

// With the built-in planning: the download manifest's files are tracked,
// classified and fetched into the container; a second update finds them
// resident and requests no data.
TEST_F(BuildUpdate, BuiltInPlanningFetchesOnceIntoTheContainer) {
    ASSERT_EQ(Create(), 0);
    quonBuildUpdatePlannerFunction = nullptr;
    tarn::log::LogCapture log;
    const quonBuildUpdateParams p = UpdateParams();
    uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    for (const make_build::File& f : build_.files) EXPECT_TRUE(Resident(f)) << f.path;
    EXPECT_TRUE(log.Contains("Build has no partial-priority files."));
    server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
    server_->ClearLog();
    op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
    for (const auto& e : server_->Log())
        EXPECT_EQ(e.path.find("/data/"), std::string::npos) << e.path;
}

// With the built-in planning into an install directory: every file is
// identified or fetched, written byte for byte; a second update identifies
// them all complete and fetches nothing.
TEST_F(BuildUpdate, BuiltInPlanningInstallsLooseFilesOnce) {
    ASSERT_EQ(Create(), 0);
    quonBuildUpdatePlannerFunction = nullptr;
    const std::string install = root_.str() + "/install";
    quonBuildUpdateParams p = UpdateParams();
    p.installDirectory = install.c_str();
    p.name = "bts";
    for (int round = 0; round < 2; ++round) {
        server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
        server_->ClearLog();
        const uint64_t op = quonStartBuildUpdate(instance_, &p);
        ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0) << round;
        for (const make_build::File& f : build_.files) {
            std::ifstream in(install + "/" + f.path, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
            std::ifstream want_in(options_.input + "/" + f.path, std::ios::binary);
            const std::string want((std::istreambuf_iterator<char>(want_in)),
                                   std::istreambuf_iterator<char>());
            EXPECT_EQ(got, want) << f.path << " round " << round;
        }
        if (round == 1) {
            server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
            for (const auto& e : server_->Log())
                EXPECT_EQ(e.path.find("/data/"), std::string::npos) << e.path;
        }
    }
}

// From build A to build B with the built-in planning: B changes one file,
// adds one and drops one; the update against base build A fetches only the
// changed and the added file.
TEST_F(BuildUpdate, BuiltInPlanningFromABuildToTheNextFetchesWhatChanged) {
    ASSERT_EQ(Create(), 0);
    quonBuildUpdatePlannerFunction = nullptr;
    quonBuildUpdateParams p = UpdateParams();
    uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);

    make_build::Options next = options_;
    next.input = root_.str() + "/input_b";
    next.buildId = 2;
    fs::copy(options_.input, next.input, fs::copy_options::recursive);
    std::ofstream(next.input + "/d1/f1", std::ios::binary) << std::string(4100, 'z');
    std::ofstream(next.input + "/d0/added", std::ios::binary) << std::string(2000, 'n');
    fs::remove(next.input + "/d0/f4");
    make_build::Build b;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(next, &b, &error)) << error;
    const quonKey baseKey = build_.buildConfigKey;
    quonDestroyInstance(instance_);
    instance_ = nullptr;
    build_ = b;
    ASSERT_EQ(Create(), 0);
    p.baseBuildKey = baseKey;
    p.updateFlags |= QUON_UPDATE_OPEN_LRU_TABLES;  // reads the base download manifest
    op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    for (const make_build::File& f : b.files) EXPECT_TRUE(Resident(f)) << f.path;
    uint64_t changed = 0;
    for (const make_build::File& f : b.files)
        if (f.path == "d1/f1" || f.path == "d0/added") changed += f.eSize;
    // Files both builds list are not even tracked: the plan's totals hold
    // the changed and the added file only.
    std::lock_guard<std::mutex> hold(recorded_.mutex);
    ASSERT_EQ(recorded_.summary.size(), 3u);
    uint64_t toWrite = 0, toDownload = 0;
    for (const quonProgressRow& r : recorded_.summary) {
        toWrite += r.toWrite;
        toDownload += r.toDownload;
    }
    EXPECT_EQ(toWrite, changed);
    EXPECT_EQ(toDownload, changed);
}

// Cancelled while a download of the stage hangs on a stalled node: during
// the initialisation's artifact batch, and during priority 1's batch of a
// second update whose priority 0 is already resident. Either way the update
// ends with 2, and what was cut off is not resident.
TEST_F(BuildUpdate, CancelledWhileAStageDownloads) {
    ASSERT_EQ(Create(), 0);
    for (int round = 0; round < 2; ++round) {
        quonBuildUpdateParams p = UpdateParams();
        if (round == 1) {
            // Priority 0 and the artifacts first.
            p.updateFlags = QUON_UPDATE_END_AT_REQUIRED_DATA;
            const uint64_t first = quonStartBuildUpdate(instance_, &p);
            ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, first), 0);
            p.updateFlags = 0;
        }
        platform_server::Fault stall;
        stall.kind = platform_server::FaultKind::Stall;
        stall.pathPattern = "*/data/*";
        const uint32_t fault = server_->AddFault(stall);
        const size_t before = server_->RequestCount();
        tarn::log::LogCapture log;
        const uint64_t op = quonStartBuildUpdate(instance_, &p);
        ASSERT_TRUE(server_->WaitForArrivals(before + 1, std::chrono::seconds(30)));
        quonCancelAsyncOp(instance_, op);
        EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), QUON_RESULT_CANCELLED) << round;
        server_->RemoveFault(fault);
        if (round == 0) {
            EXPECT_TRUE(log.Contains("OnCancel for UpdateInit"));
            for (const make_build::File& f : build_.files) EXPECT_FALSE(Resident(f)) << f.path;
        } else {
            EXPECT_TRUE(log.Contains("Update priority 1 cancelled."));
            EXPECT_TRUE(log.Contains("|Skipping Priority[0] Batch"));
            for (size_t n = 0; n < build_.files.size(); ++n)
                if (n % 3 != 0) {
                    EXPECT_FALSE(Resident(build_.files[n])) << build_.files[n].path;
                }
        }
    }
}

// Cancelled at each further stage: by the plan itself while planning, and
// while a batch or single requests wait on data answers stalled inside a
// file. Every case ends with 2 and no summary line; what was cut off is
// neither resident in the container nor at its final path in the install
// directory, and what is there is whole.
TEST_F(BuildUpdate, CancelledAtEachStageLeavesNothingHalfWritten) {
    struct Case {
        const char* stage;
        bool manifestsResident;  // the instance makes the artifacts resident itself
        bool priority0First;     // an update ending at required data runs first
        bool spans;              // priority 1 goes through single requests
        bool install;            // into an install directory
        bool looseAsResume;      // loose files through single requests
        bool whilePlanning;      // the plan cancels, no stall
        const char* logged;
    };
    const Case cases[] = {
        {"planning", true, false, false, false, false, true, nullptr},
        {"planning loose files", true, false, false, true, false, true, nullptr},
        {"priority 0 batch", true, false, false, false, false, false,
         "Update priority 0 cancelled."},
        {"priority 1 single requests", true, true, true, false, false, false,
         "Update priority 1 cancelled."},
        {"loose batch", true, false, false, true, false, false, "Update priority 0 cancelled."},
        {"loose single requests", true, false, false, true, true, false,
         "Update priority 0 cancelled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        if (instance_) quonDestroyInstance(instance_);
        instance_ = nullptr;
        fs::remove_all(root_.str() + "/storage");
        const std::string install = root_.str() + "/install";
        fs::remove_all(install);
        params_.makeAllManifestsResident = c.manifestsResident;
        ASSERT_EQ(Create(), 0);
        plan_.spansAtPriority1 = c.spans;
        plan_.looseAsResume = c.looseAsResume;
        quonBuildUpdateParams p = UpdateParams();
        if (c.install) {
            p.installDirectory = install.c_str();
            p.name = "bts";
        }
        if (c.priority0First) {
            p.updateFlags = QUON_UPDATE_END_AT_REQUIRED_DATA;
            ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, quonStartBuildUpdate(instance_, &p)),
                      0);
            p.updateFlags = 0;
        }
        platform_server::Fault stall;
        stall.kind = platform_server::FaultKind::Stall;
        stall.pathPattern = "*/data/*";
        // Half the smallest file: each stalled answer ends inside a file.
        uint64_t smallest = UINT64_MAX;
        for (const make_build::File& f : build_.files)
            if (f.eSize) smallest = std::min<uint64_t>(smallest, f.eSize);
        stall.bytes = smallest / 2;
        const uint32_t fault = server_->AddFault(stall);
        const size_t before = server_->RequestCount();
        {
            std::lock_guard<std::mutex> hold(recorded_.mutex);
            recorded_.events.clear();
        }
        std::promise<uint64_t> planned;
        if (c.whilePlanning) plan_.cancelWhilePlanning = &planned;
        tarn::log::LogCapture log;
        const uint64_t op = quonStartBuildUpdate(instance_, &p);
        if (c.whilePlanning) {
            planned.set_value(op);
        } else {
            ASSERT_TRUE(server_->WaitForArrivals(before + 1, std::chrono::seconds(30)));
            quonCancelAsyncOp(instance_, op);
        }
        EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), QUON_RESULT_CANCELLED);
        plan_.cancelWhilePlanning = nullptr;
        server_->RemoveFault(fault);
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged));
        }
        size_t missing = 0;
        for (size_t n = 0; n < build_.files.size(); ++n) {
            const make_build::File& f = build_.files[n];
            if (f.eSize == 0) continue;
            if (c.install) {
                const std::string path = install + "/" + f.path;
                if (!fs::exists(path)) {
                    ++missing;
                    continue;
                }
                std::ifstream in(path, std::ios::binary);
                const std::string got((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
                std::ifstream want_in(options_.input + "/" + f.path, std::ios::binary);
                const std::string want((std::istreambuf_iterator<char>(want_in)),
                                       std::istreambuf_iterator<char>());
                EXPECT_EQ(got, want) << f.path;
                continue;
            }
            if (!Resident(f)) {
                ++missing;
                continue;
            }
            std::vector<uint8_t> bytes(f.eSize);
            EXPECT_EQ(instance_->mainContainer->ReadSpan(&f.eKey, bytes.data(), 0, f.eSize), 0)
                << f.path;
        }
        EXPECT_GT(missing, 0u);
        std::lock_guard<std::mutex> hold(recorded_.mutex);
        for (const std::string& e : recorded_.events) EXPECT_NE(e.rfind("build_update|", 0), 0u);
    }
}

// Cancelled while every loose batch request hangs on an answer the server
// stalls, once the stall has begun (the downloader has every byte the server
// sends) and a progress row has come: stalled early in each request or past
// the share after which a cancelled transfer would run to its end, several
// requests in flight at once or one of them still waiting in the download
// queue. The stall never ends by itself: the update ends, with 2, only when
// its requests are given up.
TEST_F(BuildUpdate, CancelGivesUpStalledBatchRequests) {
    // Files that do not shrink, each in an archive of its own: one request per file.
    options_.input = root_.str() + "/stalled_input";
    options_.archiveSizeCap = 1;
    const uint32_t fileSize = 64 * 1024;
    std::mt19937 random(7);
    for (int i = 0; i < 6; ++i) {
        fs::create_directories(options_.input + "/d");
        std::string bytes(fileSize, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        std::ofstream(options_.input + "/d/f" + std::to_string(i), std::ios::binary) << bytes;
    }
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build_, &error)) << error;
    plan_.files = build_.files;
    plan_.eSpecs.clear();
    for (const make_build::File& f : build_.files) plan_.eSpecs.push_back(f.eSpec);
    uint32_t eSize = UINT32_MAX;
    for (const make_build::File& f : build_.files) eSize = std::min(eSize, f.eSize);

    // What the downloader received, and the progress rows, awaited.
    struct Watch {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t bytes = 0;
        size_t rows = 0;
    } watch;
    params_.downloaderTickUserData = &watch;
    params_.downloaderTickCallback = [](void* user, quonInstance*, uint32_t, uint32_t,
                                        uint64_t bytes) {
        auto* w = static_cast<Watch*>(user);
        std::lock_guard<std::mutex> hold(w->mutex);
        w->bytes += bytes;
        w->changed.notify_all();
    };
    params_.makeAllManifestsResident = 1;  // the batches send the only data requests

    struct Case {
        const char* name;
        double stalledAfter;   // share of each request's bytes sent before the stall
        uint32_t connections;  // the download queue's concurrency
    };
    const Case cases[] = {
        {"stalled early", 0.5, 32},
        {"stalled near the end", 0.9, 32},
        {"one request waiting in the queue", 0.9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (instance_) quonDestroyInstance(instance_);
        instance_ = nullptr;
        fs::remove_all(root_.str() + "/storage");
        const std::string install = root_.str() + "/install";
        fs::remove_all(install);
        params_.maxConcurrentDownloadRequests = c.connections;
        ASSERT_EQ(Create(), 0);
        quonBuildUpdateParams p = UpdateParams();
        p.progressUserData = &watch;
        p.progressCallback = [](void* user, quonInstance*, const quonProgressRow*, uint32_t count) {
            auto* w = static_cast<Watch*>(user);
            std::lock_guard<std::mutex> hold(w->mutex);
            w->rows += count;
            w->changed.notify_all();
        };
        p.installDirectory = install.c_str();
        p.name = "bts";
        const size_t requests = build_.files.size();
        const size_t inFlight = std::min<size_t>(requests, c.connections);
        ASSERT_GE(requests, 2u);

        platform_server::Fault stall;
        stall.kind = platform_server::FaultKind::Stall;
        stall.pathPattern = "*/data/*";
        stall.bytes = static_cast<uint64_t>(eSize * c.stalledAfter);
        const uint32_t fault = server_->AddFault(stall);
        const size_t before = server_->RequestCount();
        {
            std::lock_guard<std::mutex> hold(watch.mutex);
            watch.bytes = 0;
            watch.rows = 0;
        }
        tarn::log::LogCapture log;
        const uint64_t op = quonStartBuildUpdate(instance_, &p);
        ASSERT_TRUE(server_->WaitForArrivals(before + inFlight, std::chrono::seconds(30)));
        {
            std::unique_lock<std::mutex> hold(watch.mutex);
            ASSERT_TRUE(watch.changed.wait_for(hold, std::chrono::seconds(30), [&] {
                return watch.bytes >= inFlight * stall.bytes && watch.rows > 0;
            }));
        }
        quonCancelAsyncOp(instance_, op);
        EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), QUON_RESULT_CANCELLED);
        server_->RemoveFault(fault);
        EXPECT_TRUE(log.Contains("Update priority 0 cancelled."));
        EXPECT_FALSE(log.Contains("cURL request")) << "a transfer ended by itself";
    }
}

// A file whose bytes come damaged in the batch fails with 8 and is fetched
// once more on its own; the update succeeds and counts one retried file.
TEST_F(BuildUpdate, ADamagedFileIsRetriedOnce) {
    params_.makeAllManifestsResident = 1;  // the first data request is priority 0's
    ASSERT_EQ(Create(), 0);
    const make_build::File& f = build_.files[0];
    platform_server::Fault corrupt;
    corrupt.kind = platform_server::FaultKind::Corrupt;
    corrupt.pathPattern = "*" + make_build::KeyHex(build_.archives[f.archive]);
    corrupt.firstN = 1;
    corrupt.offset = f.offset + f.eSize / 2;
    corrupt.length = 1;
    server_->AddFault(corrupt);
    const quonBuildUpdateParams p = UpdateParams();
    const uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    for (const make_build::File& file : build_.files) EXPECT_TRUE(Resident(file)) << file.path;
    std::lock_guard<std::mutex> hold(recorded_.mutex);
    std::string line;
    for (const std::string& e : recorded_.events)
        if (e.rfind("build_update|", 0) == 0) line = e;
    EXPECT_NE(line.find("|retried=1|"), std::string::npos) << line;
    // The retry moves no row backwards nor past what is to write or download.
    for (int32_t n = 0; n < 3; ++n) {
        uint64_t written = 0, downloaded = 0;
        for (const quonProgressRow& r : recorded_.rows) {
            if (r.priority != n) continue;
            EXPECT_GE(r.written, written) << n;
            EXPECT_GE(r.downloaded, downloaded) << n;
            EXPECT_LE(r.written, r.toWrite) << n;
            EXPECT_LE(r.downloaded, r.toDownload) << n;
            written = r.written;
            downloaded = r.downloaded;
        }
    }
}

// Files planned as spans are made resident by single requests beside the
// batches; priority 1 has no container batch then.
TEST_F(BuildUpdate, SpanListsGoThroughSingleRequests) {
    ASSERT_EQ(Create(), 0);
    plan_.spansAtPriority1 = true;
    tarn::log::LogCapture log;
    const quonBuildUpdateParams p = UpdateParams();
    const uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    for (const make_build::File& f : build_.files) EXPECT_TRUE(Resident(f)) << f.path;
    EXPECT_TRUE(log.Contains("Priority[1] | C-Files: 2 |"));
    EXPECT_TRUE(log.Contains("|Starting Priority[1] Batch"));
}

// An install directory: the install manifest is read into the loose-file
// storage, which plans the files; the loose batch writes them, and the
// loose-file report lists each one as added.
TEST_F(BuildUpdate, InstallsLooseFiles) {
    ASSERT_EQ(Create(), 0);
    const std::string install = root_.str() + "/install";
    quonBuildUpdateParams p = UpdateParams();
    p.installDirectory = install.c_str();
    p.name = "bts";
    struct Report {
        std::vector<std::pair<uint8_t, std::string>> entries;
        static void Record(void* user, quonInstance*, const quonLooseFileReportEntry* e,
                           uint32_t count) {
            for (uint32_t i = 0; i < count; ++i)
                static_cast<Report*>(user)->entries.emplace_back(e[i].kind, e[i].path);
        }
    } report;
    p.reportCallback = Report::Record;
    p.reportUserData = &report;
    const uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    for (size_t i = 0; i < build_.files.size(); ++i) {
        const make_build::File& f = build_.files[i];
        std::ifstream in(install + "/" + f.path, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        std::ifstream want_in(options_.input + "/" + f.path, std::ios::binary);
        const std::string want((std::istreambuf_iterator<char>(want_in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(got, want) << f.path;
    }
    EXPECT_EQ(report.entries.size(), build_.files.size());
    for (const auto& e : report.entries) EXPECT_EQ(e.first, 1) << e.second;
}

// A second install whose alternate ("data") container is the first one's:
// every file is copied from it into the new main container instead of being
// downloaded, and the summary line counts the copies.
TEST_F(BuildUpdate, CopiesFromTheAlternateContainer) {
    ASSERT_EQ(Create(), 0);
    {
        const quonBuildUpdateParams p = UpdateParams();
        ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, quonStartBuildUpdate(instance_, &p)), 0);
    }
    quonDestroyInstance(instance_);
    instance_ = nullptr;
    const std::string first = root_.str() + "/storage";
    fs::rename(first, root_.str() + "/first");
    ASSERT_EQ(Create(), 0);
    for (const make_build::File& f : build_.files) EXPECT_FALSE(Resident(f)) << f.path;
    plan_.fromAlternate = true;
    const std::string alternate = root_.str() + "/first";
    quonBuildUpdateParams p = UpdateParams();
    p.alternateStorageDirectory = alternate.c_str();
    tarn::log::LogCapture log;
    const uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    uint64_t bytes = 0;
    uint32_t files = 0;
    for (const make_build::File& f : build_.files) {
        EXPECT_TRUE(Resident(f)) << f.path;
        if (f.eSize == 0) continue;
        bytes += f.eSize;
        ++files;
    }
    EXPECT_FALSE(log.Contains("Failed to transfer alternate source file"));
    std::lock_guard<std::mutex> hold(recorded_.mutex);
    std::string line;
    for (const std::string& e : recorded_.events)
        if (e.rfind("build_update|", 0) == 0) line = e;
    EXPECT_NE(line.find("|leech_count=" + std::to_string(files) +
                        "|leech_bytes=" + std::to_string(bytes) + "|leech_failed=0|"),
              std::string::npos)
        << line;
}

// The switch to loose files: the next update with an install directory
// extracts every file into the install directory, byte-identical,
// downloading none, and the container gives the files up. (The
// duplicate-extraction size is 1 GiB or more on any drive, so these few
// files leave without a compaction.) Then back: an update without install
// directory brings every file into the container again.
TEST_F(BuildUpdate, SwitchesFromTheContainerToLooseFilesAndBack) {
    ASSERT_NO_FATAL_FAILURE(StartInTheContainer());
    tarn::log::LogCapture log;
    ASSERT_EQ(ToLooseFiles(5), 0);
    ExpectLooseOnly();
    EXPECT_FALSE(log.Contains("Failed to extract file"));
    EXPECT_FALSE(log.Contains("|Starting Priority[0] Batch"));
    EXPECT_FALSE(log.Contains("Partial compaction will be used"));
    ASSERT_EQ(BackToTheContainer(), 0);
    ExpectInTheContainer();
}

// The same switch on a machine whose storage is solid-state (a fixture
// mount table and sysfs tree), where a duplicate-extraction size of 0 stays
// in force: the extraction compacts the container, whose files on disk
// shrink as the files leave it; then back into the container, each way
// byte-identical.
TEST_F(BuildUpdate, SwitchCompactsTheContainerOnASolidStateDrive) {
    // Files large enough that the container's archive visibly gives their
    // space back, beside the small ones.
    for (uint32_t i = 0; i < 6; ++i) {
        fs::create_directories(options_.input + "/d" + std::to_string(i % 2));
        std::ofstream(options_.input + "/d" + std::to_string(i % 2) + "/g" + std::to_string(i),
                      std::ios::binary)
            << korvalen_testing::FileContent(300000 + 11000 * i, i + 1);
    }
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build_, &error)) << error;
    plan_.files = build_.files;
    plan_.eSpecs.clear();
    for (const make_build::File& f : build_.files) plan_.eSpecs.push_back(f.eSpec);

    const std::string sysfs = root_.str() + "/sys";
    zcFakeSysfs sys(sysfs);
    sys.Number(
        sys.Disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", "0", 512, 512),
        "259:0");
    const std::string mountinfo = root_.str() + "/mountinfo";
    std::ofstream(mountinfo) << "1 0 259:0 / / rw - ext4 /dev/nvme0n1 rw\n";
    zcSetStorageDeviceSources(mountinfo.c_str(), sysfs.c_str());
    struct Restore {
        ~Restore() { zcSetStorageDeviceSources(nullptr, nullptr); }
    } restore;

    ASSERT_NO_FATAL_FAILURE(StartInTheContainer());
    ExpectInTheContainer();
    const std::string data = storage_ + "/data";
    uint64_t moved = 0;
    for (const make_build::File& f : build_.files) moved += f.eSize;
    const uint64_t before = FolderBytes(data);
    tarn::log::LogCapture log;
    ASSERT_EQ(ToLooseFiles(0), 0);
    const uint64_t after = FolderBytes(data);
    EXPECT_TRUE(log.Contains("Partial compaction will be used to extract"));
    EXPECT_FALSE(log.Contains("Failed to extract file"));
    ExpectLooseOnly();
    // The archive gives back most of the bytes that left it.
    ASSERT_LT(after, before);
    EXPECT_GE(before - after, moved * 3 / 4) << before << " -> " << after << ", moved " << moved;

    ASSERT_EQ(BackToTheContainer(), 0);
    ExpectInTheContainer();
}

// The container batch of a priority holds no more receive buffers than its
// budget allows: one under a limit of 0 (logged as too low), as many as
// two per connection under the default limit.
TEST_F(BuildUpdate, MemoryLimitBoundsTheContainerBatch) {
    params_.makeAllManifestsResident = 1;  // the first data request is priority 0's
    ASSERT_EQ(Create(), 0);
    platform_server::Fault stall;
    stall.kind = platform_server::FaultKind::Stall;
    stall.pathPattern = "*/data/*";
    server_->AddFault(stall);
    for (const uint64_t limit : {uint64_t{0}, uint64_t{0x40000000}}) {
        tarn::log::LogCapture log;
        quonBuildUpdateParams p = UpdateParams();
        p.memoryLimit = limit;
        const size_t before = server_->RequestCount();
        const uint64_t op = quonStartBuildUpdate(instance_, &p);
        // Requests of other stages may arrive first: each arrival is a point
        // to look again, until priority 0's batch has a request in flight.
        uint32_t concurrency = 0, inFlight = 0;
        uint64_t budget = 0;
        bool found = false;
        for (size_t arrivals = before + 1; !found; ++arrivals) {
            ASSERT_TRUE(server_->WaitForArrivals(arrivals, std::chrono::seconds(30)));
            auto update = instance_->registry.LockAsyncOperationShared(op);
            ASSERT_NE(update.object, nullptr);
            auto* state = static_cast<quonAsyncBuildUpdateState*>(update.object);
            budget = state->Limits().containerBatch;
            auto batch = instance_->registry.LockAsyncOperationShared(state->ContainerBatchOpId());
            if (batch.object == nullptr) continue;
            auto* b = static_cast<quonAsyncBatchDownloadContainerState*>(batch.object);
            concurrency = b->Concurrency();
            inFlight = b->InFlight();
            found = inFlight > 0;
        }
        const uint64_t fileBuffer = 0x40000 + 30720;
        EXPECT_LE(concurrency, std::max<uint64_t>(1, budget / fileBuffer)) << limit;
        if (limit == 0) {
            EXPECT_EQ(concurrency, 1u);
        }
        EXPECT_LE(uint64_t{inFlight} * fileBuffer, std::max(budget, fileBuffer)) << limit;
        EXPECT_EQ(log.Contains("Update memory limit is too low, will be exceeded"), limit == 0);
        quonCancelAsyncOp(instance_, op);
        EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), QUON_RESULT_CANCELLED);
    }
}

// A base build whose configuration no node holds: the update goes on
// without base build artifacts and succeeds; the base tag query falls back
// to the target's.
TEST_F(BuildUpdate, AnUnreadableBaseBuildIsDropped) {
    ASSERT_EQ(Create(), 0);
    tarn::log::LogCapture log;
    quonBuildUpdateParams p = UpdateParams();
    std::memset(p.baseBuildKey.bytes, 0x5A, 16);
    const uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0);
    EXPECT_TRUE(log.Contains("No base tag query provided."));
    EXPECT_TRUE(log.Contains("Base build declared, reading build configuration file."));
    EXPECT_TRUE(log.Contains("Failed to read base build configuration file."));
    EXPECT_TRUE(log.Contains("Update will continue without base build artifacts."));
    for (const make_build::File& f : build_.files) EXPECT_TRUE(Resident(f)) << f.path;
}

// While the files already in the install directory are hashed, the
// initialisation goes on reporting its own progress, at most once per
// 600 ms: an identification that ends more than that after the last row
// brings a row of its own.
TEST_F(BuildUpdate, ReportsProgressWhileIdentifyingLooseFiles) {
    ASSERT_EQ(Create(), 0);
    quonBuildUpdatePlannerFunction = nullptr;
    const std::string install = root_.str() + "/install";
    const auto foreign = std::find_if(build_.files.begin(), build_.files.end(),
                                      [](const make_build::File& f) { return f.cSize > 0; });
    ASSERT_NE(foreign, build_.files.end());
    fs::create_directories(fs::path(install + "/" + foreign->path).parent_path());
    std::ofstream(install + "/" + foreign->path, std::ios::binary)
        << std::string(foreign->cSize, '#');  // the right size, other bytes

    struct Order {
        std::mutex mutex;
        std::vector<std::string> events;
        std::chrono::steady_clock::time_point lastInitRow{};
        bool waited = false;
    } order;
    quonBuildUpdateParams p = UpdateParams();
    p.installDirectory = install.c_str();
    p.name = "bts";
    p.progressUserData = &order;
    p.progressCallback = [](void* user, quonInstance*, const quonProgressRow* rows,
                            uint32_t count) {
        auto* o = static_cast<Order*>(user);
        std::lock_guard<std::mutex> hold(o->mutex);
        for (uint32_t i = 0; i < count; ++i) {
            o->events.push_back("row " + std::to_string(rows[i].priority));
            if (rows[i].priority == -1) o->lastInitRow = std::chrono::steady_clock::now();
        }
    };
    p.summaryUserData = &order;
    p.summaryCallback = [](void* user, quonInstance*, const quonProgressRow*, uint32_t) {
        auto* o = static_cast<Order*>(user);
        std::lock_guard<std::mutex> hold(o->mutex);
        o->events.push_back("summary");
    };
    // The foreign file is deleted when its identification ends; the first
    // deletion outlasts the report interval.
    p.deleteUserData = &order;
    p.deleteCallback = [](void* user, quonInstance*, const char* path) {
        auto* o = static_cast<Order*>(user);
        std::chrono::steady_clock::time_point until;
        {
            std::lock_guard<std::mutex> hold(o->mutex);
            o->events.push_back("delete");
            until = o->lastInitRow + std::chrono::milliseconds(700);
            if (o->waited) until = {};
            o->waited = true;
        }
        std::this_thread::sleep_until(until);  // the interval itself, nothing to await
        std::error_code error;
        fs::remove(path, error);
        return !error;
    };
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, quonStartBuildUpdate(instance_, &p)), 0);
    EXPECT_EQ(ReadWhole(install + "/" + foreign->path),
              ReadWhole(options_.input + "/" + foreign->path));
    std::lock_guard<std::mutex> hold(order.mutex);
    const auto deleted = std::find(order.events.begin(), order.events.end(), "delete");
    ASSERT_NE(deleted, order.events.end());
    const auto summary = std::find(deleted, order.events.end(), "summary");
    ASSERT_NE(summary, order.events.end());
    EXPECT_NE(std::find(deleted, summary, "row -1"), summary);
}

// A main container that manages its size (opened with its LRU) refuses the
// update with 3 and one error line, before anything is asked of the CDN.
TEST_F(BuildUpdate, RefusedWhenTheContainerManagesItsSize) {
    params_.useLru = 1;
    ASSERT_EQ(Create(), 0);
    server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
    server_->ClearLog();
    tarn::log::LogCapture log;
    const quonBuildUpdateParams p = UpdateParams();
    const uint64_t op = quonStartBuildUpdate(instance_, &p);
    ASSERT_NE(op, 0u);
    EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), QUON_RESULT_INVALID_PARAMETER);
    const std::vector<tarn::log::CapturedLine> lines = log.Lines();
    const auto refusal = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.text == "Cannot perform build-update with the size management feature enabled.";
    });
    ASSERT_NE(refusal, lines.end());
    EXPECT_EQ(refusal->severity, 4u);
    EXPECT_FALSE(log.Contains("Starting build-update"));
    EXPECT_EQ(server_->RequestCount(), 0u);
    for (const make_build::File& f : build_.files) EXPECT_FALSE(Resident(f)) << f.path;
    std::lock_guard<std::mutex> hold(recorded_.mutex);
    for (const std::string& e : recorded_.events) EXPECT_NE(e.rfind("build_update|", 0), 0u);
}

// An earlier run of the container with its LRU left eviction armed in the
// stored LRU table. An update with flag 0x20 ends by resetting that state;
// when a table cannot be reset, that failure is the update's result and no
// summary line is sent.
TEST_F(BuildUpdate, Flag0x20ResetsTheStoredLRUTables) {
    params_.useLru = 1;
    ASSERT_EQ(Create(), 0);
    for (int pass = 0; pass < 6; ++pass) {
        uint64_t budget = uint64_t{10} * 1000 * 1000 * 1000;
        ASSERT_EQ(instance_->mainContainer->RunLRUMaintenance(&budget, nullptr, nullptr), 0);
    }
    quonDestroyInstance(instance_);  // the close saves the table
    instance_ = nullptr;
    const std::string data = storage_ + "/data";
    std::vector<std::string> tables;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().extension() == ".lru") tables.push_back(e.path().string());
    ASSERT_EQ(tables.size(), 1u);
    std::string image = ReadWhole(tables[0]);
    ASSERT_GE(image.size(), kVskLRUHeaderSize);
    EXPECT_EQ(image[2], 1);
    EXPECT_EQ(image[3], 6);

    params_.useLru = 0;
    ASSERT_EQ(Create(), 0);
    quonBuildUpdateParams p = UpdateParams();
    p.updateFlags = QUON_UPDATE_OPEN_LRU_TABLES;
    ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, quonStartBuildUpdate(instance_, &p)), 0);
    for (const make_build::File& f : build_.files) EXPECT_TRUE(Resident(f)) << f.path;
    image = ReadWhole(tables[0]);
    ASSERT_GE(image.size(), kVskLRUHeaderSize);
    EXPECT_EQ(image[2], 0);
    EXPECT_EQ(image[3], 0);
    EXPECT_TRUE(vskLRUTable::Validate(reinterpret_cast<uint8_t*>(image.data()),
                                      static_cast<uint32_t>(image.size())));

    fs::create_symlink(data + "/gone", data + "/0000000000000009.lru");
    {
        std::lock_guard<std::mutex> hold(recorded_.mutex);
        recorded_.events.clear();
    }
    tarn::log::LogCapture log;
    EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, quonStartBuildUpdate(instance_, &p)),
              QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_TRUE(log.Contains("Failed to open LRU Table file. Error (2)"));
    {
        std::lock_guard<std::mutex> hold(recorded_.mutex);
        for (const std::string& e : recorded_.events) EXPECT_NE(e.rfind("build_update|", 0), 0u);
    }
    p.updateFlags = 0;  // without the flag the tables are left alone
    EXPECT_EQ(quonGetAsyncOpResult(instance_, nullptr, quonStartBuildUpdate(instance_, &p)), 0);
}

}  // namespace

namespace {

// A build whose install manifest tags d0's files "Windows" and d1's "OSX":
// the target's tag query chooses what the update installs, and the base's
// falls back to the target's when the caller gives none.
TEST_F(BuildUpdate, TagQueriesChooseTheInstalledFiles) {
    options_.tags = {{"Windows", 1, "d0/*"}, {"OSX", 1, "d1/*"}};
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build_, &error)) << error;
    plan_.files = build_.files;
    ASSERT_EQ(Create(), 0);
    struct Case {
        const char* target;
        const char* base;  // null: falls back to the target's
        const char* folder;
        const char* loggedBase;
    };
    const Case cases[] = {
        {"OSX", nullptr, "d1/", "OSX"},
        {"Windows", "OSX", "d0/", "OSX"},
    };
    char baseText[33], targetText[33];
    quonBuildUpdateParams p = UpdateParams();
    std::memset(p.baseBuildKey.bytes, 0x5A, 16);  // no node holds it: read as no base
    zcKeyToHexString(baseText, p.baseBuildKey.bytes);
    zcKeyToHexString(targetText, instance_->buildConfigKey.bytes);
    for (const Case& c : cases) {
        tarn::log::LogCapture log;
        const std::string install = root_.str() + "/install-" + c.target;
        p.installDirectory = install.c_str();
        p.targetTagQuery = c.target;
        p.baseTagQuery = c.base;
        const uint64_t op = quonStartBuildUpdate(instance_, &p);
        ASSERT_EQ(quonGetAsyncOpResult(instance_, nullptr, op), 0) << c.target;
        EXPECT_TRUE(log.Contains(std::string("| Base: ") + baseText + " - ('" + c.loggedBase +
                                 "') | Target: " + targetText + " - ('" + c.target + "')"))
            << c.target;
        EXPECT_EQ(log.Contains("No base tag query provided."), c.base == nullptr) << c.target;
        size_t installed = 0;
        for (const make_build::File& f : build_.files) {
            const bool chosen = f.path.rfind(c.folder, 0) == 0;
            EXPECT_EQ(fs::exists(install + "/" + f.path), chosen) << c.target << " " << f.path;
            installed += chosen;
        }
        EXPECT_GT(installed, 0u) << c.target;
    }
}

}  // namespace
