#pragma once

#include <string>
#include <vector>

#include "agent/model.h"

// Starting the desktop client at the end of the setup flow: the command lines
// of the two launches, and the pieces that decide how the client is started.
// The launches themselves are operations of the Agent adapter
// (AgentManager::LaunchInstalledClient, LaunchClientToInstall,
// LaunchClientDirect, LaunchClientViaAgent).
namespace Bootstrapper {

class Locator;

// What the client's command line is made of, read from the adapter, the
// Locator, the settings and the setup's own command line.
struct ClientLaunchInputs {
    bool vellicorTool = false;
    std::string gamepath;       // the `gamepath` option
    std::string processFolder;  // the Locator's process folder
    std::string moduleFolder;   // the program's own folder
    std::string productUid;
    std::string locale;  // the current locale
    std::string startRegion;
    bool hasInstallContext = false;
    bool runOnStartup = true;
    bool languageChosen = false;
    std::vector<std::string> others;  // the setup arguments it did not know
    // Only for the launch that installs.
    std::string detectedRegion;
    std::string detectedCountry;
    std::string embeddedData;
};

// The arguments of LaunchInstalledClient and LaunchClientToInstall.
std::vector<std::string> BuildInstalledClientArguments(const ClientLaunchInputs& in);
std::vector<std::string> BuildClientToInstallArguments(const ClientLaunchInputs& in);

// The given arguments followed by those launch arguments that are not equal
// to one of them, in their order.
std::vector<std::string> MergeLaunchArguments(const std::vector<std::string>& given,
                                              const std::vector<std::string>& launchArguments);

// The client's executable in the install folder: the joined path when the
// relative path is relative and stays inside the folder after "." and ".."
// are resolved as text; empty otherwise (the client then starts through the
// Agent).
std::string ClientExecutableIn(const std::string& installDir, const std::string& relativePath);

// The arguments as the launch logs them: "{[0]=a, [1]=b}".
std::string FormatLaunchArguments(const std::vector<std::string>& arguments);

}  // namespace Bootstrapper
