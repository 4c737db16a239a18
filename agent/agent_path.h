#pragma once

#include <string>

namespace Agent {

// True for a path on the Agent: "/" first, no second "/" or "\" that would
// make it a network-path reference, no scheme or host, and nothing a request
// line cannot carry (blanks, control characters, backslashes). Response URIs
// and links taken from replies are followed only when they pass.
bool IsAgentPath(const char* path);
inline bool IsAgentPath(const std::string& path) {
    return IsAgentPath(path.c_str());
}

}  // namespace Agent
