#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

// For tests: a sysfs tree with disks, partitions and virtual volumes, as the
// storage-device query reads it.
class zcFakeSysfs {
public:
    explicit zcFakeSysfs(const std::string& root) : root_(root) {}

    // A disk under a device path, with its queue attributes (rotational "" = none).
    std::string Disk(const std::string& devicePath, const std::string& name,
                     const std::string& rotational, int logical, int physical) {
        std::string dir = root_ + "/devices/" + devicePath + "/block/" + name;
        std::filesystem::create_directories(dir + "/queue");
        if (!rotational.empty()) Write(dir + "/queue/rotational", rotational);
        if (logical) Write(dir + "/queue/logical_block_size", std::to_string(logical));
        if (physical) Write(dir + "/queue/physical_block_size", std::to_string(physical));
        Link(name, dir);
        return dir;
    }
    std::string Partition(const std::string& disk, const std::string& name) {
        std::string dir = disk + "/" + name;
        std::filesystem::create_directories(dir);
        Write(dir + "/partition", "1");
        Link(name, dir);
        return dir;
    }
    // A virtual volume over member devices.
    std::string Virtual(const std::string& name, std::initializer_list<std::string> members) {
        std::string dir = root_ + "/devices/virtual/block/" + name;
        std::filesystem::create_directories(dir + "/slaves");
        for (const std::string& m : members)
            std::filesystem::create_symlink(root_ + "/class/block/" + m, dir + "/slaves/" + m);
        Link(name, dir);
        return dir;
    }
    // The "dev" file of a device, as the kernel lists its number.
    void DevFile(const std::string& dir, const std::string& majorMinor) {
        Write(dir + "/dev", majorMinor);
    }
    void Number(const std::string& dir, const std::string& majorMinor) {
        std::filesystem::create_directories(root_ + "/dev/block");
        std::filesystem::create_symlink(dir, root_ + "/dev/block/" + majorMinor);
    }

private:
    static void Write(const std::string& file, const std::string& text) {
        std::ofstream(file) << text << "\n";
    }
    void Link(const std::string& name, const std::string& dir) {
        std::filesystem::create_directories(root_ + "/class/block");
        std::filesystem::create_symlink(dir, root_ + "/class/block/" + name);
    }
    std::string root_;
};
