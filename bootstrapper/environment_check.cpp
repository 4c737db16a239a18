#include "bootstrapper/environment_check.h"

#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/windows_utilities.h"
#include "core/log/log.h"

namespace Bootstrapper {

bool CheckPathPermissions(const std::string& path, int depth) {
    const bool elevated = GetInstallerCommandLine().options.elevated;
    if (CheckAndRepairPermissions(path, depth, elevated, {})) return false;
    if (IsNotAdmin() && CanElevate() && !elevated) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelWarning)
            << "Permissions problem detected for path and elevation is required. path=" << path;
        return true;
    }
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelWarning)
        << "Failed to repair file/folder permissions: path=" << path;
    return false;
}

}  // namespace Bootstrapper
