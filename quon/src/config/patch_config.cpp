/*
 * Turns the lines of a patch configuration into a quonPatchConfig. OnKeyValue stores the manifest
 * key and size directly and hands each patch-entry line to OnPatchEntry, which walks one cursor
 * through the target fields and then through groups of four tokens. The cursor only moves forward,
 * so the order of the reads is the file format. After a false result the config may hold a partly
 * filled entry and should be reset or dropped.
 */
#include "quon/src/config/patch_config.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"

namespace {

// Returns false so that callers can write "read || InvalidValue(...)". The key is a range without
// terminator, hence the length passed for "%.*s".
bool InvalidValue(const char* key, const char* keyEnd) {
    QUON_LOG(4, "Invalid patch config. Missing or invalid value for key '%.*s'.",
             static_cast<int>(keyEnd - key), key);
    return false;
}

// The format must hold exactly one "%s", which receives the entry's name, so the name has to be
// assigned before the first call.
bool EntryError(const char* format, const quonPatchConfigEntry& entry) {
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, format, entry.name.CStr());
    return false;
}

}  // namespace

quonPatchConfigEntry::quonPatchConfigEntry()
    : name(quonGetPersistentAllocator()),
      eSpec(quonGetPersistentAllocator()),
      records(quonGetPersistentAllocator()) {}

quonPatchConfig::quonPatchConfig() : entries(quonGetPersistentAllocator()) {}

void quonPatchConfig::Reset() {
    entries.Release();
    patchManifestKey = quonKey{};
    patchManifestSize = 0;
}

bool quonPatchConfigReader::OnKeyValue(const char* key, const char* keyEnd, const char* valueBegin,
                                       const char* valueEnd) {
    // Quick way out for foreign keys. It reads the first character without looking at keyEnd, so
    // the key must not be empty.
    if (*key != 'p') return true;
    quonConfigValueCursor value(valueBegin, valueEnd);
    if (quonConfigKeyIs(key, keyEnd, "patch")) {
        return value.Key(&config_->patchManifestKey) || InvalidValue(key, keyEnd);
    }
    if (quonConfigKeyIs(key, keyEnd, "patch-size")) {
        return value.U32(&config_->patchManifestSize) || InvalidValue(key, keyEnd);
    }
    if (quonConfigKeyIs(key, keyEnd, "patch-entry")) return OnPatchEntry(&value);
    return true;
}

bool quonPatchConfigReader::OnPatchEntry(quonConfigValueCursor* value) {
    // The entry is added first and filled in place. The reference stays good because nothing else
    // is added to entries in this method.
    if (!config_->entries.PushBack(quonPatchConfigEntry())) return false;
    quonPatchConfigEntry& entry = config_->entries[config_->entries.Count() - 1];

    const char *begin, *end;
    if (!value->Token(&begin, &end)) {
        QUON_LOG(4, "Invalid patch config. Missing or invalid keyword value for patch entry.");
        return false;
    }
    entry.name.Assign(begin, static_cast<size_t>(end - begin));
    if (!value->Key(&entry.contentKey)) {
        return EntryError(
            "Invalid patch config. Missing or invalid target C-Key value for patch entry '%s'.",
            entry);
    }
    if (!value->U32(&entry.contentSize)) {
        return EntryError(
            "Invalid patch config. Missing or invalid target C-Size value for patch entry '%s'.",
            entry);
    }
    if (!value->Key(&entry.encodingKey)) {
        return EntryError(
            "Invalid patch config. Missing or invalid target E-Key value for patch entry '%s'.",
            entry);
    }
    if (!value->U32(&entry.encodingSize)) {
        return EntryError(
            "Invalid patch config. Missing or invalid target E-Size value for patch entry '%s'.",
            entry);
    }
    if (!value->Token(&begin, &end)) {
        return EntryError(
            "Invalid patch config. Missing or invalid target E-Spec value for patch entry '%s'.",
            entry);
    }
    entry.eSpec.Assign(begin, static_cast<size_t>(end - begin));
    // At least one patch is required, and the loop below relies on it, since it reads before it
    // tests.
    if (value->AtEnd()) {
        return EntryError("Invalid patch config. Missing entire patch record for patch entry '%s'.",
                          entry);
    }

    // One pass per patch, four tokens each: eight tokens give two records, while five fail in the
    // second pass at the size.
    do {
        quonPatchRecord record{};
        quonKey baseKey, patchKey;
        if (!value->Key(&baseKey)) {
            return EntryError(
                "Invalid patch config. Missing or invalid original E-Key value for patch entry "
                "'%s'.",
                entry);
        }
        if (!value->U32(&record.baseSize)) {
            return EntryError(
                "Invalid patch config. Missing or invalid original C-Size value for patch entry "
                "'%s'.",
                entry);
        }
        if (!value->Key(&patchKey)) {
            return EntryError(
                "Invalid patch config. Missing or invalid P-Key value for patch entry '%s'.",
                entry);
        }
        if (!value->U32(&record.patchSize)) {
            return EntryError(
                "Invalid patch config. Missing or invalid P-Size value for patch entry '%s'.",
                entry);
        }
        memcpy(record.baseKey, baseKey.bytes, sizeof(record.baseKey));
        memcpy(record.patchKey, patchKey.bytes, sizeof(record.patchKey));
        // Patches named by the configuration are stored plain.
        record.patchESpec = "n";
        // A plain patch has the same size encoded and decoded, so one number from the line fills
        // both fields.
        record.patchEncodedSize = record.patchSize;
        record.baseKeySize = 16;
        record.patchKeySize = 16;
        if (!entry.records.PushBack(record)) return false;
    } while (!value->AtEnd());
    return true;
}

bool quonPatchConfigReader::Validate() {
    // Checked only at the end because key and size may come in either order. A key without a size
    // is accepted.
    if (config_->patchManifestSize != 0 && config_->patchManifestKey.IsZero()) {
        QUON_LOG(
            4, "Invalid patch config. Patch size manifest Key is missing, but Size was specified.");
        return false;
    }
    return true;
}
