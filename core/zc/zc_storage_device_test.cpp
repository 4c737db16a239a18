#include "core/zc/zc_storage_device.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/zc/zc_fake_sysfs.h"
#include "core/zc/zc_test_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(ZcStorageDevice, DisksFromSysfs) {
    zcTestFolder folder;
    zcFakeSysfs sys(folder.Path());
    std::string sda =
        sys.Disk("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", "0", 512, 4096);
    sys.Number(sys.Partition(sda, "sda1"), "8:1");
    std::string nvme =
        sys.Disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", "0", 512, 512);
    std::string usb = sys.Disk("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0",
                               "sdb", "1", 512, 512);
    sys.Disk("platform/mmc_host/mmc0/mmc0:0001", "mmcblk0", "", 512, 512);
    sys.Number(sys.Virtual("dm-0", {"nvme0n1", "sdb", "mmcblk0"}), "253:0");
    sys.Number(sys.Disk("virtual/block", "broken", "1", 0, 0), "7:0");

    zcStorageDeviceInfo info[4] = {};
    uint32_t count = 99;
    ASSERT_EQ(zcDescribeBlockDeviceDisks(folder.Path().c_str(), 8, 1, info, 4, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(info[0].mediaKind, 1u);  // not rotational: solid state
    EXPECT_EQ(info[0].busKind, 0u);
    EXPECT_EQ(info[0].logicalSectorSize, 512u);
    EXPECT_EQ(info[0].physicalSectorSize, 4096u);

    ASSERT_EQ(zcDescribeBlockDeviceDisks(folder.Path().c_str(), 253, 0, info, 4, &count), 0);
    ASSERT_EQ(count, 3u);
    struct Expected {
        uint32_t media, bus;
    } expected[] = {{1, 3}, {0, 1}, {0, 2}};  // nvme, usb (rotational), mmc (does not say)
    for (uint32_t i = 0; i < 3; ++i) {
        // The member order of a directory scan is not fixed: match by bus.
        bool found = false;
        for (uint32_t j = 0; j < 3; ++j)
            if (info[j].busKind == expected[i].bus) {
                EXPECT_EQ(info[j].mediaKind, expected[i].media) << expected[i].bus;
                found = true;
            }
        EXPECT_TRUE(found) << expected[i].bus;
    }

    // Capacity 1: still counts every disk, writes one.
    zcStorageDeviceInfo one[2] = {};
    one[1].busKind = 77;
    ASSERT_EQ(zcDescribeBlockDeviceDisks(folder.Path().c_str(), 253, 0, one, 1, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(one[1].busKind, 77u);

    EXPECT_NE(zcDescribeBlockDeviceDisks(folder.Path().c_str(), 7, 0, info, 4, &count), 0);
    EXPECT_EQ(zcDescribeBlockDeviceDisks(folder.Path().c_str(), 9, 9, info, 4, &count), 50);
}

TEST(ZcStorageDevice, AnonymousDeviceNumbersLeadToTheirDisk) {
    zcTestFolder folder;
    const std::string sysfs = folder / "sys";
    zcFakeSysfs sys(sysfs);
    const std::string sda =
        sys.Disk("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", "0", 512, 4096);
    const std::string sda2 = sys.Partition(sda, "sda2");
    sys.DevFile(sda2, "8:2");
    sys.Number(sda2, "8:2");
    fs::create_directories(folder / "upper");
    fs::create_directories(folder / "lower one");
    struct stat upper, lower;
    ASSERT_EQ(::stat((folder / "upper").c_str(), &upper), 0);
    ASSERT_EQ(::stat((folder / "lower one").c_str(), &lower), 0);
    // The test folder's own number is unknown to the fake sysfs: the table
    // says it is a btrfs volume on sda2.
    const std::string folderNumber =
        std::to_string(::major(upper.st_dev)) + ":" + std::to_string(::minor(upper.st_dev));
    const std::string mountinfo = folder / "mountinfo";
    std::ofstream(mountinfo)
        << "25 1 0:41 / /home rw,relatime shared:1 - btrfs /dev/sda2 rw,ssd,subvol=/home\n"
        << "26 1 " << folderNumber << " / /work rw - btrfs /dev/sda2 rw\n"
        << "27 1 0:52 / /merged rw - overlay overlay rw,lowerdir=/a:/b,upperdir=" << folder.Path()
        << "/upper,workdir=/w\n"
        << "28 1 0:53 / /ro rw - overlay overlay ro,lowerdir=" << folder.Path()
        << "/lower\\040one:/b\n"
        << "29 1 0:54 / /run rw - tmpfs tmpfs rw,size=100k\n"
        << "30 1 0:55 / /loop rw - overlay overlay rw,upperdir=/proc/self/fd\n"
        << "31 1 0:56 / /gone rw - btrfs /dev/nosuch rw\n";
    const struct {
        uint32_t major, minor;
        bool found;
    } cases[] = {
        {8, 2, true},    // a block device already
        {0, 41, true},   // btrfs: its source device
        {0, 52, true},   // overlay: the file system of its upper folder
        {0, 53, true},   // read-only overlay: its first lower folder
        {0, 54, false},  // tmpfs has no disk
        {0, 55, false},  // the folder's file system is not in the table
        {0, 56, false},  // the source device is not known
        {0, 99, false},  // not mounted
    };
    for (const auto& c : cases) {
        uint32_t major = c.major, minor = c.minor;
        EXPECT_EQ(zcFindBackingBlockDevice(mountinfo.c_str(), sysfs.c_str(), &major, &minor),
                  c.found)
            << c.major << ":" << c.minor;
        if (c.found) {
            EXPECT_EQ(major, 8u) << c.major << ":" << c.minor;
            EXPECT_EQ(minor, 2u) << c.major << ":" << c.minor;
        }
    }
}

// A mount table that holds no mount for the path, or that cannot be read,
// fails the query; restoring the defaults reads this machine again.
TEST(ZcStorageDevice, FixtureTablesThatCannotAnswer) {
    zcTestFolder folder;
    const std::string mountinfo = folder / "mountinfo";
    std::ofstream(mountinfo) << "2 1 259:0 / /data rw - ext4 /dev/nvme0n1 rw\n";
    zcStorageDeviceInfo info[8];
    uint32_t count = 0;
    zcSetStorageDeviceSources(mountinfo.c_str(), folder.Path().c_str());
    EXPECT_EQ(zcGetPathStorageDevices("/elsewhere/x", info, 8, &count), 3);
    EXPECT_EQ(count, 0u);
    zcSetStorageDeviceSources((folder / "missing").c_str(), folder.Path().c_str());
    EXPECT_EQ(zcGetPathStorageDevices("/data/x", info, 8, &count), 2);
    zcSetStorageDeviceSources(nullptr, nullptr);
    EXPECT_EQ(zcGetPathStorageDevices("/", info, 8, &count), 0);
}

TEST(ZcStorageDevice, PathsOfThisMachine) {
    zcStorageDeviceInfo info[8];
    uint32_t count = 5;
    EXPECT_EQ(zcGetPathStorageDevices("relative/path", info, 8, &count), 87);
    EXPECT_EQ(zcGetPathStorageDevices("", info, 8, &count), 87);
    // 260 units and the terminator fit; one more does not. Units are UTF-16
    // units: three-byte characters count one each.
    std::string fits;
    for (int i = 0; i < 5; ++i) fits += "/" + std::string(49, 'a');
    fits += "/" + std::string(9, 'a');
    ASSERT_EQ(fits.size(), 260u);
    EXPECT_EQ(zcGetPathStorageDevices(fits.c_str(), info, 8, &count), 0);
    EXPECT_EQ(zcGetPathStorageDevices((fits + "a").c_str(), info, 8, &count), 122);
    std::string cjk;
    for (int i = 0; i < 15; ++i) {
        cjk += "/";
        for (int j = 0; j < 16; ++j) cjk += "\xe4\xb8\x80";
    }
    cjk += "/\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80";  // 260 units in 780 bytes
    EXPECT_EQ(zcGetPathStorageDevices(cjk.c_str(), info, 8, &count), 0);

    ASSERT_EQ(zcGetPathStorageDevices("/", info, 8, &count), 0);
    ASSERT_GE(count, 1u);
    EXPECT_LE(info[0].mediaKind, 3u);
    EXPECT_LE(info[0].busKind, 4u);
    uint32_t again = 0;
    ASSERT_EQ(zcGetPathStorageDevices("/no/such/folder/below/root", nullptr, 0, &again), 0);
    EXPECT_EQ(again, count);

    struct statfs shm;
    if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == 0x01021994) {  // tmpfs
        ASSERT_EQ(zcGetPathStorageDevices("/dev/shm", info, 8, &count), 0);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(info[0].mediaKind, 3u);
        EXPECT_EQ(info[0].busKind, 4u);
        EXPECT_EQ(info[0].logicalSectorSize, 0u);
    }
}

}  // namespace
