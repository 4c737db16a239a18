#include "agent/game_state_bodies.h"

#include "agent/json_members.h"

namespace Agent {
namespace {

using namespace Member;

// The members from "install_dir" to "branch" in reading order: name, field and reader.
template <typename Visit>
void ForEachStateMember(Visit visit) {
    visit("install_dir", &GameInfo::install_dir, &Text);
    visit("local_version", &GameInfo::local_version, &Text);
    visit("current_version", &GameInfo::current_version, &StrictText);
    visit("selected_locale", &GameInfo::selected_locale, &Text);
    visit("supports_multibox", &GameInfo::supports_multibox, &Flag);
    visit("display_locales", &GameInfo::display_locales, &TextList);
    visit("installed_locales", &GameInfo::installed_locales, &TextList);
    visit("playable", &GameInfo::playable, &Flag);
    visit("installed", &GameInfo::installed, &Flag);
    visit("needs_rebase", &GameInfo::needs_rebase, &Flag);
    visit("last_played", &GameInfo::last_played, &Number64);
    visit("background_download_available", &GameInfo::background_download_available, &Flag);
    visit("background_download_complete", &GameInfo::background_download_complete, &Flag);
    visit("update_progress", &GameInfo::update_progress, &Real);
    visit("download_complete", &GameInfo::download_complete, &Flag);
    visit("patch_application_complete", &GameInfo::patch_application_complete, &Flag);
    visit("branch", &GameInfo::branch, &Text);
}

// Reads "binaries" into the map: entries in name order until a value that is
// not an object; true when the whole object was read.
bool ReadBinaries(const json& body, std::map<std::string, GameBinary>& out) {
    const json* v = Find(body, "binaries");
    if (!v || !v->is_object()) return false;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_object()) return false;
        GameBinary& b = out[it.key()];
        Text(*it, "relative_path", &b.relative_path);
        Text(*it, "relative_path_64", &b.relative_path_64);
        TextList(*it, "launch_arguments", &b.launch_arguments);
    }
    return true;
}

// The entry with the empty name from the top-level launch members; true when one was read.
bool ReadTopLevelBinary(const json& body, GameBinary& b) {
    const bool path = Text(body, "binary_launch_path", &b.relative_path);
    const bool path64 = Text(body, "binary_launch_path64", &b.relative_path_64);
    const bool args = TextList(body, "launch_arguments", &b.launch_arguments);
    return path || path64 || args;
}

template <typename T>
void MergeField(bool read, const T& fresh, T& stored, bool& changed) {
    if (read && !(fresh == stored)) {
        stored = fresh;
        changed = true;
    }
}

}  // namespace

bool ReadGameInfo(const json& body, GameInfo& info) {
    ForEachStateMember(
        [&](const char* name, auto field, auto read) { read(body, name, &(info.*field)); });
    std::string method;
    if (Text(body, "update_method", &method)) {
        if (method == "patch on demand")
            info.update_method = UPDATE_METHOD_PATCH_ON_DEMAND;
        else if (method == "client update")
            info.update_method = UPDATE_METHOD_CLIENT_UPDATE;
    }
    ReadBinaries(body, info.binaries);
    GameBinary top;
    ReadTopLevelBinary(body, top);
    info.binaries[""] = top;
    const json* shared = Find(body, "shared_container_info");
    if (!shared) {
        info.shared_container_info = SharedContainerInfo();
    } else if (shared->is_object()) {
        Text(*shared, "subpath", &info.shared_container_info.subpath);
        TextList(*shared, "uids", &info.shared_container_info.uids);
    }
    return true;
}

bool MergeGameInfo(const json& body, GameInfo& info) {
    GameInfo fresh;
    bool changed = false;
    ForEachStateMember([&](const char* name, auto field, auto read) {
        const bool wasRead = read(body, name, &(fresh.*field));
        MergeField(wasRead, fresh.*field, info.*field, changed);
    });
    std::string method;
    if (Text(body, "update_method", &method)) {
        const uint32_t m = method == "patch on demand" ? UPDATE_METHOD_PATCH_ON_DEMAND
                           : method == "client update" ? UPDATE_METHOD_CLIENT_UPDATE
                                                       : UPDATE_METHOD_UNKNOWN;
        MergeField(true, m, info.update_method, changed);
    }
    const bool binaries = ReadBinaries(body, fresh.binaries);
    GameBinary top;
    const bool topRead = ReadTopLevelBinary(body, top);
    if (binaries || topRead) {
        fresh.binaries[""] = top;
        MergeField(true, fresh.binaries, info.binaries, changed);
    }
    return changed;
}

