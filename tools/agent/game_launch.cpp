/*
 * Starts a game's program as its JSON state describes and keeps the process id, so that the
 * Agent's exit can be held back for it. Launching requests and the waiting main thread share the
 * id list under one mutex.
 */
#include "tools/agent/game_launch.h"

#include <mutex>
#include <thread>

#include "platform/process.h"

namespace standin {

namespace {

std::mutex launchedLock;
std::vector<int> launched;  // the ids of the programs started

}  // namespace

int LaunchGameBinary(const nlohmann::json& state, const std::vector<std::string>& arguments) {
    const nlohmann::json binaries = state.value("binaries", nlohmann::json::object());
    const char* names[] = {"game", ""};
    nlohmann::json binary;
    for (const char* name : names)
        if (binaries.is_object() && binaries.contains(name)) {
            // The first name present wins even when its value is no object: {"game": 5, "": {...}}
            // starts nothing.
            binary = binaries[name];
            break;
        }
    const std::string dir = state.value("install_dir", "");
    if (!binary.is_object() || dir.empty()) return 0;
    const std::string relative = binary.value("relative_path", "");
    if (relative.empty()) return 0;
    platform::SpawnOptions o;
    o.arguments = arguments;
    // Entries that are not strings are skipped and do not fail the launch.
    for (const nlohmann::json& a : binary.value("launch_arguments", nlohmann::json::array()))
        if (a.is_string()) o.arguments.push_back(a.get<std::string>());
    o.working_directory = dir;
    platform::ChildProcess child;
    if (platform::SpawnProcess(dir + "/" + relative, o, &child) != 0) return 0;
    const int pid = child.pid;
    platform::ReleaseProcess(&child);  // reaped in the background when it ends
    std::lock_guard<std::mutex> hold(launchedLock);
    launched.push_back(pid);
    return pid;
}

void WaitForLaunchedPrograms(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> hold(launchedLock);
    while (!launched.empty() && std::chrono::steady_clock::now() < end) {
        std::erase_if(launched, [](int pid) { return !platform::ProcessIsRunning(pid); });
        if (launched.empty()) break;
        // Unlocked while sleeping, so that a launch still under way on another thread can add its
        // id and be waited for too.
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        hold.lock();
    }
}

}  // namespace standin
