/*
 * Runs vskGetDriveType against a mount table and a block device tree written to a temporary
 * folder, so the expected kinds do not depend on the machine. The fixture points the platform
 * layer at those files and collects log messages, and its tests check returned kinds and, where
 * failures matter, the collected lines. The table sources, the sink list and the working directory
 * are process-wide, so what a test changes has to be put back before the next one runs. The last
 * test goes without the fixture.
 */
#include "vesk/src/dynamic/drive_type.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log/sinks.h"
#include "core/zc/zc_test_folder.h"
#include "platform/drive_type.h"

namespace {

// Appends to a vector it does not own, so the vector has to outlive the sink's registration.
struct LogSink : tarn::log::Sink {
    explicit LogSink(std::vector<std::string>* lines) : lines(lines) {}
    void Write(const tarn::log::Entry& entry) override { lines->push_back(entry.message); }
    std::vector<std::string>* lines;
};

class DriveType : public ::testing::Test {
protected:
    void SetUp() override {
        tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&log));
        const std::string sys = folder / "sys";
        for (auto [disk, removable] : {std::pair{"fixture-sda", "0"},
                                       {"fixture-sdb", "1"},
                                       {"fixture-nvme0n1", "0"},
                                       {"fixture-mmcblk0", "1"}}) {
            std::filesystem::create_directories(sys + "/class/block/" + disk);
            // The removable flag exists for whole disks alone; the mounts below name partitions
            // such as fixture-sdb1, which have no directory here.
            std::ofstream(sys + "/class/block/" + disk + "/removable") << removable << "\n";
        }
        // The table mixes nested mounts (/data and /data/cache), network and memory file systems,
        // and a mount point whose blank is written as the octal escape \040.
        std::ofstream(folder / "mounts") << "/dev/fixture-sda1 / ext4 rw,relatime 0 0\n"
                                            "proc /proc proc rw 0 0\n"
                                            "tmpfs /run tmpfs rw 0 0\n"
                                            "server:/export /mnt/nfs nfs4 rw 0 0\n"
                                            "//host/share /mnt/smb cifs rw 0 0\n"
                                            "user@host:/ /mnt/ssh fuse.sshfs rw 0 0\n"
                                            "/dev/fixture-sdb1 /media/usb vfat rw 0 0\n"
                                            "/dev/fixture-mmcblk0p1 /media/card exfat rw 0 0\n"
                                            "/dev/fixture-nvme0n1p2 /data xfs rw 0 0\n"
                                            "/dev/sr0 /media/cd iso9660 ro 0 0\n"
                                            "ramfs /mnt/ram ramfs rw 0 0\n"
                                            "overlay /mnt/over overlay rw 0 0\n"
                                            "/dev/fixture-sdb1 /mnt/with\\040blank ext4 rw 0 0\n"
                                            "tmpfs /data/cache tmpfs rw 0 0\n";
        platform::SetDriveTableSources((folder / "mounts").c_str(), sys.c_str());
    }
    void TearDown() override {
        platform::SetDriveTableSources(nullptr, nullptr);
        // The sink holds a pointer to the log member, so it has to be gone before the fixture is
        // destroyed.
        tarn::log::GetSinkList().StopAndClear();
    }

    zcTestFolder folder;
    std::vector<std::string> log;
};

// Beyond plain lookups, /data/cachex must fall to /data (2), not to /data/cache (4), so a mount
// matches on whole path components. /mnt/nfs/../ssh gives 1 through /mnt/ssh after normalising.
TEST_F(DriveType, KindsFromTheMountTable) {
    // The fixture's device names carry a prefix so that no real device of
    // the machine resolves in their place.
    const struct {
        const char* path;
        uint32_t kind;
    } cases[] = {
        {"/home/user/games", 2},  {"/mnt/nfs/games", 1},  {"/mnt/smb", 1},
        {"/mnt/ssh/x", 1},        {"/run/user/1000", 4},  {"/mnt/ram/x", 4},
        {"/media/cd/setup", 3},   {"/mnt/over/x", 0},     {"/proc/self", 0},
        {"/data/games", 2},       {"/data/cache/x", 4},   {"/data/cachex", 2},
        {"/mnt/with blank/x", 3}, {"/mnt/nfs/../ssh", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(vskGetDriveType(c.path), c.kind) << c.path;
    EXPECT_TRUE(log.empty());
}

TEST_F(DriveType, RemovableDisksAndPartitions) {
    // Partitions find their disk's removable flag.
    const struct {
        const char* path;
        uint32_t kind;
    } cases[] = {{"/media/usb/x", 3}, {"/media/card", 3}, {"/data", 2}};
    for (const auto& c : cases) EXPECT_EQ(vskGetDriveType(c.path), c.kind) << c.path;
}

TEST_F(DriveType, FailuresGiveUnknownWithTheirLogLines) {
    // 800 units fail the first length check, which returns before anything is logged.
    EXPECT_EQ(vskGetDriveType(std::string(800, 'a').c_str()), 0u);  // too long to convert
    EXPECT_TRUE(log.empty());
    // The full text has 802 characters; cut to 779 it is the longest accepted length, and it falls
    // to the root mount on a fixed disk.
    std::string deep = "/" + std::string(700, 'b') + "/" + std::string(100, 'c');
    EXPECT_EQ(vskGetDriveType(deep.substr(0, 779).c_str()), 2u);

    // The argument itself passes at 770 units, but the folder's path and a slash are put in front
    // of it, which takes the joined text to 780 bytes or more.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
    EXPECT_EQ(vskGetDriveType(std::string(770, 'r').c_str()), 0u);  // too long once absolute
    std::filesystem::current_path(previous);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("Failed to get full path name for path 'rrrr", 0), 0u);

    platform::SetDriveTableSources((folder / "no-such-table").c_str(), nullptr);
    EXPECT_EQ(vskGetDriveType("/data"), 0u);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1],
              "Failed to get volume name for path '/data'. Error (2): The system cannot "
              "find the file specified");
    platform::SetDriveTableSources((folder / "mounts").c_str(), nullptr);
    EXPECT_EQ(vskGetDriveType("C:\\Games"), 0u);  // a drive letter has no volume here
    // The third line shows that this path passed the length check and failed in a logged step.
    EXPECT_EQ(log.size(), 3u);
}

TEST(DriveTypeOfThisMachine, TheRealMountTableIsRead) {
    EXPECT_EQ(vskGetDriveType("/proc/self"), 0u);  // proc: no device behind it
}

}  // namespace
