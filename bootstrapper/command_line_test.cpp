#include "bootstrapper/command_line.h"

#include <functional>

#include <gtest/gtest.h>

#include "bootstrapper/app_command_line.h"
#include "bootstrapper/installer_command_line.h"
#include "core/log/log_capture_for_test.h"
#include "core/process/process_info.h"

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;

Args ToArgs(const CommandLine& line) {
    Args out;
    line.ToArguments(out);
    return out;
}

TEST(NormalizeArguments, TrimsBlanksAndQuotesAroundNameAndValue) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"--locale = enUS", "--locale=enUS"},
        {" \t--forceupdate\r\n", "--forceupdate"},
        {"--installpath=\"C:\\Program Files\\x\"", "--installpath=C:\\Program Files\\x"},
        {"\"--mode=setup\"", "--mode=setup"},
        {"--a=b=c", "--a=b=c"},  // split at the first "=" only
        {"\"\"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeArgument(c.in), c.out) << c.in;
}

TEST(NormalizeArguments, SplitsOnlyASingleElevatedArgument) {
    EXPECT_EQ(NormalizeArguments({"--elevated --locale=enUS --mode=setup"}),
              (Args{"--elevated", "--locale=enUS", "--mode=setup"}));
    EXPECT_EQ(NormalizeArguments({"--elevated --locale=enUS --"}),
              (Args{"--elevated", "--locale=enUS"}));
    EXPECT_EQ(NormalizeArguments({"--elevated --installpath= \"D:\\Games\" --session=1"}),
              (Args{"--elevated", "--installpath=D:\\Games", "--session=1"}));
    // Two arguments are taken as they are, and empty results are kept.
    EXPECT_EQ(NormalizeArguments({"--elevated", "--locale=enUS"}),
              (Args{"--elevated", "--locale=enUS"}));
    EXPECT_EQ(NormalizeArguments({"--elevated --locale=enUS", " "}),
              (Args{"--elevated --locale=enUS", ""}));
    EXPECT_EQ(NormalizeArguments({"--elevatedx --locale=enUS"}),
              (Args{"--elevatedx --locale=enUS"}));
}

TEST(GetCommandLineArguments, TakesTheArgumentsAfterTheProgramName) {
    // The test runner starts this binary with its own options, all of which
    // survive normalisation unchanged.
    std::vector<std::string> args;
    GetCommandLineArguments(args);
    const Korvalen::Process::Arguments raw;
    ASSERT_GE(raw.Count(), 1u);
    std::vector<std::string> expected;
    for (size_t i = 1; i < raw.Count(); ++i) expected.push_back(NormalizeArgument(raw[i]));
    if (expected.size() == 1 && expected[0].rfind("--elevated --", 0) == 0) GTEST_SKIP();
    EXPECT_EQ(args, expected);
}

TEST(InstallerCommandLine, NoArgumentsGiveTheDefaults) {
    InstallerCommandLine line;
    line.Parse({});
    EXPECT_EQ(line.options.transport, 2);
    EXPECT_EQ(line.options.cmdver, 0);
    EXPECT_FALSE(line.options.elevated);
    EXPECT_TRUE(line.options.locale.empty());
    EXPECT_TRUE(line.Present().empty());
    EXPECT_TRUE(line.Others().empty());
    EXPECT_EQ(line.Known().size(), 26u);
    EXPECT_EQ(line.commandLineVersion, 2);
    EXPECT_TRUE(ToArgs(line).empty());
}

