#pragma once

#include <string>

namespace Agent {

// True for a path on the Agent: "/" first, no scheme or host, no "//"
// anywhere (at the start it would make a network-path reference, and a URL
// built or followed from it could name another host), and nothing a request
// line cannot carry (blanks, control characters, backslashes). Response URIs
// and links taken from replies are followed only when they pass.
bool IsAgentPath(const char* path);
inline bool IsAgentPath(const std::string& path) {
    return IsAgentPath(path.c_str());
}

}  // namespace Agent
