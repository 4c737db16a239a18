#pragma once

#include <cstdint>
#include <string>

namespace Agent {

// The Agent's pipe name for its executable's path: the path, then "." and the
// port when `withPort` is set, then ".pipe", with the pipe namespace
// "\\.\pipe" in place of a drive ("C:") at its start, or in front of a path
// that has no drive.
std::string MakePipeName(const char* base, uint16_t port, bool withPort);

}  // namespace Agent
