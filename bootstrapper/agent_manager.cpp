#include "bootstrapper/agent_manager.h"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_launcher.h"
#include "agent/agent_manager.h"
#include "agent/agent_server.h"
#include "agent/game_resource.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/locator.h"
#include "core/process/launch.h"
#include "core/time/time.h"
#include "platform/ascii_case.h"

namespace Bootstrapper {

namespace {

constexpr int32_t kRegisterPendingStatus = 1008;
constexpr int32_t kSecondInstallError = 2600;
constexpr int32_t kFirstImpediment = 800;
constexpr int32_t kLastImpediment = 810;
constexpr int32_t kOperationDoneState = 5;

bool SameUid(const std::string& a, const char* b) {
    return platform::AsciiEqualIgnoringCase(a.c_str(), b);
}

bool StartsWithIgnoringCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           platform::AsciiEqualIgnoringCase(std::string_view(text).substr(0, prefix.size()),
                                            prefix);
}

bool IsImpediment(int32_t code) {
    return code >= kFirstImpediment && code <= kLastImpediment;
}

}  // namespace

AgentManager::AgentManager(std::shared_ptr<Locator> locator) : locator_(std::move(locator)) {}

AgentManager::~AgentManager() {
    // No event reaches the adapter once it is off the list; stopping the
    // Agent client joins its policy thread before the install context it
    // calls goes away.
    if (agent_) {
        agent_->RemoveListener(this);
        if (installContext_) agent_->RemoveInstallContext(installContext_.get());
        agent_->Stop();
        agent_.reset();
    }
    installContext_.reset();
}

tarn::log::Source& AgentManager::GetLog() {
    static tarn::log::Source source("QZAgentManager");
    return source;
}

Agent::AgentManager* AgentManager::GetAgentClient() const {
    return agent_.get();
}

std::string AgentManager::GetAgentSession() const {
    std::lock_guard<std::mutex> hold(agentLock_);
    return agentSession_;
}

std::string AgentManager::GetAgentUser() const {
    std::lock_guard<std::mutex> hold(agentLock_);
    return agentUser_;
}

bool AgentManager::QuitRequested(GuiController& controller) {
    return controller.quitRequested.load();
}

// --- Starting the Agent ---------------------------------------------------------

Agent::AgentManagerImpl* AgentManager::MakeAgentClient(uint32_t transportMode,
                                                       const std::string& session) {
    const std::string& processPath = locator_->GetProcessPath();
    const std::string& programPath = processPath.empty() ? locator_->GetModulePath() : processPath;
    auto* launcher =
        new Agent::AgentLauncher(nullptr, programPath.c_str(), locator_->GetCurrentLocale().c_str(),
                                 session.c_str(), "default");
    // The Agent the Locator found (agentdir, tarndir or the platform folder)
    // is the one started.
    launcher->SetAgentPath(locator_->GetAgentExecutable());
    // A new server's count is 0: the Scoped above holds the only reference
    // until the client takes its own.
    Agent::Scoped<Agent::AgentServer> server(new Agent::AgentServer(launcher, transportMode));
    return new Agent::AgentManagerImpl(server.get());
}

void AgentManager::StartAgent(uint32_t transportMode, const std::string& session) {
    std::lock_guard<std::mutex> hold(lock_);
    TARN_LOG(GetLog(), tarn::log::kLevelDebug) << "Starting agent";
    if (!agent_) {
        agent_.reset(MakeAgentClient(transportMode, session));
        agent_->AddListener(this);
    }
    agent_->Start();
    agentTracker_.Clear();
    const std::string agentSession = agent_->EnsureAgent();
    const std::string agentUser = agent_->GetAgentUserId();
    std::lock_guard<std::mutex> texts(agentLock_);
    agentSession_ = agentSession;
    agentUser_ = agentUser;
}

// --- Following operations ---------------------------------------------------------

void AgentManager::CheckTrackerError(const AgentTracker& tracker) {
    const AgentTracker::Snapshot s = tracker.Read();
    if (s.code == 0) return;
    TARN_LOG(GetLog(), tarn::log::kLevelError)
        << "Fatal error occurred while updating: " << AgentTracker::FormatDetails(s.details);
    throw AgentException(s.code, s.details);
}

void AgentManager::HandleTrackerState(const AgentTracker& tracker) {
    const int32_t code = tracker.GetCode();
    if (!IsImpediment(code)) {
        CheckTrackerError(tracker);
        if (lastImpediment_ != 0) {
            const double seconds =
                static_cast<double>(Korvalen::Time::Now() - impedimentSince_) / 1e9;
            lastImpediment_ = 0;
            impedimentSince_ = 0;
            char text[32];
            std::snprintf(text, sizeof text, "%.2g", seconds);
            TARN_LOG(GetLog(), tarn::log::kLevelWarning)
                << "Agent update impedimente resolved in " << text << " seconds";
        }
        return;
    }
    if (code != lastImpediment_) {
        TARN_LOG(GetLog(), tarn::log::kLevelWarning)
            << "Impediment received, but not handled: " << FormatAgentErrorCode(code);
        lastImpediment_ = code;
        impedimentSince_ = Korvalen::Time::Now();
    }
}

