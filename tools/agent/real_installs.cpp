/*
 * Answers the requests about games that are really installed and remembers those games in a JSON
 * file. Handle locks mutex_ and passes a request to Begin, Answer or Poll, which rely on that
 * lock. An install starts with Begin, which returns a form; Answer takes the folder and calls
 * StartJob; Poll reports the ProductInstall in jobs_ and, once it has ended, removes it and
 * records the outcome. games_ holds what is known of a game, jobs_ just the updates not yet
 * collected by a poll. A non-empty gameDir on a game not installed means an install to go on with,
 * which the constructor does after Load.
 */
#include "tools/agent/real_installs.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "platform/known_folders.h"
#include "tools/agent/game_launch.h"

namespace standin {
namespace {

using nlohmann::json;

constexpr const char* kStateFile = "/standin-installs.json";
constexpr int kStateInstalling = 1001;
constexpr int kStateDone = 1004;
// The form's folder error when an answered folder is refused.
constexpr int kFolderRefused = 1;

ApiReply Json(int status, const json& body) {
    return {status, body.dump(1)};
}

// Gives "" for a missing key, a value of another type and a body that is no object, which includes
// one that failed to parse. Callers can thus pass any body and test for empty.
std::string Text(const json& body, const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? body[key].get<std::string>()
               : std::string();
}

// A build update writes plain files; the game's programs (the "binaries" of
// its game data, relative to its folder) are made executable once it is in.
void MarkProgramsRunnable(const std::string& dir, const json& binaries) {
    if (!binaries.is_object()) return;
    namespace fs = std::filesystem;
    for (const auto& [name, binary] : binaries.items()) {
        // Normalising moves any climb out of the folder to the front: "a/../../b" becomes "../b"
        // and is skipped below, while "a/../b" becomes "b" and is kept.
        const fs::path relative = fs::path(Text(binary, "relative_path")).lexically_normal();
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") continue;
        std::error_code ec;
        // The execute bits are added to those the file has. An error, such as a program that is
        // not there, is dropped and the loop goes on with the next one.
        fs::permissions(fs::path(dir) / relative,
                        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
    }
}

// Only the first byte changes: "abc" becomes "Abc". The cast to unsigned char is needed because
// toupper is undefined for negative values other than EOF.
std::string DirName(const std::string& product) {
    std::string name = product;
    if (!name.empty())
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

// "/operation/<name>/<uid>" split into name and uid; false for another path.
bool OperationPath(const std::string& path, std::string* name, std::string* uid) {
    static const std::string kPrefix = "/operation/";
    if (path.rfind(kPrefix, 0) != 0) return false;
    // In "/operation/install/abc" the prefix takes 11 characters and this slash is at 18, so the
    // name is the 7 characters "install" and the uid is "abc". A further slash makes it another
    // path.
    const size_t slash = path.find('/', kPrefix.size());
    if (slash == std::string::npos || path.find('/', slash + 1) != std::string::npos) return false;
    *name = path.substr(kPrefix.size(), slash - kPrefix.size());
    *uid = path.substr(slash + 1);
    // Both outputs are already written when an unknown name is refused here, so they mean
    // something only after true.
    return *name == "install" || *name == "update" || *name == "version";
}

}  // namespace

bool IsAcceptableGameDir(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        // Whole segments are compared: "/a/../b" is refused, while "/a/..b" passes.
        const std::string segment = path.substr(start, slash - start);
        if (segment == "." || segment == "..") return false;
        // For the last segment slash equals the length, so start goes one past it and the loop
        // ends.
        start = slash + 1;
    }
    return true;
}

RealInstalls::RealInstalls(std::string folder) : folder_(std::move(folder)) {
    installFolder_ = platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Games";
    Load();
    // StartJob looks the uid up with operator[], which adds nothing here as the key exists, so
    // games_ does not change during the loop. Games without a folder keep waiting for their form.
    for (const auto& [uid, game] : games_)
        if (!game.installed && !game.gameDir.empty()) StartJob(uid);
}

RealInstalls::~RealInstalls() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Destroying a job cancels its update and joins its thread. Doing so under the lock cannot
    // deadlock, since that thread uses the job's own mutex and not this one.
    jobs_.clear();
}

// A member given here replaces the stored value as a whole: a second "install_binaries" naming
// only product b drops the entry of product a.
void RealInstalls::Merge(const json& settings) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Members of another type are left as they were.
    if (settings.contains("real_install") && settings["real_install"].is_boolean())
        enabled_ = settings["real_install"].get<bool>();
    if (settings.contains("install_binaries") && settings["install_binaries"].is_object())
        binaries_ = settings["install_binaries"];
    if (settings.contains("install_names") && settings["install_names"].is_object())
        names_ = settings["install_names"];
    if (settings.contains("install_sizes") && settings["install_sizes"].is_object())
        sizes_ = settings["install_sizes"];
    if (settings.contains("install_folder") && settings["install_folder"].is_string())
        installFolder_ = settings["install_folder"].get<std::string>();
    if (settings.contains("install_languages") && settings["install_languages"].is_array())
        languages_ = settings["install_languages"];
}

