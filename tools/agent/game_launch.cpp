#include "tools/agent/game_launch.h"

#include "platform/process.h"

namespace standin {

int LaunchGameBinary(const nlohmann::json& state, const std::vector<std::string>& arguments) {
    const nlohmann::json binaries = state.value("binaries", nlohmann::json::object());
    const char* names[] = {"game", ""};
    nlohmann::json binary;
    for (const char* name : names)
        if (binaries.is_object() && binaries.contains(name)) {
            binary = binaries[name];
            break;
        }
    const std::string dir = state.value("install_dir", "");
    if (!binary.is_object() || dir.empty()) return 0;
    const std::string relative = binary.value("relative_path", "");
    if (relative.empty()) return 0;
    platform::SpawnOptions o;
    o.arguments = arguments;
    for (const nlohmann::json& a : binary.value("launch_arguments", nlohmann::json::array()))
        if (a.is_string()) o.arguments.push_back(a.get<std::string>());
    o.working_directory = dir;
    platform::ChildProcess child;
    if (platform::SpawnProcess(dir + "/" + relative, o, &child) != 0) return 0;
    const int pid = child.pid;
    platform::ReleaseProcess(&child);  // reaped in the background when it ends
    return pid;
}

}  // namespace standin
