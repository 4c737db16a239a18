#include "bootstrapper/install_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bootstrapper/agent_adapter_test_support_for_test.h"
#include "core/file/file_system.h"

namespace Bootstrapper::testing {
namespace {

using Agent::testing::Await;

std::unique_ptr<SimpleInstallContext> MakeContext() {
    return SimpleInstallContext::Create(nullptr, nullptr, "tarnwick", "http://patch", "tarnwick",
                                        "enUS", "us");
}

// A form that decides nothing by itself: a folder, a language and a licence
// to accept.
Agent::InstallForm UserForm() {
    Agent::InstallForm f;
    f.game_dir.game_dir = "/games/Tarnwick";
    f.language.language = {"enUS"};
    f.eula.eula = true;
    return f;
}

TEST(InstallContextMerge, TheFormsDefaultsAnswerWhatTheyDecide) {
    struct Case {
        const char* name;
        bool automatic;
        bool answersFinalized;
        std::function<void(Agent::InstallForm&)> form;
        bool result;
        bool finalizedAfter;
        bool automaticAfter;
        bool answersEula = true;
    } cases[] = {
        {"a form that decides nothing is the user's", false, false, [](Agent::InstallForm&) {},
         false, false, false},
        {"answered automatically: the form's finalized differs", true, true,
         [](Agent::InstallForm&) {}, true, true, true},
        {"answered automatically: nothing differs", true, false, [](Agent::InstallForm&) {}, false,
         false, true},
        {"answered automatically with a folder error: the user's", true, true,
         [](Agent::InstallForm& f) { f.game_dir.error = 801; }, false, false, false},
        {"a folder error without a folder text is answered", true, true,
         [](Agent::InstallForm& f) {
             f.game_dir.error = 801;
             f.game_dir.game_dir.clear();
             f.game_dir.default_ = "/d/";
             f.game_dir.dirname = "Tarnwick";
         },
         true, true, true},
        {"a licence that needs no acceptance is accepted", false, false,
         [](Agent::InstallForm& f) { f.eula.eula = false; }, true, false, false, false},
        {"an accepted licence stays", false, false,
         [](Agent::InstallForm& f) { f.eula.eula = false; }, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = MakeContext();
        context->SetAnswerAutomatically(c.automatic);
        context->EditAnswers([&](Agent::LocalRequestInfo& a) {
            a.finalized = c.answersFinalized;
            a.eula = c.answersEula;
            a.languages = {"enUS"};
            a.primary_language = "enUS";
            a.game_dir = "/games/Tarnwick";
        });
        Agent::InstallForm form = UserForm();
        c.form(form);
        EXPECT_EQ(context->MergeFormDefaults(form), c.result);
        EXPECT_EQ(context->GetAnswers().finalized, c.finalizedAfter);
        EXPECT_EQ(context->IsAnswerAutomatically(), c.automaticAfter);
        EXPECT_TRUE(context->GetAnswers().eula);
    }
}

TEST(InstallContextMerge, DefaultLanguagesAndTheDefaultFolderFillEmptyAnswers) {
    auto context = MakeContext();
    Agent::InstallForm form = UserForm();
    form.language.language.clear();
    form.language.default_ = {"deDE", "enUS"};
    form.game_dir.game_dir.clear();
    form.game_dir.default_ = "/d/";
    form.game_dir.dirname = "Tarnwick";
    form.tome.tome_path = "/media/tome";
    EXPECT_TRUE(context->MergeFormDefaults(form));
    Agent::LocalRequestInfo a = context->GetAnswers();
    EXPECT_EQ(a.languages, (std::vector<std::string>{"deDE", "enUS"}));
    EXPECT_EQ(a.primary_language, "deDE");
    EXPECT_EQ(a.game_dir, "/d/Tarnwick");
    EXPECT_EQ(a.tome, "/media/tome");
    EXPECT_EQ(a.tomeKind, 0u);
    // The second time the answers stand: nothing changes, the form is the user's.
    EXPECT_FALSE(context->MergeFormDefaults(form));
    // A folder the user chose is kept.
    context->SetInstallFolder("/mine");
    EXPECT_FALSE(context->MergeFormDefaults(form));
    EXPECT_EQ(context->GetAnswers().game_dir, "/mine");
}

TEST(InstallContextAnswers, AnUnchangedAnswerSignalsNothing) {
    auto context = MakeContext();
    EXPECT_EQ(context->GetAnswers().shortcut, "all");
    context->EditAnswers([](Agent::LocalRequestInfo& a) { a.shortcut = "ALL"; });
    ASSERT_TRUE(context->GetEvent().Wait(0));
    context->SetShortcuts(true);
    EXPECT_FALSE(context->GetEvent().Wait(0));
    context->SetShortcuts(false);
    EXPECT_TRUE(context->GetEvent().Wait(0));
    EXPECT_EQ(context->GetAnswers().shortcut, "none");
    EXPECT_TRUE(context->SetInstallFolder("/Games/X"));
    EXPECT_TRUE(context->GetEvent().Wait(0));
    EXPECT_FALSE(context->SetInstallFolder("/games/x"));
    EXPECT_FALSE(context->GetEvent().Wait(0));
    context->AddLanguage("ENUS");
    context->AddLanguage("enUS");
    EXPECT_EQ(context->GetAnswers().languages, (std::vector<std::string>{"ENUS"}));
    EXPECT_EQ(context->GetAnswers().primary_language, "ENUS");
}

TEST(InstallFormInfoTest, TheFreeSpaceIsTheNearestExistingFoldersVolumes) {
    platform::ScopedTestRoot root("install_form_info");
    fs::create_directories(root.str() + "/Games");
    Agent::InstallForm form;
    form.game_dir.game_dir = root.str() + "/Games/New/Sub";
    form.game_dir.dirname = "Sub";
    form.game_dir.required_space_info = {12345, 1009};
    form.game_dir.error = 801;
    const InstallFormInfo info = InstallFormInfo::FromForm(form);
    EXPECT_EQ(info.requiredSpace, 12345);
    EXPECT_TRUE(info.lowSpace);
    EXPECT_EQ(info.chosenFolder, info.suggestedFolder);
    EXPECT_EQ(info.folderName, "Sub");
    EXPECT_EQ(info.folderError, 801);
    const uint64_t expected = Korvalen::File::GetFreeSpace((root.str() + "/Games/").c_str());
    ASSERT_GT(expected, 0u);
    // Free space changes under other tests; the same volume answers within a margin.
    EXPECT_NEAR(static_cast<double>(info.GetFreeSpace()), static_cast<double>(expected), 1e9);
    EXPECT_EQ(InstallFormInfo{}.GetFreeSpace(), 0);
    InstallFormInfo relative;
    relative.suggestedFolder = "no-such-folder/sub";
    EXPECT_EQ(relative.GetFreeSpace(), 0);
}

// --- Against the stand-in Agent ------------------------------------------------------

json FolderForm(const std::string& folder, int error = 0, int spaceState = 0) {
    return {{"game_dir",
             {{"game_dir", folder},
              {"default", "/games/"},
              {"dirname", "Tarnwick"},
              {"error", error},
              {"required_space_info", {{"size", 4096}, {"state", spaceState}}}}},
            {"language", {{"list", {"enUS", "deDE"}}, {"language", {"enUS"}}}},
            {"eula", {{"eula", true}}}};
}

class InstallAgainstStandin : public AdapterTest {
protected:
    // A client the Agent does not know, whose install asks the forms until
    // the answers are final, then runs through the progress states.
    void StartInstallable(const json& forms, json extra = json::object()) {
        StartWith({{"tarnwick",
                    {{"hidden", true},
                     {"forms", forms},
                     {"form_until_finalized", true},
                     {"progress", {1001, 1004}}}}},
                  extra);
        Adapter().SetInstallFormPresenter([this](GuiController&, const InstallFormInfo& info) {
            shown_.push_back(info);
            if (onForm_) onForm_(info);
        });
    }

    // InstallClient on a worker thread while this thread runs the window's work.
    void RunInstall(const std::string& folder, int limitMs) {
        std::atomic<bool> done{false};
        QuitTimer guard(controller_, limitMs);
        std::thread worker([&] {
            try {
                Adapter().InstallClient(controller_, "http://patch.test/patch", "tarnwick", "enUS",
                                        "us", true, folder);
            } catch (const BootstrapperException& e) {
                thrown_ = e.GetAgentCode() ? e.GetAgentCode() : e.GetCode();
            }
            done = true;
        });
        while (!done) {
            controller_.RunQueuedWork();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        worker.join();
        controller_.RunQueuedWork();
        quitByTimer_ = guard.Stop();
    }

    std::vector<json> Answers() { return BodiesTo("/operation/install/tarnwick"); }

    std::vector<InstallFormInfo> shown_;
    std::function<void(const InstallFormInfo&)> onForm_;
    int32_t thrown_ = 0;
    bool quitByTimer_ = false;
    bool confirmed_ = false;
};

TEST_F(InstallAgainstStandin, WithAnInstallFolderTheFormIsAnsweredNotShown) {
    StartInstallable(json::array({FolderForm("")}));
    const std::string folder = agent_.root().str() + "/Games/Tarnwick";
    RunInstall(folder, 20000);
    EXPECT_FALSE(quitByTimer_) << "the install's end was not seen";
    EXPECT_EQ(thrown_, 0);
    EXPECT_TRUE(shown_.empty());
    const std::vector<json> answers = Answers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().value("finalized", false), true);
    EXPECT_EQ(answers.back().value("game_dir", ""), folder);
    EXPECT_EQ(answers.back().value("shortcut", ""), "all");
    EXPECT_EQ(Adapter().GetInstallKind(), 2);
    EXPECT_EQ(controller_.requestedUiState.load(), UISTATE_RUNNING_INSTALL_PROGRESS);
    EXPECT_TRUE(log_.Contains("Waiting for user to finish installation configuration."));

    // One install per run.
    try {
        Adapter().InstallClient(controller_, "http://patch.test/patch", "tarnwick", "enUS", "us",
                                false, "");
        ADD_FAILURE() << "no exception";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.GetAgentCode(), 2600);
    }
}

// The Agent starts the install at once, asking no form: the wait for the
// answers ends when the install runs, and the install is followed to its end.
TEST_F(InstallAgainstStandin, AnInstallThatAsksNoFormIsFollowedToItsEnd) {
    for (const std::string& folder : {std::string(), agent_.root().str() + "/Games/Tarnwick"}) {
        SCOPED_TRACE(folder.empty() ? "no install folder" : "an install folder");
        Reset();
        controller_.requestedUiState.store(UISTATE_RUNNING_INVISIBLE);
        StartWith({{"tarnwick", {{"hidden", true}, {"progress", {1001, 1002, 1004}}}}});
        RunInstall(folder, 20000);
        EXPECT_FALSE(quitByTimer_) << "the install's start was never seen";
        EXPECT_EQ(thrown_, 0);
        ASSERT_TRUE(Adapter().GetInstallContext());
        EXPECT_TRUE(Adapter().GetInstallContext()->IsStarted());
        EXPECT_EQ(controller_.requestedUiState.load(), UISTATE_RUNNING_INSTALL_PROGRESS);
    }
}

TEST_F(InstallAgainstStandin, AFolderErrorWhileAnsweringAutomaticallyShowsTheFormWithLowSpace) {
    const std::string folder = agent_.root().str() + "/Games/Tarnwick";
    StartInstallable(json::array({FolderForm(folder, 801, 1009)}));
    onForm_ = [this](const InstallFormInfo&) { controller_.quitRequested = true; };
    RunInstall(folder, 20000);
    EXPECT_FALSE(quitByTimer_);
    ASSERT_FALSE(shown_.empty());
    EXPECT_EQ(shown_.front().folderError, 801);
    EXPECT_TRUE(shown_.front().lowSpace);
    EXPECT_EQ(shown_.front().requiredSpace, 4096);
    EXPECT_EQ(shown_.front().suggestedFolder, folder);
    SimpleInstallContext* context = Adapter().GetInstallContext();
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->GetAnswers().finalized);
    EXPECT_FALSE(context->IsAnswerAutomatically());
    // Answers sent before the form came may have been final: the Agent asked again.
    EXPECT_FALSE(context->IsStarted());
}

// The user confirms; the Agent takes longer than the resend interval to
// start the install: the answers sent meanwhile stay final.
TEST_F(InstallAgainstStandin, AConfirmationReachesTheAgentAndIsNeverWithdrawn) {
    StartInstallable(json::array({FolderForm("/games/Tarnwick")}));
    Adapter().SetInstallResendInterval(300000000);  // 0.3 s
    onForm_ = [this](const InstallFormInfo&) {
        if (confirmed_) return;
        confirmed_ = true;
        // Every reply of the Agent now comes after more than two resend intervals.
        agent_.PostSettings({{"delay_ms", 800}});
        Adapter().SetShortcuts(true);
        Adapter().GetInstallContext()->Confirm();
    };
    RunInstall("", 30000);
    EXPECT_FALSE(quitByTimer_);
    EXPECT_EQ(thrown_, 0);
    ASSERT_TRUE(confirmed_);
    const std::vector<json> answers = Answers();
    size_t first = answers.size();
    for (size_t i = 0; i < answers.size(); ++i)
        if (answers[i].value("finalized", false)) {
            first = i;
            break;
        }
    ASSERT_LT(first, answers.size()) << "no final answers reached the Agent";
    for (size_t i = first; i < answers.size(); ++i)
        EXPECT_TRUE(answers[i].value("finalized", false)) << answers[i].dump();
    EXPECT_TRUE(Adapter().GetInstallContext()->GetAnswers().finalized);
    EXPECT_TRUE(Adapter().GetInstallContext()->IsStarted());
    EXPECT_EQ(controller_.requestedUiState.load(), UISTATE_RUNNING_INSTALL_PROGRESS);
}

// No user action for 12 s: the answers go again every 5 s, never final.
TEST_F(InstallAgainstStandin, WithoutTheUserTheAnswersAreSentAgainEveryFiveSeconds) {
    StartInstallable(json::array({FolderForm("/games/Tarnwick")}));
    RunInstall("", 12000);
    EXPECT_TRUE(quitByTimer_);
    EXPECT_FALSE(shown_.empty());
    const std::vector<json> answers = Answers();
    EXPECT_GE(answers.size(), 2u);
    EXPECT_LE(answers.size(), 4u);
    for (const json& a : answers) EXPECT_FALSE(a.value("finalized", false)) << a.dump();
}

}  // namespace
}  // namespace Bootstrapper::testing
