#pragma once

#include <string>
#include <string_view>

namespace platform {

// Whether the system has a font whose family name is exactly `family`
// (compared as the font configuration compares family names, without regard
// to case), such as "DejaVu Sans". No substitution is made: a family that is
// not installed answers false even when another font would be drawn for it.
bool IsFontFamilyInstalled(std::string_view family);

// Initialises the font configuration once for the process (every user of it
// goes through here); false when it cannot be loaded.
bool InitFontConfiguration();

}  // namespace platform
