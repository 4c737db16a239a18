#include "core/zc/zc_storage_device.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>

#include "core/text/utf.h"
#include "core/zc/zc_path.h"
#include "platform/errors.h"

namespace {

// Drive types of a volume, with the values of the system's drive-type query.
enum DriveType : uint32_t {
    kDriveUnknown = 0,
    kDriveNoRoot = 1,
    kDriveFixed = 3,
    kDriveRemote = 4,
};

// File systems whose data lives on another machine.
constexpr long kNetworkFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x564c,      // NCP
    0x73757245,  // Coda
    0x5346414F,  // AFS
    0x01021997,  // 9P
    0x00c36400,  // Ceph
};

struct PathVolume {
    bool hasDevice = false;
    uint32_t major = 0, minor = 0;
    uint32_t driveType = kDriveUnknown;
    uint32_t error = 0;
};

std::string ReadLine(const std::string& file, bool* ok) {
    std::ifstream in(file);
    std::string line;
    *ok = static_cast<bool>(std::getline(in, line));
    return line;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The volume under a path: the nearest existing ancestor's file system and block device.
PathVolume OpenPathVolume(const std::string& path, const char* sysfsRoot) {
    PathVolume v;
    std::string probe = path;
    struct stat st;
    while (::stat(probe.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            v.error = platform::Win32ErrorFromErrno(errno);
            return v;
        }
        size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos) {
            v.error = platform::kErrorPathNotFound;
            v.driveType = kDriveNoRoot;
            return v;
        }
        probe.resize(slash == 0 ? 1 : slash);
    }
    struct statfs fs;
    if (::statfs(probe.c_str(), &fs) == 0) {
        for (long magic : kNetworkFileSystems) {
            if (static_cast<long>(static_cast<uint32_t>(fs.f_type)) == magic) {
                v.driveType = kDriveRemote;
                v.error = platform::kErrorNotSupported;
                return v;
            }
        }
    }
    v.driveType = kDriveFixed;
    v.major = ::major(st.st_dev);
    v.minor = ::minor(st.st_dev);
    std::string node = std::string(sysfsRoot) + "/dev/block/" + std::to_string(v.major) + ":" +
                       std::to_string(v.minor);
    if (!Exists(node)) {
        v.error = platform::kErrorFileNotFound;  // no block device (overlay, tmpfs, ...)
        return v;
    }
    v.hasDevice = true;
    return v;
}

// The physical disks (sysfs folders) below a block device folder, through the
// members of device-mapper and RAID volumes.
void CollectDisks(const std::string& sysfsRoot, const std::string& device,
                  std::vector<std::string>* disks, int depth) {
    if (device.empty() || depth > 16) return;
    std::string disk = device;
    if (Exists(device + "/partition")) disk = device.substr(0, device.find_last_of('/'));
    std::vector<std::string> members;
    if (DIR* dir = ::opendir((disk + "/slaves").c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                members.push_back(RealPath(sysfsRoot + "/class/block/" + name));
        }
        ::closedir(dir);
    }
    if (members.empty()) {
        for (const std::string& known : *disks)
            if (known == disk) return;
        disks->push_back(disk);
        return;
    }
    for (const std::string& member : members) CollectDisks(sysfsRoot, member, disks, depth + 1);
}

uint32_t BusKind(const std::string& disk) {
    std::string name = disk.substr(disk.find_last_of('/') + 1);
    if (disk.find("/usb") != std::string::npos) return 1;
    if (name.rfind("nvme", 0) == 0 || disk.find("/nvme") != std::string::npos) return 3;
    if (name.rfind("mmcblk", 0) == 0 || disk.find("/mmc_host") != std::string::npos) return 2;
    if (disk.find("/ata") != std::string::npos || disk.find("/sas_") != std::string::npos ||
        disk.find("/end_device-") != std::string::npos)
        return 0;
    return 4;
}

int32_t ReadSectorSize(const std::string& file, uint32_t* size) {
    bool ok = false;
    std::string line = ReadLine(file, &ok);
    if (!ok)
        return static_cast<int32_t>(
            platform::Win32ErrorFromErrnoForPath(Exists(file) ? EIO : ENOENT, file.c_str()));
    *size = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
    return 0;
}

int32_t DescribeDisk(const std::string& disk, zcStorageDeviceInfo* info) {
    info->busKind = BusKind(disk);
    bool ok = false;
    std::string rotational = ReadLine(disk + "/queue/rotational", &ok);
    info->mediaKind = ok && rotational == "0" ? 1 : 0;
    if (int32_t e = ReadSectorSize(disk + "/queue/logical_block_size", &info->logicalSectorSize))
        return e;
    return ReadSectorSize(disk + "/queue/physical_block_size", &info->physicalSectorSize);
}

}  // namespace

int32_t zcDescribeBlockDeviceDisks(const char* sysfsRoot, uint32_t major, uint32_t minor,
                                   zcStorageDeviceInfo* out, uint32_t capacity, uint32_t* count) {
    *count = 0;
    std::string root = sysfsRoot;
    std::string device =
        RealPath(root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    std::vector<std::string> disks;
    CollectDisks(root, device, &disks, 0);
    if (disks.empty()) return platform::kErrorNotSupported;
    for (const std::string& disk : disks) {
        zcStorageDeviceInfo info{};
        if (int32_t e = DescribeDisk(disk, &info)) return e;
        if (*count < capacity) out[*count] = info;
        ++*count;
    }
    return 0;
}

int32_t zcGetPathStorageDevices(const char* path, zcStorageDeviceInfo* out, uint32_t capacity,
                                uint32_t* count) {
    if (!path || !zcPathIsAbsolute(path) || !count) return platform::kErrorInvalidParameter;
    *count = 0;
    // The path must fit the 261 UTF-16 units the volume look-up works in.
    char16_t wide[261];
    if (Korvalen::String::Utf8ToWide(wide, 261, path) != 0)
        return platform::kErrorInsufficientBuffer;
    std::string native = path;
    for (char& c : native)
        if (c == '\\') c = '/';
    if (native[0] != '/') return platform::kErrorPathNotFound;  // drive forms name no volume here
    PathVolume volume = OpenPathVolume(native, "/sys");
    if (!volume.hasDevice) {
        if (volume.driveType == kDriveUnknown || volume.driveType == kDriveNoRoot)
            return static_cast<int32_t>(volume.error);
        zcStorageDeviceInfo info{volume.driveType == kDriveRemote ? 2u : 3u, 4, 0, 0};
        if (capacity > 0) out[0] = info;
        *count = 1;
        return 0;
    }
    return zcDescribeBlockDeviceDisks("/sys", volume.major, volume.minor, out, capacity, count);
}
