/*
 * Plays the games API from an in-memory map of games, without installing anything. Handle lets
 * scripted errors answer first, then routes by path and method; requests that start work register
 * an operation through Begin, and later GETs on its URI reach Poll. Poll counts the calls per
 * operation, picks the scripted step from that count, and on the final step drops the operation
 * and updates the game. Nothing here takes a lock, so calls to Merge and Handle must not overlap.
 */
#include "tools/agent/game_model.h"

#include "platform/process.h"
#include "tools/agent/game_launch.h"

namespace standin {
namespace {

using nlohmann::json;

// Merge files these members under the script; a member not listed here goes into the state and is
// sent to clients in the game's body.
constexpr const char* kScriptMembers[] = {
    "form",  "form_rejections",      "progress",      "errors", "hidden",
    "forms", "form_until_finalized", "register_polls"};

ApiReply Json(int status, const json& body) {
    return {status, body.dump(1)};
}

std::string UidOf(const json& body) {
    return body.is_object() && body.contains("uid") && body["uid"].is_string()
               ? body["uid"].get<std::string>()
               : std::string();
}

// "/a/b/c" split at '/': {"a", "b", "c"}.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 1;
    // The "<=" keeps a trailing slash visible as an empty segment: "/game/" gives {"game", ""},
    // which is not the same as "/game". An empty path gives no segments.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        out.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

// Members are replaced one by one, so a later merge can change a single switch and leave the
// game's other members and running operations alone.
void GameModel::Merge(const json& games) {
    if (!games.is_object()) return;
    for (auto it = games.begin(); it != games.end(); ++it) {
        // Looked up before the type check, so a uid with a value that is no object still creates
        // an empty game.
        Game& g = GameOf(it.key());
        if (!it->is_object()) continue;
        for (auto m = it->begin(); m != it->end(); ++m) {
            bool script = false;
            for (const char* s : kScriptMembers) script = script || m.key() == s;
            (script ? g.script : g.state)[m.key()] = *m;
        }
        // Each merge that names the game with an object restarts the countdown from the script,
        // even if the merge did not mention it.
        g.formRejections = g.script.value("form_rejections", 0);
    }
}

GameModel::Game& GameModel::GameOf(const std::string& uid) {
    // Creates the game when the uid is new. The reference stays valid while other games are added,
    // since map nodes do not move, but not after the game is erased.
    return games_[uid];
}

std::string GameModel::Begin(const std::string& uid, const std::string& name) {
    const std::string uri = "/operation/" + name + "/" + uid;
    // The URI depends only on name and uid, so starting the same operation again replaces the
    // running one and its poll count starts at 0.
    GameOf(uid).operations[uri] = Operation{name, 0};
    return uri;
}

json GameModel::StateBody(const std::string& uid, const Game& game) const {
    json body = game.state;
    json ops = json::array();
    for (const auto& [uri, op] : game.operations) ops.push_back({{op.name, uri}});
    // Replaces an "operations" member that the settings may have put into the state.
    body["operations"] = ops;
    (void)uid;
    return body;
}

// With forms A and B, successive calls give A, B, B. The form is also kept in lastForm, because
// Handle checks it for a folder error when the answers arrive.
json GameModel::NextForm(Game& g) {
    const json forms = g.script.value("forms", json::array());
    if (!forms.is_array() || forms.empty()) return g.lastForm = g.script.value("form", json());
    return g.lastForm = forms[std::min(g.formsAsked++, forms.size() - 1)];
}

ApiReply GameModel::StartInstall(const std::string& uid, bool update) {
    Game& g = GameOf(uid);
    const std::string uri = Begin(uid, update ? "update" : "install");
    // The form is asked only while the game has no stored answers; once they are posted, later
    // installs and updates start at once, until an uninstall erases the game.
    if ((g.script.contains("form") || g.script.contains("forms")) && g.answers.is_null())
        return Json(201, {{"response_uri", uri}, {"form", NextForm(g)}});
    return Json(200, {{"response_uri", uri}});
}

ApiReply GameModel::Poll(const std::string& uri) {
    const std::vector<std::string> s = Segments(uri);
    // The counts are checked before indexing, as operator[] would create the unknown game.
    if (s.size() != 3 || !games_.count(s[2]) || !games_[s[2]].operations.count(uri))
        return Json(404, {{"error", "no such operation"}});
    Game& g = games_[s[2]];
    Operation& op = g.operations[uri];
    const size_t poll = op.polls++;
    if (op.name == "install" || op.name == "update" || op.name == "backfill") {
        // The default steps answer 1001 with progress 1/3, 1002 with 2/3 and 1004 with 1. A script
        // that ends in a state other than 1004 or 1200 repeats its last step with progress 1, and
        // the operation stays open.
        const json steps = g.script.value("progress", json::array({1001, 1002, 1004}));
        const int state = steps.empty() ? 1004 : steps[std::min(poll, steps.size() - 1)].get<int>();
        json body = g.state;
        body["state"] = state;
        body["progress"] =
            steps.empty() ? 1.0 : double(std::min(poll + 1, steps.size())) / steps.size();
        body["playable"] = state == 1002 || state == 1004;
        if (state == 1004 || state == 1200) {
            g.state["installed"] = true;
            g.state["playable"] = true;
            // Leaves op dangling, so it must not be used below. The body was copied from the state
            // earlier and needs "installed" set separately.
            g.operations.erase(uri);
            body["installed"] = true;
        }
        return Json(200, body);
    }
    if (op.name == "version") {
        g.operations.erase(uri);
        return Json(200, {{"state", 1004},
                          {"playable", g.state.value("playable", false)},
                          {"needs_rebase", g.state.value("needs_rebase", false)},
                          {"local_version", g.state.value("local_version", "0.0.0.0")}});
    }
    // Polling does not end this operation; it keeps listing the game's sessions until it is
    // deleted.
    if (op.name == "gamesession") return Json(200, g.sessions);
    if (op.name == "register") {
        // With the default of 1, poll 0 answers 1008 and poll 1 answers 1009; with 0 the first
        // poll already finishes.
        if (poll < static_cast<size_t>(g.script.value("register_polls", 1)))
            return Json(200, {{"status", 1008}});
        g.operations.erase(uri);
        return Json(200, {{"status", 1009}, {"result_uri", "/game/" + s[2]}});
    }
    if (op.name == "uninstall") {
        g.operations.erase(uri);
        // The game goes at the first poll, not at the DELETE that began the uninstall. This
        // destroys g and op, so only the reply may follow.
        games_.erase(s[2]);
        return Json(200, {{"uninstall_complete", true}});
    }
    return Json(200, json::object());
}

bool GameModel::Handle(const ApiRequest& request, ApiReply* reply) {
    const std::string& path = request.path;
    const std::vector<std::string> s = Segments(path);
    // Parsing does not throw: an empty or broken body gives a discarded value, for which
    // is_object() is false.
    const json body = json::parse(request.body, nullptr, false);
    const std::string uid = UidOf(body);
    // A scripted error answers any request of the game whose path starts with the prefix.
    for (auto& [gameUid, g] : games_) {
        // A request belongs to a game when its body carries the uid or its path contains it.
        if (!g.script.contains("errors") ||
            (gameUid != uid && path.find(gameUid) == std::string::npos))
            continue;
        for (auto it = g.script["errors"].begin(); it != g.script["errors"].end(); ++it) {
            // Games and prefixes are tried in sorted order, so "/install" wins over
            // "/install/abc". The error travels in the body, under status 200.
            if (path.rfind(it.key(), 0) == 0) {
                *reply = Json(200, *it);
                return true;
            }
        }
    }
    const std::string& m = request.method;
    if (path == "/game" && m == "GET") {
        json list = json::object();
        for (const auto& [id, g] : games_)
            if (!g.script.value("hidden", false)) list[id] = {{"link", "/game/" + id}};
        *reply = Json(200, list);
    } else if (s.size() == 2 && s[0] == "game") {
        // Hidden games answer like unknown ones.
        if (!games_.count(s[1]) || games_[s[1]].script.value("hidden", false)) {
            *reply = Json(404, {{"error", "unknown game"}});
        } else if (m == "GET") {
            *reply = Json(200, StateBody(s[1], games_[s[1]]));
        } else if (m == "POST" && body.is_object()) {
            for (const char* key : {"branch", "selected_locale"})
                if (body.contains(key)) games_[s[1]].state[key] = body[key];
            *reply = Json(200, json::object());
        } else if (m == "DELETE") {
            *reply = Json(200, {{"response_uri", Begin(s[1], "uninstall")}});
        } else {
            *reply = Json(400, {{"error", "bad request"}});
        }
    } else if ((path == "/install" || path == "/update") && m == "POST") {
        if (uid.empty()) {
            *reply = Json(400, {{"error", "no uid"}});
        } else {
            if (body.contains("instructions_dataset")) GameOf(uid).state["instructions"] = body;
            GameOf(uid).script["hidden"] = false;  // the Agent knows it from now on
            *reply = StartInstall(uid, path == "/update");
        }
    } else if (path == "/agent" && m == "POST") {
        *reply = StartInstall("korvalen_update_agent", true);
    } else if (s.size() == 2 && s[0] == "install" && m == "DELETE") {
        *reply = Json(200, json::object());
    } else if ((path == "/version" || path == "/gamesession" || path == "/register" ||
                path == "/createshortcut" || path == "/backfill") &&
               m == "POST") {
        const std::string name = path.substr(1);
        // A registration by instructions names its game by the product.
        const std::string uid = !UidOf(body).empty() || name != "register" ? UidOf(body)
                                : body.is_object() && body.contains("instructions_product") &&
                                        body["instructions_product"].is_string()
                                    ? body["instructions_product"].get<std::string>()
                                    : std::string("registered");
        if (uid.empty()) {
            *reply = Json(400, {{"error", "no uid"}});
            return true;
        }
        // A uid not seen before becomes a game here and is listed by "GET /game" from then on.
        Game& g = GameOf(uid);
        if (name == "gamesession") {
            std::string args;
            std::vector<std::string> list;
            for (const json& a : body.value("launch_arguments", json::array())) {
                args += (args.empty() ? "" : " ") + a.get<std::string>();
                list.push_back(a.get<std::string>());
            }
            const int pid = LaunchGameBinary(g.state, list);
            // The size is read before the new member is added, so sessions are numbered "1", "2"
            // and so on.
            g.sessions[std::to_string(g.sessions.size() + 1)] = {
                {"pid", pid ? pid : platform::CurrentProcessId()},
                {"launch_path", g.state.value("binary_launch_path", "")},
                {"launch_arguments", args}};
        } else if (name == "createshortcut") {
            g.state["shortcut_title"] = body.value("title", "");
        }
        *reply = Json(200, {{"response_uri", Begin(uid, name)}});
    } else if (s.size() == 3 && s[0] == "operation") {
        if (m == "GET") {
            *reply = Poll(path);
        } else if (m == "DELETE") {
            if (games_.count(s[2])) games_[s[2]].operations.erase(path);
            *reply = Json(200, json::object());
        } else if (m == "POST" && games_.count(s[2])) {
            // Answers to an install form, or the next request of an operation.
            Game& g = games_[s[2]];
            if (s[1] == "install" || s[1] == "update") {
                g.answers = body;
                // With 2 rejections, the first two answers get a form again and the third goes on
                // to the checks below.
                if (g.formRejections > 0) {
                    --g.formRejections;
                    *reply = Json(201, {{"response_uri", path}, {"form", NextForm(g)}});
                    return true;
                }
                // Final answers to a form with a folder error are asked again too.
                const json folder = g.lastForm.is_object()
                                        ? g.lastForm.value("game_dir", json::object())
                                        : json::object();
                // Looks at the form last asked, not at the answers. If the last scripted form has
                // such an error, "form_until_finalized" keeps asking it without end.
                const bool folderError = folder.is_object() && folder.value("error", 0) != 0;
                if (g.script.value("form_until_finalized", false) &&
                    (!(body.is_object() && body.value("finalized", false)) || folderError)) {
                    *reply = Json(201, {{"response_uri", path}, {"form", NextForm(g)}});
                    return true;
                }
                // Reached only by accepted answers; LaunchGameBinary later starts the game from
                // this folder.
                if (body.is_object() && body.contains("game_dir"))
                    g.state["install_dir"] = body["game_dir"];
            }
            *reply = Json(200, {{"response_uri", path}});
        } else {
            *reply = Json(404, {{"error", "no such operation"}});
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace standin
