#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/agent/api_types.h"

// The stand-in Agent's model of games and their operations. Each game has its
// state body and a script of how its operations go, set from the settings'
// "games" member:
//   "games": {"<uid>": {<game state members>,
//             "form": {<install form>},            ask it before the install
//             "form_rejections": N,                 ask again N times after answers
//             "forms": [{<form>}, ...],             the forms asked one after another
//                                                   (the last one again), in place of "form"
//             "form_until_finalized": true,         answers without "finalized", or to a
//                                                   form with a folder error, are asked
//                                                   again with the next form
//             "register_polls": N,                  a registration answers 1008 N times
//             "progress": [1001, 1002, 1004],       the install's poll states, one per poll
//             "errors": {"<path prefix>": {<error body>}},
//             "hidden": true}}                       unknown to the Agent until installed
// "/gamesession" starts the game's binary (tools/agent/game_launch.h) when the
// state names one.
// Operations answer with "response_uri" = "/operation/<name>/<uid>", polled with GET
// and cancelled with DELETE.
namespace standin {

class GameModel {
public:
    void Merge(const nlohmann::json& games);
    // Answers requests of the games API; false when the path is none of them.
    bool Handle(const ApiRequest& request, ApiReply* reply);

private:
    struct Operation {
        std::string name;
        size_t polls = 0;
    };
    struct Game {
        nlohmann::json state = nlohmann::json::object();
        nlohmann::json script = nlohmann::json::object();
        std::map<std::string, Operation> operations;  // by URI
        int formRejections = 0;
        size_t formsAsked = 0;
        nlohmann::json lastForm;
        nlohmann::json answers;
        nlohmann::json sessions = nlohmann::json::object();
    };

    Game& GameOf(const std::string& uid);
    std::string Begin(const std::string& uid, const std::string& name);
    nlohmann::json NextForm(Game& game);
    ApiReply StartInstall(const std::string& uid, bool update);
    ApiReply Poll(const std::string& uri);
    nlohmann::json StateBody(const std::string& uid, const Game& game) const;

    std::map<std::string, Game> games_;
};

}  // namespace standin
