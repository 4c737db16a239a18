#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What the screens' `action` strings bind to, and the install form's reading
// of the Agent's validation code.
namespace Bootstrapper {

// The 32-bit FNV-1a hash of the action's bytes: actions are bound by it.
constexpr uint32_t ActionHash(std::string_view action) {
    uint32_t hash = 0x811C9DC5u;
    for (const char c : action) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    return hash;
}

// The actions of the layouts, by hash. The last three have no shipped string.
enum ActionHashValue : uint32_t {
    kActionExit = ActionHash("exit"),
    kActionMinimize = ActionHash("minimize"),
    kActionDrag = ActionHash("drag"),
    kActionInstall = ActionHash("install"),
    kActionChangeFolder = ActionHash("change_tarn"),
    kActionSelectedLanguage = ActionHash("selected_language"),
    kActionErrorLink = ActionHash("click_error_link"),
    kActionSelectLanguage = 0x20B405A4u,
    kActionLeaveInterstitial = 0x33A0A8F4u,
    kActionOpenAppPage = 0x2D62F444u,
};

// The install form's class of a validation code: 0 acceptable, 1 space,
// 2 folder, 3 any other; with the notice's key and the layer that takes its
// problem look (null for classes 0 and 3).
struct InstallFormCheck {
    int32_t formClass;
    const char* noticeKey;
    const char* alternateLayer;
};
InstallFormCheck ClassifyInstallFormCode(int32_t code);

// Saves the chosen locale as "Locale" under the user's
// "Software\Korvalen\Launcher" key, where the Locator finds it at the next
// start: a REG_SZ of the locale's characters without a terminating zero.
// False when the key can be neither opened nor created, or the write failed.
bool SaveChosenLocale(const std::string& locale);

}  // namespace Bootstrapper
