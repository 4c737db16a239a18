// The stand-in desktop client. It reads its options with the setup's own
// command-line parser, the way the client does, records how it was started in
// "<local application data>/TarnwickClient/launch-<pid>.json" (written to a
// temporary name and renamed, so a reader never sees half a record) and exits
// with 0. The record holds the raw arguments, the options it knew with their
// values, the other arguments, the real and effective user ids, the working
// folder, and the executable of its parent process as it starts (empty when
// that cannot be read): the program that started it, while that still runs.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bootstrapper/app_command_line.h"
#include "platform/known_folders.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    Bootstrapper::AppCommandLine options;
    options.Parse(arguments);

    nlohmann::json record;
    record["arguments"] = arguments;
    record["options"] = nlohmann::json::object();
    for (const auto& [name, formatter] : options.Present()) {
        std::string text;
        formatter->Format(text);
        record["options"][name] = text;
    }
    record["others"] = options.Others();
    record["uid"] = platform::CurrentRealUserId();
    record["euid"] = platform::CurrentEffectiveUserId();
    std::error_code ec;
    record["working_directory"] = std::filesystem::current_path(ec).string();
    record["parent_executable"] =
        std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", ec).string();

    const std::string folder =
        platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/TarnwickClient";
    if (platform::EnsureFolder(folder, true) != 0) {
        std::fprintf(stderr, "Tarnwick: cannot create %s\n", folder.c_str());
        return 2;
    }
    const std::string name = "launch-" + std::to_string(platform::CurrentProcessId()) + ".json";
    const std::string temporary = folder + "/." + name;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!out) return 2;
    }
    std::filesystem::rename(temporary, folder + "/" + name, ec);
    return ec ? 2 : 0;
}
