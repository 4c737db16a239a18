#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// How the stand-in Agent starts a game for "/gamesession": the binary the
// game's state names ("binaries" → "game", else the entry with the empty
// name → "relative_path", inside "install_dir"), with the launch arguments of
// the request followed by the binary's own, in the install folder.
namespace standin {

// The started process's id, or 0 when the state names no binary or it could
// not be started (then the session records the Agent's own pid, as before).
int LaunchGameBinary(const nlohmann::json& state, const std::vector<std::string>& arguments);

// Waits, at most `limit`, until every program LaunchGameBinary started has
// ended. The Agent does so before it exits: a program it started looks up
// its parent as it starts (the stand-in client records it), which it cannot
// once the Agent is gone.
void WaitForLaunchedPrograms(std::chrono::milliseconds limit);

}  // namespace standin
