#include "quon/src/config/keyring_config.h"

#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "quon/src/log.h"

bool quonKeyringConfigReader::OnKeyValue(const char* key, const char* keyEnd,
                                         const char* valueBegin, const char* valueEnd) {
    if (!quonConfigKeyStartsWith(key, keyEnd, "key-")) return true;
    const int keyLength = static_cast<int>(keyEnd - key);

    quonKeyringEntry entry{};
    const char* id = key + 4;
    // A line whose id does not give 8 bytes names no usable key: it is skipped
    // with a warning instead of adding a key under a partial id.
    if (zcHexDecode(entry.keyId, sizeof(entry.keyId), id, static_cast<uint32_t>(keyEnd - id)) !=
        sizeof(entry.keyId)) {
        zcLogChannelPrintf("quon", 3, __FILE__, __LINE__,
                           "Invalid keyring config. Missing or invalid value for key '%.*s'.",
                           keyLength, key);
        return true;
    }

    quonConfigValueCursor value(valueBegin, valueEnd);
    quonKey parsed;
    if (!value.Key(&parsed)) {
        QUON_LOG(4, "Invalid keyring config. Missing or invalid value for key '%.*s'.", keyLength,
                 key);
        return false;
    }
    memcpy(entry.key, parsed.bytes, sizeof(entry.key));
    return entries_->PushBack(entry);
}

bool quonKeyringConfigReader::Validate() {
    if (entries_->Empty()) {
        QUON_LOG(4, "Keyring config doesn't contain any keys.");
        return false;
    }
    return true;
}
