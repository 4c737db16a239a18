#pragma once

#include <cstdint>
#include <string>

#include "bootstrapper/installer_command_line.h"

// Restarts of the setup program: into a newly downloaded copy, back into the
// program that started this one, or into this program with administrator
// rights (Bootstrap::TriggerRestart).
namespace Bootstrapper {

// Checks the executable's code signature and signer and, only when they pass,
// starts that same file with the command line's arguments (with elevation
// when `elevate`). True when it started. `error` is 17 when the signature
// check failed (logged with the path and both details), else 0.
bool Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate,
             int32_t& error);

// The argument list as the restart logs it: "{[0]=A, [1]=B}".
std::string FormatArgumentList(const std::vector<std::string>& arguments);

}  // namespace Bootstrapper
