/*
 * Answers two questions about a path: which mount holds it, and what kind of drive that mount is.
 * GetVolumeOfPath scans the mount table and fills a MountEntry, which GetDriveTypeOfMount then
 * classifies, first by file-system type and then, for sources under /dev/, by the removable flag
 * in sysfs. Both take the locations they read from two globals, copied out under a lock, and keep
 * nothing between calls, so a later call sees later mounts.
 */
#include "platform/drive_type.h"

#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/errors.h"

namespace platform {
namespace {

// Guards the two strings below. It is held just long enough to copy or replace them, not while
// files are read.
std::mutex g_sourcesLock;
std::string g_mountTable = "/proc/self/mounts";
std::string g_sysfsRoot = "/sys";

struct Sources {
    std::string mountTable;
    std::string sysfsRoot;
};

Sources CurrentSources() {
    std::lock_guard<std::mutex> hold(g_sourcesLock);
    return {g_mountTable, g_sysfsRoot};
}

// The mount table escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    // Works in a single pass, so decoded text is not decoded again: "\134040" becomes the four
    // characters "\040", not a blank. A backslash without three digits after it is kept as it
    // stands.
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(field[i + 1]) &&
            std::isdigit(field[i + 2]) && std::isdigit(field[i + 3])) {
            // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// True when `point` is `path` or a leading run of its components.
bool Holds(const std::string& point, const std::string& path) {
    // The root needs its own case: it already ends in the separator, so the test below would look
    // for a second slash in "/etc" and fail.
    if (point == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, point.size(), point) != 0) return false;
    // The match must end at a component boundary: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab".
    return path.size() == point.size() || path[point.size()] == '/';
}

struct TypeKind {
    const char* type;
    DriveType kind;
};

// File systems by what they are; a "fuse." type names the program behind it.
constexpr TypeKind kTypeKinds[] = {
    {"nfs", kDriveRemote},          {"nfs4", kDriveRemote},           {"cifs", kDriveRemote},
    {"smb3", kDriveRemote},         {"smbfs", kDriveRemote},          {"ncpfs", kDriveRemote},
    {"afs", kDriveRemote},          {"ceph", kDriveRemote},           {"glusterfs", kDriveRemote},
    {"9p", kDriveRemote},           {"davfs", kDriveRemote},          {"sshfs", kDriveRemote},
    {"fuse.sshfs", kDriveRemote},   {"fuse.rclone", kDriveRemote},    {"fuse.s3fs", kDriveRemote},
    {"fuse.gcsfuse", kDriveRemote}, {"fuse.glusterfs", kDriveRemote}, {"fuse.cephfs", kDriveRemote},
    {"fuse.davfs", kDriveRemote},   {"tmpfs", kDriveRamDisk},         {"ramfs", kDriveRamDisk},
    {"iso9660", kDriveRemovable},   {"udf", kDriveRemovable},
};

// False means that no number could be read, and *value is then left alone. This lets the caller
// tell a flag of 0 from a missing one.
bool ReadFlag(const std::string& path, bool* value) {
    std::ifstream in(path);
    int v = 0;
    if (!(in >> v)) return false;
    *value = v != 0;
    return true;
}

// The disk of a partition's device name: "sda1" -> "sda", "nvme0n1p2" ->
// "nvme0n1", "mmcblk0p1" -> "mmcblk0".
std::string DiskOfPartition(std::string name) {
    size_t end = name.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
    if (end == name.size()) return name;
    // The "p" is a separator only after a digit. "nvme0n1p2" loses "p2", while "sdp1" loses just
    // the "1" and stays "sdp".
    if (end >= 2 && name[end - 1] == 'p' && std::isdigit(static_cast<unsigned char>(name[end - 2])))
        --end;
    return name.substr(0, end);
}

bool IsRemovableDevice(const std::string& source, const std::string& sysfsRoot) {
    std::string device = source;
    char resolved[PATH_MAX];
    // Follows links, so a name such as one under /dev/disk/by-uuid leads to the kernel's device
    // name that sysfs uses. If it fails, the source is used as given.
    if (::realpath(source.c_str(), resolved)) device = resolved;
    std::string name = device.substr(device.rfind('/') + 1);
    bool removable = false;
    std::string base = sysfsRoot + "/class/block/";
    // A flag found under the device's own name settles it, even when it is 0. Partitions have no
    // such file in sysfs, so for them the disk is asked next; if that cannot be read either, the
    // device counts as not removable.
    if (ReadFlag(base + name + "/removable", &removable)) return removable;
    return ReadFlag(base + DiskOfPartition(name) + "/removable", &removable) && removable;
}

}  // namespace

void SetDriveTableSources(const char* mountTable, const char* sysfsRoot) {
    std::lock_guard<std::mutex> hold(g_sourcesLock);
    g_mountTable = mountTable ? mountTable : "/proc/self/mounts";
    g_sysfsRoot = sysfsRoot ? sysfsRoot : "/sys";
}

uint32_t GetVolumeOfPath(const char* absolutePath, MountEntry* out) {
    std::ifstream in(CurrentSources().mountTable);
    // A stream need not leave an errno behind, so ENOENT stands in for 0; otherwise a failed open
    // could be turned into a success code.
    if (!in) return Win32ErrorFromErrno(errno ? errno : ENOENT);
    const std::string path = absolutePath;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, point, type;
        if (!(fields >> source >> point >> type)) continue;
        point = Unescape(point);
        if (!Holds(point, path)) continue;
        // Tests found first, because *out may hold the caller's old contents until a mount has
        // matched. Equal lengths fall through and overwrite, which makes the later of two mounts
        // on the same point win.
        if (found && point.size() < out->mountPoint.size()) continue;
        *out = {Unescape(source), point, type};
        found = true;
    }
    return found ? kErrorSuccess : kErrorPathNotFound;
}

DriveType GetDriveTypeOfMount(const MountEntry& mount) {
    // The type is compared whole and before the source, so an iso9660 disc is removable whatever
    // sysfs says, and a disk type such as ext4 goes on to the device check.
    for (const TypeKind& t : kTypeKinds)
        if (mount.type == t.type) return t.kind;
    if (mount.source.compare(0, 5, "/dev/") != 0) return kDriveUnknown;
    return IsRemovableDevice(mount.source, CurrentSources().sysfsRoot) ? kDriveRemovable
                                                                       : kDriveFixed;
}

}  // namespace platform