// Each case parses one argument into a fresh command line.
TEST(InstallerCommandLine, ParsesEachOptionTypeByItsRules) {
    const struct {
        const char* argument;
        bool parsed;  // false: a warning is logged and the option keeps its default
        std::function<bool(const InstallerCommandLine::Options&)> holds;
    } cases[] = {
        {"--selectlang", true, [](auto& o) { return o.selectlang; }},
        {"--selectlang=true", false, [](auto& o) { return !o.selectlang; }},
        {"--cmdver=+2", true, [](auto& o) { return o.cmdver == 2; }},
        {"--cmdver=2147483647", true, [](auto& o) { return o.cmdver == 2147483647; }},
        {"--cmdver=-2147483648", true, [](auto& o) { return o.cmdver == -2147483647 - 1; }},
        {"--cmdver=2147483648", false, [](auto& o) { return o.cmdver == 0; }},
        {"--cmdver=-2147483649", false, [](auto& o) { return o.cmdver == 0; }},
        {"--cmdver=99999999999999999999", false, [](auto& o) { return o.cmdver == 0; }},
        {"--cmdver=2x", false, [](auto& o) { return o.cmdver == 0; }},
        {"--cmdver=+", false, [](auto& o) { return o.cmdver == 0; }},
        {"--cmdver= 2", false, [](auto& o) { return o.cmdver == 0; }},
        {"--cmdver=\"3\"", true, [](auto& o) { return o.cmdver == 3; }},
        {"--cmdver", false, [](auto& o) { return o.cmdver == 0; }},
        {"--transport=0", true, [](auto& o) { return o.transport == 0; }},
        {"--transport=", false, [](auto& o) { return o.transport == 2; }},
        {"--region=", false, [](auto& o) { return o.region.empty(); }},
        {"--region", false, [](auto& o) { return o.region.empty(); }},
        {"--region=\"\"\"", false, [](auto& o) { return o.region.empty(); }},
        {"--region=\"EU\"", true, [](auto& o) { return o.region == "EU"; }},
        {"--region=a\"b", true, [](auto& o) { return o.region == "a\"b"; }},
        {"--installpath=D:\\Games", true, [](auto& o) { return o.installpath == "D:\\Games"; }},
        {"--patchurl=http://h/x?a=b", true, [](auto& o) { return o.patchurl == "http://h/x?a=b"; }},
        {"--game=x", true, [](auto& o) { return o.game == "x"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        tarn::log::LogCapture log;
        InstallerCommandLine line;
        line.Parse({c.argument});
        EXPECT_TRUE(c.holds(line.options));
        EXPECT_TRUE(line.Others().empty());
        const std::string arg = c.argument;
        const std::string name = arg.substr(2, arg.find('=') - 2);
        EXPECT_EQ(line.Present().count(name), c.parsed ? 1u : 0u);
        const Args lines = log.Tagged();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "D Found known command line argument: " + name);
        if (!c.parsed) {
            const size_t eq = arg.find('=');
            const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
            EXPECT_EQ(lines.back(), "W Failed to parse command line argument \"" + name +
                                        "\" with value \"" + value + "\"");
        } else {
            EXPECT_EQ(lines.size(), 1u);
        }
    }
}

TEST(InstallerCommandLine, UnknownAndMalformedArgumentsArePassedOnBehindTheOptions) {
    InstallerCommandLine line;
    line.Parse({"--unknown=1", "--region=EU", "plainword", "--Locale=x", "-locale=x", "--mode",
                "--mode=setup\n", "--mode=setup", ""});
    EXPECT_EQ(line.options.mode, "setup");
    EXPECT_EQ(line.Others(),
              (Args{"--unknown=1", "plainword", "--Locale=x", "-locale=x", "--mode=setup\n", ""}));
    EXPECT_EQ(ToArgs(line), (Args{"--mode=setup", "--region=EU", "--unknown=1", "plainword",
                                  "--Locale=x", "-locale=x", "--mode=setup\n", ""}));
}

TEST(InstallerCommandLine, LangAndLocaleShareOneValue) {
    InstallerCommandLine line;
    line.Parse({"--lang=deDE", "--locale=frFR", "--region=EU", "--region=US"});
    EXPECT_EQ(line.options.locale, "frFR");
    EXPECT_EQ(line.options.region, "US");  // the later value wins
    EXPECT_EQ(ToArgs(line), (Args{"--lang=frFR", "--locale=frFR", "--region=US"}));
}

TEST(InstallerCommandLine, RestartCopyWritesTheCanonicalCommandLine) {
    InstallerCommandLine current;
    current.Parse({"--cmdver=1", "--installpath=D:\\Games", "--game=x", "--forceupdate",
                   "--unknown=1", "plainword"});

    InstallerCommandLine restart(current);
    // The copy writes its own values: a later change of the source is not seen.
    current.options.game = "changed";
    current.options.installpath = "E:\\Elsewhere";
    restart.SetOption(restart.cmdver, InstallerCommandLine::kCommandLineVersion);
    restart.SetOption(restart.mode, std::string("setup"));
    restart.SetOption(restart.session, std::string("123"));
    restart.SetOption(restart.elevated, true);
    EXPECT_EQ(ToArgs(restart), (Args{"--cmdver=2", "--elevated", "--forceupdate", "--game=x",
                                     "--installpath=D:\\Games", "--mode=setup", "--session=123",
                                     "--unknown=1", "plainword"}));

    // The copy has formatters of its own: the original is untouched.
    EXPECT_EQ(current.options.cmdver, 1);
    EXPECT_TRUE(current.options.mode.empty());
    EXPECT_EQ(ToArgs(current), (Args{"--cmdver=1", "--forceupdate", "--game=changed",
                                     "--installpath=E:\\Elsewhere", "--unknown=1", "plainword"}));
    // A present boolean set back to false is written as nothing.
    restart.SetOption(restart.elevated, false);
    EXPECT_EQ(ToArgs(restart)[1], "--forceupdate");
}

TEST(InstallerCommandLine, ProcessWideInstanceIsOne) {
    EXPECT_EQ(&GetInstallerCommandLine(), &GetInstallerCommandLine());
    EXPECT_EQ(GetInstallerCommandLine().options.transport, 2);
}

TEST(EscapeArgument, DropsTrailingBlanksAndBackslashesAndEscapesQuotes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\Games\\ \t", "C:\\Games"},
        {"it's \"here\"", "it\\'s \\\"here\\\""},
        {"\\\\ ", ""},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EscapeArgument(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(AppCommandLine, WritesOnlyWhatWasSet) {
    AppCommandLine line;
    EXPECT_EQ(line.Known().size(), 15u);
    EXPECT_TRUE(ToArgs(line).empty());

    line.Set(line.runonstartup, std::string("true"));
    line.Set(line.runonstartup, std::string("false"));
    line.Set(line.install, true);
    line.Set(line.encrypted, false);
    line.Set(line.detectedRegion, std::string("EU"));
    line.Set(line.gamepath, std::string("C:\\Games\\x"));
    EXPECT_EQ(ToArgs(line), (Args{"--detected-region=EU", "--gamepath=C:\\Games\\x", "--install",
                                  "--runonstartup=false"}));
    EXPECT_EQ(line.values.runonstartup, "false");
}

TEST(AppCommandLine, ParsesTheClientOptions) {
    AppCommandLine line;
    line.Parse({"--detected-country=DE", "--torrentinstall", "--setlanguage=deDE", "--other"});
    EXPECT_EQ(line.values.detectedCountry, "DE");
    EXPECT_TRUE(line.values.torrentinstall);
    EXPECT_EQ(line.values.setlanguage, "deDE");
    EXPECT_EQ(line.Others(), (Args{"--other"}));
}

}  // namespace
}  // namespace Bootstrapper
