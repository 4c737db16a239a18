#pragma once

#include <string>

// Crash reporting of the setup program.
namespace Bootstrapper {

// Installs the core library's crash handling with the setup program's project
// identity (project 19150001, id 127, build `build`, build text "Bootstrapper "
// + the program's file version) and the error reporter "KorvalenError.exe" or
// "../KorvalenError.exe" looked up relative to `folder`. Without a readable
// file version of the program nothing is installed. Once installed, a later
// call only changes the installed configuration's reporter path.
void SetupCrashReporting(const std::string& folder, int build);

}  // namespace Bootstrapper