void AgentManager::TrackProgress(GuiController& controller, int32_t zone, AgentTracker& tracker,
                                 const AgentProgress& progress) {
    TARN_LOG(GetLog(), tarn::log::kLevelDebug)
        << "Tracking agent progress for zone: " << ProgressZoneName(zone);
    while (!QuitRequested(controller)) {
        // An operation that ended on an error (the Agent lost on the way, say)
        // has failed: its error is raised, not taken for its success.
        if (tracker.IsFinished()) {
            HandleTrackerState(tracker);
            return;
        }
        // A change is read also after a time-out, so that none is missed.
        WaitSlice(tracker);
        HandleTrackerState(tracker);
        controller.SetProgress(static_cast<float>(progress.load()),
                               static_cast<ProgressZone>(zone));
    }
}

void AgentManager::ClearTrackedOperations() {
    agentTracker_.Clear();
    agentProgress_ = 0.0;
}

// --- The client ---------------------------------------------------------------------

bool AgentManager::WaitForClientInfo(GuiController& controller) {
    if (!agent_) return false;
    Agent::Scoped<Agent::GameResource> resource = agent_->GetGameResource(clientUid_);
    if (!resource) return false;
    while (!QuitRequested(controller)) {
        bool received = false;
        {
            auto h = resource->GetGameData()->Lock();
            received = h.GetGameInfo().valid;
        }
        if (received) {
            Agent::Scoped<Agent::Operation> op = resource->GetOperation(Agent::AGENT_OP_REGISTER);
            if (!op || op->state == kOperationDoneState) break;
        }
        WaitSlice(clientTracker_);
        CheckTrackerError(clientTracker_);
    }
    auto h = resource->GetGameData()->Lock();
    return h.GetGameInfo().known;
}

bool AgentManager::ClientNeedsInstall() {
    TARN_LOG(GetLog(), tarn::log::kLevelInfo) << "Checking Client Install settings";
    if (!agent_) return false;
    Agent::Scoped<Agent::GameResource> resource = agent_->GetGameResource(clientUid_);
    if (!resource) return false;
    TARN_LOG(GetLog(), tarn::log::kLevelInfo)
        << "Found client (" << clientUid_ << "). Checking install status";
    auto h = resource->GetGameData()->Lock();
    return !h.GetGameInfo().installed;
}

void AgentManager::RegisterClientAtPath(GuiController& controller, const std::string& folder) {
    clientTracker_.Clear();
    agent_->Register(clientUid_, nlohmann::json{{"install_dir", folder}}.dump());
    while (!QuitRequested(controller)) {
        WaitSlice(clientTracker_);
        // The error first: a refused registration ends with its error and
        // then the register's end, which reads as success.
        const AgentTracker::Snapshot s = clientTracker_.Read();
        if (s.code != 0) {
            EndRegistrationOnError("Registering the client at " + folder, s.code);
            return;
        }
        if (s.succeeded) return;
    }
}

// A registration that the Agent refused is not the flow's end: the flow goes
// on to install the client. Only the Agent's own failure (its target
// "agent", which both trackers then hold) ends it.
void AgentManager::EndRegistrationOnError(const std::string& what, int32_t code) {
    if (agentTracker_.GetCode() != 0) CheckTrackerError(agentTracker_);
    TARN_LOG(GetLog(), tarn::log::kLevelWarning) << what << " failed with code " << code;
}

void AgentManager::RegisterClientWithInstructions(GuiController& controller,
                                                  const std::string& productCode) {
    clientTracker_.Clear();
    agent_->RegisterWithInstructions(productCode, locator_->GetVersionServiceUrl("patch"), "", "",
                                     "", clientUid_);
    while (!QuitRequested(controller)) {
        WaitSlice(clientTracker_);
        const AgentTracker::Snapshot s = clientTracker_.Read();
        if (s.stateCode == kRegisterPendingStatus) controller.waitingForOtherUpdate.store(true);
        if (s.code != 0) {
            try {
                EndRegistrationOnError("Registering the client", s.code);
            } catch (...) {
                controller.waitingForOtherUpdate.store(false);
                throw;
            }
            break;
        }
        if (s.succeeded) break;
    }
    // Cleared on every path, so that the window does not go on showing the wait.
    controller.waitingForOtherUpdate.store(false);
}

void AgentManager::UpdateProduct() {
    if (agent_) agent_->UpdateProduct(clientUid_, 1);
}

// --- Installing ------------------------------------------------------------------------

SimpleInstallContext* AgentManager::GetInstallContext() const {
    std::lock_guard<std::mutex> hold(contextLock_);
    return installContext_.get();
}

void AgentManager::SetInstallLocation(const std::string& folder) {
    if (SimpleInstallContext* context = GetInstallContext()) context->SetInstallFolder(folder);
}

