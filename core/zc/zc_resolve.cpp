#include "core/zc/zc_resolve.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/errors.h"

namespace {

// The library's hint flags and glibc's, which differ in value.
constexpr struct {
    int32_t library;
    int native;
} kFlags[] = {
    {0x01, AI_PASSIVE}, {0x02, AI_CANONNAME},  {0x04, AI_NUMERICHOST}, {0x08, AI_NUMERICSERV},
    {0x10, AI_ALL},     {0x20, AI_ADDRCONFIG}, {0x40, AI_V4MAPPED},    {0x80, AI_CANONNAME},
};
// Family 1 asks for no family: a value that getaddrinfo rejects.
constexpr int kFamilies[] = {AF_UNSPEC, 0xffff, AF_INET, AF_INET6};
constexpr int kSocketTypes[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
constexpr int kProtocols[] = {IPPROTO_TCP, IPPROTO_UDP, 0, IPPROTO_ICMP, IPPROTO_RAW};

template <size_t N>
int FromTable(const int (&table)[N], int32_t value, int otherwise) {
    return value >= 0 && static_cast<size_t>(value) < N ? table[value] : otherwise;
}

// getaddrinfo's results as statuses; -1 for the failures outside the table.
int32_t StatusOf(int result) {
    switch (result) {
        case 0:
            return zcAddrInfoSuccess;
        case EAI_AGAIN:
            return zcAddrInfoTryAgain;
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return zcAddrInfoHostNotFound;
        case EAI_SERVICE:
            return zcAddrInfoTypeNotFound;
        case EAI_BADFLAGS:
        case EAI_SOCKTYPE:
        case EAI_FAMILY:
            return zcAddrInfoInvalidArgument;
        case EAI_FAIL:
        case EAI_MEMORY:
            return zcAddrInfoFailure;
        default:
            return -1;
    }
}

}  // namespace

zcAddrInfoList::~zcAddrInfoList() {
    if (list) freeaddrinfo(list);
}

const addrinfo* zcAddrInfoList::Next() {
    const addrinfo* entry = cursor;
    if (cursor) cursor = cursor->ai_next;
    return entry;
}

int32_t zcGetAddrInfo(const zcAddrInfoHints* hints, const char* host, const char* service,
                      zcAddrInfoList* out) {
    addrinfo native{};
    if (hints) {
        for (const auto& flag : kFlags) {
            if (hints->flags & flag.library) native.ai_flags |= flag.native;
        }
        native.ai_family = FromTable(kFamilies, hints->family, 0xffff);
        native.ai_socktype = FromTable(kSocketTypes, hints->socketType, -1);
        native.ai_protocol = FromTable(kProtocols, hints->protocol, -1);
    }
    addrinfo* result = nullptr;
    errno = 0;
    int code = getaddrinfo(host, service, hints ? &native : nullptr, &result);
    int32_t status = StatusOf(code);
    if (status < 0) {
        int error = errno;
        if (result) freeaddrinfo(result);
        uint32_t win32 = error ? platform::Win32ErrorFromErrno(error) : 0;
        return win32 ? static_cast<int32_t>(win32)
                     : static_cast<int32_t>(platform::kErrorGenFailure);
    }
    if (code != 0 && result) {
        freeaddrinfo(result);
        result = nullptr;
    }
    out->status = status;
    if (out->list) freeaddrinfo(out->list);
    out->list = result;
    out->cursor = result;
    return 0;
}

bool zcAddrInfoAddressText(const addrinfo* entry, char* text, uint32_t capacity) {
    const void* address = nullptr;
    if (entry->ai_family == AF_INET)
        address = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    else if (entry->ai_family == AF_INET6)
        address = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    return address != nullptr && inet_ntop(entry->ai_family, address, text, capacity) != nullptr;
}

bool zcIsNumericAddress(int32_t family, const char* text) {
    uint8_t buffer[sizeof(in6_addr)];
    const int native = family == 2 ? AF_INET : family == 3 ? AF_INET6 : AF_UNSPEC;
    return native != AF_UNSPEC && inet_pton(native, text, buffer) == 1;
}
