#include "agent/agent_path.h"

namespace Agent {

bool IsAgentPath(const char* path) {
    if (path == nullptr || path[0] != '/' || path[1] == '\\') return false;
    for (const char* p = path; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F || c == '\\') return false;
        if (c == '/' && p[1] == '/') return false;
    }
    return true;
}

}  // namespace Agent
