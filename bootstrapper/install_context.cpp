/*
 * Holds one install's answers and moves them between the window, the Agent's callbacks and a
 * waiting loop. An incoming form is first merged into the answers: if that settles something new,
 * the answers are marked changed and the event wakes the loop, otherwise the form is queued for
 * the window. Confirming, or changing the folder or the shortcuts, feeds the same loop by changing
 * under lock_, marking, and signalling after the lock is released. The loop turns each mark into a
 * send of a copy. lock_ covers the answers and the flags, while lastSend_ belongs to the loop's
 * thread and is used without it.
 */
#include "bootstrapper/install_context.h"

#include <algorithm>
#include <utility>

#include "agent/agent_manager.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/agent_tracker.h"
#include "bootstrapper/gui/gui_controller.h"
#include "core/file/file_system.h"
#include "core/time/time.h"
#include "platform/ascii_case.h"

namespace Bootstrapper {

namespace {

constexpr uint32_t kSpaceNotSufficient = 1009;
constexpr size_t kMaxFolderLength = 259;

const char* ShortcutsText(bool shortcuts) {
    return shortcuts ? "all" : "none";
}

}  // namespace

// --- InstallFormInfo --------------------------------------------------------------

InstallFormInfo InstallFormInfo::FromForm(const Agent::InstallForm& form) {
    const Agent::GameDirField& dir = form.game_dir;
    InstallFormInfo info;
    info.requiredSpace = dir.required_space_info.size;
    info.lowSpace = dir.required_space_info.state == kSpaceNotSufficient;
    info.suggestedFolder = dir.game_dir;
    info.chosenFolder = dir.game_dir;
    info.folderName = dir.dirname;
    info.folderError = static_cast<int32_t>(dir.error);
    return info;
}

// Climbs from the suggested folder to the first ancestor that is a directory, because the install
// folder itself may not exist yet. With "/a/b" where neither level exists, the path goes "/a/b",
// "/a", then empty, and is put back to "/". A relative name without a separator ends up empty and
// gives 0.
int64_t InstallFormInfo::GetFreeSpace() const {
    std::string path = suggestedFolder.substr(0, kMaxFolderLength);
    while (!path.empty() &&
           Korvalen::File::GetPathKind(path.c_str()) != Korvalen::File::kPathDirectory) {
        while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        const size_t cut = path.find_last_of("/\\");
        path.erase(cut == std::string::npos ? 0 : cut);
        // The root itself keeps its separator.
        if (path.empty() && cut == 0) path = suggestedFolder.substr(0, 1);
    }
    if (path.empty()) return 0;
    // The query path ends in the separator style the path already uses: "C:\Games" becomes
    // "C:\Games\", while a bare "C:" has none to copy and becomes "C:/".
    const size_t sep = path.find_first_of("/\\");
    const char separator = sep == std::string::npos ? '/' : path[sep];
    if (path.back() != separator) path += separator;
    const uint64_t free = Korvalen::File::GetFreeSpace(path.c_str());
    return free > 0 ? static_cast<int64_t>(free) : 0;
}

// --- SimpleInstallContext --------------------------------------------------------------

std::unique_ptr<SimpleInstallContext> SimpleInstallContext::Create(
    GuiController* controller, Agent::AgentManager* agent, const std::string& uid,
    const std::string& patchUrl, const std::string& productCode, const std::string& locale,
    const std::string& region) {
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<SimpleInstallContext>(
        new SimpleInstallContext(controller, agent, uid, patchUrl, productCode, locale, region));
}

// The controller and the agent are kept as plain pointers and not owned. Either may be null: Post
// then drops its work, and Send only records the time.
SimpleInstallContext::SimpleInstallContext(GuiController* controller, Agent::AgentManager* agent,
                                           std::string uid, std::string patchUrl,
                                           std::string productCode, std::string locale,
                                           std::string region)
    : controller_(controller),
      uid_(std::move(uid)),
      patchUrl_(std::move(patchUrl)),
      productCode_(std::move(productCode)),
      locale_(std::move(locale)),
      region_(std::move(region)),
      answers_(std::make_shared<Agent::LocalRequestInfo>()),
      agent_(agent) {
    answers_->tomeKind = 0;
    answers_->shortcut = "all";
}

SimpleInstallContext::~SimpleInstallContext() = default;

uint32_t SimpleInstallContext::GetInstallType() {
    std::lock_guard<std::mutex> hold(lock_);
    return answers_->tomeKind;
}

// The caller must hold lock_, which is not recursive, so taking it here would deadlock. The mark
// alone wakes nobody; the caller sets event_ afterwards.
void SimpleInstallContext::MarkChanged() {
    answersChanged_ = true;
}

// The callback runs with lock_ held, so it must not call back into methods of this context that
// take the lock, such as GetAnswers. The answers count as changed whatever the callback did.
void SimpleInstallContext::EditAnswers(const std::function<void(Agent::LocalRequestInfo&)>& edit) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        edit(*answers_);
        MarkChanged();
    }
    event_.Set();
}

