#include "agent/model.h"

#include <cstdio>

#include "core/hash/hash.h"

namespace Agent {

HashedKey::HashedKey(std::string keyText)
    : hash(static_cast<int64_t>(Korvalen::Hash::FNV1a64UpperCase(keyText.data(), keyText.size()))),
      text(std::move(keyText)) {}

bool GameInfo::operator==(const GameInfo& o) const {
    return known == o.known && installed == o.installed && playable == o.playable &&
           download_complete == o.download_complete &&
           patch_application_complete == o.patch_application_complete &&
           background_download_complete == o.background_download_complete &&
           background_download_available == o.background_download_available &&
           needs_rebase == o.needs_rebase && update_method == o.update_method &&
           update_progress == o.update_progress && supports_multibox == o.supports_multibox &&
           last_played == o.last_played && selected_locale == o.selected_locale &&
           local_version == o.local_version && current_version == o.current_version &&
           install_dir == o.install_dir && branch == o.branch &&
           display_locales == o.display_locales && installed_locales == o.installed_locales &&
           binaries == o.binaries && shared_container_info == o.shared_container_info;
}

const GameBinary* GameInfo::FindGameBinary() const {
    if (!valid) return nullptr;
    for (const char* name : {"game", ""}) {
        auto it = binaries.find(name);
        if (it != binaries.end()) return &it->second;
    }
    return nullptr;
}

GameData::GameData(const std::string& uid) : key_("game data " + uid) {}

ScopedGameDataHandle GameData::Lock() {
    std::shared_ptr<GameData> self = shared_from_this();
    std::unique_lock<std::mutex> lock(mutex_);
    return ScopedGameDataHandle(std::move(self), std::move(lock));
}

bool GameData::SetGameInfo(const GameInfo& info) {
    if (info_ == info) return false;
    info_ = info;
    info_.valid = true;
    return true;
}

bool GameData::SetPlayable(bool playable) {
    if (info_.playable == playable) return false;
    info_.playable = playable;
    return true;
}

bool GameData::SetKnown(bool known) {
    if (info_.known == known) return false;
    info_.known = known;
    return true;
}

void ParsedData::Set(const std::string& key, const std::string& text) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    if (value.is_null()) value = json::object();
    value[key] = text;  // a value of another kind raises type error 305
}

std::string ParsedData::Serialize() const {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ParseJson(const std::string& text, json& out) {
    json parsed = json::parse(text, nullptr, false, false);
    if (parsed.is_discarded()) return false;
    out.swap(parsed);
    return true;
}

}  // namespace Agent
