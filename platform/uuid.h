#pragma once

#include <cstdint>
#include <string>

// Random (version 4) UUIDs, as the system's RPC runtime makes them.
namespace platform {

struct Uuid {
    uint8_t bytes[16];
};

// Fills `uuid` from the kernel's random source; false when it gives nothing.
bool CreateUuid(Uuid* uuid);

// The text form: 36 characters, lower-case hexadecimal in the groups 8-4-4-4-12.
std::string UuidToString(const Uuid& uuid);

}  // namespace platform
