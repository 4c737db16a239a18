#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/lock/atomic.h"
#include "core/lock/ref_counted.h"

// The records of the Agent client: what it knows about each game, the answers
// the setup application prepares for an install, and what the Agent reports
// about installs, updates and launches.
namespace Agent {

using json = nlohmann::json;

// A case-insensitive text key: ordered and compared by the 64-bit FNV-1a hash
// of the upper-cased text alone.
struct HashedKey {
    int64_t hash = 0;
    std::string text;

    HashedKey() = default;
    explicit HashedKey(std::string keyText);
    bool operator<(const HashedKey& other) const { return hash < other.hash; }
    bool operator==(const HashedKey& other) const { return hash == other.hash; }
};

enum UpdateMethod : uint32_t {
    UPDATE_METHOD_PATCH_ON_DEMAND = 0,
    UPDATE_METHOD_CLIENT_UPDATE = 1,
    UPDATE_METHOD_UNKNOWN = 2,
};

struct GameBinary {
    std::string relative_path;
    std::string relative_path_64;
    std::vector<std::string> launch_arguments;
    bool operator==(const GameBinary&) const = default;
};

struct SharedContainerInfo {
    std::string subpath;
    std::vector<std::string> uids;
    bool operator==(const SharedContainerInfo&) const = default;
};

struct GameInfo {
    bool known = false;
    bool installed = false;
    bool playable = false;
    bool download_complete = false;
    bool patch_application_complete = false;
    bool background_download_complete = false;
    bool background_download_available = false;
    bool needs_rebase = false;
    uint32_t update_method = UPDATE_METHOD_UNKNOWN;
    double update_progress = 0.0;
    std::string install_dir;
    std::string local_version = "0.0.0.0";
    std::string current_version = "0.0.0.0";
    bool supports_multibox = false;
    std::string selected_locale;
    std::vector<std::string> display_locales;
    std::vector<std::string> installed_locales;
    std::map<std::string, GameBinary> binaries;
    std::string branch;
    int64_t last_played = 0;
    SharedContainerInfo shared_container_info;
    bool valid = false;

    // Every field but `valid`.
    bool operator==(const GameInfo& other) const;

    // The binary to start: null while the info is not valid; else the entry
    // "game", else the entry with the empty name, else null.
    const GameBinary* FindGameBinary() const;
};

struct LocalRequestInfo {
    std::string game_dir;
    uint32_t expansionLevel = 0;
    std::string primary_language;
    std::string selected_locale_audio;
    std::string selected_locale;
    std::string shortcut;
    std::vector<std::string> languages;
    std::string authentication_key;
    bool eula = false;
    bool finalized = false;
    uint32_t tomeKind = 0;  // 0: `tome` is a torrent, 1: a path
    std::string tome;
};

// One game's data, read and written only through a locked handle.
class IGameData {
public:
    virtual const GameInfo& GetGameInfo() const = 0;
    virtual GameInfo& GetGameInfo() = 0;
    virtual const LocalRequestInfo& GetLocalRequestInfo() const = 0;
    virtual LocalRequestInfo& GetLocalRequestInfo() = 0;
    // Replaces the info when it differs (then `valid` becomes true).
    virtual bool SetGameInfo(const GameInfo& info) = 0;
    virtual bool SetPlayable(bool playable) = 0;
    virtual bool SetKnown(bool known) = 0;

protected:
    ~IGameData() = default;
};

class ScopedGameDataHandle;

class GameData final : public IGameData, public std::enable_shared_from_this<GameData> {
public:
    explicit GameData(const std::string& uid);

    // Locks the data; throws std::bad_weak_ptr when no shared owner is left.
    ScopedGameDataHandle Lock();
    const HashedKey& GetKey() const { return key_; }

    const GameInfo& GetGameInfo() const override { return info_; }
    GameInfo& GetGameInfo() override { return info_; }
    const LocalRequestInfo& GetLocalRequestInfo() const override { return localRequest_; }
    LocalRequestInfo& GetLocalRequestInfo() override { return localRequest_; }
    bool SetGameInfo(const GameInfo& info) override;
    bool SetPlayable(bool playable) override;
    bool SetKnown(bool known) override;

private:
    HashedKey key_;
    GameInfo info_;
    LocalRequestInfo localRequest_;
    std::mutex mutex_;
};

// Owns a share of a GameData and holds its lock while it lives.
class ScopedGameDataHandle final : public IGameData {
public:
    ScopedGameDataHandle(std::shared_ptr<GameData> data, std::unique_lock<std::mutex> lock)
        : data_(std::move(data)), lock_(std::move(lock)) {}
    ScopedGameDataHandle(ScopedGameDataHandle&&) = default;
    ScopedGameDataHandle(const ScopedGameDataHandle&) = delete;
    ScopedGameDataHandle& operator=(const ScopedGameDataHandle&) = delete;
    ~ScopedGameDataHandle() {
        if (lock_.owns_lock()) lock_.unlock();
        data_.reset();
    }

