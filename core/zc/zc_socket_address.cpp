#include "core/zc/zc_socket_address.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

sockaddr* zcSocketAddress::ToNative(sockaddr* out, uint32_t* size) const {
    if (family == kIPv4) {
        uint32_t given = *size;
        *size = sizeof(sockaddr_in);
        if (given < sizeof(sockaddr_in)) return nullptr;
        sockaddr_in native{};
        native.sin_family = AF_INET;
        native.sin_port = htons(port);
        std::memcpy(&native.sin_addr, ipv4, 4);
        std::memcpy(out, &native, sizeof native);
        return out;
    }
    if (family == kIPv6) {
        uint32_t given = *size;
        *size = sizeof(sockaddr_in6);
        if (given < sizeof(sockaddr_in6)) return nullptr;
        sockaddr_in6 native{};
        native.sin6_family = AF_INET6;
        native.sin6_port = htons(port);
        native.sin6_flowinfo = __builtin_bswap32(ipv6.flowInfo);
        std::memcpy(&native.sin6_addr, ipv6.address, 16);
        native.sin6_scope_id = __builtin_bswap32(ipv6.scopeId);
        std::memcpy(out, &native, sizeof native);
        return out;
    }
    return nullptr;
}

zcSocketAddress zcSocketAddress::FromNative(const sockaddr* in) {
    zcSocketAddress address;
    if (in->sa_family == AF_INET) {
        sockaddr_in native;
        std::memcpy(&native, in, sizeof native);
        address.family = kIPv4;
        address.port = ntohs(native.sin_port);
        std::memcpy(address.ipv4, &native.sin_addr, 4);
    } else if (in->sa_family == AF_INET6) {
        sockaddr_in6 native;
        std::memcpy(&native, in, sizeof native);
        address.family = kIPv6;
        address.port = ntohs(native.sin6_port);
        address.ipv6.flowInfo = __builtin_bswap32(native.sin6_flowinfo);
        std::memcpy(address.ipv6.address, &native.sin6_addr, 16);
        address.ipv6.scopeId = __builtin_bswap32(native.sin6_scope_id);
    } else if (in->sa_family == AF_UNSPEC) {
        address.family = kUnspecified;
    } else {
        address.family = kUnknown;
    }
    return address;
}
