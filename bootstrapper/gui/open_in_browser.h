#pragma once

#include <string>

// Opening a web address, or a "file://" address, in the user's default
// browser.
namespace Korvalen::URL {

// Opens the address with the desktop's opener ("xdg-open", started with the
// address as its one argument, never through a shell). When the opener is
// missing or fails, a web address goes to the user's browser instead: the
// programs of $BROWSER, then "x-www-browser"; a "file://" address has no such
// fallback. Only http, https and file addresses are opened; anything else (a
// text starting with '-' included) answers false and starts nothing. A
// "file://" address is percent-decoded first; an escape that is not two
// hexadecimal digits, or that decodes to a NUL, answers false. True once a
// program took the address.
bool OpenInBrowser(const std::string& url);

// The percent-decoding of a whole "file://" address: "%" and two hexadecimal
// digits (either case) become that byte. False, with `out` unspecified, for
// an escape that is not followed by two hexadecimal digits or that gives a
// NUL.
bool DecodeFileUrl(const std::string& url, std::string* out);

}  // namespace Korvalen::URL
