#pragma once

#include <cstdint>

// The physical disks under a path and what kind they are, which the storage
// library uses to tune its I/O.
struct zcStorageDeviceInfo {
    // 0 rotational (or the disk does not say), 1 solid state, 2 network drive,
    // 3 other drive without volume information (no block device under it).
    uint32_t mediaKind;
    // 0 SAS or SATA, 1 USB, 2 SD or MMC, 3 NVMe, 4 other.
    uint32_t busKind;
    uint32_t logicalSectorSize;
    uint32_t physicalSectorSize;
};

// Describes the disks under an absolute path (87 otherwise). *count receives
// the number of disks also when it exceeds capacity; only the first capacity
// entries are written. Answers 0 or a Win32 error code.
int32_t zcGetPathStorageDevices(const char* path, zcStorageDeviceInfo* out, uint32_t capacity,
                                uint32_t* count);

// Where zcGetPathStorageDevices reads: a mount table in the mountinfo layout
// and a sysfs tree. Null restores the running system's ("/proc/self/mountinfo"
// with the path's own device number, and "/sys"). With a mount table given,
// the path's file system is taken from the table alone (the mount whose mount
// point is the longest leading run of the path's components), so a test can
// describe any machine's mounts.
void zcSetStorageDeviceSources(const char* mountinfo, const char* sysfsRoot);

// The disk part of the query for the block device major:minor, read from the
// sysfs tree at sysfsRoot ("/sys" on a running system; tests pass their own).
int32_t zcDescribeBlockDeviceDisks(const char* sysfsRoot, uint32_t major, uint32_t minor,
                                   zcStorageDeviceInfo* out, uint32_t capacity, uint32_t* count);

// Turns the device number of a file system (major:minor, as stat gives it)
// into the block device it lives on: unchanged when sysfs knows it, else
// through the mount table at `mountinfo` (the source device of btrfs and
// other anonymous numbers, the upper or first lower folder of an overlay).
// False when no block device is found (tmpfs, a network file system).
bool zcFindBackingBlockDevice(const char* mountinfo, const char* sysfsRoot, uint32_t* major,
                              uint32_t* minor);
