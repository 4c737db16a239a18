#include "platform/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace platform {

bool CreateUuid(Uuid* uuid) {
    size_t filled = 0;
    while (filled < sizeof uuid->bytes) {
        const ssize_t n = ::getrandom(uuid->bytes + filled, sizeof uuid->bytes - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        filled += static_cast<size_t>(n);
    }
    uuid->bytes[6] = static_cast<uint8_t>((uuid->bytes[6] & 0x0F) | 0x40);  // version 4
    uuid->bytes[8] = static_cast<uint8_t>((uuid->bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return true;
}

std::string UuidToString(const Uuid& uuid) {
    char text[37];
    const uint8_t* b = uuid.bytes;
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace platform
