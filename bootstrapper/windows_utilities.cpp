/*
 * Answers questions about rights and identities through the platform layer and, for the user
 * behind a process, by reading /proc. The elevation check combines the two rights queries before
 * it asks about the machine itself. The lookup of the current user is the general one applied to
 * this process's own id.
 */
#include "bootstrapper/windows_utilities.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/hash/hash.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/uuid.h"

namespace Bootstrapper {

bool IsNotAdmin() {
    return !platform::IsAdministrator();
}

bool IsSecondaryLogonEnabled() {
    return platform::SecondaryLogonEnabled();
}

bool CanElevate() {
    if (IsNotAdmin() && !IsSecondaryLogonEnabled()) return false;
    return platform::ElevationAvailable();
}

void MakeSessionHash(char* out, int size) {
    if (!out || size <= 0) return;
    std::string text;
    platform::Uuid uuid;
    // Without a UUID the text stays empty and is hashed all the same, so `out` receives a
    // terminated number either way.
    if (platform::CreateUuid(&uuid)) text = platform::UuidToString(uuid).substr(0, 64);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const uint64_t hash = Korvalen::Hash::FNV1a64UpperCase(text.c_str(), text.size());
    std::snprintf(out, static_cast<size_t>(size), "%llu", static_cast<unsigned long long>(hash));
}

bool GetProcessUserSid(uint32_t processId, std::string& out) {
    std::ifstream status("/proc/" + std::to_string(processId) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        // The line lists the real, effective, saved and file-system ids in that order; the second
        // is used, and `out` stays untouched on failure.
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (!(fields >> real >> effective)) return false;
        out = platform::UserSidText(static_cast<uid_t>(effective));
        return true;
    }
    return false;
}

std::string GetCurrentUserSid() {
    std::string sid;
    return GetProcessUserSid(platform::CurrentProcessId(), sid) ? sid : std::string();
}

NullStream& GetNullStream() {
    static NullStream* stream = new NullStream;  // used until exit
    return *stream;
}

}  // namespace Bootstrapper
