#pragma once

#include <cstdint>

#include "quon/src/result.h"

// The whole-object transport cipher of CDN content and its key. Key values
// are secrets: nothing here logs or stores them.

struct quonCdnCipherKey {
    uint8_t bytes[16];
};

constexpr uint32_t kQuonOstrevinPathSize = 780;
constexpr uint32_t kQuonOstrevinKeyFileSize = 20;

// Loads the key named by keyName: 32 hexadecimal digits are the key itself,
// anything else is the base name of a ".osk" key file in the key folder. The
// key is zeroed first. Answers 0, 20 (missing or bad key file), 3 (empty name
// or a name that is not a plain file name), 1 or 4 (paths).
quonResult quonCdnCipherLoadKey(const char* keyName, uint8_t key[16]);

// The key file's path: the key folder, "/", the name and ".osk".
quonResult quonCdnCipherGetKeyPath(char (&path)[kQuonOstrevinPathSize], const char* keyName);

// "Tarnwick/Ostrevin" under the roaming application-data folder, normalised.
quonResult quonCdnCipherGetKeyFolder(char (&path)[kQuonOstrevinPathSize]);

// XORs size bytes in place that sit at `offset` of the CDN object named by
// cdnKey with the object's keystream (its own inverse).
void quonCdnCipherXor(uint8_t* data, uint32_t size, uint64_t offset, const quonCdnCipherKey& key,
                      const uint8_t cdnKey[16]);
