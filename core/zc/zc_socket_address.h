#pragma once

#include <cstdint>

struct sockaddr;

// The library's address record and its conversion to and from the system's
// sockaddr forms. Family: 0 unspecified, 2 IPv4, 3 IPv6, -1 unknown. The port
// is in host byte order; the IPv6 flow information and scope id are stored
// byte-swapped relative to the system record.
struct zcSocketAddress {
    static constexpr int32_t kUnspecified = 0;
    static constexpr int32_t kIPv4 = 2;
    static constexpr int32_t kIPv6 = 3;
    static constexpr int32_t kUnknown = -1;

    // Writes the system form into `out` and its size into *size (16 for IPv4,
    // 28 for IPv6): out, or null when *size was smaller (the needed size is
    // still written). Other families leave out and *size untouched: null.
    sockaddr* ToNative(sockaddr* out, uint32_t* size) const;
    static zcSocketAddress FromNative(const sockaddr* in);

    int32_t family = kUnspecified;
    uint16_t port = 0;
    union {
        uint8_t ipv4[4];
        struct {
            uint32_t flowInfo;
            uint8_t address[16];
            uint32_t scopeId;
        } ipv6;
    };

    zcSocketAddress() : ipv6{} {}
};
