#include "agent/request_bodies.h"

#include "agent/json_members.h"

namespace Agent {
namespace {

using namespace Member;

std::string Compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The section's member, reset to its defaults: 1 when absent (defaults kept),
// 2 when an object (read it), 0 when of another type (stop).
template <typename Section>
int OpenSection(const json& form, const char* name, Section& section, const json** out) {
    const json* v = Find(form, name);
    if (!v) {
        section = Section();
        return 1;
    }
    if (!v->is_object()) return 0;
    section = Section();
    *out = v;
    return 2;
}

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool ReadInstallForm(const json& f, InstallForm& form) {
    const json* s = nullptr;
    switch (OpenSection(f, "eula", form.eula, &s)) {
        case 0:
            return false;
        case 2:
            Text(*s, "url", &form.eula.url);
            Flag(*s, "eula", &form.eula.eula);
            Number32(*s, "error", &form.eula.error);
    }
    switch (OpenSection(f, "tome_path", form.tome, &s)) {
        case 0:
            return false;
        case 2:
            Number32(*s, "error", &form.tome.error);
            Text(*s, "tome_path", &form.tome.tome_path);
            Text(*s, "tome_dir", &form.tome.tome_dir);
            Text(*s, "tome_torrent", &form.tome.tome_torrent);
    }
    switch (OpenSection(f, "game_dir", form.game_dir, &s)) {
        case 0:
            return false;
        case 2: {
            const json* space = Find(*s, "required_space_info");
            if (!space || !space->is_object()) return false;
            Number64(*space, "size", &form.game_dir.required_space_info.size);
            Number32(*space, "state", &form.game_dir.required_space_info.state);
            Text(*s, "default", &form.game_dir.default_);
            Text(*s, "dirname", &form.game_dir.dirname);
            Text(*s, "game_dir", &form.game_dir.game_dir);
            Flag(*s, "replace_install", &form.game_dir.replace_install);
            Number32(*s, "warning", &form.game_dir.warning);
            Number32(*s, "error", &form.game_dir.error);
        }
    }
    switch (OpenSection(f, "language", form.language, &s)) {
        case 0:
            return false;
        case 2:
            if (!TextList(*s, "list", &form.language.list)) return false;
            TextList(*s, "default", &form.language.default_);
            TextList(*s, "language", &form.language.language);
            Number32(*s, "error", &form.language.error);
    }
    switch (OpenSection(f, "authentication_key", form.authentication_key, &s)) {
        case 0:
            return false;
        case 2:
            TextList(*s, "url", &form.authentication_key.url);
            Text(*s, "authentication_key", &form.authentication_key.authentication_key);
            Number32(*s, "error", &form.authentication_key.error);
    }
    form.finalized = false;
    Flag(f, "finalized", &form.finalized);
    return true;
}

void WriteInstallAnswers(std::string& body, const LocalRequestInfo& a) {
    json v;
    if (!a.authentication_key.empty()) v["authentication_key"] = a.authentication_key;
    if (a.eula) v["eula"] = true;
    if (a.finalized) v["finalized"] = true;
    if (!a.game_dir.empty()) v["game_dir"] = a.game_dir;
    if (!a.primary_language.empty()) {
        json languages = json::array({a.primary_language});
        for (const std::string& l : a.languages)
            if (l != a.primary_language) languages.push_back(l);
        v["language"] = languages;
    }
    if (!a.selected_locale.empty()) v["selected_locale"] = a.selected_locale;
    if (!a.selected_locale_audio.empty()) v["selected_locale_audio"] = a.selected_locale_audio;
    if (!a.shortcut.empty()) v["shortcut"] = a.shortcut;
    if (a.tomeKind == 1) v["tome_path"] = a.tome;
    if (a.tomeKind == 0) v["tome_torrent"] = a.tome;
    body = Compact(v);
}

void WriteInstallInstructions(std::string& body, const std::string& uid, uint32_t installType,
                              const std::string& instructions, const std::string& patchUrl,
                              const std::string& product) {
    const char* kind = installType == INSTALL_TYPE_DISK ? "disk" : "torrent";
    body = Compact({{"instructions_dataset", json::array({kind, "win", uid, instructions})},
                    {"instructions_patch_url", patchUrl},
                    {"instructions_product", product},
                    {"uid", uid}});
}

void WriteUidBody(std::string& body, const std::string& uid) {
    body = Compact({{"uid", uid}});
}

void WriteShortcutBody(std::string& body, const std::string& uid, const std::string& title) {
    body = Compact({{"uid", uid}, {"title", title}});
}

void WriteBackfillBody(std::string& body, const std::string& uid, bool backgroundDownload,
                       uint32_t progressError) {
    if (progressError != 0) {
        body = Compact({{"paused", false}});
        return;
    }
    body = Compact({{"uid", uid}, {"background_download", backgroundDownload}});
}

void WriteGameSessionBody(std::string& body, const std::string& uid, const GameSession& session) {
    json v = {{"uid", uid}};
    if (!session.launch_arguments.empty()) v["launch_arguments"] = session.launch_arguments;
    if (session.run64bit) v["run64bit"] = true;
    body = Compact(v);
}

bool WriteRegisterBody(std::string& body, const std::string& instructionsUrl,
                       const std::string& instructionsText, bool addUid, const std::string& uid) {
    body.clear();
    json v;
    if (!instructionsUrl.empty()) {
        v = {{"instructions_url", instructionsUrl}};
    } else if (!ParseJson(instructionsText, v)) {
        return false;
    }
    if (addUid) {
        if (!v.is_object() && !v.is_null()) return false;
        v["uid"] = uid;
    }
    body = Compact(v);
    return true;
}

bool IsErrorReply(int status, const json& reply) {
    if (status < 200 || status > 299) return false;
    uint32_t code = 0;
    if (!Number32(reply, "error", &code)) return false;
    return (code >= 2100 && code <= 3003) || (code >= 1 && code <= 3);
}

bool ReadErrorBody(const json& reply, bool operationMessage, AgentErrorData& error) {
    uint32_t code = 0;
    if (!Number32(reply, "error", &code)) return false;
    error = AgentErrorData();
    error.code = code;
    if (!TextMap(reply, "error_details", &error.details)) error.details.clear();
    if (operationMessage && code == 2600) {
        std::string message;
        Text(reply, "error_message", &message);
        error.message = Trimmed(message);
        error.details["error_message"] = error.message;
    }
    return true;
}

}  // namespace Agent
