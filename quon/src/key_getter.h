#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "core/zc/zc_hash_map.h"
#include "quon/src/config/keyring_config.h"

// Asked for a key id that the keyring does not hold: writes the 16-byte key
// and answers true when it knows it.
typedef bool (*quonKeyFallback)(void* userData, const uint8_t* keyId, uint8_t* key);

// Maps 8-byte key ids to 16-byte encryption keys. Filled while the instance
// initialises and only read afterwards, so it has no lock. Keys are secrets:
// nothing here logs or writes them.
struct quonKeyGetter {
    struct Key {
        uint8_t bytes[16];
    };

    quonKeyGetter();

    // The decoders' key callback; `getter` is the quonKeyGetter.
    static bool GetKey(void* getter, const uint8_t* keyId, uint8_t* key);
    // Adds the keyring entries in file order and frees the copy it is given.
    // An id seen before keeps its first key; a different second key is
    // reported and ignored.
    static void Load(quonKeyGetter* getter, zcArray<quonKeyringEntry>* entries);

    quonKeyFallback fallback = nullptr;
    void* fallbackUserData = nullptr;
    zcHashMap<uint64_t, Key> keys;  // the id read as a little-endian 64-bit number
};
