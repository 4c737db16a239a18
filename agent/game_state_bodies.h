#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/model.h"

// Readers of the reply bodies that carry state: a game's state, its running
// operations, the progress of an install or update, game sessions and the
// games list. Members follow the rule of agent/json_members.h; a wrongly
// typed primitive raises the JSON library's type error (fields read before it
// keep their new values).
namespace Agent {

// The full read of a game's state into `info`. Answers true.
bool ReadGameInfo(const json& body, GameInfo& info);

// Updates the fields of `info` whose member was read and differs; true when
// one changed. `known`, `valid` and `shared_container_info` are not touched.
bool MergeGameInfo(const json& body, GameInfo& info);

// The game's running operations: (name, response URI) pairs in array order.
bool ReadOperationsList(const json& body, std::vector<std::pair<std::string, std::string>>& out);

// Notes the current error as the previous one, then merges the progress
// members; true when a field changed.
bool MergeInstallProgress(const json& body, InstallProgressInfo& progress);

// One session object; false when "pid" was not read.
bool ReadGameSession(const json& object, GameSession& session);

// The sessions of a game-session reply, walking `keys`: those with a pid above 0.
std::vector<Scoped<GameSession>> ReadGameSessions(const ParsedData& reply);

// The games of a games-list reply, walking `keys`: (uid, link) pairs, without
// "client" and without games whose value is no object or whose link is not read.
std::vector<std::pair<std::string, std::string>> ReadGamesList(const ParsedData& reply);

}  // namespace Agent