    const GameInfo& GetGameInfo() const override { return data_->GetGameInfo(); }
    GameInfo& GetGameInfo() override { return data_->GetGameInfo(); }
    const LocalRequestInfo& GetLocalRequestInfo() const override {
        return data_->GetLocalRequestInfo();
    }
    LocalRequestInfo& GetLocalRequestInfo() override { return data_->GetLocalRequestInfo(); }
    bool SetGameInfo(const GameInfo& info) override { return data_->SetGameInfo(info); }
    bool SetPlayable(bool playable) override { return data_->SetPlayable(playable); }
    bool SetKnown(bool known) override { return data_->SetKnown(known); }

private:
    std::shared_ptr<GameData> data_;
    std::unique_lock<std::mutex> lock_;
};

// An intrusive reference to a reference-counted object.
template <typename T>
class Scoped {
public:
    Scoped() = default;
    // Takes a reference to the object (when not null).
    explicit Scoped(T* object) : object_(object) {
        if (object_) object_->AddRef();
    }
    Scoped(const Scoped& other) : Scoped(other.object_) {}
    template <typename U>
    requires std::is_convertible_v<U*, T*> Scoped(const Scoped<U>& other)
        : Scoped(static_cast<T*>(other.get())) {}
    Scoped(Scoped&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Scoped& operator=(Scoped other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Scoped() {
        if (object_) object_->Release();
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// Makes a new reference-counted object held by one reference.
template <typename T, typename... Args>
Scoped<T> MakeScoped(Args&&... args) {
    return Scoped<T>(new T(std::forward<Args>(args)...));
}

struct RequiredSpaceInfo {
    int64_t size = 0;
    uint32_t state = 0;
};

struct GameDirField {
    uint32_t error = 0;
    uint32_t warning = 0;
    std::string default_;  // "default": the folder the Agent proposes
    std::string dirname;
    RequiredSpaceInfo required_space_info;
    bool replace_install = false;
    std::string game_dir;
};

struct AuthenticationKeyField {
    std::vector<std::string> url;
    std::string authentication_key;
    uint32_t error = 0;
};

struct TomeField {
    std::string tome_path;
    std::string tome_dir;
    std::string tome_torrent;
    uint32_t error = 0;
};

struct LanguageField {
    std::vector<std::string> default_;  // "default"
    std::vector<std::string> list;
    std::vector<std::string> language;
    uint32_t error = 0;
};

struct EulaField {
    std::string url;
    bool eula = false;
    uint32_t error = 0;
};

class InstallForm : public Korvalen::Lock::RefCounted {
public:
    GameDirField game_dir;
    AuthenticationKeyField authentication_key;
    TomeField tome;
    LanguageField language;
    EulaField eula;
    bool finalized = false;
};

class InstallProgressInfo : public Korvalen::Lock::RefCounted {
public:
    uint32_t state = 0;
    uint32_t error = 0;
    std::map<std::string, std::string> error_details;
    double progress = 0.0;
    double playable_progress = 0.0;
    uint32_t time_playable = 0;
    uint32_t time_complete = 0;
    uint32_t download_rate = 0;
    int64_t download_remaining = 0;
    std::string error_message;
    std::vector<double> thresholds;
    bool paused = false;
    bool update_applied = false;
    bool critical_update = false;
    int64_t size = 0;
    std::vector<int64_t> download_total;
    std::vector<int64_t> download_current;
    std::vector<int64_t> update_total;
    std::vector<int64_t> update_current;
    uint32_t previousError = 0;
};

class GameSession : public Korvalen::Lock::RefCounted {
public:
    uint32_t pid = 0;
    bool run64bit = false;
    std::string launch_path;
    std::vector<std::string> launch_arguments;
};

struct AgentErrorData {
    std::string target = "__system__";
    uint32_t code = 0;
    std::map<std::string, std::string> details;
    std::string message;
    bool known = true;
};

// A parsed document and the names of its top-level members.
struct ParsedData {
    json value;
    std::vector<std::string> keys;

    // Stores `text` as the string member `key` (value becomes an object when
    // null; another kind raises the JSON library's type error 305).
    void Set(const std::string& key, const std::string& text);
    // The compact text of `value`: no blanks, members sorted by name.
    std::string Serialize() const;
};

// Parses one document (no comments); on failure false and `out` unchanged.
bool ParseJson(const std::string& text, json& out);

}  // namespace Agent
