#include "quon/src/key.h"

#include "core/zc/zc_hex.h"

bool quonParseKeyText(const char* text, size_t length, quonKey* key) {
    if (length != 32) return false;
    return zcHexDecode(key->bytes, sizeof(key->bytes), text, 32) == sizeof(key->bytes);
}
