/*
 * Checks what a Locator derives from its surroundings: paths, locale, region, product uid, service
 * addresses and agent builds. A test first arranges the inputs, which are the command-line
 * options, the per-user registry texts, the settings resource and files on disk, and then
 * constructs a Locator, because the constructor already reads many of them. Options, settings and
 * the geo answer are shared by the whole process, so the fixture puts them back around each test.
 * Table-driven tests must also undo the previous row's inputs themselves before they make the next
 * Locator.
 */
#include "bootstrapper/locator.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_launcher.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/service_endpoints.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/test_support_for_test.h"
#include "build_number.h"
#include "core/registry/user_text_for_test.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/test_root.h"
#include "telemetry/geo_ip.h"
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/telemetry_routes.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Settings of a build that leaves the locale and the region open.
const char kOpenSettings[] = R"({"BaseSetupName": "Tarnwick-Setup", "ClientProductCode": "Qpa",
    "ProductCode": "qpa", "ProductUid": "tarnwick", "DefaultLocale": "", "DefaultRegion": "",
    "HasLocaleSpecificUid": true})";

using Korvalen::Registry::testing::SetUserText;

// The scratch root is a member, so it is already in place when SetUp asks for the ProgramData
// folder, and it goes only after TearDown has run.
class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Options, settings and the geo answer live longer than one test. A region left over from
        // an earlier test would otherwise decide the results of the next Locator.
        GetInstallerCommandLine().options = InstallerCommandLine::Options{};
        Settings::Reset();
        StringTable::Load();
        qpa::ClearGeoIpCache();
        programData_ = platform::KnownFolderPath(platform::KnownFolder::ProgramData);
        fs::create_directories(programData_);
    }
    void TearDown() override {
        GetInstallerCommandLine().options = InstallerCommandLine::Options{};
        // The added resources go before the settings are reset, so settings read afterwards cannot
        // come from kOpenSettings again.
        platform::ResetTestResources();
        Settings::Reset();
        qpa::ClearGeoIpCache();
    }
    static InstallerCommandLine::Options& Options() { return GetInstallerCommandLine().options; }
    // Adds the resource first and resets the settings second, so that the next reading finds the
    // new JSON. Call it before constructing the Locator, which reads the settings.
    static void UseOpenSettings() {
        platform::AddTestResource("JSON", "SETTINGS.JSON", kOpenSettings);
        Settings::Reset();
    }

    platform::ScopedTestRoot root_{"locator"};
    std::string programData_;
};

