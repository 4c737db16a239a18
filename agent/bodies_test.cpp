/*
 * Checks the functions that read and write the message bodies with hand-built JSON, without
 * starting an Agent. Two tables of single members drive the game state and install progress
 * readers, pairing each good value with one of a wrong type, and the remaining tests cover lists,
 * the install form, request bodies and error replies. Many tests reuse one record or string across
 * calls on purpose, so that leftovers from an earlier call would show; the order of the steps
 * inside such a test therefore matters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "agent/game_state_bodies.h"
#include "agent/request_bodies.h"

namespace Agent {
namespace {

// One member of a body: a good value and what the field then holds, a value
// of a wrong type and whether it raises the type error (else it is not read).
template <typename Record>
struct MemberCase {
    const char* member;
    json good;
    // Differs from good where the reader converts: for "last_played", 5.9 is expected to be stored
    // as 5, and for "update_method" the text "client update" becomes 1.
    json expected;
    json wrong;
    bool wrongRaises;
    // Returns the field as json so that rows for strings, flags, numbers and lists can share one
    // table and one comparison.
    std::function<json(const Record&)> field;
};

// Gives the id of the JSON type error that f raises, or 0 if it returns normally. Other exceptions
// pass through and fail the test. Id 302 is the library's error for reading a value as a type it
// does not have.
int TypeErrorId(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::type_error& e) {
        return e.id;
    }
    return 0;
}

// What a wrong type does depends on the member and on the value, so each row states it: 5 raises
// for "install_dir" but leaves "current_version" at its default. A list given as "c" is not read,
// while the list [1] raises because its element is not a string. When adding a row, pick a good
// value that differs from the field's default, or the merge check will see no change.
std::vector<MemberCase<GameInfo>> GameStateCases() {
    return {
        {"install_dir", "C:/g", "C:/g", 5, true,
         [](const GameInfo& i) { return json(i.install_dir); }},
        {"local_version", "1.2", "1.2", true, true,
         [](const GameInfo& i) { return json(i.local_version); }},
        {"current_version", "2.0", "2.0", 5, false,
         [](const GameInfo& i) { return json(i.current_version); }},
        {"selected_locale", "enUS", "enUS", nullptr, true,
         [](const GameInfo& i) { return json(i.selected_locale); }},
        {"supports_multibox", true, true, "yes", true,
         [](const GameInfo& i) { return json(i.supports_multibox); }},
        {"display_locales",
         {"a", "b"},
         {"a", "b"},
         {1},
         true,
         [](const GameInfo& i) { return json(i.display_locales); }},
        {"installed_locales",
         {"c"},
         {"c"},
         "c",
         false,
         [](const GameInfo& i) { return json(i.installed_locales); }},
        {"playable", true, true, 1, true, [](const GameInfo& i) { return json(i.playable); }},
        {"installed", true, true, json::object(), false,
         [](const GameInfo& i) { return json(i.installed); }},
        {"needs_rebase", true, true, nullptr, true,
         [](const GameInfo& i) { return json(i.needs_rebase); }},
        {"last_played", 5.9, 5, "5", false, [](const GameInfo& i) { return json(i.last_played); }},
        {"background_download_available", true, true, 0, true,
         [](const GameInfo& i) { return json(i.background_download_available); }},
        {"background_download_complete", true, true, "x", true,
         [](const GameInfo& i) { return json(i.background_download_complete); }},
        {"update_progress", 0.25, 0.25, "0.5", false,
         [](const GameInfo& i) { return json(i.update_progress); }},
        {"download_complete", true, true, 1.5, true,
         [](const GameInfo& i) { return json(i.download_complete); }},
        {"patch_application_complete", true, true, json::array(), false,
         [](const GameInfo& i) { return json(i.patch_application_complete); }},
        {"branch", "ptr", "ptr", false, true, [](const GameInfo& i) { return json(i.branch); }},
        {"update_method", "client update", 1, 7, true,
         [](const GameInfo& i) { return json(i.update_method); }},
    };
}

TEST(GameStateBody, EachMemberGoodMissingAndWronglyTyped) {
    const GameInfo defaults;
    for (const auto& c : GameStateCases()) {
        // The double braces build an object with the one member, so each row is tested with every
        // other member missing.
        const json good = {{c.member, c.good}};
        GameInfo read;
        ReadGameInfo(good, read);
        EXPECT_EQ(c.field(read), c.expected) << c.member;
        GameInfo merged;
        // A merge returns true only if a field changed. That holds for a fresh info and fails on
        // the second merge of the same body, when the field already has the value.
        EXPECT_TRUE(MergeGameInfo(good, merged)) << c.member;
        EXPECT_EQ(c.field(merged), c.expected) << c.member;
        EXPECT_FALSE(MergeGameInfo(good, merged)) << c.member;  // nothing changes twice

        const json wrong = {{c.member, c.wrong}};
        GameInfo w;
        if (c.wrongRaises) {
            // Both readers must raise the same error, so a caller has to expect it from a full
            // read as well as from a merge.
            EXPECT_EQ(TypeErrorId([&] { ReadGameInfo(wrong, w); }), 302) << c.member;
            EXPECT_EQ(TypeErrorId([&] { MergeGameInfo(wrong, w); }), 302) << c.member;
        } else {
            // A value that is not read counts as missing: the full read leaves the default and the
            // merge reports no change.
            ReadGameInfo(wrong, w);
            EXPECT_EQ(c.field(w), c.field(defaults)) << c.member;
            EXPECT_FALSE(MergeGameInfo(wrong, w)) << c.member;
        }
    }
    // Missing members (an empty or unparsable body): a fresh info with one empty binary.
    GameInfo empty;
    // The flag is set before the read to show that ReadGameInfo keeps known while it resets the
    // members that come from the body.
    empty.known = true;
    ReadGameInfo(json::object(), empty);
    EXPECT_TRUE(empty.known);
    ASSERT_EQ(empty.binaries.size(), 1u);
    // The entry under the empty name stands for the top-level launch members, so it exists even
    // when the body has none of them.
    EXPECT_EQ(empty.binaries.at(""), GameBinary());
    EXPECT_EQ(empty.local_version, "0.0.0.0");
    GameInfo untouched;
    // A null value, as opposed to an empty object, must also be accepted and change nothing.
    EXPECT_FALSE(MergeGameInfo(json(), untouched));
    EXPECT_FALSE(MergeGameInfo(json::object(), untouched));
}

TEST(GameStateBody, UpdateMethodsBinariesAndSharedContainers) {
    struct {
        const char* text;
        // The text is matched with its case: "patch on demand" gives 0, but "Patch On Demand" is
        // not recognised and gives 2 in both kinds of read.
        uint32_t full, merged;
    } methods[] = {{"patch on demand", 0, 0}, {"Patch On Demand", 2, 2}, {"client update", 1, 1}};
    for (const auto& m : methods) {
        GameInfo full;
        ReadGameInfo({{"update_method", m.text}}, full);
        EXPECT_EQ(full.update_method, m.full) << m.text;
        GameInfo merged;
        // Starting from 0 makes the unrecognised text visible in a merge: the field has to move
        // from 0 to 2 instead of keeping its old value.
        merged.update_method = 0;
        MergeGameInfo({{"update_method", m.text}}, merged);
        EXPECT_EQ(merged.update_method, m.merged) << m.text;
    }

    const json body = {{"binaries",
                        {{"game",
                          {{"relative_path", "g.exe"},
                           {"relative_path_64", "g64.exe"},
                           {"launch_arguments", {"-a"}}}},
                         {"tool", {{"relative_path", "t.exe"}}}}},
                       {"binary_launch_path", "top.exe"},
                       {"shared_container_info", {{"subpath", "s"}, {"uids", {"u1", "u2"}}}}};
    GameInfo info;
    ReadGameInfo(body, info);
    // Two named binaries plus the one under the empty name, which takes its path from
    // "binary_launch_path".
    ASSERT_EQ(info.binaries.size(), 3u);
    EXPECT_EQ(info.binaries.at("game").relative_path_64, "g64.exe");
    EXPECT_EQ(info.binaries.at("game").launch_arguments, std::vector<std::string>{"-a"});
    EXPECT_EQ(info.binaries.at("").relative_path, "top.exe");
    EXPECT_EQ(info.shared_container_info.uids, (std::vector<std::string>{"u1", "u2"}));
    ReadGameInfo(json::object(), info);  // absent: the shared container info is emptied
    EXPECT_TRUE(info.shared_container_info.uids.empty());

    // The walk of "binaries" stops at a value that is not an object, keeping what came before.
    GameInfo partial;
    // Members are walked in name order, so "a" is stored, "b" with the value 5 ends the walk, and
    // "c" is never reached although it is an object.
    ReadGameInfo({{"binaries", {{"a", {{"relative_path", "a"}}}, {"b", 5}, {"c", json::object()}}}},
                 partial);
    EXPECT_EQ(partial.binaries.count("a"), 1u);
    EXPECT_EQ(partial.binaries.count("c"), 0u);

    // A merge with only the top-level launch members replaces the map by the one entry.
    GameInfo stored;
    // This entry must be gone after the merge, because the merge puts a new map in place of the
    // stored one and does not add to it.
    stored.binaries["game"].relative_path = "old";
    EXPECT_TRUE(MergeGameInfo({{"binary_launch_path", "p"},
                               {"binary_launch_path64", "p64"},
                               {"launch_arguments", {"-x"}}},
                              stored));
    ASSERT_EQ(stored.binaries.size(), 1u);
    EXPECT_EQ(stored.binaries.at("").relative_path_64, "p64");
    // A merge does not touch the shared container info.
    stored.shared_container_info.subpath = "keep";
    // The body does hold a shared container with subpath "s", so "keep" surviving shows that the
    // merge passes it over, unlike the full read above.
    MergeGameInfo(body, stored);
    EXPECT_EQ(stored.shared_container_info.subpath, "keep");
    // An empty array empties a list; an array of objects only is not read.
    GameInfo lists;
    lists.display_locales = {"x"};
    // The list still holds "x" after this call, which is why the empty array that follows counts
    // as a change.
    EXPECT_FALSE(MergeGameInfo({{"display_locales", {json::object()}}}, lists));
    EXPECT_TRUE(MergeGameInfo({{"display_locales", json::array()}}, lists));
    EXPECT_TRUE(lists.display_locales.empty());
}

std::vector<MemberCase<InstallProgressInfo>> ProgressCases() {
    using P = InstallProgressInfo;
    // Wrong types raise here for the text, the flags and the elements of "thresholds", while the
    // plain numbers, the number lists and "error_details" are left unread. Numbers are converted
    // to the field: -1 becomes 4294967295, 7.9 becomes 7 and 2.5 becomes 2. "download_remaining"
    // uses 12345678901, which does not fit in 32 bits. A list such as [1, "x", 2] keeps its
    // numbers and gives [1, 2], but one value that is not a string makes the whole of
    // "error_details" unread.
    return {
        {"state", 1004, 1004, "1", false, [](const P& p) { return json(p.state); }},
        {"error", -1, 4294967295u, true, false, [](const P& p) { return json(p.error); }},
        {"error_details",
         {{"a", "1"}},
         {{"a", "1"}},
         {{"a", "1"}, {"b", 2}},
         false,
         [](const P& p) { return json(p.error_details); }},
        {"progress", 0.5, 0.5, "x", false, [](const P& p) { return json(p.progress); }},
        {"playable_progress", 1, 1.0, nullptr, false,
         [](const P& p) { return json(p.playable_progress); }},
        {"time_playable", 7.9, 7, json::object(), false,
         [](const P& p) { return json(p.time_playable); }},
        {"time_complete", 8, 8, "8", false, [](const P& p) { return json(p.time_complete); }},
        {"download_rate", 9, 9, false, false, [](const P& p) { return json(p.download_rate); }},
        {"download_remaining", 12345678901, 12345678901, "1", false,
         [](const P& p) { return json(p.download_remaining); }},
        {"error_message", "bad", "bad", 5, true, [](const P& p) { return json(p.error_message); }},
        {"thresholds",
         {0.5, 1},
         {0.5, 1.0},
         {"x"},
         true,
         [](const P& p) { return json(p.thresholds); }},
        {"paused", true, true, 1, true, [](const P& p) { return json(p.paused); }},
        {"update_applied", true, true, "t", true,
         [](const P& p) { return json(p.update_applied); }},
        {"critical_update", true, true, nullptr, true,
         [](const P& p) { return json(p.critical_update); }},
        {"size", 2.5, 2, "2", false, [](const P& p) { return json(p.size); }},
        {"download_total",
         {1, "x", 2},
         {1, 2},
         {"x"},
         false,
         [](const P& p) { return json(p.download_total); }},
        {"download_current",
         {3},
         {3},
         3,
         false,
         [](const P& p) { return json(p.download_current); }},
        {"update_total",
         {4},
         {4},
         json::object(),
         false,
         [](const P& p) { return json(p.update_total); }},
        {"update_current",
         {5},
         {5},
         {true},
         false,
         [](const P& p) { return json(p.update_current); }},
    };
}

TEST(ProgressBody, EachMemberGoodMissingAndWronglyTyped) {
    const InstallProgressInfo defaults;
    for (const auto& c : ProgressCases()) {
        InstallProgressInfo p;
        EXPECT_TRUE(MergeInstallProgress({{c.member, c.good}}, p)) << c.member;
        EXPECT_EQ(c.field(p), c.expected) << c.member;
        // For the "error" row this second merge also moves the old code into previousError, yet it
        // must return false: previousError does not count as a change.
        EXPECT_FALSE(MergeInstallProgress({{c.member, c.good}}, p)) << c.member;
        InstallProgressInfo w;
        if (c.wrongRaises) {
            EXPECT_EQ(TypeErrorId([&] {
                          MergeInstallProgress({{c.member, c.wrong}}, w);
                      }),
                      302)
                << c.member;
        } else {
            EXPECT_FALSE(MergeInstallProgress({{c.member, c.wrong}}, w)) << c.member;
            EXPECT_EQ(c.field(w), c.field(defaults)) << c.member;
        }
    }
    InstallProgressInfo p;
    p.error = 5;
    // Every merge first notes the current error in previousError, even when the body has nothing
    // to read. So previousError becomes 5 here while the result is still false.
    EXPECT_FALSE(MergeInstallProgress({{"unrelated", 1}}, p));
    EXPECT_EQ(p.previousError, 5u);
    // The order is visible in this step: previousError takes the 5 before error is overwritten
    // with 0.
    MergeInstallProgress({{"error", 0}}, p);
    EXPECT_EQ(p.previousError, 5u);
    EXPECT_EQ(p.error, 0u);
    // Numbers beyond the field are not read instead of wrapping undefined.
    EXPECT_FALSE(MergeInstallProgress({{"time_playable", 1e30}, {"size", -1e300}}, p));
}

// Builds the form in which the list readers take a reply, with the value and its member names in
// keys. Both must be filled, and a value that is not an object gets no keys.
ParsedData Parsed(const json& value) {
    ParsedData d;
    d.value = value;
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it) d.keys.push_back(it.key());
    return d;
}

TEST(ListBodies, GamesOperationsAndSessions) {
    // Only "tarnwick" survives: "client" is skipped by its name despite a valid link, "wow" has no
    // "link" member, and "s2" is not an object.
    const auto games = ReadGamesList(Parsed({{"client", {{"link", "/game/client"}}},
                                             {"tarnwick", {{"link", "/game/tarnwick"}}},
                                             {"wow", {{"nolink", 1}}},
                                             {"s2", 5}}));
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0], std::make_pair(std::string("tarnwick"), std::string("/game/tarnwick")));

    std::vector<std::pair<std::string, std::string>> ops;
    // Each element gives at most one pair, taken from its first member in name order. The first
    // element therefore yields "install" and not "version", although "version" is written first.
    // The number, the empty object and the member with a value that is not text yield nothing.
    ReadOperationsList({{"operations",
                         {{{"version", "/v"}, {"install", "/i"}},
                          5,
                          json::object(),
                          {{"a", 1}},
                          {{"uninstall", "/u"}}}}},
                       ops);
    EXPECT_EQ(ops, (std::vector<std::pair<std::string, std::string>>{{"install", "/i"},
                                                                     {"uninstall", "/u"}}));
    // The vector still holds two pairs from the previous call, so this shows that the output is
    // emptied even when "operations" is not an array.
    ReadOperationsList({{"operations", "x"}}, ops);
    EXPECT_TRUE(ops.empty());

    // A session counts only with a pid other than 0, so "a" and "c" are dropped, as is "d", which
    // is not an object.
    const auto sessions = ReadGameSessions(
        Parsed({{"a", {{"pid", 0}}},
                {"b", {{"pid", 7}, {"launch_arguments", {"x"}}, {"launch_path", "p"}}},
                {"c", {{"launch_path", "q"}}},
                {"d", "x"}}));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->pid, 7u);
    EXPECT_EQ(sessions[0]->launch_path, "p");
    // The reader takes launch arguments as one text, so the list ["x"] is not read and leaves a
    // single empty element. Callers should not expect an empty vector here.
    EXPECT_EQ(sessions[0]->launch_arguments, std::vector<std::string>{""});
}

TEST(InstallFormBody, SectionsInOrderAndWhereReadingStops) {
    // The sections are written in the order in which the form is filled, not in name order. That
    // order decides what is still updated when reading stops early.
    const json full = {
        {"eula", {{"url", "https://e"}, {"eula", true}, {"error", 3}}},
        {"tome_path",
         {{"error", 1}, {"tome_path", "/t"}, {"tome_dir", "/d"}, {"tome_torrent", "x"}}},
        {"game_dir",
         {{"required_space_info", {{"size", 1000}, {"state", 2}}},
          {"default", "/g"},
          {"dirname", "G"},
          {"game_dir", "/gg"},
          {"replace_install", true},
          {"warning", 4},
          {"error", 5}}},
        {"language",
         {{"list", {"enUS", "deDE"}}, {"default", {"enUS"}}, {"language", {"deDE"}}, {"error", 6}}},
        {"authentication_key", {{"url", {"https://k"}}, {"authentication_key", "K"}, {"error", 7}}},
        {"finalized", true}};
    // One form is used for all reads in this test, so every later check also shows what the
    // previous read left behind.
    Scoped<InstallForm> form = MakeScoped<InstallForm>();
    ASSERT_TRUE(ReadInstallForm(full, *form));
    EXPECT_EQ(form->eula.url, "https://e");
    EXPECT_TRUE(form->eula.eula);
    EXPECT_EQ(form->tome.tome_dir, "/d");
    EXPECT_EQ(form->game_dir.required_space_info.size, 1000);
    EXPECT_EQ(form->game_dir.default_, "/g");
    EXPECT_EQ(form->game_dir.warning, 4u);
    EXPECT_EQ(form->language.list, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(form->authentication_key.url, std::vector<std::string>{"https://k"});
    EXPECT_TRUE(form->finalized);

    // No "eula": that section goes back to its defaults.
    json next = full;
    next.erase("eula");
    ASSERT_TRUE(ReadInstallForm(next, *form));
    EXPECT_TRUE(form->eula.url.empty());
    EXPECT_FALSE(form->eula.eula);

    // "game_dir" without "required_space_info": false; later sections keep the earlier form.
    json broken = full;
    // Three sections are altered, but only the ones up to "game_dir" can take effect. The tome is
    // already read and becomes "/new", game_dir is reset, and the "frFR" list is never reached, so
    // the language section keeps enUS and deDE.
    broken["game_dir"].erase("required_space_info");
    broken["language"]["list"] = {"frFR"};
    broken["tome_path"]["tome_dir"] = "/new";
    // After false the form is a mix of the new and the earlier reply, so a caller cannot treat it
    // as unchanged or as complete.
    EXPECT_FALSE(ReadInstallForm(broken, *form));
    EXPECT_EQ(form->tome.tome_dir, "/new");
    EXPECT_TRUE(form->game_dir.default_.empty());
    EXPECT_EQ(form->language.list, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(form->authentication_key.authentication_key, "K");

    json empty = full;
    // An empty list is a valid answer and replaces the stored one. A missing "list", tested next,
    // makes the read return false instead.
    empty["language"]["list"] = json::array();
    EXPECT_TRUE(ReadInstallForm(empty, *form));
    EXPECT_TRUE(form->language.list.empty());
    json noList = full;
    noList["language"].erase("list");
    EXPECT_FALSE(ReadInstallForm(noList, *form));
    // The two kinds of bad input differ: a section that is not an object gives false, while a
    // wrongly typed flag inside a section raises the type error, so callers have to handle both.
    EXPECT_FALSE(ReadInstallForm({{"eula", "yes"}}, *form));
    EXPECT_EQ(TypeErrorId([&] { ReadInstallForm({{"eula", {{"eula", "yes"}}}}, *form); }), 302);
}

TEST(RequestBodies, AnswersInstructionsAndFixedRequests) {
    LocalRequestInfo none;
    std::string body;
    // With nothing filled in, the unset members are left out, but the default tomeKind still
    // writes "tome_torrent", even when the tome is empty.
    WriteInstallAnswers(body, none);
    EXPECT_EQ(body, R"({"tome_torrent":""})");

    LocalRequestInfo a;
    // Backslashes and quotes in the folder check the escaping: the written body has to parse back
    // to exactly this text.
    a.game_dir = "C:\\Games\\\"x\"";
    a.primary_language = "enUS";
    // The repeated "deDE" must be kept, as the writer passes the list on in its order without
    // removing duplicates.
    a.languages = {"enUS", "deDE", "deDE"};
    a.selected_locale = "enUS";
    a.selected_locale_audio = "deDE";
    a.shortcut = "1";
    a.authentication_key = "K";
    a.eula = true;
    a.finalized = true;
    a.tomeKind = 1;
    a.tome = "/t";
    // This value is set but has no counterpart in the expected body, so the exact comparison below
    // also proves that it is not written.
    a.expansionLevel = 9;
    WriteInstallAnswers(body, a);
    EXPECT_EQ(json::parse(body), json({{"authentication_key", "K"},
                                       {"eula", true},
                                       {"finalized", true},
                                       {"game_dir", "C:\\Games\\\"x\""},
                                       {"language", {"enUS", "deDE", "deDE"}},
                                       {"selected_locale", "enUS"},
                                       {"selected_locale_audio", "deDE"},
                                       {"shortcut", "1"},
                                       {"tome_path", "/t"}}));
    // None of the values contains a space, so a space found here could only come from the
    // formatting. The body has to be compact.
    EXPECT_EQ(body.find(' '), std::string::npos);
    LocalRequestInfo noPrimary;
    // Languages are written only along with a primary language, and tomeKind 5 selects no tome
    // member. Nothing is left to write, so the body is the text null and not an empty object.
    noPrimary.languages = {"deDE"};
    noPrimary.tomeKind = 5;
    WriteInstallAnswers(body, noPrimary);
    EXPECT_EQ(body, "null");

    // The dataset lists the install type's word, "win", the uid and the next argument, in that
    // order. The empty patch url and product are still written as empty strings.
    WriteInstallInstructions(body, "wow", INSTALL_TYPE_TORRENT, "B", "", "");
    EXPECT_EQ(
        body,
        R"({"instructions_dataset":["torrent","win","wow","B"],"instructions_patch_url":"","instructions_product":"","uid":"wow"})");
    WriteInstallInstructions(body, "wow", INSTALL_TYPE_DISK, "", "http://p", "prod");
    EXPECT_EQ(json::parse(body).at("instructions_dataset")[0], "disk");

    // Values never change a body's shape.
    WriteUidBody(body, "a\",\"b");
    EXPECT_EQ(body, R"({"uid":"a\",\"b"})");
    WriteShortcutBody(body, "wow", "World");
    EXPECT_EQ(body, R"({"title":"World","uid":"wow"})");
    // The last argument picks the body: with 0 the request names the game and sets
    // "background_download", while with 12 it holds only "paused" and no uid.
    WriteBackfillBody(body, "wow", false, 0);
    EXPECT_EQ(body, R"({"background_download":false,"uid":"wow"})");
    WriteBackfillBody(body, "wow", false, 12);
    EXPECT_EQ(body, R"({"paused":false})");
    GameSession s;
    // An untouched session writes just the uid, so "launch_arguments" and "run64bit" appear only
    // once they are set.
    WriteGameSessionBody(body, "wow", s);
    EXPECT_EQ(body, R"({"uid":"wow"})");
    // The second argument contains a space and must stay one element of the list, not be split or
    // joined with the first.
    s.launch_arguments = {"-a", "b c"};
    s.run64bit = true;
    WriteGameSessionBody(body, "wow", s);
    EXPECT_EQ(body, R"({"launch_arguments":["-a","b c"],"run64bit":true,"uid":"wow"})");

    // A url wins over the text, which is then not even parsed: "ignored" is no valid JSON and the
    // call still succeeds. Without a url the text is parsed and written again in compact form with
    // sorted members. A uid can be added only to an object, so "[1]" fails with addUid and passes
    // without it, and an existing "uid" of "old" is replaced by "wow".
    struct {
        std::string url, text;
        bool addUid;
        bool ok;
        std::string expected;
    } registers[] = {
        {"http://i", "ignored", true, true, R"({"instructions_url":"http://i","uid":"wow"})"},
        {"", R"({ "z" : 1, "a" : "x" })", false, true, R"({"a":"x","z":1})"},
        {"", R"({ "z" : 1, "uid" : "old" })", true, true, R"({"uid":"wow","z":1})"},
        {"", "{not json", true, false, ""},
        {"", "[1]", true, false, ""},
        {"", "[1]", false, true, "[1]"},
    };
    for (const auto& r : registers) {
        EXPECT_EQ(WriteRegisterBody(body, r.url, r.text, r.addUid, "wow"), r.ok) << r.text;
        // The string is shared by all rows, so the empty result expected after a failure means
        // that the writer clears it instead of leaving the previous row's body.
        EXPECT_EQ(body, r.expected) << r.text;
    }
}

TEST(ErrorBody, WhichRepliesAreErrorsAndWhatTheyCarry) {
    // The rows mark the edges of what counts as an error: 1 and 3 do but 0 and 4 do not, and 2100
    // and 3003 do but 3004 does not. The status matters too, since 404 with code 2100 is refused
    // while 201 and 299 are accepted. The code must be a number, so the text "2100" is no error,
    // but the fraction 2500.7 is.
    struct {
        int status;
        json reply;
        bool error;
    } cases[] = {
        {200, {{"error", 2100}}, true},    {200, {{"error", 3003}}, true},
        {201, {{"error", 1}}, true},       {200, {{"error", 3}}, true},
        {200, {{"error", 4}}, false},      {200, {{"error", 3004}}, false},
        {200, {{"error", 0}}, false},      {404, {{"error", 2100}}, false},
        {200, {{"error", "2100"}}, false}, {299, {{"error", 2500.7}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsErrorReply(c.status, c.reply), c.error) << c.reply.dump();

    const json reply = {
        {"error", 2600}, {"error_details", {{"a", "b"}}}, {"error_message", "  disk full \n"}};
    AgentErrorData e;
    // With true the trimmed message is stored twice, in message and as an extra entry of details
    // beside those sent by the Agent.
    ASSERT_TRUE(ReadErrorBody(reply, true, e));
    EXPECT_EQ(e.code, 2600u);
    EXPECT_EQ(e.message, "disk full");
    EXPECT_EQ(e.details,
              (std::map<std::string, std::string>{{"a", "b"}, {"error_message", "disk full"}}));
    // The same record is read again with false, so both the message and its entry in details have
    // to be removed and not just left unset.
    ASSERT_TRUE(ReadErrorBody(reply, false, e));
    EXPECT_TRUE(e.message.empty());
    EXPECT_EQ(e.details.count("error_message"), 0u);
    // The reply names no target, so this value comes from the record or its reader and not from
    // the Agent.
    EXPECT_EQ(e.target, "__system__");
    // A body without an "error" member is refused, which tells the caller that the record holds no
    // new error.
    EXPECT_FALSE(ReadErrorBody({{"code", 1}}, false, e));
}

}  // namespace
}  // namespace Agent
