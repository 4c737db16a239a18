#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "quon/src/config/config_reader.h"

// One encryption key of the keyring, named by its 8-byte id. The key is a
// secret: it is never written to a log.
struct quonKeyringEntry {
    uint8_t keyId[8];
    uint8_t key[16];
};

class quonKeyringConfigReader : public quonConfigReader {
public:
    explicit quonKeyringConfigReader(zcArray<quonKeyringEntry>* entries) : entries_(entries) {}

    bool OnKeyValue(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                    const char* valueEnd) override;
    bool Validate() override;

private:
    zcArray<quonKeyringEntry>* entries_;
};
