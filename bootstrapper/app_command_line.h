#pragma once

#include <memory>
#include <string>

#include "bootstrapper/command_line.h"

namespace Bootstrapper {

// The options the setup program hands to the desktop client when it launches
// it. Only the options that were set are written out.
class AppCommandLine : public CommandLine {
public:
    struct Values {
        std::string gamepath;
        std::string game;
        std::string installlocale;
        std::string installregion;
        std::string majorinstallver;
        bool diskinstall = false;
        bool encrypted = false;
        bool install = false;
        bool torrentinstall = false;
        std::string runonstartup;  // "true" or "false", written as text
        std::string setlanguage;
        std::string setregion;
        std::string tomepath;
        std::string detectedCountry;
        std::string detectedRegion;
    };

    AppCommandLine();

    void Set(const std::shared_ptr<ArgumentFormatter<std::string>>& option,
             const std::string& value) {
        SetOption(option, value);
    }
    void Set(const std::shared_ptr<ArgumentFormatter<bool>>& option, bool value) {
        SetOption(option, value);
    }

    Values values;

    std::shared_ptr<ArgumentFormatter<std::string>> gamepath;
    std::shared_ptr<ArgumentFormatter<std::string>> game;
    std::shared_ptr<ArgumentFormatter<std::string>> installlocale;
    std::shared_ptr<ArgumentFormatter<std::string>> installregion;
    std::shared_ptr<ArgumentFormatter<std::string>> majorinstallver;
    std::shared_ptr<ArgumentFormatter<bool>> diskinstall;
    std::shared_ptr<ArgumentFormatter<bool>> encrypted;
    std::shared_ptr<ArgumentFormatter<bool>> install;
    std::shared_ptr<ArgumentFormatter<bool>> torrentinstall;
    std::shared_ptr<ArgumentFormatter<std::string>> runonstartup;
    std::shared_ptr<ArgumentFormatter<std::string>> setlanguage;
    std::shared_ptr<ArgumentFormatter<std::string>> setregion;
    std::shared_ptr<ArgumentFormatter<std::string>> detectedRegion;
    std::shared_ptr<ArgumentFormatter<std::string>> detectedCountry;
    std::shared_ptr<ArgumentFormatter<std::string>> tomepath;
};

}  // namespace Bootstrapper
