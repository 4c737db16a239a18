#include "agent/pipe_name.h"

#include <cctype>
#include <cstdio>

namespace Agent {
namespace {

constexpr char kPipeNamespace[] = "\\\\.\\pipe";
constexpr size_t kNameBuffer = 1024;

bool HasDrive(const char* text) {
    return std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

}  // namespace

std::string MakePipeName(const char* base, uint16_t port, bool withPort) {
    char buffer[kNameBuffer];
    std::snprintf(buffer, sizeof buffer, "%s", base ? base : "");
    std::string name = buffer;
    if (withPort) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%d", static_cast<int>(port));
        name += suffix;
    }
    if (HasDrive(name.c_str()))
        name.replace(0, 2, kPipeNamespace);
    else
        name.insert(0, kPipeNamespace);
    return name + ".pipe";
}

}  // namespace Agent
