#include "bootstrapper/crash_setup.h"

#include <mutex>

#include "bootstrapper/boot_utilities.h"
#include "core/crash/crash_handler.h"
#include "core/text/strings.h"
#include "platform/known_folders.h"

namespace Bootstrapper {
namespace {

constexpr int32_t kProjectNumber = 19150001;
constexpr int32_t kProjectId = 127;
const char* const kReporterCandidates[] = {"KorvalenError.exe", "../KorvalenError.exe"};

std::mutex& SetupLock() {
    static std::mutex lock;
    return lock;
}
bool g_installed = false;

// The reporter's path, empty when none exists or when a candidate's path would
// be cut (it could then name another file).
void FindReporter(Korvalen::Debug::CrashConfig& config, const std::string& folder) {
    config.reporterPath[0] = '\0';
    for (const char* candidate : kReporterCandidates) {
        std::string joined;
        if (!AppendPath(joined, folder, candidate) || joined.size() >= sizeof config.reporterPath)
            return;
    }
    Korvalen::Debug::FindErrorReporter(&config, kReporterCandidates, 2, folder.c_str());
}

}  // namespace

void SetupCrashReporting(const std::string& folder, int build) {
    int version[4];
    if (!GetFileVersion(platform::ExecutablePath(), version)) return;

    Korvalen::Debug::CrashConfig config;
    config.Init(kProjectNumber, build);
    config.projectId = kProjectId;
    const std::string buildText = "Bootstrapper " + FormatVersion(version);
    Korvalen::String::Copy(config.buildText, buildText.c_str(), sizeof config.buildText);
    Korvalen::String::Copy(config.applicationText, "Bootstrapper", sizeof config.applicationText);
    Korvalen::String::Copy(config.moduleText, "Bootstrapper", sizeof config.moduleText);
    Korvalen::String::Copy(config.platformText, "All PC", sizeof config.platformText);
    Korvalen::Debug::RunThreadStartProbes();
    FindReporter(config, folder);

    std::lock_guard<std::mutex> guard(SetupLock());
    if (g_installed) {
        Korvalen::String::Copy(Korvalen::Debug::GetCrashConfig().reporterPath, config.reporterPath,
                               sizeof config.reporterPath);
        return;
    }
    Korvalen::Debug::InstallCrashHandler(config);
    g_installed = true;
}

}  // namespace Bootstrapper