void SimpleInstallContext::SetShortcuts(bool shortcuts) {
    const char* text = ShortcutsText(shortcuts);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (platform::AsciiEqualIgnoringCase(answers_->shortcut, text)) return;
        answers_->shortcut = text;
        MarkChanged();
    }
    event_.Set();
}

bool SimpleInstallContext::SetInstallFolder(const std::string& folder) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (platform::AsciiEqualIgnoringCase(answers_->game_dir, folder)) return false;
        answers_->game_dir = folder;
        MarkChanged();
    }
    event_.Set();
    return true;
}

// finalized is what the Agent receives; confirmed_ stays local and keeps the resend step in the
// waiting loop from clearing finalized again.
void SimpleInstallContext::Confirm() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        answers_->finalized = true;
        confirmed_ = true;
        MarkChanged();
    }
    event_.Set();
}

void SimpleInstallContext::SetAnswerAutomatically(bool automatic) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        answerAutomatically_ = automatic;
    }
    event_.Set();
}

// Neither marks the answers changed nor signals, so an added language travels with the next send
// that something else causes.
void SimpleInstallContext::AddLanguage(const std::string& locale) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string>& list = answers_->languages;
    const bool listed = std::any_of(list.begin(), list.end(), [&](const std::string& l) {
        return platform::AsciiEqualIgnoringCase(l, locale);
    });
    if (!listed) list.push_back(locale);
    if (answers_->primary_language.empty()) answers_->primary_language = locale;
}

Agent::LocalRequestInfo SimpleInstallContext::GetAnswers() const {
    std::lock_guard<std::mutex> hold(lock_);
    return *answers_;
}

bool SimpleInstallContext::IsStarted() const {
    std::lock_guard<std::mutex> hold(lock_);
    return started_;
}

bool SimpleInstallContext::IsAnswerAutomatically() const {
    std::lock_guard<std::mutex> hold(lock_);
    return answerAutomatically_;
}

bool SimpleInstallContext::IsConfirmed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return confirmed_;
}

// An answer counts as given only when it changed: a form that decides nothing
// new is shown to the user instead of being sent back as it stands.
bool SimpleInstallContext::MergeFormDefaults(const Agent::InstallForm& form) {
    std::lock_guard<std::mutex> hold(lock_);
    Agent::LocalRequestInfo& a = *answers_;
    bool result = false;
    const Agent::LanguageField& language = form.language;
    // Defaults apply only while the form has no language of its own. Languages already chosen are
    // kept, but the primary language is moved to the first of them: with the list deDE, enUS and
    // primary enUS, it becomes deDE and counts as a change.
    if (language.language.empty() && !language.default_.empty()) {
        if (a.languages.empty()) {
            a.languages = language.default_;
            result = true;
        }
        if (!a.languages.empty() && a.primary_language != a.languages.front()) {
            a.primary_language = a.languages.front();
            result = true;
        }
    }
    const Agent::GameDirField& dir = form.game_dir;
    if (dir.game_dir.empty() && a.game_dir.empty()) {
        // The two parts are joined as they are, with no separator added between them.
        a.game_dir = dir.default_ + dir.dirname;
        result = true;
    }
    if (!form.eula.eula && !a.eula) {
        a.eula = true;
        result = true;
    }
    if (!form.tome.tome_path.empty()) {
        a.tomeKind = 0;
        a.tome = form.tome.tome_path;
    }
    if (!answerAutomatically_) return result;
    // With automatic answers and no folder problem, a differing final flag also counts as news: if
    // the form says false and the answers say true, the result is true and the answers are sent
    // again instead of the form being shown.
    if (dir.game_dir.empty() || dir.error == 0) return result || form.finalized != a.finalized;
    // A folder problem falls back to the user, who sees the form with its notice.
    a.finalized = false;
    answerAutomatically_ = false;
    confirmed_ = false;
    return result;
}

