#pragma once

#include <string>

// The environment check of the setup flow.
namespace Bootstrapper {

// Checks and repairs the permissions of the path and its entries down to
// `depth` (an elevated process, started with the `elevated` option, repairs
// without checking first). True when a problem remains that only a restart
// with elevation can fix: the user is no administrator, elevation is possible
// and this process is not the elevated one. False when everything is in
// order, and also when the problem could not be fixed and elevation would not
// help (logged as a warning). Never throws for a permission problem.
bool CheckPathPermissions(const std::string& path, int depth);

}  // namespace Bootstrapper
