#include "core/zc/zc_storage_device.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

#include "core/text/utf.h"
#include "core/zc/zc_path.h"
#include "platform/errors.h"
#include "platform/file_ops.h"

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

bool ParseDeviceNumber(const std::string& text, uint32_t* major, uint32_t* minor) {
    char* end = nullptr;
    const unsigned long high = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != ':') return false;
    const char* rest = end + 1;
    const unsigned long low = std::strtoul(rest, &end, 10);
    if (end == rest) return false;
    *major = static_cast<uint32_t>(high);
    *minor = static_cast<uint32_t>(low);
    return true;
}

// A mount table field with its octal escapes ("\040" for a space) decoded.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool escape = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
                            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
                            field[i + 3] >= '0' && field[i + 3] <= '7';
        if (escape) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// One line of the mount table: the device number, the type, the source and
// the file system's own options.
struct MountEntry {
    uint32_t major = 0, minor = 0;
    std::string type, source, options;
};

bool FindMount(const char* mountinfo, uint32_t major, uint32_t minor, MountEntry* entry) {
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, number, word;
        if (!(fields >> id >> parent >> number)) continue;
        MountEntry e;
        if (!ParseDeviceNumber(number, &e.major, &e.minor)) continue;
        if (e.major != major || e.minor != minor) continue;
        while (fields >> word && word != "-") {
        }
        if (!(fields >> e.type >> e.source)) continue;
        fields >> e.options;
        e.source = Unescape(e.source);
        e.options = Unescape(e.options);
        *entry = e;
        return true;
    }
    return false;
}

// The value of one "name=value" entry of a comma-separated option list.
std::string OptionValue(const std::string& options, const std::string& name) {
    size_t at = 0;
    while (at <= options.size()) {
        size_t end = options.find(',', at);
        if (end == std::string::npos) end = options.size();
        if (options.compare(at, name.size() + 1, name + "=") == 0)
            return options.substr(at + name.size() + 1, end - at - name.size() - 1);
        at = end + 1;
    }
    return std::string();
}

// The number of the block device named by a mount source ("/dev/sda2",
// "/dev/mapper/root"), through its sysfs entry.
bool SourceDeviceNumber(const std::string& source, const char* sysfsRoot, uint32_t* major,
                        uint32_t* minor) {
    if (source.empty() || source[0] != '/') return false;
    std::string resolved = RealPath(source);
    if (resolved.empty()) resolved = source;
    const std::string name = resolved.substr(resolved.find_last_of('/') + 1);
    bool ok = false;
    const std::string number =
        ReadLine(std::string(sysfsRoot) + "/class/block/" + name + "/dev", &ok);
    if (ok && ParseDeviceNumber(number, major, minor)) return true;
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *major = ::major(st.st_rdev);
    *minor = ::minor(st.st_rdev);
    return true;
}

// The volume under a path: the nearest existing ancestor's file system and block device.
PathVolume OpenPathVolume(const std::string& path, const char* mountinfo, const char* sysfsRoot) {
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
    // btrfs and overlay give their files an anonymous number: find the disk
    // the file system lives on through the mount table.
    if (!zcFindBackingBlockDevice(mountinfo, sysfsRoot, &v.major, &v.minor)) {
        v.error = platform::kErrorFileNotFound;  // no block device (tmpfs, ...)
        return v;
    }
    v.hasDevice = true;
    return v;
}

// Where the path query reads: empty = the running system's tables.
struct DeviceSources {
    std::mutex lock;
    std::string mountinfo, sysfsRoot;
};

DeviceSources& Sources() {
    static DeviceSources sources;
    return sources;
}

// File-system types whose data lives on another machine, as the mount table names them.
constexpr const char* kNetworkFileSystemTypes[] = {"nfs",   "nfs4", "cifs", "smb3", "smbfs",
                                                   "ncpfs", "coda", "afs",  "9p",   "ceph"};

