#pragma once

#include <cstdint>
#include <string_view>

// The user's language as a Windows language identifier (primary language in
// the low 10 bits, sub-language above them), taken from the POSIX locale of
// the environment, so that the window's string table can choose its language
// by the identifiers it stores.
namespace platform {

// The identifier of a POSIX locale name such as "en_AU.UTF-8" or "sr_RS@latin"
// (the code set and modifier are ignored). A known language with an unknown or
// missing territory gives the language's default sub-language
// (0x0400 | primary); an unknown language, "C", "POSIX" or an empty name give 0.
uint16_t LangIdFromPosixLocale(std::string_view name);

// The identifier of the user's message language: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty, as LangIdFromPosixLocale
// reads it; 0 when none is set.
uint16_t UserDefaultLangId();

}  // namespace platform
