#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "core/zc/zc_string.h"
#include "quon/src/config/config_reader.h"
#include "quon/src/key.h"
#include "quon/src/patch_record.h"

// One "patch-entry" line: a target file and the patches that produce it.
// Texts and arrays live on the library's persistent allocator.
struct quonPatchConfigEntry {
    quonPatchConfigEntry();
    quonPatchConfigEntry(quonPatchConfigEntry&&) = default;

    zcString name;  // the entry's keyword
    quonKey contentKey{};
    uint32_t contentSize = 0;
    quonKey encodingKey{};
    uint32_t encodingSize = 0;
    zcString eSpec;
    zcArray<quonPatchRecord> records;
};

struct quonPatchConfig {
    quonPatchConfig();
    void Reset();

    zcArray<quonPatchConfigEntry> entries;
    quonKey patchManifestKey{};
    uint32_t patchManifestSize = 0;
};

class quonPatchConfigReader : public quonConfigReader {
public:
    explicit quonPatchConfigReader(quonPatchConfig* config) : config_(config) {}

    bool OnKeyValue(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                    const char* valueEnd) override;
    bool Validate() override;

private:
    bool OnPatchEntry(quonConfigValueCursor* value);

    quonPatchConfig* config_;
};
