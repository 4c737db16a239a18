#include "agent/agent_launcher.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/handshake_fields.h"
#include "agent/transport.h"
#include "core/file/file_system.h"
#include "core/log/log.h"
#include "core/process/launch.h"
#include "core/text/strings.h"
#include "platform/ascii_case.h"
#include "platform/file_ops.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace Agent {
namespace {

constexpr size_t kPathBuffer = 260;
constexpr size_t kLaunchPathBuffer = 520;
constexpr uint32_t kHandshakeTimeoutMs = 5000;
constexpr auto kAfterLaunch = std::chrono::milliseconds(100);

struct BranchLaunchType {
    const char* branch;
    int32_t type;
};

constexpr BranchLaunchType kBranches[] = {
    {"default", LAUNCH_TYPE_DEFAULT},
    {"beta", LAUNCH_TYPE_BETA},
    {"ptr", LAUNCH_TYPE_PTR},
};

const char* SwitcherOption(int32_t launchType) {
    switch (launchType) {
        case LAUNCH_TYPE_DEFAULT:
            return "";
        case LAUNCH_TYPE_BETA:
            return "\n--switcherbeta";
        case LAUNCH_TYPE_PTR:
            return "\n--switcherptr";
        default:
            return "\n--switcherretail";
    }
}

bool IsFile(const char* path) {
    return Korvalen::File::GetPathKind(path) == Korvalen::File::kPathFile;
}

// The whole content of a file, read through the core file layers; false when
// it cannot be opened or not every byte could be read.
bool ReadWholeFile(const char* path, std::string* out) {
    Korvalen::File::FileRecord* file = nullptr;
    if (!Korvalen::File::Open(path,
                              Korvalen::File::kOpenExisting | Korvalen::File::kOpenRead |
                                  Korvalen::File::kOpenShareRead,
                              &file))
        return false;
    Korvalen::File::FileInfo info{};
    bool ok = Korvalen::File::CopyInfo(file, &info) && info.size <= UINT32_MAX;
    if (ok) {
        out->assign(static_cast<size_t>(info.size), '\0');
        ok = info.size == 0 ||
             Korvalen::File::ReadAtExact(file, out->data(), 0, static_cast<uint32_t>(info.size));
    }
    Korvalen::File::Close(file);
    if (!ok) out->clear();
    return ok;
}

// Joins `name` to `directory` into the buffer; false when it did not fit.
bool Join(char* buffer, size_t size, const std::string& directory, const char* name) {
    Korvalen::String::JoinPath(buffer, static_cast<int>(size), directory.c_str(), name);
    return std::strlen(buffer) + 1 < size;
}

// The value of "key=" in the text, up to the first CR or LF.
bool SideFileValue(const std::string& text, const char* key, std::string* value) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t start = at + std::strlen(key);
    const size_t end = text.find_first_of("\r\n", start);
    *value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

// Cuts the text at the first "/Apps/Tarnwick/", compared without regard to case.
void CutAtAppsTarnwick(std::string* text) {
    static constexpr std::string_view kSegment = "/Apps/Tarnwick/";
    for (size_t i = 0; i + kSegment.size() <= text->size(); ++i) {
        if (platform::AsciiEqualIgnoringCase(std::string_view(*text).substr(i, kSegment.size()),
                                             kSegment)) {
            text->resize(i);
            return;
        }
    }
}

}  // namespace

int32_t LaunchTypeOfBranch(const char* branch) {
    if (branch == nullptr) return LAUNCH_TYPE_RETAIL;
    for (const BranchLaunchType& b : kBranches)
        if (platform::AsciiEqualIgnoringCase(branch, b.branch)) return b.type;
    return LAUNCH_TYPE_RETAIL;
}

AgentLauncher::AgentLauncher(const char* /*unused*/, const char* locationHint, const char* locale,
                             const char* session, const char* branch)
    : state_(std::make_unique<State>()) {
    state_->locationHint = locationHint ? locationHint : "";
    state_->locale = locale ? locale : "";
    std::snprintf(state_->session, sizeof state_->session, "%s", session ? session : "");
    state_->launchType = LaunchTypeOfBranch(branch);
}

AgentLauncher::~AgentLauncher() = default;

bool AgentLauncher::ReadDebugSideFile(char* buffer, size_t size) {
    const std::string& hint = state_->locationHint;
    const size_t dot = hint.rfind('.');
    if (hint.empty() || dot == std::string::npos) return false;
    const std::string sideFile = hint.substr(0, dot + 1) + "DEBUG";
    std::string text;
    if (!ReadWholeFile(sideFile.c_str(), &text)) return false;
    std::string folder;
    bool fits = false;
    if (SideFileValue(text, "agentdir=", &folder)) {
        fits = Join(buffer, size, folder, "/Agent.exe");
    } else if (SideFileValue(text, "tarndir=", &folder)) {
        char agentFolder[kLaunchPathBuffer];
        fits = Join(agentFolder, sizeof agentFolder, folder, "/Agent") &&
               Join(buffer, size, agentFolder, "/Agent.exe");
    } else {
        return false;
    }
    return fits && IsFile(buffer);
}

