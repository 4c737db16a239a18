/*
 * Starts the client, either to run an installed product or to install one, and turns a failed
 * start into an exception. Each launch first gathers its inputs from the locator, the settings and
 * the command line, then has a builder turn them into an argument list. It next tries to start the
 * signed executable itself from the path the Agent reported. If that returns false, the same
 * arguments go to the Agent, and the code waits on the shared client tracker for an answer. The
 * builders and path helpers work only on what they are passed, while the launches also use the
 * adapter's members.
 */
#include "bootstrapper/client_launch.h"

#include <algorithm>

#include "agent/agent_manager.h"
#include "agent/game_resource.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/app_command_line.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/settings.h"
#include "core/process/launch.h"
#include "core/time/time.h"
#include "telemetry/geo_ip.h"

namespace Bootstrapper {

namespace {

// These two are thrown to the setup flow in a BootstrapperException. The third is compared with
// the code the Agent reports.
constexpr int32_t kLaunchConflictError = 94;
constexpr int32_t kLaunchFailedError = 93;
constexpr int32_t kAgentConflictCode = 2410;

// The options that depend on the install context and the language choice.
void SetLanguageOptions(AppCommandLine& cl, const ClientLaunchInputs& in) {
    // An install context takes precedence over the language choice: the locale is then passed even
    // if languageChosen is false, and runonstartup is always spelled out as true or false. Without
    // a context, a locale nobody chose is left out altogether.
    if (in.hasInstallContext) {
        cl.Set(cl.setlanguage, in.locale);
        cl.Set(cl.runonstartup, std::string(in.runOnStartup ? "true" : "false"));
        if (!in.startRegion.empty()) cl.Set(cl.setregion, in.startRegion);
    } else if (in.languageChosen) {
        cl.Set(cl.setlanguage, in.locale);
    }
}

// Must come after the builder's own Set calls, because it parses the remaining arguments into the
// same command line and then flattens the whole into a list. Options set later would not reach the
// result.
std::vector<std::string> Finish(AppCommandLine& cl, const ClientLaunchInputs& in) {
    cl.Parse(in.others);
    std::vector<std::string> out;
    cl.ToArguments(out);
    return out;
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The range 2100 to 3003 also contains kAgentConflictCode (2410), so a caller that treats
// conflicts separately has to test for that code first.
bool IsFailureCode(int32_t code) {
    return (code >= 2100 && code <= 3003) || (code >= 1 && code <= 3);
}

// Null for a result without a name here; the caller then logs the number instead.
const char* LaunchResultName(int32_t result) {
    switch (result) {
        case Korvalen::Process::LaunchResult_NotAFile:
            return "PATH_DOES_NOT_EXIST";
        case Korvalen::Process::LaunchResult_BadCommandLine:
            return "BAD_ARGUMENT";
        case Korvalen::Process::LaunchResult_StartFailed:
            return "FAILED";
        default:
            return nullptr;
    }
}

}  // namespace

// --- The command lines ------------------------------------------------------------------

std::vector<std::string> BuildInstalledClientArguments(const ClientLaunchInputs& in) {
    AppCommandLine cl;
    // For the tool neither a path nor a product is passed, just the language options and the
    // remaining arguments.
    if (!in.vellicorTool) {
        // The first non-empty folder wins: the given path, then the process folder, then the
        // module folder. The local copy is needed because EscapeArgument changes its string in
        // place and the inputs are const.
        std::string gamepath = !in.gamepath.empty()        ? in.gamepath
                               : !in.processFolder.empty() ? in.processFolder
                                                           : in.moduleFolder;
        EscapeArgument(gamepath);
        cl.Set(cl.gamepath, gamepath);
        cl.Set(cl.game, in.productUid);
    }
    SetLanguageOptions(cl, in);
    return Finish(cl, in);
}

std::vector<std::string> BuildClientToInstallArguments(const ClientLaunchInputs& in) {
    AppCommandLine cl;
    if (!in.vellicorTool) {
        cl.Set(cl.install, true);
        cl.Set(cl.game, in.productUid);
        cl.Set(cl.installlocale, in.locale);
        if (!in.startRegion.empty()) cl.Set(cl.installregion, in.startRegion);
        cl.Set(cl.torrentinstall, true);
    }
    SetLanguageOptions(cl, in);
    if (!in.detectedRegion.empty()) cl.Set(cl.detectedRegion, in.detectedRegion);
    if (!in.detectedCountry.empty()) cl.Set(cl.detectedCountry, in.detectedCountry);
    std::vector<std::string> out = Finish(cl, in);
    // The embedded data is appended after Finish, so it bypasses the option parser and is escaped
    // here by hand.
    if (!in.embeddedData.empty()) {
        std::string data = in.embeddedData;
        EscapeArgument(data);
        out.push_back("Client.ExternalMetadata=" + data);
    }
    return out;
}

// Keeps the given arguments first and in order, then adds those launch arguments that are not
// already among them. Only whole strings are compared, and only with the given list: {a} merged
// with {a, b, b} gives {a, b, b}.
std::vector<std::string> MergeLaunchArguments(const std::vector<std::string>& given,
                                              const std::vector<std::string>& launchArguments) {
    std::vector<std::string> out = given;
    for (const std::string& a : launchArguments)
        if (std::find(given.begin(), given.end(), a) == given.end()) out.push_back(a);
    return out;
}

// Joins the two paths so that the result stays below installDir by its text, or returns an empty
// string. For example, "/opt/c/" with "bin/../x64\app.exe" gives "/opt/c/x64/app.exe", whereas
// "a/../../b" is refused at the second "..". The file system is not consulted, so links are not
// resolved.
std::string ClientExecutableIn(const std::string& installDir, const std::string& relativePath) {
    // Absolute paths and drive prefixes such as "C:app.exe" are refused, since they would not be
    // relative to the install folder.
    if (installDir.empty() || relativePath.empty() || IsSeparator(relativePath.front()) ||
        (relativePath.size() > 1 && relativePath[1] == ':'))
        return "";
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes size() so that the last part is handled too. After a trailing separator
    // the final part is empty, which substr permits at that position, and it is skipped below.
    while (start <= relativePath.size()) {
        size_t end = start;
        while (end < relativePath.size() && !IsSeparator(relativePath[end])) ++end;
        const std::string part = relativePath.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return "";
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // A path such as "a/.." cancels itself out and would name the install folder, not a file in
    // it.
    if (parts.empty()) return "";
    std::string path = installDir;
    while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
    for (const std::string& p : parts) {
        // A root folder "/" keeps its one separator above, so none is added and the result is
        // "/bin", not "//bin".
        if (!IsSeparator(path.back())) path += '/';
        path += p;
    }
    return path;
}

// For the log only: {a, b} becomes "{[0]=a, [1]=b}", and an empty list becomes "{}".
std::string FormatLaunchArguments(const std::vector<std::string>& arguments) {
    std::string out = "{";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) out += ", ";
        out += "[" + std::to_string(i) + "]=" + arguments[i];
    }
    return out + "}";
}

// --- The adapter's launches ----------------------------------------------------------------

namespace {

// Fills what both launches need. The detected region and country and the embedded data stay empty
// here; the install launch adds them.
ClientLaunchInputs InputsOf(Locator& locator, bool hasContext, bool runOnStartup,
                            bool languageChosen) {
    const InstallerCommandLine& cmd = GetInstallerCommandLine();
    ClientLaunchInputs in;
    in.vellicorTool = Settings::Get().IsVellicorTool;
    in.gamepath = cmd.options.gamepath;
    in.processFolder = locator.GetProcessFolder();
    in.moduleFolder = locator.GetModuleFolder();
    in.productUid = locator.GetProductUid();
    in.locale = locator.GetCurrentLocale();
    in.startRegion = locator.GetStartRegion();
    in.hasInstallContext = hasContext;
    in.runOnStartup = runOnStartup;
    in.languageChosen = languageChosen;
    in.others = cmd.Others();
    return in;
}

}  // namespace

void AgentManager::LaunchInstalledClient(GuiController& controller) {
    const ClientLaunchInputs in =
        InputsOf(*locator_, GetInstallContext() != nullptr, runOnStartup_, languageChosen_);
    const std::vector<std::string> arguments = BuildInstalledClientArguments(in);
    TARN_LOG(GetLog(), tarn::log::kLevelInfo) << "Launching client to launch " << in.productUid;
    if (LaunchClientDirect(arguments)) return;
    TARN_LOG(GetLog(), tarn::log::kLevelInfo)
        << "Agent launching client to launch " << in.productUid;
    LaunchClientViaAgent(controller, arguments);
}

void AgentManager::LaunchClientToInstall(GuiController& controller) {
    ClientLaunchInputs in =
        InputsOf(*locator_, GetInstallContext() != nullptr, runOnStartup_, languageChosen_);
    const qpa::GeoIpInfo geo = qpa::GetGeoIpInfo();
    in.detectedRegion = geo.region;
    in.detectedCountry = geo.country;
    in.embeddedData = locator_->GetEmbeddedData();
    const std::vector<std::string> arguments = BuildClientToInstallArguments(in);
    TARN_LOG(GetLog(), tarn::log::kLevelInfo) << "Launching client to install " << in.productUid;
    if (LaunchClientDirect(arguments)) return;
    TARN_LOG(GetLog(), tarn::log::kLevelInfo)
        << "Asking Agent to launch client to install " << in.productUid;
    LaunchClientViaAgent(controller, arguments);
}

// The client's binary record as the Agent reported it, when the Agent has
// the client's data and knows it.
static bool ReadClientBinary(Agent::AgentManager* agent, const std::string& uid,
                             std::string* installDir, Agent::GameBinary* binary) {
    if (!agent) return false;
    Agent::Scoped<Agent::GameResource> resource = agent->GetGameResource(uid);
    if (!resource) return false;
    // The handle keeps the game data locked until return. The reference and pointer taken from it
    // must not outlive it, so the folder and the binary record are copied out while it is held.
    auto h = resource->GetGameData()->Lock();
    const Agent::GameInfo& info = h.GetGameInfo();
    if (!info.valid || !info.known) return false;
    const Agent::GameBinary* found = info.FindGameBinary();
    if (!found) return false;
    *installDir = info.install_dir;
    *binary = *found;
    return true;
}

// Returns an empty string both when the Agent has no record of the client and when the recorded
// path leaves the install folder. Only the second case is logged here.
std::string AgentManager::GetClientExecutablePath() {
    std::string dir;
    Agent::GameBinary binary;
    if (!ReadClientBinary(agent_.get(), clientUid_, &dir, &binary)) return "";
    const std::string path = ClientExecutableIn(dir, binary.relative_path);
    if (path.empty()) {
        TARN_LOG(GetLog(), tarn::log::kLevelWarning)
            << "The client's path '" << binary.relative_path << "' does not lie inside '" << dir
            << "'; the Agent starts it";
    }
    return path;
}

std::vector<std::string> AgentManager::GetClientLaunchArguments() {
    std::string dir;
    Agent::GameBinary binary;
    if (!ReadClientBinary(agent_.get(), clientUid_, &dir, &binary)) return {};
    return binary.launch_arguments;
}

// Returns false, without throwing, whenever the client was not started, which tells the caller to
// go through the Agent.
bool AgentManager::LaunchClientDirect(const std::vector<std::string>& arguments) {
    const std::string path = GetClientExecutablePath();
    Korvalen::Process::LaunchParams params;
    params.arguments = MergeLaunchArguments(arguments, GetClientLaunchArguments());
    params.mode = Korvalen::Process::LaunchMode_DeElevated;
    // The monitor lives as long as the adapter; a later launch replaces it.
    auto result = std::make_unique<Korvalen::Process::LaunchResult>();
    result->monitor = 1;
    Korvalen::Process::SignatureCheck check;
    // The file checked is the file started.
    const bool started = !path.empty() && Korvalen::Process::LaunchSigned(path.c_str(), params,
                                                                          result.get(), &check);
    // The empty path is tested first because the signature check has not run in that case and its
    // status means nothing.
    if (path.empty() || check.status != Korvalen::Process::SignatureStatus_Valid) {
        TARN_LOG(GetLog(), tarn::log::kLevelError)
            << "Korvalen code signature check failed on '" << path
            << "', not launching. Error=" << check.status
            << " OS err details1=" << check.trustResult << " OS err details2=" << check.win32Error;
        return false;
    }
    if (started) {
        std::string line = "Launched " + path + " with args:";
        for (const std::string& a : params.arguments) line += " " + a;
        TARN_LOG(GetLog(), tarn::log::kLevelInfo) << line << ", pid: " << result->processId.load();
        // Ownership moves to the adapter only after a successful start, and after the process id
        // has been read for the log. On the other paths the result is freed on return.
        clientLaunch_ = std::move(result);
        return true;
    }
    const int32_t code = result->result.load();
    const char* name = LaunchResultName(code);
    TARN_LOG(GetLog(), tarn::log::kLevelError)
        << "Could not launch " << path << " (" << (name ? std::string(name) : std::to_string(code))
        << ")";
    return false;
}

// Returns normally on success or when the user quits, so a return alone does not prove that the
// client runs. Every other outcome throws.
void AgentManager::LaunchClientViaAgent(GuiController& controller,
                                        const std::vector<std::string>& arguments) {
    TARN_LOG(GetLog(), tarn::log::kLevelInfo)
        << "Launching Vellicor: arguments=" << FormatLaunchArguments(arguments);
    // Clearing has to precede the request: a success or code left from an earlier launch would end
    // the wait at once, and clearing afterwards could wipe out the new answer.
    clientTracker_.Clear();
    // Without an Agent nothing is sent, and the wait below runs until the user quits or the
    // silence limit throws.
    if (agent_) agent_->LaunchGame(clientUid_, arguments);
    // The wait ends on the Agent's answer, on the user's quit, or after a
    // minute in which the client's tracker did not change.
    AgentTracker::Snapshot last = clientTracker_.Read();
    int64_t lastChange = Korvalen::Time::Now();
    AgentTracker::Snapshot s = last;
    for (;;) {
        if (s.succeeded || s.code != 0) break;
        if (QuitRequested(controller)) return;
        if (Korvalen::Time::Now() - lastChange > launchSilenceNs_) {
            TARN_LOG(GetLog(), tarn::log::kLevelError)
                << "Failed to launch Tarnwick via agent: the Agent did not answer";
            throw BootstrapperException(kLaunchFailedError);
        }
        // A true result restarts the silence clock even if none of the fields compared below
        // differ.
        if (WaitSlice(clientTracker_)) lastChange = Korvalen::Time::Now();
        s = clientTracker_.Read();
        // The snapshot is replaced along with the clock. Were it kept, a single change would look
        // new on every pass and the limit would never be reached.
        if (s.code != last.code || s.stateCode != last.stateCode || s.succeeded != last.succeeded ||
            s.finished != last.finished) {
            lastChange = Korvalen::Time::Now();
            last = s;
        }
    }
    const std::string details = AgentTracker::FormatDetails(s.details);
    // Tested before the general failure range, which includes this code and would report 93
    // instead of 94.
    if (s.code == kAgentConflictCode) {
        TARN_LOG(GetLog(), tarn::log::kLevelError)
            << "Failed to launch Tarnwick due to conflict: " << details;
        throw BootstrapperException(kLaunchConflictError);
    }
    // A failure code outweighs the success flag if the snapshot carries both.
    if (IsFailureCode(s.code)) {
        TARN_LOG(GetLog(), tarn::log::kLevelError)
            << "Failed to launch Tarnwick via agent: " << details;
        throw BootstrapperException(kLaunchFailedError);
    }
    if (s.succeeded) {
        TARN_LOG(GetLog(), tarn::log::kLevelInfo) << "Tarnwick launched successfully.";
        return;
    }
    TARN_LOG(GetLog(), tarn::log::kLevelInfo)
        << "Failed to launch Tarnwick due to ongoing operations (or unknown).";
    // Reached with a non-zero code outside the failure ranges and no success, for example 50.
    throw BootstrapperException(kLaunchFailedError);
}

}  // namespace Bootstrapper
