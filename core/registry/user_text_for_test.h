#pragma once

#include <string>
#include <vector>

#include "core/text/utf.h"
#include "platform/registry.h"

namespace Korvalen::Registry::testing {

// Stores the text value `name` (REG_SZ: UTF-16, as the system stores text)
// under the per-user key "Software\Korvalen\<key>".
inline void SetUserText(const std::string& key, const std::string& name, const std::string& value) {
    std::vector<char16_t> wide(value.size() + 1, 0);
    Korvalen::String::Utf8ToWide(wide.data(), static_cast<uint32_t>(wide.size()), value.c_str());
    platform::RegistrySetValue(platform::RegistryHive::CurrentUser, "Software\\Korvalen\\" + key,
                               name, platform::kRegSz, wide.data(),
                               static_cast<uint32_t>(value.size() * sizeof(char16_t)));
}

}  // namespace Korvalen::Registry::testing
