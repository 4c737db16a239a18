#include "agent/game_resource.h"

#include <algorithm>

#include "agent/json_members.h"
#include "agent/messages.h"

namespace Agent {
namespace {

// The answer bits of ApplyInstallAnswers.
constexpr int kSendAnswers = 1;
constexpr int kChanged = 2;
constexpr int kSendAndChanged = kSendAnswers | kChanged;

}  // namespace

GameResource::GameResource(const std::string& uid, PolicyHandler* handler, bool noAutoPoll)
    : uid_(uid),
      link_("/game/" + uid),
      handler_(handler),
      gameData_(std::make_shared<GameData>(uid)),
      noAutoPoll_(noAutoPoll) {
    if (noAutoPoll_) return;
    Scoped<Operation> version = GetOrCreateOperation(AGENT_OP_VERSION, true);
    version->SetPollInterval(version->GetPollInterval());
    handler_->Trigger(version->GetPolicyKey());
    AddGamePolicy();
}

GameResource::~GameResource() = default;

std::string GameResource::GetLink() {
    Korvalen::Lock::ScopedLock hold(lock_);
    return link_;
}

void GameResource::SetLink(const std::string& link) {
    Korvalen::Lock::ScopedLock hold(lock_);
    link_ = link;
}

bool GameResource::TakeLoadPending() {
    Korvalen::Lock::ScopedLock hold(lock_);
    const bool pending = loadPending_;
    loadPending_ = false;
    return pending;
}

Scoped<Operation> GameResource::GetOperation(uint32_t type) {
    Korvalen::Lock::ScopedLock hold(lock_);
    for (const Scoped<Operation>& op : operations_)
        if (op->GetType() == type) return op;
    return Scoped<Operation>();
}

Scoped<Operation> GameResource::CreateOperation(uint32_t type, bool started) {
    switch (type) {
        case AGENT_OP_INSTALL:
            return MakeScoped<InstallOperation>(uid_, gameData_, started);
        case AGENT_OP_VERSION:
            return MakeScoped<VersionOperation>(uid_, gameData_, started);
        case AGENT_OP_GAMESESSION:
            return MakeScoped<ExecuteOperation>(uid_, started);
        case AGENT_OP_UNINSTALL:
            return MakeScoped<UninstallOperation>(uid_, gameData_, started);
        case AGENT_OP_DELINSTALLRES:
            return MakeScoped<DeleteInstallResourceOperation>(uid_, started);
        case AGENT_OP_BACKFILL:
            return MakeScoped<BackfillOperation>(uid_, gameData_, started);
        case AGENT_OP_REGISTER:
            return MakeScoped<RegisterOperation>(uid_, gameData_);
        case AGENT_OP_CREATESHORTCUT:
            return MakeScoped<CreateShortcutOperation>(uid_, started);
        default:
            return MakeScoped<IgnoredOperation>(uid_);
    }
}

Scoped<Operation> GameResource::GetOrCreateOperation(uint32_t type, bool started) {
    Korvalen::Lock::ScopedLock hold(lock_);
    for (const Scoped<Operation>& op : operations_)
        if (op->GetType() == type) return op;
    Scoped<Operation> op = CreateOperation(type, started);
    op->SetPolicyHandler(handler_.get());
    operations_.push_back(op);
    Scoped<BaseMessage> message = MakeScoped<OperationMessage>(op.get());
    Scoped<Policy> policy = MakeScoped<Policy>(message.get(), kOperationInterval);
    handler_->SetPolicy(op->GetPolicyKey(), policy.get());
    return op;
}

void GameResource::AddGamePolicy() {
    Scoped<BaseMessage> message = MakeScoped<GameMessage>(this);
    Scoped<Policy> policy = MakeScoped<Policy>(message.get(), kGameStateInterval);
    handler_->SetPolicy(gameData_->GetKey(), policy.get());
}

void GameResource::CancelOperations() {
    std::vector<Scoped<Operation>> ops;
    {
        Korvalen::Lock::ScopedLock hold(lock_);
        ops = operations_;
    }
    for (const Scoped<Operation>& op : ops)
        if (!op->exemptFromCancelAll) op->Cancel();
}

void GameResource::ApplyInstallAnswers(const ParsedData& answers) {
    using namespace Member;
    const json& a = answers.value;
    int mark = 0;
    {
        auto h = gameData_->Lock();
        LocalRequestInfo& r = h.GetLocalRequestInfo();
        auto text = [&](const char* name, std::string& field, int bits) {
            std::string v;
            if (StrictText(a, name, &v) && v != field) {
                field = v;
                mark |= bits;
            }
        };
        auto flag = [&](const char* name, bool& field, int bits) {
            const json* v = Find(a, name);
            if (v && v->is_boolean() && v->get<bool>() != field) {
                field = v->get<bool>();
                mark |= bits;
            }
        };
        std::string dir;
        if (StrictText(a, "game_dir", &dir) && dir != r.game_dir) {
            r.game_dir = dir;
            mark = kSendAndChanged;
        }
        flag("eula", r.eula, kSendAnswers);
        if (const json* v = Find(a, "expansionLevel"); v && v->is_number_integer()) {
            const uint32_t level = static_cast<uint32_t>(v->get<int64_t>());
            if (level != r.expansionLevel) {
                r.expansionLevel = level;
                mark |= kChanged;
            }
        }
        text("authentication_key", r.authentication_key, kSendAnswers);
        text("primary_language", r.primary_language, kSendAndChanged);
        std::string lang;
        if (StrictText(a, "add_language", &lang) &&
            std::find(r.languages.begin(), r.languages.end(), lang) == r.languages.end()) {
            r.languages.push_back(lang);
            mark |= kSendAndChanged;
        }
        if (StrictText(a, "remove_language", &lang)) {
            const auto end = std::remove(r.languages.begin(), r.languages.end(), lang);
            if (end != r.languages.end()) {
                r.languages.erase(end, r.languages.end());
                mark |= kSendAndChanged;
            }
        }
        text("selected_locale", r.selected_locale, kSendAndChanged);
        text("selected_locale_audio", r.selected_locale_audio, kSendAndChanged);
        text("shortcut", r.shortcut, kSendAndChanged);
        std::string tome;
        if (StrictText(a, "tome_path", &tome)) {
            if (tome != r.tome || r.tomeKind != 1) mark |= kSendAndChanged;
            r.tome = tome;
            r.tomeKind = 1;
        } else if (StrictText(a, "tome_torrent", &tome)) {
            if (tome != r.tome || r.tomeKind != 0) mark |= kSendAndChanged;
            r.tome = tome;
            r.tomeKind = 0;
        }
        flag("finalized", r.finalized, kSendAndChanged);
    }
    const json* force = Find(a, "force_interrupt");
    const bool forced = mark == 0 && force && force->is_boolean();
    if ((mark & kSendAnswers) || forced) {
        Scoped<Operation> install = GetOrCreateOperation(AGENT_OP_INSTALL, true);
        handler_->Trigger(install->GetPolicyKey());
    }
}

}  // namespace Agent
