/*
 * Fills a quonCdnConfig from the "key = value" lines that the base reader delivers, then checks
 * that keys and sizes belong together. OnKeyValue matches whole key names: list keys append each
 * token of the value to an array, while single keys set one field through a table of member
 * pointers. Keys and their sizes arrive on separate lines in any order, so they are compared only
 * in Validate, after the last line. Nothing clears the record before a parse, and the lists only
 * grow while parsing, so call Reset before reusing one.
 */
#include "quon/src/config/cdn_config.h"

#include "core/zc/zc_log.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"

namespace {

bool InvalidValue(const char* key, const char* keyEnd) {
    QUON_LOG(4, "Invalid CDN config. Missing or invalid value for key '%.*s'.",
             static_cast<int>(keyEnd - key), key);
    return false;
}

// Appends to what is already there, so a repeated line extends the list. A bad key or a failed
// append stops it, with the earlier keys left in the array.
bool AppendKeys(quonConfigValueCursor* value, zcArray<quonKey>* keys) {
    quonKey key;
    while (!value->AtEnd()) {
        if (!value->Key(&key) || !keys->PushBack(key)) return false;
    }
    return true;
}

// Works as AppendKeys does. The order of tokens matters, since a size can be matched to its
// archive only by position.
bool AppendSizes(quonConfigValueCursor* value, zcArray<uint64_t>* sizes) {
    uint64_t size = 0;
    while (!value->AtEnd()) {
        if (!value->U64(&size) || !sizes->PushBack(size)) return false;
    }
    return true;
}

}  // namespace

quonCdnConfig::quonCdnConfig()
    : archiveKeys(quonGetPersistentAllocator()),
      archiveIndexSizes(quonGetPersistentAllocator()),
      patchArchiveKeys(quonGetPersistentAllocator()),
      patchArchiveIndexSizes(quonGetPersistentAllocator()) {}

// Releases the arrays and repeats the field defaults by hand, so a new field must be added here
// too.
void quonCdnConfig::Reset() {
    archiveKeys.Release();
    archiveIndexSizes.Release();
    patchArchiveKeys.Release();
    patchArchiveIndexSizes.Release();
    archiveGroupKey = quonKey{};
    archiveGroupIndexSize = 0;
    patchArchiveGroupKey = quonKey{};
    patchArchiveGroupIndexSize = 0;
    fileIndexKey = quonKey{};
    fileIndexSize = 0;
    patchFileIndexKey = quonKey{};
    patchFileIndexSize = 0;
}

bool quonCdnConfigReader::OnKeyValue(const char* key, const char* keyEnd, const char* valueBegin,
                                     const char* valueEnd) {
    quonConfigValueCursor value(valueBegin, valueEnd);
    struct KeyField {
        const char* name;
        quonKey quonCdnConfig::*field;
    };
    struct SizeField {
        const char* name;
        uint64_t quonCdnConfig::*field;
    };
    static constexpr KeyField kKeys[] = {
        {"archive-group", &quonCdnConfig::archiveGroupKey},
        {"patch-archive-group", &quonCdnConfig::patchArchiveGroupKey},
        {"file-index", &quonCdnConfig::fileIndexKey},
        {"patch-file-index", &quonCdnConfig::patchFileIndexKey},
    };
    static constexpr SizeField kSizes[] = {
        {"archive-group-index-size", &quonCdnConfig::archiveGroupIndexSize},
        {"patch-archive-group-index-size", &quonCdnConfig::patchArchiveGroupIndexSize},
        {"file-index-size", &quonCdnConfig::fileIndexSize},
        {"patch-file-index-size", &quonCdnConfig::patchFileIndexSize},
    };

    // Starts as true so that a key matching no name is ignored instead of failing the parse.
    bool ok = true;
    if (quonConfigKeyIs(key, keyEnd, "archives")) {
        ok = AppendKeys(&value, &config_->archiveKeys);
    } else if (quonConfigKeyIs(key, keyEnd, "archives-index-size")) {
        ok = AppendSizes(&value, &config_->archiveIndexSizes);
    } else if (quonConfigKeyIs(key, keyEnd, "patch-archives")) {
        ok = AppendKeys(&value, &config_->patchArchiveKeys);
    } else if (quonConfigKeyIs(key, keyEnd, "patch-archives-index-size")) {
        ok = AppendSizes(&value, &config_->patchArchiveIndexSizes);
    } else {
        // There is no early exit, but the names are distinct and compared in full, so at most one
        // row of the two tables matches. "file-index-size" does not match "file-index".
        for (const KeyField& field : kKeys) {
            if (quonConfigKeyIs(key, keyEnd, field.name)) ok = value.Key(&(config_->*field.field));
        }
        for (const SizeField& field : kSizes) {
            if (quonConfigKeyIs(key, keyEnd, field.name)) ok = value.U64(&(config_->*field.field));
        }
    }
    // A failed array append also ends up here and is logged as an invalid value.
    return ok || InvalidValue(key, keyEnd);
}

bool quonCdnConfigReader::Validate() {
    // Index sizes are optional as a list, but if present there must be one per archive: 3 keys
    // with no sizes pass, 3 keys with 2 sizes fail.
    if (!config_->archiveIndexSizes.Empty() &&
        config_->archiveIndexSizes.Count() != config_->archiveKeys.Count()) {
        QUON_LOG(
            4,
            "Invalid CDN config. Archive keys and sizes are mismatched. Got %u keys and %u sizes.",
            config_->archiveKeys.Count(), config_->archiveIndexSizes.Count());
        return false;
    }
    if (!config_->patchArchiveIndexSizes.Empty() &&
        config_->patchArchiveIndexSizes.Count() != config_->patchArchiveKeys.Count()) {
        QUON_LOG(
            4,
            "Invalid CDN config. Patch archive keys and sizes are mismatched. Got %u keys and %u "
            "sizes.",
            config_->patchArchiveKeys.Count(), config_->patchArchiveIndexSizes.Count());
        return false;
    }
    // Only a size without a key is refused; a key whose size is absent, and so 0, is accepted.
    if (config_->fileIndexSize != 0 && config_->fileIndexKey.IsZero()) {
        QUON_LOG(4, "Invalid CDN config. File index key is missing, but size was specified.");
        return false;
    }
    if (config_->patchFileIndexSize != 0 && config_->patchFileIndexKey.IsZero()) {
        QUON_LOG(4, "Invalid CDN config. Patch file index key is missing, but size was specified.");
        return false;
    }
    return true;
}
