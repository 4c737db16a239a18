/*
 * Builds paths inside a loose-file container's folder and refuses a folder that cannot hold the
 * container. The check goes from the drive to the folder to its token file and logs the reason
 * when it refuses.
 */
#include "vesk/src/loose/loose_container_files.h"

#include "core/zc/zc_directory.h"
#include "core/zc/zc_file.h"
#include "core/zc/zc_path.h"
#include "vesk/src/dynamic/drive_type.h"
#include "vesk/src/log.h"

// Directories `d`, `d/` and `d\` with the name `t` all become `d/t` before normalising. A path too
// long for the buffer is cut, not refused.
std::string vskLooseJoin(const std::string& directory, const char* name) {
    std::string joined = directory;
    if (!joined.empty() && joined.back() == '\\') joined.back() = '/';
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    char out[kZcPathBufferSize];
    zcPathNormalize(out, joined.substr(0, kZcPathBufferSize - 1).c_str());
    return out;
}

vskResult vskCheckLooseContainerFolder(const char* path, uint32_t mode, const char* kind,
                                       const char* token) {
    static const char kDriveMessage[] =
        "Drive containing path '%s' is of unsupported type and cannot house %s containers.";
    if (!path) {
        vskLog(4, kDriveMessage, "", kind);
        return vskResult_InvalidDriveType;
    }
    if (mode != 2) {
        const uint32_t drive = vskGetDriveType(path);
        if (drive == 1) {
            vskLog(4, kDriveMessage, path, kind);
            return vskResult_InvalidDriveType;
        }
        // An undetermined drive type gets a warning and is let through.
        if (drive == 0) vskLog(3, "Unable to determine drive type for '%s'.", path);
    }
    // In the other modes a missing folder or token file is no error.
    if (mode != 2 && mode != 3) return vskResult_Success;
    if (!zcDirectoryExists(path)) {
        vskLog(4, "missing directory '%s' for existing container", path);
        return vskResult_NoIndexFound;
    }
    if (!zcFileExists(vskLooseJoin(path, token).c_str())) {
        vskLog(4, "Missing '%s' token file for existing container at '%s'.", token, path);
        return vskResult_NoIndexFound;
    }
    return vskResult_Success;
}
