// The stand-in error reporter. It records its arguments and working folder in
// "<local application data>/KorvalenError/launch-<pid>.json" (written to a
// temporary name and renamed, so a reader never sees half a record) and exits
// with 0.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/known_folders.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    nlohmann::json record;
    record["arguments"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) record["arguments"].push_back(argv[i]);
    std::error_code ec;
    record["working_directory"] = std::filesystem::current_path(ec).string();

    const std::string folder =
        platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/KorvalenError";
    if (platform::EnsureFolder(folder, true) != 0) {
        std::fprintf(stderr, "KorvalenError: cannot create %s\n", folder.c_str());
        return 2;
    }
    const std::string name = "launch-" + std::to_string(platform::CurrentProcessId()) + ".json";
    const std::string temporary = folder + "/." + name;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << record.dump() << "\n";
        if (!out) return 2;
    }
    std::filesystem::rename(temporary, folder + "/" + name, ec);
    return ec ? 2 : 0;
}