bool AgentLauncher::FindAgentPath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    buffer[0] = '\0';
    if (ReadDebugSideFile(buffer, size)) return true;
    const std::string& chosen = state_->agentPath;
    if (!chosen.empty() && chosen.size() < size && IsFile(chosen.c_str())) {
        std::snprintf(buffer, size, "%s", chosen.c_str());
        return true;
    }

    const std::string& hint = state_->locationHint;
    std::string base;
    if (IsFile(hint.c_str())) {
        const size_t slash = hint.find_last_of("/\\");
        base = slash == std::string::npos ? std::string() : hint.substr(0, slash + 1);
    } else {
        base = hint.substr(0, kPathBuffer - 1);
    }
    base = platform::SystemPath(std::move(base));
    CutAtAppsTarnwick(&base);
    char folder[kLaunchPathBuffer];
    if (Join(folder, sizeof folder, base, "Apps/Tarnwick/Agent") &&
        Join(buffer, size, folder, "/Agent.exe") && IsFile(buffer))
        return true;

    if (size < kPathBuffer) return false;
    const std::string common = platform::KnownFolderPath(platform::KnownFolder::ProgramData);
    if (common.empty()) return false;
    return Join(folder, sizeof folder, common, "Tarnwick/Agent") &&
           Join(buffer, size, folder, "/Agent.exe") && IsFile(buffer);
}

bool AgentLauncher::Launch() {
    char path[kLaunchPathBuffer];
    if (!FindAgentPath(path, sizeof path)) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError) << "No Agent found";
        state_->status = LAUNCHER_NOT_FOUND_OR_START_FAILED;
        return false;
    }
    std::string arguments = "--locale=" + state_->locale;
    if (state_->session[0] != '\0') arguments += std::string("\n--session=") + state_->session;
    arguments += SwitcherOption(state_->launchType);

    Korvalen::Process::LaunchParams params;
    size_t start = 0;
    for (size_t lf = arguments.find('\n');; lf = arguments.find('\n', start)) {
        params.arguments.push_back(
            arguments.substr(start, lf == std::string::npos ? lf : lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    // The file whose signature is checked is the file started.
    Korvalen::Process::LaunchResult result;
    Korvalen::Process::SignatureCheck check;
    if (Korvalen::Process::LaunchSigned(path, params, &result, &check)) {
        std::this_thread::sleep_for(kAfterLaunch);
        return true;
    }
    if (check.status != Korvalen::Process::SignatureStatus_Valid) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Code sign verification failed for Agent, err=" << check.status
            << " OS err details1=" << check.trustResult << " OS err details2=" << check.win32Error;
        state_->status = LAUNCHER_SIGNATURE_FAILED;
        return false;
    }
    state_->status = LAUNCHER_NOT_FOUND_OR_START_FAILED;
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
        << "Failed to launch Agent, launch status=" << result.status.load()
        << " launch result=" << result.result.load() << " OS error=" << result.win32Error.load();
    return false;
}

int32_t AgentLauncher::ReadPortFile() {
    char path[kLaunchPathBuffer];
    if (!FindAgentPath(path, sizeof path)) return kDefaultAgentPort;
    const char* extension = Korvalen::String::FindExtension(path);
    const std::string portFile = std::string(path, extension - path) + ".dat";
    std::string text;
    ReadWholeFile(portFile.c_str(), &text);
    if (text.empty()) return kDefaultAgentPort;
    return std::atoi(text.c_str());
}

bool AgentLauncher::Handshake() {
    State& s = *state_;
    const int32_t taken = s.handshakePort;
    s.status = LAUNCHER_HANDSHAKE;
    s.handshakePort = 0;

    Transport::Request request;
    request.method = "GET";
    request.path = "/agent";
    request.host = "127.0.0.1";
    request.port = static_cast<uint16_t>(taken);
    request.headers["pid"] = std::to_string(platform::CurrentProcessId());
    request.mode = Transport::MODE_CURL;
    request.timeoutMs = kHandshakeTimeoutMs;
    request.verifyPeer = true;
    Transport::Response response;

    int32_t used = taken;
    if (taken == 0 || Transport::Send(request, response) != 1) {
        used = ReadPortFile();
        request.port = static_cast<uint16_t>(used);
        request.url.clear();  // the URL of the first try names the old port
        response.status = 0;
        response.body.Resize(0);
        if (Transport::Send(request, response) != 1) return false;
    }
    if (response.status != 200) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Agent init returned status code=" << response.status;
        return false;
    }
    const std::string_view body(reinterpret_cast<const char*>(response.body.Data()),
                                response.body.Size());
    if (!JsonReadString(body, "version", s.version, sizeof s.version)) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Agent did not provide a version";
        return false;
    }
    if (!JsonReadInt(body, "pid", &s.agentPid)) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Agent did not provide a pid";
        return false;
    }
    std::string userId;
    if (JsonReadString(body, "user_id", &userId)) s.userId = userId;
    JsonReadString(body, "authorization", s.authorization, sizeof s.authorization);
    JsonReadString(body, "session", s.session, sizeof s.session);
    s.handshakePort = used;
    s.port = used;
    s.status = LAUNCHER_OK;
    return true;
}

}  // namespace Agent
