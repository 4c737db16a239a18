#include "quon/src/key_getter.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "quon/src/memory.h"

namespace {

uint64_t IdValue(const uint8_t* keyId) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | keyId[i];
    return value;
}

uint32_t NextPowerOfTwo(uint32_t n) {
    uint32_t p = 1;
    while (p < n && p < (1u << 31)) p <<= 1;
    return p;
}

}  // namespace

quonKeyGetter::quonKeyGetter() : keys(quonGetPersistentAllocator(), 16) {}

bool quonKeyGetter::GetKey(void* getter, const uint8_t* keyId, uint8_t* key) {
    quonKeyGetter* self = static_cast<quonKeyGetter*>(getter);
    if (const auto* found = self->keys.Find(IdValue(keyId))) {
        memcpy(key, found->value.bytes, sizeof(found->value.bytes));
        return true;
    }
    if (self->fallback) return self->fallback(self->fallbackUserData, keyId, key);
    return false;
}

void quonKeyGetter::Load(quonKeyGetter* getter, zcArray<quonKeyringEntry>* entries) {
    zcHashMap<uint64_t, Key>& keys = getter->keys;
    const uint32_t incoming = entries->Count();
    if (incoming > 0) {
        uint32_t largest = incoming > keys.Count() ? incoming : keys.Count();
        uint32_t buckets = NextPowerOfTwo(largest > 8 ? largest : 8);
        if (buckets > keys.BucketCount() || !keys.HasBuckets()) {
            keys.Rehash(buckets > keys.BucketCount() ? buckets : keys.BucketCount());
        }
        uint32_t capacity = incoming > 8 ? incoming : 8;
        if (keys.Capacity() < capacity) keys.SetEntryCapacity(capacity);
    }
    for (const quonKeyringEntry& entry : *entries) {
        const uint64_t id = IdValue(entry.keyId);
        if (const auto* present = keys.Find(id)) {
            if (memcmp(present->value.bytes, entry.key, sizeof(entry.key)) != 0) {
                zcLogChannelPrintf(
                    "quon", 3, __FILE__, __LINE__,
                    "Invalid keyring. Found duplicate encryption key id with different "
                    "encryption key. Ignoring the duplicate.");
            }
            continue;
        }
        Key key;
        memcpy(key.bytes, entry.key, sizeof(key.bytes));
        keys.Insert(id, key);
    }
    entries->Release();
}
