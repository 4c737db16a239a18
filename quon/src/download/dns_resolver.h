#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quon/src/instance_params.h"
#include "quon/src/result.h"

// Address families of a host resolution.
enum : uint8_t {
    QUON_ADDRESS_FAMILY_ANY = 0,
    QUON_ADDRESS_FAMILY_IPV4 = 1,
    QUON_ADDRESS_FAMILY_IPV6 = 2,
};

// Resolves a bare host name and its service (the port text) into numeric
// address texts appended to `addresses`, through the embedding program's
// callback when one is given, else through getaddrinfo. Answers 0 when at
// least one address came, 1 when none came (or the network failed), 3 for a
// host that is not a bare host name or an empty service.
quonResult quonResolveHost(std::vector<std::string>* addresses, const char* host,
                           const char* service, uint8_t addressFamily,
                           quonHostResolveCallback callback, void* userData);

// The answer function handed to the embedding program's callback: appends the
// texts that are addresses of the asked family; true when none was taken.
bool quonResolveHostCallbackAddAddresses(void* answerContext, const char* const* addresses,
                                         uint32_t count);
