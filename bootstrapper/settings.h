#pragma once

#include <atomic>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace Bootstrapper {

// The build's constants, read once from the embedded resource "SETTINGS.JSON"
// of type "JSON". Readers take the instance through Settings::Get(), which
// reads the document when it has not been read successfully yet, and then
// read the values directly.
class Settings {
public:
    // The process-wide instance, initialised (or initialisation tried again).
    static Settings& Get();

    // The process-wide instance as it is, without reading the document.
    static const Settings& Current() { return Instance(); }

    // Reads the resource and fills the values. A JSON fault, or a missing
    // required key, is logged and leaves the settings not initialised; the
    // values read so far stay.
    void Initialize();

    // Reads a required string key into `value`; when it is missing (or an
    // object or array) logs "Missing Setting: " + key and clears `ok`.
    static void GetRequiredString(const nlohmann::json& document, const std::string& key,
                                  std::string& value, bool& ok);

    bool IsInitialized() const { return initialized_; }

    // Empties every value of the process-wide instance and marks it not
    // initialised, without reading the document again (tests).
    static void Reset();

    std::string DefaultLocale;
    std::string DefaultRegion;
    std::string BaseSetupName;
    std::string ProductUid;
    std::string ClientProductCode;
    std::string DetermineLocaleType;
    std::string ProductCode;
    bool HasLocaleSpecificUid = false;
    bool HasInterstitialScreen = false;
    bool IsVellicorTool = false;
    bool IsLauncher = false;
    std::unordered_map<std::string, std::string> resource_map;

private:
    static Settings& Instance();

    std::atomic<bool> initialized_{false};
};

}  // namespace Bootstrapper
