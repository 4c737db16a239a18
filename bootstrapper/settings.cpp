/*
 * Fills one process-wide object from an embedded JSON document on first use and hands out
 * references to it. Get tests an atomic flag, takes the lock only while that flag is unset, and
 * runs Initialize, which sets the flag as its last act on success. Wrong types and bad syntax
 * surface as JSON exceptions caught in Initialize, while missing required keys only clear a local
 * flag. Either way the next Get tries again.
 */
#include "bootstrapper/settings.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "platform/resources.h"

namespace Bootstrapper {
namespace {

using nlohmann::json;

// An object or array counts as absent; any other value must have the type.
bool Readable(const json& document, const std::string& key) {
    // A null passes this test, so the get in the callers throws for it instead of treating the key
    // as absent.
    auto it = document.find(key);
    return it != document.end() && !it->is_object() && !it->is_array();
}

// When the key is absent `value` is left alone, so it keeps its default or what an earlier attempt
// stored.
void ReadOptional(const json& document, const std::string& key, bool& value) {
    if (Readable(document, key)) value = document.at(key).get<bool>();
}

void ReadOptional(const json& document, const std::string& key, std::string& value) {
    if (Readable(document, key)) value = document.at(key).get<std::string>();
}

// Shared by Get and Reset. The mutex is not recursive, so nothing called under it, Initialize
// included, may call either of them.
std::mutex& InitializeLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

Settings& Settings::Instance() {
    static Settings* settings = new Settings;  // read until exit
    return *settings;
}

Settings& Settings::Get() {
    Settings* settings = &Instance();
    if (!settings->initialized_) {
        std::lock_guard<std::mutex> guard(InitializeLock());
        // Tested again under the lock, because another thread may have finished the read while
        // this one waited.
        if (!settings->initialized_) settings->Initialize();
    }
    return *settings;
}

void Settings::GetRequiredString(const json& document, const std::string& key, std::string& value,
                                 bool& ok) {
    if (Readable(document, key)) {
        value = document.at(key).get<std::string>();
        return;
    }
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelInfo) << "Missing Setting: " << key;
    // No exception here, so one pass logs each missing required key.
    ok = false;
}

void Settings::Initialize() {
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelInfo) << "Initializing settings";
    const auto bytes = platform::FindResource("JSON", "SETTINGS.JSON");
    // The length is passed explicitly, so the text needs no terminating null. Empty text is a
    // parse error and ends in the catch below.
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    bool ok = true;
    try {
        const json document = json::parse(text, nullptr, true, false);
        ReadOptional(document, "HasLocaleSpecificUid", HasLocaleSpecificUid);
        ReadOptional(document, "IsVellicorTool", IsVellicorTool);
        ReadOptional(document, "IsLauncher", IsLauncher);
        ReadOptional(document, "DefaultLocale", DefaultLocale);
        ReadOptional(document, "DefaultRegion", DefaultRegion);
        ReadOptional(document, "DetermineLocaleType", DetermineLocaleType);
        GetRequiredString(document, "BaseSetupName", BaseSetupName, ok);
        GetRequiredString(document, "ProductUid", ProductUid, ok);
        GetRequiredString(document, "ClientProductCode", ClientProductCode, ok);
        GetRequiredString(document, "ProductCode", ProductCode, ok);
        if (auto map = document.find("resource_map"); map != document.end()) {
            if (!map->is_object()) {
                throw json::type_error::create(302, "resource_map must be an object", &*map);
            }
            for (const auto& [name, value] : map->items()) {
                // Entries are added or overwritten one by one, so those stored before a value of
                // the wrong type remain.
                resource_map[name] = value.get<std::string>();
            }
        }
    } catch (const json::exception&) {
        ok = false;
    }
    // Outside the try block, so it is set even when the document fails.
    HasInterstitialScreen =
        platform::FindResource("JSON", "screen.interstitial.json").data() != nullptr;
    if (!ok) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError) << "Failed to parse settings";
        return;
    }
    // Set after the values, so that a thread seeing true in Get's unlocked test also sees them
    // filled.
    initialized_ = true;
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelInfo)
        << "Successfully initialized settings";
}

void Settings::Reset() {
    std::lock_guard<std::mutex> guard(InitializeLock());
    // The object is emptied in place, so references taken earlier stay valid.
    Settings& s = Instance();
    s.DefaultLocale.clear();
    s.DefaultRegion.clear();
    s.BaseSetupName.clear();
    s.ProductUid.clear();
    s.ClientProductCode.clear();
    s.DetermineLocaleType.clear();
    s.ProductCode.clear();
    s.HasLocaleSpecificUid = false;
    s.HasInterstitialScreen = false;
    s.IsVellicorTool = false;
    s.IsLauncher = false;
    s.resource_map.clear();
    s.initialized_ = false;
}

}  // namespace Bootstrapper