// True when mountPoint is the path itself or a leading run of its components.
bool HoldsPath(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") return true;
    if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

// The volume under a path as a mount table describes it: the mount whose
// mount point is the longest leading run of the path's components (the last
// such line, which hides earlier mounts on the same point). Bind mounts list
// the number of the file system they show, so they lead to its device.
PathVolume OpenTableVolume(const std::string& path, const char* mountinfo, const char* sysfsRoot) {
    PathVolume v;
    std::ifstream in(mountinfo);
    if (!in) {
        v.error = platform::Win32ErrorFromErrno(errno ? errno : ENOENT);
        return v;
    }
    std::string line, best, bestType;
    size_t bestLength = 0;
    bool found = false;
    uint32_t major = 0, minor = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, number, root, point, word, type;
        if (!(fields >> id >> parent >> number >> root >> point)) continue;
        uint32_t high = 0, low = 0;
        if (!ParseDeviceNumber(number, &high, &low)) continue;
        while (fields >> word && word != "-") {
        }
        if (!(fields >> type)) continue;
        point = Unescape(point);
        if (!HoldsPath(point, path) || (found && point.size() < bestLength)) continue;
        found = true;
        bestLength = point.size();
        bestType = type;
        major = high;
        minor = low;
    }
    if (!found) {
        v.error = platform::kErrorPathNotFound;
        v.driveType = kDriveNoRoot;
        return v;
    }
    for (const char* network : kNetworkFileSystemTypes) {
        if (bestType == network) {
            v.driveType = kDriveRemote;
            v.error = platform::kErrorNotSupported;
            return v;
        }
    }
    v.driveType = kDriveFixed;
    v.major = major;
    v.minor = minor;
    if (!zcFindBackingBlockDevice(mountinfo, sysfsRoot, &v.major, &v.minor)) {
        v.error = platform::kErrorFileNotFound;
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

bool zcFindBackingBlockDevice(const char* mountinfo, const char* sysfsRoot, uint32_t* major,
                              uint32_t* minor) {
    uint32_t high = *major, low = *minor;
    for (int depth = 0; depth < 8; ++depth) {
        if (Exists(std::string(sysfsRoot) + "/dev/block/" + std::to_string(high) + ":" +
                   std::to_string(low))) {
            *major = high;
            *minor = low;
            return true;
        }
        MountEntry mount;
        if (!FindMount(mountinfo, high, low, &mount)) return false;
        if (SourceDeviceNumber(mount.source, sysfsRoot, &high, &low)) continue;
        if (mount.type != "overlay") return false;
        // An overlay writes to its upper folder; a read-only one reads its
        // first lower folder. Either lives on another file system.
        std::string below = OptionValue(mount.options, "upperdir");
        if (below.empty()) {
            below = OptionValue(mount.options, "lowerdir");
            below = below.substr(0, below.find(':'));
        }
        struct stat st;
        if (below.empty() || ::stat(below.c_str(), &st) != 0) return false;
        high = ::major(st.st_dev);
        low = ::minor(st.st_dev);
    }
    return false;
}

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
    const std::string native = platform::SystemPath(path);
    if (native[0] != '/') return platform::kErrorPathNotFound;  // drive forms name no volume here
    std::string mountinfo, sysfs;
    {
        std::lock_guard<std::mutex> hold(Sources().lock);
        mountinfo = Sources().mountinfo;
        sysfs = Sources().sysfsRoot;
    }
    if (sysfs.empty()) sysfs = "/sys";
    PathVolume volume = mountinfo.empty()
                            ? OpenPathVolume(native, "/proc/self/mountinfo", sysfs.c_str())
                            : OpenTableVolume(native, mountinfo.c_str(), sysfs.c_str());
    if (!volume.hasDevice) {
        if (volume.driveType == kDriveUnknown || volume.driveType == kDriveNoRoot)
            return static_cast<int32_t>(volume.error);
        zcStorageDeviceInfo info{volume.driveType == kDriveRemote ? 2u : 3u, 4, 0, 0};
        if (capacity > 0) out[0] = info;
        *count = 1;
        return 0;
    }
    return zcDescribeBlockDeviceDisks(sysfs.c_str(), volume.major, volume.minor, out, capacity,
                                      count);
}

void zcSetStorageDeviceSources(const char* mountinfo, const char* sysfsRoot) {
    std::lock_guard<std::mutex> hold(Sources().lock);
    Sources().mountinfo = mountinfo ? mountinfo : "";
    Sources().sysfsRoot = sysfsRoot ? sysfsRoot : "";
}
