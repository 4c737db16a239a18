#pragma once

#include <memory>
#include <string>

#include "bootstrapper/command_line.h"

namespace Bootstrapper {

// The setup program's own command line: 26 options, their values with their
// defaults, and the formatters of the options that a restart sets.
class InstallerCommandLine : public CommandLine {
public:
    struct Options {
        int cmdver = 0;
        std::string locale;  // filled by both `lang` and `locale`
        std::string region;
        std::string agentdir;
        std::string tarndir;
        std::string clientdir;
        std::string setupdir;
        std::string tomepath;
        std::string mediadir;
        std::string processpath;
        std::string patchurl;
        bool elevated = false;
        int error = 0;
        int agenterror = 0;
        bool forceupdate = false;
        int transport = 2;
        int crashdelay = 0;
        std::string session;
        std::string metadata;
        std::string mode;
        std::string gamepath;
        std::string game;
        bool selectlang = false;
        bool usesystemlang = false;
        std::string installpath;
    };

    // The version of this command-line format, passed on a restart as `cmdver`.
    static constexpr int kCommandLineVersion = 2;

    InstallerCommandLine();
    // A fresh object with its own formatters, the source's values, the same
    // options present and the same other arguments.
    InstallerCommandLine(const InstallerCommandLine& other);
    InstallerCommandLine& operator=(const InstallerCommandLine&) = delete;

    const int commandLineVersion = kCommandLineVersion;

    // The options that a restart sets on its copy.
    std::shared_ptr<ArgumentFormatter<int>> cmdver;
    std::shared_ptr<ArgumentFormatter<bool>> elevated;
    std::shared_ptr<ArgumentFormatter<std::string>> locale;
    std::shared_ptr<ArgumentFormatter<std::string>> region;
    std::shared_ptr<ArgumentFormatter<std::string>> mediadir;
    std::shared_ptr<ArgumentFormatter<std::string>> metadata;
    std::shared_ptr<ArgumentFormatter<std::string>> mode;
    std::shared_ptr<ArgumentFormatter<std::string>> processpath;
    std::shared_ptr<ArgumentFormatter<std::string>> session;
    std::shared_ptr<ArgumentFormatter<std::string>> tomepath;
    std::shared_ptr<ArgumentFormatter<std::string>> installpath;

    Options options;
};

// The process-wide command line, filled by the entry point from the process
// arguments and read by everything else.
InstallerCommandLine& GetInstallerCommandLine();

}  // namespace Bootstrapper
