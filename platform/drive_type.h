#pragma once

#include <cstdint>
#include <string>

// What kind of drive holds a path, from the mount table and sysfs: the volume
// of a path is the mount whose mount point is the path's longest leading run
// of components (the last such mount in table order, which hides the earlier
// ones), and its kind follows from the file-system type and the device.
namespace platform {

enum DriveType : uint32_t {
    kDriveUnknown = 0,
    kDriveRemote = 1,
    kDriveFixed = 2,
    kDriveRemovable = 3,  // removable media and optical discs
    kDriveRamDisk = 4,
};

struct MountEntry {
    std::string source;
    std::string mountPoint;
    std::string type;
};

// Where the queries read: the mount table (default "/proc/self/mounts") and
// the sysfs root (default "/sys"). A test points them at fixtures; null
// restores the default.
void SetDriveTableSources(const char* mountTable, const char* sysfsRoot);

// The mount that holds the absolute, normalised path: 0, 3 when no mount
// holds it, or the Win32 error of reading the table.
uint32_t GetVolumeOfPath(const char* absolutePath, MountEntry* out);

// The kind of the mount's drive.
DriveType GetDriveTypeOfMount(const MountEntry& mount);

}  // namespace platform