bool ReadOperationsList(const json& body, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    const json* v = Find(body, "operations");
    if (!v || !v->is_array()) return false;
    for (const json& e : *v) {
        if (!e.is_object() || e.empty()) continue;
        auto first = e.begin();
        if (!first->is_string()) continue;
        out.emplace_back(first.key(), first->get<std::string>());
    }
    return true;
}

bool MergeInstallProgress(const json& body, InstallProgressInfo& p) {
    p.previousError = p.error;
    InstallProgressInfo t;
    bool changed = false;
    MergeField(Number32(body, "state", &t.state), t.state, p.state, changed);
    MergeField(Number32(body, "error", &t.error), t.error, p.error, changed);
    MergeField(TextMap(body, "error_details", &t.error_details), t.error_details, p.error_details,
               changed);
    MergeField(Real(body, "progress", &t.progress), t.progress, p.progress, changed);
    MergeField(Real(body, "playable_progress", &t.playable_progress), t.playable_progress,
               p.playable_progress, changed);
    MergeField(Number32(body, "time_playable", &t.time_playable), t.time_playable, p.time_playable,
               changed);
    MergeField(Number32(body, "time_complete", &t.time_complete), t.time_complete, p.time_complete,
               changed);
    MergeField(Number32(body, "download_rate", &t.download_rate), t.download_rate, p.download_rate,
               changed);
    MergeField(Number64(body, "download_remaining", &t.download_remaining), t.download_remaining,
               p.download_remaining, changed);
    MergeField(Text(body, "error_message", &t.error_message), t.error_message, p.error_message,
               changed);
    MergeField(RealList(body, "thresholds", &t.thresholds), t.thresholds, p.thresholds, changed);
    MergeField(Flag(body, "paused", &t.paused), t.paused, p.paused, changed);
    MergeField(Flag(body, "update_applied", &t.update_applied), t.update_applied, p.update_applied,
               changed);
    MergeField(Flag(body, "critical_update", &t.critical_update), t.critical_update,
               p.critical_update, changed);
    MergeField(Number64(body, "size", &t.size), t.size, p.size, changed);
    MergeField(Number64List(body, "download_total", &t.download_total), t.download_total,
               p.download_total, changed);
    MergeField(Number64List(body, "download_current", &t.download_current), t.download_current,
               p.download_current, changed);
    MergeField(Number64List(body, "update_total", &t.update_total), t.update_total, p.update_total,
               changed);
    MergeField(Number64List(body, "update_current", &t.update_current), t.update_current,
               p.update_current, changed);
    return changed;
}

bool ReadGameSession(const json& object, GameSession& session) {
    if (!Number32(object, "pid", &session.pid)) return false;
    Text(object, "launch_path", &session.launch_path);
    std::string arguments;
    Text(object, "launch_arguments", &arguments);
    session.launch_arguments.push_back(arguments);
    return true;
}

std::vector<Scoped<GameSession>> ReadGameSessions(const ParsedData& reply) {
    std::vector<Scoped<GameSession>> sessions;
    for (const std::string& name : reply.keys) {
        const json* v = Find(reply.value, name.c_str());
        if (!v || !v->is_object()) continue;
        Scoped<GameSession> s = MakeScoped<GameSession>();
        if (ReadGameSession(*v, *s) && s->pid > 0) sessions.push_back(s);
    }
    return sessions;
}

std::vector<std::pair<std::string, std::string>> ReadGamesList(const ParsedData& reply) {
    std::vector<std::pair<std::string, std::string>> games;
    for (const std::string& uid : reply.keys) {
        if (uid == "client") continue;
        const json* v = Find(reply.value, uid.c_str());
        std::string link;
        if (!v || !v->is_object() || !Text(*v, "link", &link)) continue;
        games.emplace_back(uid, link);
    }
    return games;
}

}  // namespace Agent