void RealInstalls::Load() {
    std::ifstream in(folder_ + kStateFile);
    if (!in) return;
    // With exceptions turned off, a damaged file gives a discarded value, which is no object, so
    // the agent starts with no known games, as it does without a file.
    const json state = json::parse(in, nullptr, false);
    if (!state.is_object()) return;
    for (auto it = state.begin(); it != state.end(); ++it) {
        Game g;
        g.product = Text(*it, "product");
        g.patchUrl = Text(*it, "patch_url");
        g.region = Text(*it, "region");
        g.gameDir = Text(*it, "game_dir");
        g.installed = it->value("installed", false);
        if (g.product.empty() || g.patchUrl.empty()) continue;
        // Save does not write the operation, so it is rebuilt here for the games whose job the
        // constructor is about to start.
        if (!g.gameDir.empty() && !g.installed) g.operation = "/operation/install/" + it.key();
        games_[it.key()] = g;
    }
}

// The caller holds mutex_. Neither the operation nor chosenDir is written, so a folder from
// answers that were not final is forgotten at a restart.
void RealInstalls::Save() const {
    json state = json::object();
    for (const auto& [uid, g] : games_)
        state[uid] = {{"product", g.product},
                      {"patch_url", g.patchUrl},
                      {"region", g.region},
                      {"game_dir", g.gameDir},
                      {"installed", g.installed}};
    const std::string path = folder_ + kStateFile, temp = path + ".tmp";
    {
        // The block closes the stream, and so flushes it, before the rename puts the new file in
        // the place of the old one.
        std::ofstream out(temp, std::ios::trunc);
        out << state.dump(1) << '\n';
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
}

json RealInstalls::Form(const Game& game, int folderError) const {
    // In a const method operator[] needs a key that exists, hence the contains test before each
    // lookup here and below.
    const std::string dirname = names_.contains(game.product) && names_[game.product].is_string()
                                    ? names_[game.product].get<std::string>()
                                    : DirName(game.product);
    // The default is the folder that holds the product's folder; the form's
    // reader appends the folder name to it as it stands.
    const json size = sizes_.contains(game.product) && sizes_[game.product].is_number_unsigned()
                          ? sizes_[game.product]
                          : json(0);
    json folder = {{"required_space_info", {{"size", size}, {"state", 0}}},
                   {"default", installFolder_ + "/"},
                   {"dirname", dirname},
                   {"game_dir", game.gameDir}};
    if (folderError != 0) folder["error"] = folderError;
    json defaults = json::array();
    // The first language is the preselected one; with an empty list the default stays an empty
    // array.
    if (languages_.is_array() && !languages_.empty()) defaults.push_back(languages_[0]);
    return {{"game_dir", folder}, {"language", {{"list", languages_}, {"default", defaults}}}};
}

json RealInstalls::FormOf(const Game& game) const {
    // The chosen folder goes into a copy only. Storing it as gameDir of the game itself would make
    // Begin start the install before the answers are final.
    Game shown = game;
    if (shown.gameDir.empty()) shown.gameDir = game.chosenDir;
    return Form(shown, 0);
}

json RealInstalls::GameData(const Game& game) const {
    json binaries = binaries_.is_object() && binaries_.contains(game.product)
                        ? binaries_[game.product]
                        : json{{"game", {{"relative_path", DirName(game.product) + ".exe"}}}};
    json body = {{"installed", game.installed},
                 {"playable", game.installed},
                 {"install_dir", game.gameDir},
                 {"binaries", binaries}};
    // The operation's name is cut from its URI: 11 is the length of "/operation/", so
    // "/operation/update/abc" gives "update".
    json ops = json::array();
    if (!game.operation.empty())
        ops.push_back(
            {{game.operation.substr(11, game.operation.rfind('/') - 11), game.operation}});
    body["operations"] = ops;
    return body;
}

void RealInstalls::StartJob(const std::string& uid) {
    // The uid must be in games_ already, or operator[] would add an empty game.
    const Game& g = games_[uid];
    ProductJob job;
    job.product = g.product;
    job.patchUrl = g.patchUrl;
    // Load leaves the region empty when the file has none, which overwrites the member's default,
    // so it is restored here.
    job.region = g.region.empty() ? "us" : g.region;
    job.installFolder = g.gameDir;
    // The folder depends on the uid alone, so a job started again finds what the earlier one
    // stored.
    job.storageFolder = folder_ + "/standin-data/" + uid;
    // The old job must be gone before the new one is made. With a plain assignment the new thread
    // would start first, and two updates would work over the same folders.
    jobs_.erase(uid);
    jobs_[uid] = std::make_unique<ProductInstall>(std::move(job));
}

ApiReply RealInstalls::Begin(const std::string& uid, const std::string& path, const json& body) {
    // Adds the game if it is new. Product, patch URL and region are taken from the first request
    // only; later ones leave them as they are.
    Game& g = games_[uid];
    const bool update = path == "/update";
    if (g.product.empty()) {
        // Product codes name the version service's tables in lower case.
        g.product = Text(body, "instructions_product");
        if (g.product.empty()) g.product = uid;
        for (char& c : g.product)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        g.patchUrl = Text(body, "instructions_patch_url");
        const std::string region = Text(body, "patch_region_hint");
        if (!region.empty()) g.region = region;
    }
    g.operation = std::string("/operation/") + (update ? "update/" : "install/") + uid;
    // A known folder (an update, or an install that was under way) goes on at once.
    if (!g.gameDir.empty()) {
        // A repeated request leaves a running job alone. One that has finished but was not polled
        // yet is replaced by a new job.
        if (!jobs_.count(uid) || jobs_[uid]->Status().finished) StartJob(uid);
        Save();
        return Json(200, {{"response_uri", g.operation}});
    }
    // Saved without a folder, the game is known after a restart but no job starts for it until the
    // form is answered.
    Save();
    return Json(201, {{"response_uri", g.operation}, {"form", Form(g, 0)}});
}

ApiReply RealInstalls::Answer(const std::string& uid, const std::string& uri, const json& body) {
    Game& g = games_[uid];
    const std::string dir = Text(body, "game_dir");
    // An answer without a folder falls back on the folder in use, then on the one answered before:
    // "/x/a" followed by a bare "finalized" installs into "/x/a". If there is none at all, the
    // empty path is refused below.
    std::string chosen = !dir.empty() ? dir : !g.gameDir.empty() ? g.gameDir : g.chosenDir;
    if (!IsAcceptableGameDir(chosen)) {
        // The refused folder is shown through a copy, so the stored game keeps its earlier choice.
        Game shown = g;
        shown.gameDir = chosen;
        return Json(201, {{"response_uri", uri}, {"form", Form(shown, kFolderRefused)}});
    }
    while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
    // Until the answers are final the form stays, showing the folder chosen
    // so far (an install already under way goes on).
    if (g.gameDir.empty() && !(body.is_object() && body.value("finalized", false))) {
        g.chosenDir = chosen;
        return Json(201, {{"response_uri", uri}, {"form", FormOf(g)}});
    }
    // Set before StartJob, which reads the folder from the game, and before Save, which lets a
    // restart go on with this install.
    g.gameDir = chosen;
    g.operation = uri;
    StartJob(uid);
    Save();
    return Json(200, {{"response_uri", uri}});
}

ApiReply RealInstalls::Poll(const std::string& uid) {
    Game& g = games_[uid];
    const auto job = jobs_.find(uid);
    // Without a job the game is either installed, which later polls report again with the same
    // final state, or still waiting for its folder.
    if (job == jobs_.end()) {
        if (g.installed)
            return Json(200, [&] {
                json body = GameData(g);
                body["state"] = kStateDone;
                body["progress"] = 1.0;
                return body;
            }());
        return Json(201, {{"response_uri", g.operation}, {"form", FormOf(g)}});
    }
    const ProductInstallStatus s = job->second->Status();
    if (!s.finished) {
        return Json(200, {{"state", kStateInstalling},
                          {"progress", s.progress},
                          {"playable", false},
                          {"download_current", json::array({s.downloaded})},
                          {"download_total", json::array({s.toDownload})}});
    }
    // Status returned a copy, so the error text outlives the job. The operation is cleared before
    // GameData is built, which would otherwise still list it.
    jobs_.erase(job);
    g.operation.clear();
    if (s.error != 0) {
        // The folder is kept after a failure, so the next install request starts a new job at
        // once, without a form.
        Save();
        return Json(200, {{"error", s.error}, {"error_details", {{"message", s.errorText}}}});
    }
    // Set nowhere but here and in Load: if the process ends before a poll has seen the finish, the
    // next start runs the update again.
    g.installed = true;
    Save();
    json body = GameData(g);
    MarkProgramsRunnable(g.gameDir, body["binaries"]);
    body["state"] = kStateDone;
    body["progress"] = 1.0;
    return Json(200, body);
}

bool RealInstalls::Handle(const ApiRequest& request, ApiReply* reply) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string& path = request.path;
    const std::string& method = request.method;
    const json body = json::parse(request.body, nullptr, false);
    if ((path == "/install" || path == "/update") && method == "POST") {
        const std::string uid = Text(body, "uid");
        // The setting and the patch URL matter only for games not known yet; a known game is
        // handled here even when the setting is off.
        const bool wanted = enabled_ && !Text(body, "instructions_patch_url").empty();
        if (uid.empty() || (!games_.count(uid) && !wanted)) return false;
        *reply = Begin(uid, path, body);
        return true;
    }
    // A session of an installed real game starts its program from the
    // install; the game model still answers and follows the session.
    if (path == "/gamesession" && method == "POST" && games_.count(Text(body, "uid")) &&
        games_[Text(body, "uid")].installed) {
        std::vector<std::string> arguments;
        for (const json& a : body.value("launch_arguments", json::array()))
            if (a.is_string()) arguments.push_back(a.get<std::string>());
        LaunchGameBinary(GameData(games_[Text(body, "uid")]), arguments);
        return false;
    }
    // The version check of a real game answers from its install.
    if (path == "/version" && method == "POST" && games_.count(Text(body, "uid"))) {
        *reply = Json(200, {{"response_uri", "/operation/version/" + Text(body, "uid")}});
        return true;
    }
    std::string name, uid;
    if (OperationPath(path, &name, &uid)) {
        // Checked first because operator[] below would add an unknown uid as an empty game.
        if (!games_.count(uid)) return false;
        if (name == "version") {
            const bool installed = games_[uid].installed;
            *reply = Json(200, {{"state", kStateDone},
                                {"playable", installed},
                                {"needs_rebase", false},
                                {"installed", installed}});
        } else if (method == "GET") {
            *reply = Poll(uid);
        } else if (method == "POST") {
            *reply = Answer(uid, path, body);
        } else if (method == "DELETE") {
            // Cancels the update and waits for its thread, while other requests wait for the lock.
            // The folder stays, so a later install request continues there.
            jobs_.erase(uid);
            games_[uid].operation.clear();
            *reply = Json(200, json::object());
        } else {
            return false;
        }
        return true;
    }
    const std::string gamePrefix = "/game/";
    if (method == "GET" && path.rfind(gamePrefix, 0) == 0 &&
        games_.count(path.substr(gamePrefix.size()))) {
        *reply = Json(200, GameData(games_[path.substr(gamePrefix.size())]));
        return true;
    }
    return false;
}

void RealInstalls::AddToGamesList(ApiReply* reply) {
    // Takes the lock itself, and std::mutex is not recursive, so this must not be called from code
    // that Handle runs.
    std::lock_guard<std::mutex> hold(mutex_);
    json list = json::parse(reply->body, nullptr, false);
    // A reply that is not a JSON object is left as it was. In one that is, a real game takes the
    // place of an entry with the same uid.
    if (!list.is_object()) return;
    for (const auto& [uid, g] : games_) list[uid] = {{"link", "/game/" + uid}};
    reply->body = list.dump(1);
}

}  // namespace standin
