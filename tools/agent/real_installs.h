#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/agent/api_types.h"
#include "tools/agent/product_install.h"

// The stand-in Agent's real installs (tools/agent/product_install.h), beside
// its scripted games. With the setting "real_install": true, an install
// request that names a patch URL ("instructions_patch_url") makes the game
// one of these: the product is "instructions_product" (else the uid) in lower
// case, the install form comes first (a folder and a language), the answered
// "game_dir" must be an absolute path without "." or ".." segments, the form
// is asked again with the folder answered so far until the answers are final
// ("finalized": true), and the polls of the operation report state 1001 with the update's progress
// until it ends with 1004 and the game's data (install_dir, binaries, installed), or with the error
// of the install; its version check answers whether it is installed. The games are kept in
// "standin-installs.json" beside the executable: an install that a kill or shut-down interrupted
// goes on when the Agent starts again, and an installed game stays known.
//
// Further settings: "install_binaries": {"<product>": {"game": {"relative_path":
// ..., "launch_arguments": [...]}}} (default: "<Product>.exe" as "game"),
// "install_folder" (the folder that holds the proposed one; default
// "<program data>/Games"), "install_names": {"<product>": "<folder name>"}
// (default: "<Product>"), "install_sizes": {"<product>": <bytes the form says
// the install needs>} (default 0), "install_languages" (the form's list, default
// ["enUS"]).
namespace standin {

class RealInstalls {
public:
    // `folder`: the executable's folder (state file and storage folders).
    explicit RealInstalls(std::string folder);
    ~RealInstalls();

    void Merge(const nlohmann::json& settings);
    // Answers the requests of the real games; false for every other request.
    bool Handle(const ApiRequest& request, ApiReply* reply);
    // Adds the known real games to the reply of "GET /game".
    void AddToGamesList(ApiReply* reply);

private:
    struct Game {
        std::string product, patchUrl, region = "us", gameDir;
        bool installed = false;
        std::string operation;  // the running operation's URI, "" for none
        std::string chosenDir;  // the folder answered so far, before the answers are final
    };

    ApiReply Begin(const std::string& uid, const std::string& path, const nlohmann::json& body);
    ApiReply Answer(const std::string& uid, const std::string& uri, const nlohmann::json& body);
    ApiReply Poll(const std::string& uid);
    nlohmann::json Form(const Game& game, int folderError) const;
    // The form as the user last left it: the folder chosen so far, no error.
    nlohmann::json FormOf(const Game& game) const;
    nlohmann::json GameData(const Game& game) const;
    void StartJob(const std::string& uid);
    void Load();
    void Save() const;

    const std::string folder_;
    std::mutex mutex_;
    bool enabled_ = false;
    nlohmann::json binaries_ = nlohmann::json::object();
    nlohmann::json names_ = nlohmann::json::object();  // product code -> its folder's name
    nlohmann::json sizes_ = nlohmann::json::object();  // product code -> bytes it needs
    std::string installFolder_;
    nlohmann::json languages_ = nlohmann::json::array({"enUS"});
    std::map<std::string, Game> games_;  // by uid
    std::map<std::string, std::unique_ptr<ProductInstall>> jobs_;
};

// Whether `path` may take an install: absolute, no empty, "." or ".." segment.
bool IsAcceptableGameDir(const std::string& path);

}  // namespace standin
