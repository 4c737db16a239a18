#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/interfaces.h"
#include "agent/model.h"
#include "core/lock/event.h"

// The setup program's answers to the Agent's install form for the desktop
// client: it answers what the form already decides, shows the form in the
// window otherwise, and sends the answers to the Agent until the Agent reports
// that the installation started.
namespace Bootstrapper {

class AgentTracker;
class GuiController;

// What the window needs to show one install form, from the form's
// install-folder part.
struct InstallFormInfo {
    int64_t requiredSpace = 0;
    bool lowSpace = false;  // the required-space state is 1009
    std::string suggestedFolder;
    std::string chosenFolder;  // starts as the suggested folder
    std::string folderName;
    int32_t folderError = 0;  // 0, or an impediment code 800 to 810

    static InstallFormInfo FromForm(const Agent::InstallForm& form);

    // Free bytes of the volume of the suggested folder's nearest existing
    // ancestor; 0 when there is none or the query fails.
    int64_t GetFreeSpace() const;
};

// Shows a form on the UI thread; the window side supplies it. Called from a
// work item that the window's tick runs.
using InstallFormPresenter = std::function<void(GuiController&, const InstallFormInfo&)>;

class SimpleInstallContext : public Agent::InstallContext {
public:
    static constexpr int64_t kResendIntervalNs = 5000000000LL;

    // The factory: flags false, answers with tome type 0 and shortcuts "all".
    static std::unique_ptr<SimpleInstallContext> Create(
        GuiController* controller, Agent::AgentManager* agent, const std::string& uid,
        const std::string& patchUrl, const std::string& productCode, const std::string& locale,
        const std::string& region);
    ~SimpleInstallContext() override;

    // Agent::InstallContext. The locale and the region travel as the install
    // instructions; the install type is the answers' tome type.
    const std::string& GetUid() override { return uid_; }
    const std::string& GetPatchUrl() override { return patchUrl_; }
    const std::string& GetProduct() override { return productCode_; }
    const std::string& GetInstructionA() override { return locale_; }
    const std::string& GetInstructionB() override { return region_; }
    uint32_t GetInstallType() override;
    void OnAdded() override {}
    void OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) override;
    void OnInstallPending() override {}
    void OnInstallStarted() override;
    // The Agent reports the start only after answers to a form; an install it
    // starts at once, asking none, shows itself by running. Either way the
    // wait for the answers ends; the first report counts.
    void OnInstallUnderway();

    // The names the flow uses for the same getters.
    const std::string& GetProductCode() { return productCode_; }
    const std::string& GetLocale() { return locale_; }
    const std::string& GetRegion() { return region_; }

    // "all" for true, "none" for false; stored and sent only when it differs
    // (ignoring case).
    void SetShortcuts(bool shortcuts);
    // Stores the install folder when it differs (ignoring case); true when it did.
    bool SetInstallFolder(const std::string& folder);
    // The window's confirmation: "finalized" set and kept across the resends.
    void Confirm();
    // Answers automatically: the answers are final without the user.
    void SetAnswerAutomatically(bool automatic);
    // Adds the locale to the language list (unless there, ignoring case) and
    // makes it the primary language when there is none.
    void AddLanguage(const std::string& locale);
    // Changes the answers under the lock, marks them changed and signals.
    void EditAnswers(const std::function<void(Agent::LocalRequestInfo&)>& edit);

    // A copy of the answers, taken under the lock.
    Agent::LocalRequestInfo GetAnswers() const;
    bool IsStarted() const;
    bool IsAnswerAutomatically() const;
    bool IsConfirmed() const;

    // Answers what the form already decides; true when it changed or
    // confirmed an answer. Takes the lock.
    bool MergeFormDefaults(const Agent::InstallForm& form);

    // On the worker: sends the answers whenever they change and every 5 s,
    // until the install starts, the client tracker holds an error or the
    // window's quit flag is set.
    void WaitForInstallConfiguration(AgentTracker& clientTracker);

    // The time after which unchanged answers are sent again (tests shorten it).
    void SetResendInterval(int64_t ns) { resendIntervalNs_ = ns; }

    // How forms reach the window (set before the context is added).
    void SetPresenter(InstallFormPresenter presenter) { presenter_ = std::move(presenter); }

    Korvalen::Lock::Event& GetEvent() { return event_; }

private:
    SimpleInstallContext(GuiController* controller, Agent::AgentManager* agent, std::string uid,
                         std::string patchUrl, std::string productCode, std::string locale,
                         std::string region);
    void Send();
    void Post(std::function<void()> work);
    void MarkChanged();

    GuiController* controller_;
    std::string uid_;
    std::string patchUrl_;
    std::string productCode_;
    std::string locale_;
    std::string region_;
    mutable std::mutex lock_;  // the flags and the answers
    bool answerAutomatically_ = false;
    bool answersChanged_ = false;
    bool started_ = false;
    bool confirmed_ = false;
    std::shared_ptr<Agent::LocalRequestInfo> answers_;
    Agent::AgentManager* agent_;
    Korvalen::Lock::Event event_;
    int64_t lastSend_ = 0;
    int64_t resendIntervalNs_ = kResendIntervalNs;
    InstallFormPresenter presenter_;
};

}  // namespace Bootstrapper