// With no option given, the shipped settings decide everything. They give the region CN and the
// saved locale zhCN, while the current locale stays empty until SetCurrentLocale is called. The
// product uid carries no locale suffix here, and the China base has no region label in front of
// its host.
TEST_F(LocatorTest, ShippedSettingsWithoutOptions) {
    Locator locator;
    const std::string platformFolder = programData_ + "/Tarnwick";
    // The expected path is read from the /proc link of the running process, so the test needs that
    // file system and a test program named bootstrapper_tests.
    EXPECT_EQ(locator.GetModulePath(), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(locator.GetModuleFileName(), "bootstrapper_tests");
    EXPECT_EQ(locator.GetModuleFolder(), fs::read_symlink("/proc/self/exe").parent_path().string());
    EXPECT_EQ(locator.GetPlatformFolder(), platformFolder);
    EXPECT_FALSE(locator.IsCustomPlatformFolder());
    EXPECT_EQ(locator.GetAgentFolder(), platformFolder + "/Agent");
    EXPECT_EQ(locator.GetAgentExecutable(), platformFolder + "/Agent/Agent.exe");
    EXPECT_EQ(locator.GetSetupFolder(), platformFolder + "/Setup");
    EXPECT_EQ(locator.GetSetupPatchFolder(), platformFolder + "/Setup/qpa_2");
    EXPECT_EQ(locator.GetInstalledSetupPath(), platformFolder + "/Setup/qpa_2/Tarnwick-Setup.exe");
    EXPECT_EQ(locator.GetRegion(), "CN");
    EXPECT_EQ(locator.GetStartRegion(), "CN");
    EXPECT_EQ(locator.GetSavedLocale(), "zhCN");
    EXPECT_EQ(locator.GetCurrentLocale(), "");
    EXPECT_EQ(locator.GetVersionServiceUrl("patch"), GetVersionServiceChinaBase() + "/patch");
    EXPECT_EQ(GetVersionServiceChinaBase(), "https://version.korvalen.cn");
    EXPECT_EQ(locator.GetProductUid(), "tarnwick");
    EXPECT_FALSE(locator.IsProcessPathGiven());
    // Nothing is installed yet, so the answer is 0. This call also matters for later: the Locator
    // remembers the 0.
    EXPECT_EQ(locator.GetInstalledSetupBuild(), 0);
    EXPECT_EQ(locator.GetInstalledAgentBuild(-1), -1);  // no Agent.exe

    // The installed setup program's build, read once per Locator.
    fs::create_directories(platformFolder + "/Setup/qpa_2");
    // Uses the setup program from the build's bin folder; copy_file throws when that program has
    // not been built.
    fs::copy_file(testing::BuildDir() / "bin" / "Tarnwick-Setup.exe",
                  platformFolder + "/Setup/qpa_2/Tarnwick-Setup.exe");
    // The first Locator keeps its remembered 0 although the program is there now. Only a new
    // Locator reads the file and gets the real build number.
    EXPECT_EQ(locator.GetInstalledSetupBuild(), 0);
    EXPECT_EQ(Locator().GetInstalledSetupBuild(), KORVALEN_BUILD_NUMBER);
}

// The region becomes the first host label in lower case, so EU gives eu.version.korvalen.com,
// while cn selects the China base. A region that is no valid label falls back to us:
// "eu.evil.com/" has dots and a slash, and ABCDEFGHI has 9 characters where 8 are allowed. A
// domain setting that is no plain host is ignored in favour of the usual domain.
TEST_F(LocatorTest, RegionOptionAndVersionServiceBase) {
    const struct {
        const char* region;
        const char* domain;  // the per-user host setting, or null
        std::string url;
    } cases[] = {
        {"EU", nullptr, "https://eu.version.korvalen.com/patch"},
        {"kr", "localhost:8443", "https://kr.localhost:8443/patch"},
        {"cn", nullptr, "https://version.korvalen.cn/patch"},
        {"EU", "evil.com/x?", "https://eu.version.korvalen.com/patch"},  // no plain host
        {"eu.evil.com/", nullptr, "https://us.version.korvalen.com/patch"},
        {"ABCDEFGHI", nullptr, "https://us.version.korvalen.com/patch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        Options().region = c.region;
        // The setting is written for each row, also for those without a domain, so that
        // localhost:8443 of the second row does not reach the third.
        SetUserText("Tarnwick", "VersionServiceDomain", c.domain ? c.domain : "");
        Locator locator;
        EXPECT_EQ(locator.GetVersionServiceUrl("patch"), c.url);
    }
    // A base from the `patchurl` option lasts until the locale changes.
    Options().region = "EU";
    Options().patchurl = "http://127.0.0.1:9/base";
    SetUserText("Tarnwick", "VersionServiceDomain", "");
    Locator locator;
    EXPECT_EQ(locator.GetVersionServiceUrl("patch"), "http://127.0.0.1:9/base/patch");
    // The `patchurl` option is still set at this point, yet the base built after the locale change
    // comes from the region EU.
    locator.SetCurrentLocale("deDE");
    EXPECT_EQ(locator.GetVersionServiceUrl("patch"), "https://eu.version.korvalen.com/patch");
}

TEST_F(LocatorTest, ALocaleChangeClearsTheProductUidAndTheBase) {
    UseOpenSettings();
    Options().region = "EU";
    Locator locator;
    // The open settings turn HasLocaleSpecificUid on, so deDE is appended to the uid, and the
    // whole is lowered to tarnwick_dede.
    locator.SetCurrentLocale("deDE");
    EXPECT_EQ(locator.GetProductUid(), "tarnwick_dede");
    EXPECT_EQ(locator.GetVersionServiceUrl("x"), "https://eu.version.korvalen.com/x");
    // The new domain must not show yet, because the base was built by the request before. The
    // change to frFR drops that base, and the next request reads the setting again.
    SetUserText("Tarnwick", "VersionServiceDomain", "other.test");
    EXPECT_EQ(locator.GetVersionServiceUrl("x"), "https://eu.version.korvalen.com/x");  // cached
    locator.SetCurrentLocale("frFR");
    EXPECT_EQ(locator.GetCurrentLocale(), "frFR");
    EXPECT_EQ(locator.GetProductUid(), "tarnwick_frfr");
    EXPECT_EQ(locator.GetVersionServiceUrl("x"), "https://eu.other.test/x");
}

// The rows fix the precedence: the option wins over Launcher.db, and Launcher.db over the registry
// value. The system language counts only when it is asked for. Texts of five characters are passed
// over, so "deDE!" ends at the shipped zhCN and "frFRx" at the system language deDE.
TEST_F(LocatorTest, SavedLocaleSources) {
    const std::string downloads = root_.str() + "/Downloads";
    fs::create_directories(downloads);
    const struct {
        const char* name;
        bool openSettings;
        const char* launcherDb;  // null: no file
        const char* registry;    // null: no value
        const char* option;
        bool useSystemLanguage;
        std::string saved;
    } cases[] = {
        {"shipped settings", false, nullptr, nullptr, "", false, "zhCN"},
        {"Launcher.db of 4 bytes", false, "deDE", nullptr, "", false, "deDE"},
        {"Launcher.db of 5 bytes", false, "deDE!", nullptr, "", false, "zhCN"},
        {"the option first", false, "deDE", "frFR", "koKR", false, "koKR"},
        {"registry", true, nullptr, "frFR", "", false, "frFR"},
        {"registry of 5 characters, system language", true, nullptr, "frFRx", "", true, "deDE"},
        {"system language not asked for", true, nullptr, nullptr, "", false, ""},
        {"Launcher.db over the registry", true, "esES", "frFR", "", false, "esES"},
    };
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    // SetUp loaded the string table before LC_ALL was changed, so it is loaded again under the
    // German setting.
    StringTable::Load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from the shipped settings; only rows that ask for it get the open ones,
        // in which neither locale nor region is preset.
        platform::ResetTestResources();
        Settings::Reset();
        if (c.openSettings) UseOpenSettings();
        // The file of the previous row would take precedence over the registry value of this one,
        // so it is removed even when the row writes none.
        fs::remove(downloads + "/Launcher.db");
        if (c.launcherDb) WriteFile(downloads + "/Launcher.db", c.launcherDb);
        if (c.registry)
            SetUserText("Launcher", "Locale", c.registry);
        else
            platform::RegistryDeleteValue(platform::RegistryHive::CurrentUser,
                                          "Software\\Korvalen\\Launcher", "Locale");
        Options() = InstallerCommandLine::Options{};
        // Launcher.db is looked for beside the program named by the process path, so this path
        // must point into the downloads folder.
        Options().processpath = downloads + "/Tarnwick-Setup.exe";
        Options().locale = c.option;
        Options().usesystemlang = c.useSystemLanguage;
        EXPECT_EQ(Locator().GetSavedLocale(), c.saved);
    }
    ::unsetenv("LC_ALL");
}

// The geo service is played by a local server. A region in the answer is used directly, and the
// country CN stands in when the region is missing. A 503 gives US although its answer names EU,
// and so does a region that is no valid label, such as one of 10 letters.
TEST_F(LocatorTest, RegionFromTheGeoLookup) {
    UseOpenSettings();
    platform_server::Server server("");
    // The listener is opened on port 0 and its actual port is read back for the host setting, so
    // the test depends on no fixed port.
    const uint32_t listener = server.AddListener(0, false);
    platform_server::GeoRoute geo(server);
    SetUserText("Tarnwick", "GeoIpHost", "127.0.0.1:" + std::to_string(server.Port(listener)));
    const struct {
        const char* name;
        platform_server::GeoAnswer answer;
        const char* region;
    } cases[] = {
        {"the service's region", {204, "EU", ""}, "EU"},
        {"China by country", {204, "", "CN"}, "CN"},
        {"failure", {503, "EU", ""}, "US"},
        {"not a host label", {204, "EU.evil.com/x", ""}, "US"},
        {"too long", {204, "ABCDEFGHIJ", ""}, "US"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup's answer is kept for the process. Without clearing it, the second row would
        // still see the first row's EU.
        qpa::ClearGeoIpCache();
        geo.SetAnswer(c.answer);
        Locator locator;
        // The start region stays empty because the lookup happens only when GetRegion is called.
        EXPECT_EQ(locator.GetStartRegion(), "");
        EXPECT_EQ(locator.GetRegion(), c.region);
        EXPECT_EQ(locator.GetRegion(), c.region);  // stored
    }
    // The region of the `locale` option's language, for a program started by
    // another setup program with an old command line.
    Options().locale = "zhCN";
    Options().processpath = root_.str() + "/Tarnwick-Setup.exe";
    EXPECT_EQ(Locator().GetStartRegion(), "CN");
    // The same locale and process path no longer give a region once the command line declares
    // version 2.
    Options().cmdver = 2;
    EXPECT_EQ(Locator().GetStartRegion(), "");
}

// Two layouts lead to a platform folder outside ProgramData: the program sits in the Setup folder
// of a Tarnwick folder that has a .agent.db file next to it, or it has Apps/Tarnwick below its own
// folder. The Locator and the launcher search separately, and both must arrive at the same
// Agent.exe.
TEST_F(LocatorTest, GameRoomLayoutsFindTheAgentTheLauncherFinds) {
    const struct {
        const char* name;
        std::string processFolder;
        std::string marker;  // the file that marks the game room, or a folder when it ends in '/'
        std::string platformFolder;
    } cases[] = {
        {"marked by .agent.db", root_.str() + "/Cafe/Apps/Tarnwick/Setup",
         root_.str() + "/Cafe/Apps/Tarnwick.agent.db", root_.str() + "/Cafe/Apps/Tarnwick"},
        {"an Apps/Tarnwick folder beside the program", root_.str() + "/Games",
         root_.str() + "/Games/Apps/Tarnwick/", root_.str() + "/Games/Apps/Tarnwick"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.processFolder);
        if (c.marker.back() == '/')
            fs::create_directories(c.marker);
        else
            WriteFile(c.marker, "");
        fs::create_directories(c.platformFolder + "/Agent");
        WriteFile(c.platformFolder + "/Agent/Agent.exe", "x");
        Options().processpath = c.processFolder + "/Tarnwick-Setup.exe";
        WriteFile(Options().processpath, "x");
        Locator locator;
        EXPECT_EQ(locator.GetPlatformFolder(), c.platformFolder);
        EXPECT_TRUE(locator.IsCustomPlatformFolder());
        // The process folder keeps its trailing slash, unlike the module and platform folders.
        EXPECT_EQ(locator.GetProcessFolder(), c.processFolder + "/");
        EXPECT_EQ(locator.GetProcessFileName(), "Tarnwick-Setup.exe");

        // The launcher looks from the same program path.
        Agent::AgentLauncher launcher(nullptr, Options().processpath.c_str(), "zhCN", "",
                                      "default");
        char found[520];
        ASSERT_TRUE(launcher.FindAgentPath(found, sizeof found));
        EXPECT_EQ(std::string(found), locator.GetAgentExecutable());
    }
}

// Only Agent.100 has a plain number after the dot, so it alone joins the permission walk. The
// build search also knows Agent.beta.200, but only under a mask that admits that kind.
TEST_F(LocatorTest, PermissionFoldersAndAgentBuilds) {
    const std::string platformFolder = programData_ + "/Tarnwick";
    const std::string agent = platformFolder + "/Agent";
    for (const char* folder : {"/Setup", "/Agent/Agent.100", "/Agent/Agent.x",
                               "/Agent/Agent.101.old", "/Agent/Agent.beta.200"})
        fs::create_directories(platformFolder + folder);
    // Each folder gets an Agent.exe, so a folder left out of the results is left out for its name
    // and not for a missing program.
    for (const char* exe : {"/Agent.100/Agent.exe", "/Agent.x/Agent.exe",
                            "/Agent.101.old/Agent.exe", "/Agent.beta.200/Agent.exe"})
        WriteFile(agent + exe, "x");
    fs::create_directories(programData_ + "/Korvalen");
    fs::create_directories(programData_ + "/Elsewhere");

    // The platform folder given with a detour is normalised as text.
    Options().tarndir = programData_ + "/Elsewhere/../Tarnwick/";
    Locator locator;
    // The vectors are compared element by element, so the order of the folders is part of the
    // expectation, as are the depths.
    const std::vector<std::pair<std::string, int>> expected = {
        {platformFolder + "/Setup", -1},
        {agent, 1},
        {agent + "/Agent.100", 1},
        {programData_ + "/Korvalen", 2},
    };
    EXPECT_EQ(locator.GetPermissionFolders(), expected);

    EXPECT_EQ(locator.GetInstalledAgentBuild(-1), -1);  // no Agent.exe yet
    // The same Locator answers -1 before this file exists and a build after it, so this value is
    // looked up anew on each call, unlike the installed setup build.
    WriteFile(agent + "/Agent.exe", "x");
    EXPECT_EQ(locator.GetInstalledAgentBuild(1), 100);
    EXPECT_EQ(locator.GetInstalledAgentBuild(2), 200);
    EXPECT_EQ(locator.GetInstalledAgentBuild(-1), 200);
    EXPECT_EQ(locator.GetInstalledAgentBuild(4), 200);  // none of that kind: every kind

    // Nothing but the maker's folder when the platform folder is missing.
    Options().tarndir = root_.str() + "/missing";
    EXPECT_EQ(Locator().GetPermissionFolders(),
              (std::vector<std::pair<std::string, int>>{{programData_ + "/Korvalen", 2}}));
}

}  // namespace
}  // namespace Bootstrapper
