#include "agent/agent_manager.h"

#include <algorithm>

#include "agent/messages.h"
#include "core/log/log.h"

namespace Agent {
namespace {

const HashedKey& GamesListKey() {
    static const HashedKey key("games list policy");
    return key;
}

constexpr const char* kAgentUpdateUid = "korvalen_update_agent";
constexpr uint32_t kRefreshFreshMs = 100;
constexpr int32_t kGameSettingFailed = 2400;
constexpr uint32_t kBadRequestError = 2300;

bool IsTarnwick(const std::string& uid) {
    return uid == "tarnwick";
}

}  // namespace

AgentManagerImpl::AgentManagerImpl(AgentServer* server)
    : server_(server), policyHandler_(MakeScoped<PolicyHandler>()) {
    runner_ = std::make_unique<MessageRunner>(*server_, *this, stopping_);
}

AgentManagerImpl::~AgentManagerImpl() {
    Stop();
    workQueue_.Swap(drained_);
    drained_.clear();
    agentUpdateOperation_ = Scoped<AgentUpdateOperation>();
    // Policies hold messages that hold operations and resources that hold the handler.
    policyHandler_->Clear();
    Korvalen::Lock::ScopedLock hold(resourcesLock_);
    gameResources_.clear();
}

// --- Start, Stop and the thread ----------------------------------------------

void AgentManagerImpl::Start() {
    if (noAutoPoll_ == 0) {
        Scoped<BaseMessage> message = MakeScoped<GameListMessage>(this);
        Scoped<Policy> policy = MakeScoped<Policy>(message.get(), kGamesListInterval);
        policyHandler_->SetPolicy(GamesListKey(), policy.get());
    }
    if (thread_ == nullptr && !stopping_) {
        Korvalen::Thread::Initialize();
        thread_ = Korvalen::Thread::Create("Policy Handler Thread", &ThreadProcedure, this);
    }
}

int AgentManagerImpl::ThreadProcedure(void* self) {
    auto* m = static_cast<AgentManagerImpl*>(self);
    while (!m->stopping_) {
        m->workQueue_.Swap(m->drained_);
        for (std::function<void()>& work : m->drained_) {
            if (m->stopping_) break;
            if (work) work();
        }
        m->drained_.clear();
        if (m->stopping_) break;
        const uint32_t wait =
            m->policyHandler_->RunPass([m](BaseMessage* msg) { m->RunMessage(msg); });
        if (m->stopping_) break;
        m->policyHandler_->WakeEvent().Wait(wait);
    }
    return 0;
}

void AgentManagerImpl::Stop() {
    if (thread_ != nullptr) {
        stopping_ = true;
        // A launched Agent is no longer awaited: the thread ends within one exchange.
        if (server_) server_->GetLauncher().SetStopping();
        policyHandler_->WakeEvent().Set();
        Korvalen::Thread::Join(thread_);
        Korvalen::Thread::Release(thread_);
        thread_ = nullptr;
    }
    stopping_ = true;
    if (server_) {
        server_->Shutdown();
        server_ = Scoped<AgentServer>();
    }
}

void AgentManagerImpl::RunMessage(BaseMessage* message) {
    if (server_) runner_->Run(message);
}

void AgentManagerImpl::PostToPolicyThread(std::function<void()> work) {
    if (thread_ != nullptr && Korvalen::Thread::GetCurrent() == thread_) {
        work();
        return;
    }
    workQueue_.Push(std::move(work));
    policyHandler_->WakeEvent().Set();
}

// --- Game resources -------------------------------------------------------------

Scoped<GameResource> AgentManagerImpl::GetGameResource(const std::string& uid) {
    Korvalen::Lock::ScopedLock hold(resourcesLock_);
    Scoped<GameResource>& slot = gameResources_[HashedKey(uid)];
    if (!slot) slot = MakeScoped<GameResource>(uid, policyHandler_.get(), noAutoPoll_ != 0);
    return slot;
}

Scoped<GameResource> AgentManagerImpl::FindGameResource(const std::string& uid) {
    Korvalen::Lock::ScopedLock hold(resourcesLock_);
    auto it = gameResources_.find(HashedKey(uid));
    return it == gameResources_.end() ? Scoped<GameResource>() : it->second;
}

std::vector<Scoped<GameResource>> AgentManagerImpl::SnapshotResources() {
    Korvalen::Lock::ScopedLock hold(resourcesLock_);
    std::vector<Scoped<GameResource>> all;
    for (const auto& [key, resource] : gameResources_) all.push_back(resource);
    return all;
}

Scoped<Operation> AgentManagerImpl::OperationOf(const std::string& uid, uint32_t type) {
    return GetGameResource(uid)->GetOrCreateOperation(type, true);
}

void AgentManagerImpl::AddGamePolicy(const std::string& uid) {
    GetGameResource(uid)->AddGamePolicy();
}

// --- Getters --------------------------------------------------------------------

void AgentManagerImpl::LaunchFailed(const AgentLaunchException& e) {
    AgentErrorData error;
    error.target = "agent";
    error.code = static_cast<uint32_t>(e.error());
    error.details["filename"] = e.what();
    OnError(error);
}

void AgentManagerImpl::Handshake() {
    server_->SetConnected(false);
    try {
        server_->EnsureRunning();
    } catch (const AgentLaunchException& e) {
        LaunchFailed(e);
    }
}

std::string AgentManagerImpl::EnsureAgent() {
    if (!server_) return "";
    Handshake();
    return server_->IsConnected() ? server_->GetSession() : "";
}

std::string AgentManagerImpl::GetAgentVersion() {
    if (!server_) return "";
    Handshake();
    return server_->GetLauncher().GetState().version;
}

std::string AgentManagerImpl::GetAgentSession() {
    if (!server_) return "";
    Handshake();
    return server_->GetSession();
}

std::string AgentManagerImpl::GetAgentUserId() {
    return server_ ? server_->GetUserId() : "";
}

void AgentManagerImpl::SetNoAutoPoll(int32_t noAutoPoll) {
    noAutoPoll_ = noAutoPoll;
}

// --- Queued requests --------------------------------------------------------------

void AgentManagerImpl::RefreshGamesList() {
    PostToPolicyThread([this] { policyHandler_->KeepIfFresh(GamesListKey(), kRefreshFreshMs); });
}

void AgentManagerImpl::UpdateAgent() {
    PostToPolicyThread([this] {
        if (!agentUpdateOperation_) {
            auto data = std::make_shared<GameData>(kAgentUpdateUid);
            // Created started: its first request is the POST to "/agent" that
            // asks for the update (there is no response URI yet to attach to).
            agentUpdateOperation_ = MakeScoped<AgentUpdateOperation>(kAgentUpdateUid, data, true);
            agentUpdateOperation_->SetPolicyHandler(policyHandler_.get());
            Scoped<BaseMessage> message = MakeScoped<OperationMessage>(agentUpdateOperation_.get());
            Scoped<Policy> policy = MakeScoped<Policy>(message.get(), kAgentUpdateInterval);
            policyHandler_->SetPolicy(agentUpdateOperation_->GetPolicyKey(), policy.get());
        }
        // A finished update is asked for again; a running one is polled now.
        Restart(*agentUpdateOperation_);
    });
}

void AgentManagerImpl::CancelOtherBackfills() {
    for (const Scoped<GameResource>& r : SnapshotResources()) {
        if (IsTarnwick(r->GetUid())) continue;
        if (Scoped<Operation> backfill = r->GetOperation(AGENT_OP_BACKFILL)) backfill->Cancel();
    }
}

// An update is the install operation started again for an installed product;
// the Agent tells the two apart. Only kind 1 exists.
void AgentManagerImpl::UpdateProduct(const std::string& uid, int32_t /*kind*/) {
    InstallGame(uid, false);
}

void AgentManagerImpl::InstallGame(const std::string& uid, bool cancelOthers) {
    PostToPolicyThread([this, uid, cancelOthers] {
        if (cancelOthers) {
            for (const Scoped<GameResource>& r : SnapshotResources())
                if (!IsTarnwick(r->GetUid())) r->CancelOperations();
        } else {
            CancelOtherBackfills();
        }
        static_cast<InstallOperation*>(OperationOf(uid, AGENT_OP_INSTALL).get())->Begin();
    });
}

void AgentManagerImpl::PostCancel(const std::string& uid, uint32_t type, bool byUser) {
    PostToPolicyThread([this, uid, type, byUser] {
        Scoped<Operation> op = OperationOf(uid, type);
        if (byUser ? op->CancelByUser() : op->Cancel()) op->TriggerPolicy();
    });
}

void AgentManagerImpl::CancelInstallByUser(const std::string& uid) {
    PostCancel(uid, AGENT_OP_INSTALL, true);
}
void AgentManagerImpl::CancelInstall(const std::string& uid) {
    PostCancel(uid, AGENT_OP_INSTALL, false);
}
void AgentManagerImpl::CancelBackfillByUser(const std::string& uid) {
    PostCancel(uid, AGENT_OP_BACKFILL, true);
}
void AgentManagerImpl::CancelBackfill(const std::string& uid) {
    PostCancel(uid, AGENT_OP_BACKFILL, false);
}

void AgentManagerImpl::Restart(Operation& op) {
    if (op.state == OPERATION_START) return;
    if (op.state == OPERATION_COMPLETE) op.state = OPERATION_START;
    op.TriggerPolicy();
}

void AgentManagerImpl::LaunchGame(const std::string& uid, std::vector<std::string> arguments) {
    PostToPolicyThread([this, uid, arguments] {
        CancelOtherBackfills();
        Scoped<Operation> op = OperationOf(uid, AGENT_OP_GAMESESSION);
        // No window of the Agent's needs leave to come forward here.
        Scoped<GameSession> session = MakeScoped<GameSession>();
        session->launch_arguments = arguments;
        static_cast<ExecuteOperation*>(op.get())->pending.push_back(session);
        op->state = OPERATION_START;
        op->TriggerPolicy();
        Restart(*OperationOf(uid, AGENT_OP_VERSION));
    });
}

void AgentManagerImpl::StartBackfill(const std::string& uid, bool backgroundDownload) {
    PostToPolicyThread([this, uid, backgroundDownload] {
        Scoped<Operation> op = OperationOf(uid, AGENT_OP_BACKFILL);
        static_cast<BackfillOperation*>(op.get())->backgroundDownload = backgroundDownload;
        op->cancelledByUser = false;
        Restart(*op);
    });
}

void AgentManagerImpl::CheckVersion(const std::string& uid) {
    PostToPolicyThread([this, uid] { Restart(*OperationOf(uid, AGENT_OP_VERSION)); });
}

void AgentManagerImpl::UninstallGame(const std::string& uid) {
    PostToPolicyThread([this, uid] {
        Scoped<Operation> op = OperationOf(uid, AGENT_OP_UNINSTALL);
        if (op->state == OPERATION_COMPLETE) {
            op->state = OPERATION_START;
            op->TriggerPolicy();
        }
        if (noAutoPoll_ == 0) OperationOf(uid, AGENT_OP_DELINSTALLRES)->TriggerPolicy();
    });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    PostToPolicyThread([this, uid, title] {
        Scoped<Operation> op = OperationOf(uid, AGENT_OP_CREATESHORTCUT);
        static_cast<CreateShortcutOperation*>(op.get())->title = title;
        op->TriggerPolicy();
    });
}

void AgentManagerImpl::CancelGameOperations(const std::string& uid) {
    PostToPolicyThread([this, uid] { GetGameResource(uid)->CancelOperations(); });
}

void AgentManagerImpl::SetLocalRequestInfo(const std::string& uid,
                                           std::shared_ptr<LocalRequestInfo> answers) {
    // Always queued, so it runs after the work already queued.
    workQueue_.Push([this, uid, answers] {
        if (answers) {
            auto h = GetGameResource(uid)->GetGameData()->Lock();
            h.GetLocalRequestInfo() = *answers;
        }
        OperationOf(uid, AGENT_OP_INSTALL)->TriggerPolicy();
    });
    policyHandler_->WakeEvent().Set();
}

void AgentManagerImpl::ApplyInstallAnswers(const std::string& uid, const ParsedData& answers) {
    PostToPolicyThread(
        [this, uid, answers] { GetGameResource(uid)->ApplyInstallAnswers(answers); });
}

void AgentManagerImpl::InstallWithInstructions(const std::string& uid, const std::string& patchUrl,
                                               const std::string& product,
                                               const std::string& instructionA,
                                               const std::string& instructionB,
                                               uint32_t installType) {
    PostToPolicyThread([=, this] {
        Scoped<Operation> op = OperationOf(uid, AGENT_OP_INSTALL);
        auto* install = static_cast<InstallOperation*>(op.get());
        if (!patchUrl.empty()) {
            install->instructionsPatchUrl = patchUrl;
            install->instructionsProduct = product;
            op->TriggerPolicy();
        }
        if (!instructionA.empty()) {
            install->instructionEntry = instructionA;
            op->TriggerPolicy();
        }
        if (!instructionB.empty()) op->TriggerPolicy();
        install->installType = installType;
        CancelOtherBackfills();
        install->Begin();
    });
}

void AgentManagerImpl::Register(const std::string& uid, const std::string& instructions) {
    PostToPolicyThread([this, uid, instructions] {
        auto* op = static_cast<RegisterOperation*>(OperationOf(uid, AGENT_OP_REGISTER).get());
        op->instructionsGivenWhole = true;
        op->SetInstructions(1, instructions);
    });
}

void AgentManagerImpl::RegisterWithInstructions(
    const std::string& product, const std::string& patchUrl, const std::string& localeHint,
    const std::string& regionHint, const std::string& installFolder, const std::string& uid) {
    if (patchUrl.empty()) return;
    std::string folder = installFolder;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (folder.size() > kMaxInstallFolder) {
        // A shortened folder would be another folder: refused, not cut.
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Agent registration for uid:" << uid << " refused: install folder longer than "
            << static_cast<int>(kMaxInstallFolder) << " characters";
        AgentErrorData error;
        error.target = uid;
        error.code = kBadRequestError;
        error.details["install_dir"] = installFolder;
        OnError(error);
        return;
    }
    // Built by the serializer: the values cannot change the text's shape.
    json instructions = {{"instructions_patch_url", patchUrl}};
    if (!product.empty()) instructions["instructions_product"] = product;
    if (!localeHint.empty()) instructions["primary_locale_hint"] = localeHint;
    if (!regionHint.empty()) instructions["patch_region_hint"] = regionHint;
    if (!folder.empty()) instructions["install_dir"] = folder;
    const std::string text = instructions.dump(-1, ' ', false, json::error_handler_t::replace);
    PostToPolicyThread([this, uid, text] {
        auto* op = static_cast<RegisterOperation*>(OperationOf(uid, AGENT_OP_REGISTER).get());
        op->instructionsGivenWhole = false;
        op->SetInstructions(1, text);
    });
}

void AgentManagerImpl::PostGameSetting(const std::string& uid, const char* member,
                                       const std::string& value, const char* what,
                                       const char* field) {
    ParsedData body;
    body.Set(member, value);
    const std::string text = body.Serialize();
    auto completion = [uid, value, what, field](int result) {
        if (result == 0) return;
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << what << uid << field << value << " failed: " << result;
    };
    PostToPolicyThread([this, uid, text, completion] {
        Scoped<BaseMessage> m = MakeScoped<SimpleMessage>(
            "/game/" + uid, text.empty() ? "GET" : "POST", text, kGameSettingFailed, completion);
        RunMessage(m.get());
    });
}

void AgentManagerImpl::SetBranch(const std::string& uid, const std::string& branch) {
    PostGameSetting(uid, "branch", branch, "Agent branch change for uid:", " branch: ");
}

void AgentManagerImpl::SetSelectedLanguage(const std::string& uid, const std::string& locale) {
    PostGameSetting(uid, "selected_locale", locale,
                    "Agent language change for uid:", " language: ");
}

// --- Install contexts -------------------------------------------------------------

bool AgentManagerImpl::AddInstallContext(InstallContext* context) {
    const std::string uid = context->GetUid();
    {
        Korvalen::Lock::ScopedLock hold(contextsLock_);
        if (installContexts_.count(uid)) return false;
        if (Scoped<GameResource> r = FindGameResource(uid)) {
            auto h = r->GetGameData()->Lock();
            if (h.GetGameInfo().known) return false;
        }
        installContexts_[uid] = context;
    }
    context->OnAdded();
    InstallWithInstructions(uid, context->GetPatchUrl(), context->GetProduct(),
                            context->GetInstructionA(), context->GetInstructionB(),
                            context->GetInstallType());
    return true;
}

void AgentManagerImpl::RemoveInstallContext(InstallContext* context) {
    Korvalen::Lock::ScopedLock hold(contextsLock_);
    auto it = installContexts_.find(context->GetUid());
    if (it != installContexts_.end() && it->second == context) installContexts_.erase(it);
}

InstallContext* AgentManagerImpl::ContextOf(const std::string& uid) {
    Korvalen::Lock::ScopedLock hold(contextsLock_);
    auto it = installContexts_.find(uid);
    return it == installContexts_.end() ? nullptr : it->second;
}

// --- Events -------------------------------------------------------------------------

void AgentManagerImpl::Notify(const std::function<void(AgentListener*)>& call) {
    ForEachListener(call);
}

void AgentManagerImpl::OnError(const AgentErrorData& error) {
    Notify([error](AgentListener* l) { l->OnError(error); });
}

void AgentManagerImpl::OnRegisterStatus(const std::string& uid, int status) {
    Notify([uid, status](AgentListener* l) { l->OnRegisterStatus(uid, status); });
}

void AgentManagerImpl::OnErrorCleared(const std::string& uid, int previousError) {
    Notify([uid, previousError](AgentListener* l) { l->OnErrorCleared(uid, previousError); });
}

void AgentManagerImpl::OnProgress(const std::string& uid,
                                  const Scoped<InstallProgressInfo>& progress, bool background) {
    Notify([uid, progress, background](AgentListener* l) {
        if (background)
            l->OnBackgroundProgress(uid, progress);
        else
            l->OnProgress(uid, progress);
    });
}

void AgentManagerImpl::OnGameData(const std::string& uid, const std::shared_ptr<GameData>& data) {
    Notify([uid, data](AgentListener* l) { l->OnGameData(uid, data); });
}

void AgentManagerImpl::NotifyGame(const std::string& uid,
                                  const std::function<void(AgentListener*)>& call) {
    // The platform's own uids are left out of the game events.
    if (!IsPlatformUid(uid.c_str())) Notify(call);
}

void AgentManagerImpl::OnGameChanged(const std::string& uid) {
    NotifyGame(uid, [uid](AgentListener* l) { l->OnGameChanged(uid); });
}
void AgentManagerImpl::OnGameText(const std::string& uid, const std::string& text) {
    NotifyGame(uid, [uid, text](AgentListener* l) { l->OnGameText(uid, text); });
}
void AgentManagerImpl::OnInstallRunning(const std::string& uid, bool running) {
    NotifyGame(uid, [uid, running](AgentListener* l) { l->OnInstallRunning(uid, running); });
}
void AgentManagerImpl::OnPlayable(const std::string& uid) {
    NotifyGame(uid, [uid](AgentListener* l) { l->OnPlayable(uid); });
}
void AgentManagerImpl::OnNotPlayable(const std::string& uid) {
    NotifyGame(uid, [uid](AgentListener* l) { l->OnNotPlayable(uid); });
}
void AgentManagerImpl::OnBackgroundRunning(const std::string& uid) {
    NotifyGame(uid, [uid](AgentListener* l) { l->OnBackgroundRunning(uid); });
}
void AgentManagerImpl::OnBackgroundComplete(const std::string& uid) {
    NotifyGame(uid, [uid](AgentListener* l) { l->OnBackgroundComplete(uid); });
}

void AgentManagerImpl::OnInstallStarted(const std::string& uid) {
    if (InstallContext* c = ContextOf(uid)) c->OnInstallStarted();
    Notify([uid](AgentListener* l) { l->OnInstallStarted(uid); });
}

void AgentManagerImpl::OnOperationStatus(const std::string& uid, AgentOpType type,
                                         OperationStatus status) {
    Notify([uid, type, status](AgentListener* l) { l->OnOperationStatus(uid, type, status); });
}

void AgentManagerImpl::OnInstallComplete(const std::string& uid, const std::string& text, bool ok) {
    if (uid == "client") return;
    if (IsTarnwick(uid)) {
        Notify([uid, text](AgentListener* l) { l->OnClientInstallComplete(uid, text); });
        return;
    }
    Notify([uid, ok](AgentListener* l) { l->OnInstallComplete(uid, ok); });
}

void AgentManagerImpl::OnInstallEnded(const std::string& uid, bool ok) {
    if (!ok && IsPlatformUid(uid.c_str())) return;
    Notify([uid, ok](AgentListener* l) { l->OnInstallEnded(uid, ok); });
}

void AgentManagerImpl::OnInstallFormRequest(const std::string& uid,
                                            const Scoped<InstallForm>& form) {
    if (InstallContext* c = ContextOf(uid)) c->OnInstallFormRequest(form);
}

void AgentManagerImpl::OnInstallPending(const std::string& uid) {
    if (InstallContext* c = ContextOf(uid)) c->OnInstallPending();
}

void AgentManagerImpl::OnGameRemoved(const std::string& uid) {
    Notify([uid](AgentListener* l) { l->OnGameRemoved(uid); });
}

void AgentManagerImpl::OnGamesList(const std::vector<std::string>& uids) {
    if (!gamesListSeen_) {
        gamesListSeen_ = true;
        for (const std::string& uid : uids)
            if (!IsPlatformUid(uid.c_str())) pendingGames_.emplace(uid, false);
    }
    Notify([uids](AgentListener* l) { l->OnGamesList(uids); });
    CheckInitialized();
}

void AgentManagerImpl::OnGameLoaded(const std::string& uid) {
    if (IsPlatformUid(uid.c_str()) || initialized_) return;
    pendingGames_[uid] = true;
    if (gamesListSeen_) CheckInitialized();
}

void AgentManagerImpl::CheckInitialized() {
    if (!gamesListSeen_ || initialized_) return;
    for (const auto& [uid, loaded] : pendingGames_)
        if (!loaded) return;
    initialized_ = true;
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelInfo)
        << "AgentManager is now initialized";
    Notify([](AgentListener* l) { l->OnInitialized(); });
}

}  // namespace Agent
