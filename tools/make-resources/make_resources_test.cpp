/*
 * Checks that the resource writers refuse faulty sources and accept the nearest valid ones. Most
 * cases build their sources in memory and pass them straight to the builders, so no JSON files are
 * needed. The last test works on real files and lowers the file size limit in a child process to
 * make a write fail.
 */
#include <stdexcept>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "tools/make-resources/byte_writer.h"
#include "tools/make-resources/catalog_writer.h"
#include "tools/make-resources/embed_writer.h"
#include "tools/make-resources/string_table_writer.h"
#include "tools/make-resources/text_checks.h"

namespace make_resources {
namespace {

// Braced placeholders are named, so a translation may reorder them. Printf conversions take their
// arguments by position and must keep their order.
TEST(CheckPlaceholders, TranslationsKeepPlaceholdersAndConversions) {
    EXPECT_NO_THROW(CheckPlaceholders("t", "{a} and {b}", "{b} und {a}", false));
    EXPECT_NO_THROW(CheckPlaceholders("t", "(%d%%) %s", "%d%% - %s", true));
    // Repeats count: a text that names a placeholder twice must have it twice in the translation
    // too.
    EXPECT_THROW(CheckPlaceholders("t", "{game_name} or {game_name}", "{game_name}", false),
                 std::runtime_error);
    EXPECT_THROW(CheckPlaceholders("t", "{size:bytes}", "{size}", false), std::runtime_error);
    // The lost part here is "%%", which counts as a conversion although it takes no argument.
    EXPECT_THROW(CheckPlaceholders("t", "%s (%d%%)", "%s (%d)", true), std::runtime_error);
    EXPECT_THROW(CheckPlaceholders("t", "%s %d", "%d %s", true), std::runtime_error);
    // Outside printf texts a percent sign is plain text.
    EXPECT_NO_THROW(CheckPlaceholders("t", "100%", "100 %", false));
}

// Builds a language that passes the checks on its own fields, with the one identifier it must at
// least have, so that a test can break one thing at a time.
StringLanguage Lang(const std::string& locale, std::map<std::string, std::string> texts) {
    StringLanguage l;
    l.locale = locale;
    l.native_name = l.english_name = locale;
    l.language_ids = {"0x0009"};
    l.texts = std::move(texts);
    return l;
}

TEST(BuildStringTable, RefusesBadSources) {
    const auto build = [](std::vector<StringLanguage> languages,
                          std::vector<std::pair<std::string, std::string>> aliases = {}) {
        StringTableSource s{std::move(languages), std::move(aliases)};
        return BuildStringTable(s);
    };
    // The alias enCN need not be a language of the table; only its target must be one.
    EXPECT_NO_THROW(
        build({Lang("enUS", {{"K", "%s"}}), Lang("deDE", {{"K", "%s!"}})}, {{"enCN", "deDE"}}));
    EXPECT_THROW(build({Lang("deDE", {{"K", "x"}})}), std::runtime_error);  // no enUS
    // A language without a text of its own for a key would show English.
    EXPECT_THROW(build({Lang("enUS", {{"K", "x"}, {"L", "y"}}), Lang("deDE", {{"K", "z"}})}),
                 std::runtime_error);
    EXPECT_THROW(build({Lang("enUS", {{"K", "x"}}), Lang("deDE", {{"L", "y"}})}),
                 std::runtime_error);  // a key enUS lacks
    EXPECT_THROW(build({Lang("enUS", {{"K", "%s"}}), Lang("deDE", {{"K", "%d"}})}),
                 std::runtime_error);
    // The target ptBR is not among the languages, so the alias would lead nowhere.
    EXPECT_THROW(build({Lang("enUS", {{"K", "x"}})}, {{"ptPT", "ptBR"}}), std::runtime_error);
    EXPECT_THROW(build({Lang("enUS", {{"K", "x"}}), Lang("enUS", {{"K", "y"}})}),
                 std::runtime_error);
    EXPECT_THROW(build({Lang("enUSA", {{"K", "x"}})}), std::runtime_error);
    StringLanguage bad_id = Lang("enUS", {{"K", "x"}});
    // Hexadecimal parsing stops at the "g", leaving one character unused, and the identifier is
    // refused for that.
    bad_id.language_ids = {"0x1g"};
    EXPECT_THROW(build({bad_id}), std::runtime_error);
    // Text offsets are 16-bit: a text may not start beyond 64 KiB into its block.
    EXPECT_NO_THROW(build({Lang("enUS", {{"K", std::string(70000, 'x')}})}));
    // With two keys the first text starts at offset 4 and takes 70001 bytes with its zero. The
    // second would start at 70005, beyond the 65535 that an offset can hold.
    EXPECT_THROW(build({Lang("enUS", {{"K", std::string(70000, 'x')}, {"L", "y"}})}),
                 std::runtime_error);
}

// The first source is valid and has a language that shares a block. Each later case copies it and
// spoils one thing, so a throw can be laid to that change.
TEST(BuildCatalog, RefusesBadSources) {
    CatalogSource s;
    s.tag = "BTS";
    s.languages = {"enGB", "enUS", "frFR"};
    s.shared = {{"enGB", "enUS"}};
    s.texts["enUS"] = {{1, "{file} one"}, {2, "two"}};
    s.texts["frFR"] = {{1, "un {file}"}, {2, "deux"}};
    EXPECT_NO_THROW(BuildCatalog(s));

    CatalogSource missing_code = s;
    missing_code.texts["frFR"].erase(2);
    EXPECT_THROW(BuildCatalog(missing_code), std::runtime_error);

    CatalogSource unknown_code = s;
    unknown_code.texts["frFR"][3] = "trois";
    EXPECT_THROW(BuildCatalog(unknown_code), std::runtime_error);
    CatalogSource lost_placeholder = s;
    lost_placeholder.texts["frFR"][1] = "un";
    EXPECT_THROW(BuildCatalog(lost_placeholder), std::runtime_error);
    // deDE is listed but has neither texts nor an owner to share with.
    CatalogSource no_texts = s;
    no_texts.languages.push_back("deDE");
    EXPECT_THROW(BuildCatalog(no_texts), std::runtime_error);
    CatalogSource no_english = s;
    no_english.texts.erase("enUS");
    EXPECT_THROW(BuildCatalog(no_english), std::runtime_error);
}

// The extension is matched whatever its case, and inner dots stay in the name. Only the icon loses
// its extension.
TEST(ClassifyResource, TypeAndNameByExtension) {
    const struct {
        const char* path;
        const char* type;
        const char* name;
    } cases[] = {
        {"/r/SETTINGS.JSON", "JSON", "SETTINGS.JSON"},
        {"/r/screens/screen.error.json", "JSON", "screen.error.json"},
        {"/r/images/btn.png", "PNG", "btn.png"},
        {"/r/fonts/NotoSans-Bold-Minimal.ttf", "FONT", "NotoSans-Bold-Minimal.ttf"},
        {"/r/ICON.ico", "ICON", "ICON"},
    };
    for (const auto& c : cases) {
        const ResourceFile f = ClassifyResource(c.path);
        EXPECT_EQ(f.type, c.type) << c.path;
        EXPECT_EQ(f.name, c.name) << c.path;
    }
    EXPECT_THROW(ClassifyResource("/r/notes.txt"), std::runtime_error);
}

TEST(EmbedResourceTable, RefusesTwoEntriesWithOneName) {
    // /dev/null reads as empty, so the entries differ in nothing but type and name. The pair
    // clashes only when case is ignored; under different types the same name is accepted.
    EXPECT_THROW(EmbedResourceTable({{"PNG", "a.png", "/dev/null"}, {"png", "A.PNG", "/dev/null"}}),
                 std::runtime_error);
    EXPECT_NO_THROW(
        EmbedResourceTable({{"PNG", "a.png", "/dev/null"}, {"JSON", "a.png", "/dev/null"}}));
}

}  // namespace
}  // namespace make_resources

namespace make_resources {
namespace {

// A file that cannot be written whole (here: beyond the size limit, as on a
// full disk, where the last bytes fail only at closing) is an error, and the
// old file stays in place.
TEST(WriteFile, AFailedCloseIsAnErrorAndReplacesNothing) {
    // The process id keeps test runs at the same time out of each other's folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("write_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / "out.bin";
    WriteFile(target, "old");
    // The size limit holds for a whole process, so it is lowered in a child and the test runner
    // keeps its own. The child reports by exit code: 0 for the expected error with the temporary
    // file gone, 1 when WriteFile returned normally, 2 when the temporary file was left and 3 when
    // the limit could not be set. It leaves through _exit so that the runner's exit handlers do
    // not run twice.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past 16 bytes fails with an error instead of killing the
        // child. The 100 bytes written below exceed the limit.
        const rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        try {
            WriteFile(target, std::string(100, 'n'));
        } catch (const std::runtime_error&) {
            ::_exit(std::filesystem::exists(target.string() + ".tmp") ? 2 : 0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent looks at the target itself: the three bytes written before the fork must still be
    // there.
    EXPECT_EQ(ReadFileBytes(target), "old");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace make_resources