void SimpleInstallContext::Post(std::function<void()> work) {
    if (controller_) controller_->workQueue.Push(std::move(work));
}

void SimpleInstallContext::OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) {
    if (!form) return;
    // The merge has released lock_ by the time it returns, so the lock can be taken again for the
    // mark.
    if (MergeFormDefaults(*form)) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            MarkChanged();
        }
        event_.Set();
        return;
    }
    const InstallFormInfo info = InstallFormInfo::FromForm(*form);
    GuiController* controller = controller_;
    InstallFormPresenter presenter = presenter_;
    // The work item runs later on the window's side, so it captures copies and the controller
    // pointer, not this context. Dereferencing the controller is fine because Post queues nothing
    // when it is null.
    Post([controller, presenter, info] {
        if (presenter) {
            presenter(*controller, info);
        } else {
            TARN_LOG(AgentManager::GetLog(), tarn::log::kLevelWarning)
                << "An install form arrived with no window to show it";
        }
    });
}

void SimpleInstallContext::OnInstallUnderway() {
    if (!IsStarted()) OnInstallStarted();
}

void SimpleInstallContext::OnInstallStarted() {
    GuiController* controller = controller_;
    Post([controller] { controller->requestedUiState.store(UISTATE_RUNNING_INSTALL_PROGRESS); });
    {
        std::lock_guard<std::mutex> hold(lock_);
        started_ = true;
    }
    event_.Set();
}

// A copy of the answers goes out, so that later edits never race the Agent
// client's read; every send starts the resend interval anew.
void SimpleInstallContext::Send() {
    std::shared_ptr<Agent::LocalRequestInfo> copy;
    {
        std::lock_guard<std::mutex> hold(lock_);
        copy = std::make_shared<Agent::LocalRequestInfo>(*answers_);
    }
    lastSend_ = Korvalen::Time::Now();
    if (agent_) agent_->SetLocalRequestInfo(uid_, std::move(copy));
}

void SimpleInstallContext::WaitForInstallConfiguration(AgentTracker& clientTracker) {
    TARN_LOG(AgentManager::GetLog(), tarn::log::kLevelDebug)
        << "Waiting for user to finish installation configuration.";
    // Without a starting time the first quiet slice would look like an overdue resend.
    if (lastSend_ == 0) lastSend_ = Korvalen::Time::Now();
    while (!(controller_ && controller_->quitRequested.load())) {
        const bool signalled = event_.Wait(AgentManager::kWaitSliceMs);
        bool changed = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (started_) return;
            changed = answersChanged_;
            // The mark is cleared under the lock before Send copies the answers, so an edit
            // arriving in between sets it again and is sent on the next pass, not lost.
            answersChanged_ = false;
        }
        if (changed) {
            Send();
            continue;
        }
        // A signal without a change, as from SetAnswerAutomatically, goes straight back to
        // waiting; only a slice that timed out gets to the resend and the tracker check.
        if (signalled) continue;
        if (Korvalen::Time::Now() - lastSend_ > resendIntervalNs_) {
            {
                // A confirmation stays: only answers the user has not
                // confirmed are withdrawn.
                std::lock_guard<std::mutex> hold(lock_);
                // For example, finalized set through EditAnswers alone goes out once as true, and
                // the resend after the interval carries false.
                if (!answerAutomatically_ && !confirmed_) answers_->finalized = false;
            }
            Send();
        } else if (clientTracker.GetCode() != 0) {
            return;
        }
    }
}

}  // namespace Bootstrapper
