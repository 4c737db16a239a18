/*
 * Exercises the setup of a build update from the outside: pure helper functions first, then
 * Initialize on a bare instance, then the start call. The fixture gives each test a temporary
 * directory, an instance whose storage directory lies in it and an I/O context. Most checks pair a
 * result or a normalised parameter with the log text that a LogCapture collected, so the message
 * wording is part of what is pinned. Drive detection runs against a written mount table and sysfs
 * tree, which makes its outcome independent of the host's disks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_fake_sysfs.h"
#include "core/zc/zc_storage_device.h"
#include "platform/test_root.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/instance.h"
#include "quon/src/task_scheduler.h"
#include "quon/src/update/async_build_update_state.h"
#include "quon/src/update/build_update_instance.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;

// The last two rows show that order matters between solid state and unknown: {1, 3} ends as
// unknown while {3, 1} ends as solid state, so the later device replaces the earlier one. Rotating
// does not give way like that, as {1, 0, 1} shows.
TEST(QuonBuildUpdateTest, DriveKindsCombine) {
    struct Case {
        std::vector<uint32_t> kinds;
        uint32_t expected;
    };
    const Case cases[] = {
        {{}, QUON_DRIVE_UNKNOWN},         {{1}, QUON_DRIVE_SOLID_STATE},
        {{1, 0, 1}, QUON_DRIVE_ROTATING},  // one rotating disk decides
        {{0, 2}, QUON_DRIVE_NETWORK},      // a network drive decides at once
        {{1, 3}, QUON_DRIVE_UNKNOWN},     {{3, 1}, QUON_DRIVE_SOLID_STATE},
    };
    for (const Case& c : cases) {
        std::vector<zcStorageDeviceInfo> devices;
        for (uint32_t k : c.kinds) devices.push_back({k, 0, 512, 512});
        EXPECT_EQ(quonCombineDriveKinds(devices.data(), static_cast<uint32_t>(devices.size())),
                  c.expected)
            << c.kinds.size() << " devices";
    }
}

// One buffer here is 262144 + 30720 = 292864 bytes. With 12 as the last argument, two buffers each
// make 2 * 12 * 292864 = 7028736, well below a tenth of the 90% share, so the buffer count sets
// both batches. The patch budget is the rest: 966367641 - 2 * 7028736 = 952310169.
TEST(QuonBuildUpdateTest, MemoryBudgets) {
    tarn::log::LogCapture log;
    quonBuildUpdateMemoryLimits l = quonComputeBuildUpdateMemoryLimits(1u << 30, 262144, 12);
    EXPECT_EQ(l.containerBatch, 7028736u);
    EXPECT_EQ(l.looseBatch, 7028736u);
    EXPECT_EQ(l.patch, 952310169u);
    EXPECT_TRUE(
        log.Contains("Update Mem-Limits: C-Batch: 7028736 | L-Batch: 7028736 | Patch: "
                     "952310169"));
    // A tenth of 90% is below two buffers per connection.
    l = quonComputeBuildUpdateMemoryLimits(64u << 20, 262144, 32);
    // Two buffers for each of 32 would need 64 * 292864 = 18743296 bytes, but a tenth of 90% of 64
    // MiB is 6039797, and the smaller figure is taken.
    EXPECT_EQ(l.containerBatch, static_cast<uint64_t>((64u << 20) * 0.9 * 0.1));
    // The three budgets add up to the truncated 90% exactly, so a rounding change in one of them
    // has to be absorbed by another.
    EXPECT_EQ(l.containerBatch + l.looseBatch + l.patch, static_cast<uint64_t>((64u << 20) * 0.9));
    // With no memory at all the floors show: one buffer for the container batch and 2 MiB for
    // patches, together more than the limit, hence the warning.
    l = quonComputeBuildUpdateMemoryLimits(0, 262144, 32);
    EXPECT_TRUE(log.Contains("Update memory limit is too low, will be exceeded"));
    EXPECT_EQ(l.containerBatch, 262144u + 30720u);
    EXPECT_EQ(l.patch, 0x200000u);
}

// Holds what the update tests share. root_ is declared first and so is destroyed last, after the
// members that use paths inside it.
class BuildUpdateInstance : public ::testing::Test {
protected:
    // The storage directory is created before its path is handed to the instance, and ioContext is
    // set by hand because these tests do not run the instance's own start-up.
    BuildUpdateInstance() : root_("build_update_instance") {
        base_ = root_.path().string();
        instance_ = std::make_unique<quonInstance>();
        fs::create_directories(base_ + "/storage");
        instance_->storageDirectory.Assign((base_ + "/storage").c_str());
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
        instance_->ioContext = wyx_;
    }
    // The order matters: outstanding operations are cancelled while the instance still exists, and
    // the instance goes before the I/O context that its ioContext points to.
    ~BuildUpdateInstance() override {
        instance_->registry.CancelAll();
        instance_.reset();
        if (wyx_) wyxDestroy(wyx_);
    }
    platform::ScopedTestRoot root_;
    std::string base_;
    std::unique_ptr<quonInstance> instance_;
    wyxInstance* wyx_ = nullptr;
};

TEST_F(BuildUpdateInstance, FlagsAndPathsAreNormalised) {
    struct Case {
        uint32_t flags;
        uint32_t expected;
    };
    // Flag 0x8 is replaced by 0x200 and 0x4 together, giving 0x204. Flag 0x200 alone gains 0x4 and
    // reaches the same value without the deprecation message. 0x41 holds neither and passes
    // through unchanged.
    for (const Case& c : {Case{0x8, 0x204}, Case{0x200, 0x204}, Case{0x41, 0x41}}) {
        tarn::log::LogCapture log;
        quonBuildUpdateInstance update;
        quonBuildUpdateParams params;
        params.updateFlags = c.flags;
        params.threadCount = 1;
        ASSERT_EQ(update.Initialize(instance_.get(), params), 0);
        EXPECT_EQ(update.params.updateFlags, c.expected) << c.flags;
        ASSERT_NE(update.scheduler, nullptr);
        // The instance has no default scheduler in this test, so the single thread comes from
        // params.threadCount.
        EXPECT_EQ(update.scheduler->ThreadCount(), 1u) << "its own scheduler";
        EXPECT_EQ(log.Contains("DisablePatchApplication is deprecated. Assuming BGDL."),
                  c.flags == 0x8);
    }
    // The source equal to the destination once normalised is dropped.
    {
        tarn::log::LogCapture log;
        quonBuildUpdateInstance update;
        quonBuildUpdateParams params;
        // The source reaches the same directory through a dot segment and doubled trailing
        // separators, so a plain string comparison of the two inputs would not find them equal.
        const std::string install = base_ + "/install", source = base_ + "/./install//";
        params.installDirectory = install.c_str();
        params.installSourceDirectory = source.c_str();
        params.threadCount = 1;
        ASSERT_EQ(update.Initialize(instance_.get(), params), 0);
        EXPECT_STREQ(update.params.installDirectory, install.c_str());
        EXPECT_EQ(update.params.installSourceDirectory, nullptr);
        EXPECT_TRUE(log.Contains("Install source directory matches destination directory"));
    }
    // Without an install directory the source is ignored.
    {
        tarn::log::LogCapture log;
        quonBuildUpdateInstance update;
        quonBuildUpdateParams params;
        const std::string source = base_ + "/source";
        params.installSourceDirectory = source.c_str();
        params.threadCount = 1;
        ASSERT_EQ(update.Initialize(instance_.get(), params), 0);
        EXPECT_EQ(update.params.installSourceDirectory, nullptr);
        EXPECT_TRUE(log.Contains("No install directory provided"));
        EXPECT_TRUE(log.Contains("No target tag query provided."));
        EXPECT_FALSE(log.Contains("No base tag query provided.")) << "no base build";
    }
    // An install path of 260 UTF-16 units or more ends the update with 22.
    {
        quonBuildUpdateInstance update;
        quonBuildUpdateParams params;
        // The 300 characters exceed the limit by themselves, so the result does not depend on how
        // long the temporary root's path is.
        const std::string install = base_ + "/" + std::string(300, 'x');
        params.installDirectory = install.c_str();
        params.threadCount = 1;
        EXPECT_EQ(update.Initialize(instance_.get(), params), QUON_RESULT_PATH_TOO_LONG);
    }
}

// The drive under the test root differs between machines, so the expected size is derived from the
// detected kind: 1 GiB for rotating or unknown, 5 for the rest.
TEST_F(BuildUpdateInstance, DriveTypeSetsTheDuplicateExtractionSize) {
    quonBuildUpdateInstance update;
    quonBuildUpdateParams params;
    params.threadCount = 1;
    ASSERT_EQ(update.Initialize(instance_.get(), params), 0);
    const bool lowered =
        update.driveKind == QUON_DRIVE_ROTATING || update.driveKind == QUON_DRIVE_UNKNOWN;
    EXPECT_EQ(update.params.maxDuplicateExtractionGiB, lowered ? 1u : 5u);
}

// The rule read through fixture mount tables and sysfs trees: only the
// storage directory's disks decide, whatever drive the install directory is on.
TEST_F(BuildUpdateInstance, DriveTypeRuleOnFixtureMounts) {
    const std::string sysfs = base_ + "/sys";
    zcFakeSysfs sys(sysfs);
    // Number ties a device to the major:minor pair that the mount table below uses, here 8:1 for
    // the partition. The rotating property belongs to the parent disk sda, so the lookup has to
    // get from the partition to its disk.
    const std::string sda =
        sys.Disk("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", "1", 512, 4096);
    sys.Number(sys.Partition(sda, "sda1"), "8:1");
    sys.Number(
        sys.Disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", "0", 512, 512),
        "259:0");
    sys.Number(sys.Disk("virtual/block", "sdc", "", 0, 0), "8:32");      // no queue at all
    sys.Number(sys.Disk("virtual/block", "sdd", "", 512, 512), "8:48");  // does not say
    // A virtual device without a drive kind of its own: the kinds of its two members, one solid
    // state and one rotating, are combined by the rule tested in DriveKindsCombine.
    sys.Number(sys.Virtual("dm-0", {"nvme0n1", "sda"}), "253:0");
    const std::string m = base_ + "/m";
    const std::string mountinfo = base_ + "/mountinfo";
    // The columns follow the kernel's mountinfo layout: mount id, parent id, major:minor, root
    // within the filesystem, mount point, options, then type and source after the dash. A space in
    // a mount point is written as \040. The temporary stream closes at the end of this statement,
    // so the file is complete before it is read.
    std::ofstream(mountinfo) << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             << "2 1 259:0 / " << m << "/ssd rw - ext4 /dev/nvme0n1 rw\n"
                             << "3 2 8:1 /games " << m << "/ssd/bind rw - ext4 /dev/sda1 rw\n"
                             << "4 2 0:40 / " << m << "/ssd/tmp rw - tmpfs tmpfs rw\n"
                             << "5 1 0:41 / " << m << "/net rw - nfs4 host:/export rw\n"
                             << "6 1 8:32 / " << m << "/noqueue rw - ext4 /dev/sdc rw\n"
                             << "7 1 8:48 / " << m << "/silent rw - ext4 /dev/sdd rw\n"
                             << "8 1 253:0 / " << m << "/mixed rw - ext4 /dev/dm-0 rw\n"
                             << "9 1 259:0 / " << m << "/stack rw - ext4 /dev/nvme0n1 rw\n"
                             << "10 1 8:1 / " << m << "/stack rw - ext4 /dev/sda1 rw\n"
                             << "11 1 259:0 / " << m << "/ssd\\040two rw - ext4 /dev/nvme0n1 rw\n";
    zcSetStorageDeviceSources(mountinfo.c_str(), sysfs.c_str());
    // ASSERT_EQ leaves the test body on failure, so the reset sits in a destructor to happen on
    // that path too. Being declared after mountinfo and sysfs, it runs before those strings are
    // destroyed.
    struct Restore {
        ~Restore() { zcSetStorageDeviceSources(nullptr, nullptr); }
    } restore;
    struct Case {
        const char* storage;
        const char* install;  // "" = none
        uint32_t kind;
        uint32_t maxExtraction;
    };
    // Rotating and unknown lower the extraction size to 1, solid state and network leave it at 5.
    // The last two rows put storage and install on opposite kinds of drive, so counting the
    // install drive would change their result.
    const Case cases[] = {
        {"/ssd/store", "", QUON_DRIVE_SOLID_STATE, 5},
        {"/ssd/deep/er/store", "", QUON_DRIVE_SOLID_STATE, 5},  // nested below the mount point
        {"/ssdx/store", "", QUON_DRIVE_ROTATING, 1},            // not under "/ssd": on the root
        {"/ssd two/store", "", QUON_DRIVE_SOLID_STATE, 5},      // escaped mount point
        {"/ssd/bind/store", "", QUON_DRIVE_ROTATING, 1},        // bind of the rotating disk
        {"/ssd/tmp/store", "", QUON_DRIVE_UNKNOWN, 1},          // no block device
        {"/net/store", "", QUON_DRIVE_NETWORK, 5},
        {"/noqueue/store", "", QUON_DRIVE_UNKNOWN, 1},  // query fails
        {"/silent/store", "", QUON_DRIVE_ROTATING, 1},  // disk does not say: rotating
        {"/mixed/store", "", QUON_DRIVE_ROTATING, 1},   // one rotating member decides
        {"/stack/store", "", QUON_DRIVE_ROTATING, 1},   // the later mount hides the first
        {"/ssd/store", "/stack/game", QUON_DRIVE_SOLID_STATE, 5},
        {"/stack/store", "/ssd/game", QUON_DRIVE_ROTATING, 1},
    };
    for (const Case& c : cases) {
        tarn::log::LogCapture log;
        const std::string storage = m + c.storage;
        const std::string install = *c.install ? m + c.install : std::string();
        // These are ordinary directories under the test root. It is the fixture's mount table that
        // places them on different devices.
        fs::create_directories(storage);
        if (!install.empty()) fs::create_directories(install);
        // Initialize takes the storage path from the instance, so it has to be replaced before
        // each case.
        instance_->storageDirectory.Assign(storage.c_str());
        quonBuildUpdateInstance update;
        quonBuildUpdateParams params;
        params.threadCount = 1;
        if (!install.empty()) params.installDirectory = install.c_str();
        ASSERT_EQ(update.Initialize(instance_.get(), params), 0) << c.storage;
        EXPECT_EQ(update.driveKind, c.kind) << c.storage;
        EXPECT_EQ(update.params.maxDuplicateExtractionGiB, c.maxExtraction) << c.storage;
        EXPECT_EQ(log.Contains("Reducing maximum duplicate extraction size due to drive type."),
                  c.maxExtraction == 1)
            << c.storage;
        // /ssd/tmp also ends as unknown but must not log this error: having no block device is a
        // valid answer, while a disk that cannot be queried is a failure.
        EXPECT_EQ(log.Contains("Failed to get drive infromation for path " + storage + ". Error("),
                  std::string(c.storage) == "/noqueue/store")
            << c.storage;
    }
}

TEST_F(BuildUpdateInstance, AlternateStorageThatCannotOpenDisablesCopies) {
    std::vector<std::string> events;
    // The lambda captures nothing so that it can serve as a plain callback. The vector reaches it
    // through eventUserData.
    instance_->statsSink.eventCallback = [](void* user, quonInstance*, const char* text) {
        static_cast<std::vector<std::string>*>(user)->push_back(text);
    };
    instance_->statsSink.eventUserData = &events;
    tarn::log::LogCapture log;
    quonBuildUpdateInstance update;
    quonBuildUpdateParams params;
    const std::string alternate = base_ + "/not-a-container";
    params.alternateStorageDirectory = alternate.c_str();
    params.threadCount = 1;
    // A failure to open the alternate storage is not fatal: Initialize still succeeds, leaves
    // alternateContainer null and reports one event.
    ASSERT_EQ(update.Initialize(instance_.get(), params), 0);
    EXPECT_EQ(update.alternateContainer, nullptr);
    EXPECT_TRUE(log.Contains("Failed to open alternate storage container '" + alternate +
                             "', leeching disabled."));
    ASSERT_EQ(events.size(), 1u);
    // rfind with position 0 tests for a prefix, so the error code that follows may vary.
    EXPECT_EQ(events[0].rfind("alt_src_failure|error_code=", 0), 0u);
}

TEST_F(BuildUpdateInstance, AnExistingAlternateContainerIsOpened) {
    const std::string alternate = base_ + "/alternate";
    {
        // A container made there before, as another install leaves it.
        const std::string data = alternate + "/data";
        // The container lives in the data subdirectory, while the update is given the parent
        // directory and has to find data by itself.
        fs::create_directories(data);
        quonDynamicContainerParams open;
        open.directory = data.c_str();
        open.ioInstance = wyx_;
        quonDynamicContainer* made = nullptr;
        ASSERT_EQ(quonOpenDynamicContainer(instance_.get(), nullptr, open, &made), 0);
        // The container is closed and destroyed before the update opens the same directory.
        made->Close();
        quonDestroyContainer(made);
    }
    quonBuildUpdateInstance update;
    quonBuildUpdateParams params;
    const std::string given = alternate + "/";  // the trailing separator is dropped
    params.alternateStorageDirectory = given.c_str();
    params.threadCount = 1;
    ASSERT_EQ(update.Initialize(instance_.get(), params), 0);
    EXPECT_NE(update.alternateContainer, nullptr);
}

// The start checks, in order, each completing at once.
TEST_F(BuildUpdateInstance, StartChecksRefuse) {
    tarn::log::LogCapture log;
    quonBuildUpdateParams params;
    // An operation id of 0 means that no operation was created, so here the log is the sole source
    // of the reason.
    EXPECT_EQ(quonStartBuildUpdate(instance_.get(), &params), 0u) << "not initialised";
    EXPECT_TRUE(
        log.Contains("Unable to create async build update request. Invalid quon instance."));
    // Set by hand to get past the first check without a full initialisation of the instance.
    instance_->initialized = 1;
    ASSERT_EQ(instance_->CreateDefaultScheduler(1, ~0ull, 0), 0);

    uint64_t op = quonStartBuildUpdate(instance_.get(), &params);
    // From here on a refusal still yields a valid id, and the reason is read as the operation's
    // result. No wait is needed before reading it.
    ASSERT_NE(op, 0u);
    EXPECT_EQ(quonGetAsyncOpResult(instance_.get(), nullptr, op), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_TRUE(log.Contains("Cannot perform build-update when downloading is disabled."));

    // Downloading on, towards a server that is never asked.
    quonInstanceParams instanceParams;
    instanceParams.cdnConfigKey.bytes[0] = 1;
    instanceParams.cdnPath = "prod";
    const char* url = "http://127.0.0.1:9";
    instanceParams.cdnServerUrls = &url;
    instanceParams.cdnServerUrlCount = 1;
    ASSERT_EQ(instance_->downloadQueue.Initialize(&instanceParams), 0);
    op = quonStartBuildUpdate(instance_.get(), &params);
    // A build without a download manifest counts as success with nothing to do, so the log line is
    // what tells it from a completed update.
    EXPECT_EQ(quonGetAsyncOpResult(instance_.get(), nullptr, op), QUON_RESULT_SUCCESS);
    EXPECT_TRUE(log.Contains("Unable to initialize build-update, no download manifest."));

    // One non-zero byte is enough for the key to count as present, which moves the start on to the
    // encoding table check.
    instance_->buildConfig.download.encodingKey.bytes[0] = 1;
    op = quonStartBuildUpdate(instance_.get(), &params);
    EXPECT_EQ(quonGetAsyncOpResult(instance_.get(), nullptr, op), QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_TRUE(log.Contains("Invalid build detected. Missing e-table when required."));
}

}  // namespace
