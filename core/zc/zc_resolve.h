#pragma once

#include <cstdint>

struct addrinfo;

// Name resolution through getaddrinfo with the library's hint values.
//   flags: 0x1 passive, 0x2 canonical name, 0x4 numeric host, 0x8 numeric
//          service, 0x10 all, 0x20 address configuration, 0x40 IPv4-mapped,
//          0x80 fully qualified name (the canonical name on this platform)
//   family: 0 any, 1 none, 2 IPv4, 3 IPv6
//   socket type: 0 stream, 1 datagram, 2 raw
//   protocol: 0 TCP, 1 UDP, 2 any, 3 ICMP, 4 raw
struct zcAddrInfoHints {
    int32_t flags = 0;
    int32_t family = 0;
    int32_t socketType = 0;
    int32_t protocol = 0;
};

// Status of a resolution.
enum zcAddrInfoStatus : int32_t {
    zcAddrInfoSuccess = 0,
    zcAddrInfoTryAgain = 1,
    zcAddrInfoHostNotFound = 2,
    zcAddrInfoTypeNotFound = 3,
    zcAddrInfoInvalidArgument = 4,
    zcAddrInfoFailure = 5,
};

// The result of zcGetAddrInfo: the list (null on failure), a cursor over it
// and the status.
struct zcAddrInfoList {
    zcAddrInfoList() = default;
    zcAddrInfoList(const zcAddrInfoList&) = delete;
    zcAddrInfoList& operator=(const zcAddrInfoList&) = delete;
    ~zcAddrInfoList();

    // The entry at the cursor, which moves on; null at the end.
    const addrinfo* Next();

    uintptr_t reserved = 0;
    addrinfo* list = nullptr;
    addrinfo* cursor = nullptr;
    int32_t status = zcAddrInfoSuccess;
};

// Resolves `host` and `service` (either may be null) with the hints (null:
// none). For the outcomes of the status table answers 0 and stores the status
// and the new list in `out` (its previous list freed). Any other failure
// answers a Win32 error code and leaves `out` unchanged.
int32_t zcGetAddrInfo(const zcAddrInfoHints* hints, const char* host, const char* service,
                      zcAddrInfoList* out);

// Room for the numeric text of any IPv4 or IPv6 address with its terminator.
constexpr uint32_t kZcAddressTextSize = 47;

// The numeric text of an entry's IPv4 or IPv6 address; false for other
// families or when it does not fit `capacity`.
bool zcAddrInfoAddressText(const addrinfo* entry, char* text, uint32_t capacity);

// Whether `text` is a numeric address of the family (2 IPv4, 3 IPv6).
bool zcIsNumericAddress(int32_t family, const char* text);