void AgentManager::SetShortcuts(bool shortcuts) {
    if (SimpleInstallContext* context = GetInstallContext()) context->SetShortcuts(shortcuts);
}

void AgentManager::InstallClient(GuiController& controller, const std::string& patchUrl,
                                 const std::string& productCode, const std::string& locale,
                                 const std::string& region, bool shortcuts,
                                 const std::string& installFolder) {
    clientTracker_.Clear();
    clientProgress_ = 0.0;
    if (GetInstallContext()) throw AgentException(kSecondInstallError);
    {
        std::lock_guard<std::mutex> hold(contextLock_);
        installContext_ = SimpleInstallContext::Create(&controller, agent_.get(), kClientUid,
                                                       patchUrl, productCode, locale, region);
    }
    installContext_->SetPresenter(formPresenter_);
    installContext_->SetResendInterval(resendIntervalNs_);
    // The answers are ready before the Agent client may ask for them: a form
    // that arrives at once is then answered, not shown, when a folder is given.
    installContext_->AddLanguage(locale);
    if (!installFolder.empty()) {
        installContext_->SetInstallFolder(installFolder);
        installContext_->SetShortcuts(shortcuts);
        installContext_->SetAnswerAutomatically(true);
        installContext_->EditAnswers([](Agent::LocalRequestInfo& a) { a.finalized = true; });
    }
    const bool added = agent_ && agent_->AddInstallContext(installContext_.get());
    installKind_ = 2;
    if (!added) {
        // The Agent client refused the context (it knows the client already, or
        // holds another context): no form comes, the update state follows the
        // client's operation.
        TARN_LOG(GetLog(), tarn::log::kLevelWarning)
            << "The install context was not added; the client is updated instead";
        return;
    }
    installContext_->WaitForInstallConfiguration(clientTracker_);
    TrackProgress(controller, ZONE_INSTALLCLIENT_WEB, clientTracker_, clientProgress_);
}

// --- Listener slots (policy thread) ---------------------------------------------------

AgentTracker* AgentManager::TrackerOf(const std::string& uid) {
    if (SameUid(uid, kAgentUpdateUid)) return &agentTracker_;
    if (SameUid(uid, clientUid_.c_str())) return &clientTracker_;
    return nullptr;
}

void AgentManager::OnInitialized() {
    initializedEvent_.Set();
}

void AgentManager::OnRegisterStatus(const std::string& uid, int status) {
    if (AgentTracker* t = TrackerOf(uid)) t->SetStateCode(status);
}

void AgentManager::OnError(const Agent::AgentErrorData& error) {
    TARN_LOG(GetLog(), tarn::log::kLevelError)
        << "Error reported by agent: target=" << error.target << " code=" << error.code
        << " message=" << error.message;
    const auto code = static_cast<int32_t>(error.code);
    if (SameUid(error.target, "agent")) {
        agentTracker_.SetError(code, error.details);
        clientTracker_.SetError(code, error.details);
    } else if (AgentTracker* t = TrackerOf(error.target)) {
        t->SetError(code, error.details);
    }
}

void AgentManager::OnErrorCleared(const std::string& uid, int previousError) {
    if (SameUid(uid, clientUid_.c_str())) clientTracker_.ClearErrorIf(previousError);
}

void AgentManager::OnProgress(const std::string& uid,
                              const Agent::Scoped<Agent::InstallProgressInfo>& progress) {
    AgentTracker* t = TrackerOf(uid);
    if (!t || !progress) return;
    (t == &agentTracker_ ? agentProgress_ : clientProgress_) = progress->progress;
    t->Signal();
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                                     Agent::OperationStatus status) {
    const bool client =
        SameUid(uid, clientUid_.c_str()) || StartsWithIgnoringCase(uid, "qpa_undetermined_");
    if (client && ((type == Agent::AGENT_OP_GAMESESSION && status == 1) ||
                   (type == Agent::AGENT_OP_REGISTER && status == 0))) {
        clientTracker_.SetSucceeded();
    }
    // The followed operations are installs: the client's install or update,
    // and the Agent's own update. Finished or cancelled ends the following.
    if (type != Agent::AGENT_OP_INSTALL) return;
    // A client install that runs (or already ended) has started, whether or
    // not the Agent asked a form first.
    if (SameUid(uid, clientUid_.c_str())) {
        if (SimpleInstallContext* context = GetInstallContext()) context->OnInstallUnderway();
    }
    if (status == Agent::OPERATION_STATUS_RUNNING) return;
    if (AgentTracker* t = TrackerOf(uid)) t->SetFinished();
}

void AgentManager::OnGameData(const std::string& uid, const std::shared_ptr<Agent::GameData>&) {
    if (SameUid(uid, clientUid_.c_str())) clientTracker_.Signal();
}

void AgentManager::OnGamesList(const std::vector<std::string>&) {
    clientTracker_.Signal();
}

void AgentManager::OnInstallEnded(const std::string& uid, bool) {
    if (AgentTracker* t = TrackerOf(uid)) t->SetFinished();
}

}  // namespace Bootstrapper
