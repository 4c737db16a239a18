/*
 * Turns the "key = value" lines of a build configuration into a quonBuildConfig and checks that
 * the result is consistent. The base reader splits the text and hands each pair to OnKeyValue,
 * which picks a handler by exact name or by prefix; the handlers take tokens from a value cursor
 * and write straight into the record. A false return ends the parse and leaves what was already
 * stored. After the last line, Validate checks the rules that span several keys and fills
 * installInEffect. Parsing does not clear the record first, so Reset must come before a record is
 * reused.
 */
#include "quon/src/config/build_config.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"

namespace {

// Upper bounds for the numbered keys, so that a hostile number cannot make the
// reader allocate gigabytes of empty entries.
constexpr uint32_t kMaxFileManifests = 65536;
// Layout numbers start at 0, so 255 is the highest one accepted. Manifest numbers start at 1, so
// 65536 itself still passes.
constexpr uint32_t kMaxKeyLayouts = 256;

// Ties a key name to the field it fills. The member pointer is applied to config_ at lookup, so
// one constant table serves any record.
struct NamedEntry {
    const char* name;
    quonConfigKeyEntry quonBuildConfig::*member;
};

// Row order does not matter, although "install" is a prefix of "install-high-ver": a prefix match
// with an unknown rest moves on to the next row. installInEffect has no row because Validate
// computes it.
constexpr NamedEntry kNamedEntries[] = {
    {"download", &quonBuildConfig::download},
    {"install", &quonBuildConfig::install},
    {"install-high-ver", &quonBuildConfig::installHighVer},
    {"size", &quonBuildConfig::size},
    {"encoding", &quonBuildConfig::encoding},
    {"vfs-root", &quonBuildConfig::vfsRoot},
    {"patch-index", &quonBuildConfig::patchIndex},
    {"build-file-db", &quonBuildConfig::buildFileDb},
};

// Keys are ranges inside the config text with no terminating zero, and the '%.*s' format takes its
// length as an int.
int KeyLength(const char* begin, const char* end) {
    return static_cast<int>(end - begin);
}

// Reads the decimal digits at [*p, end) as an unsigned number; false when there
// is no digit or it does not fit.
bool ReadDigits(const char** p, const char* end, uint64_t* value) {
    const char* start = *p;
    uint64_t n = 0;
    while (*p < end && **p >= '0' && **p <= '9') {
        uint64_t digit = static_cast<uint64_t>(**p - '0');
        // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a digit 5 still
        // fits and gives UINT64_MAX, while a digit 6 lowers the limit to ...160 and is refused.
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
        ++*p;
    }
    *value = n;
    // The pointer has moved only if there was a digit. It now stands on the first non-digit, where
    // the callers look for a suffix or the end of the key.
    return *p > start;
}

// Returns false in every case, so a caller can write "parse || InvalidValue(...)" and log only
// when the parse fails.
bool InvalidValue(const char* key, const char* keyEnd) {
    QUON_LOG(4, "Invalid build config. Missing or invalid value for key '%.*s'.",
             KeyLength(key, keyEnd), key);
    return false;
}

}  // namespace

quonConfigKeyEntry::quonConfigKeyEntry() : eSpec(quonGetPersistentAllocator()) {}

// Repeats the defaults of the class by hand, so a new field has to be added here and in CopyFrom
// as well.
void quonConfigKeyEntry::Reset() {
    contentKey = quonKey{};
    contentSize = 0;
    encodingKey = quonKey{};
    encodingSize = 0;
    eSpec.Clear();
}

// Declaring the move constructor removes the implicit copy operations, so copies of an entry are
// made here, with the text assigned by pointer and length.
void quonConfigKeyEntry::CopyFrom(const quonConfigKeyEntry& other) {
    contentKey = other.contentKey;
    contentSize = other.contentSize;
    encodingKey = other.encodingKey;
    encodingSize = other.encodingSize;
    eSpec.Assign(other.eSpec.CStr(), other.eSpec.Length());
}

quonBuildConfig::quonBuildConfig()
    : keyLayouts(quonGetPersistentAllocator()),
      fileManifests(quonGetPersistentAllocator()),
      partialPriority(quonGetPersistentAllocator()),
      chunks(quonGetPersistentAllocator()),
      otherBuildLines(quonGetPersistentAllocator()) {}

// Has to cover each field of the record: one left out would carry its value from the previous
// build into the next parse.
void quonBuildConfig::Reset() {
    patchManifestKey = quonKey{};
    patchManifestSize = 0;
    patchConfigKey = quonKey{};
    rootKey = quonKey{};
    // The list holds addresses because entries cannot be copied. installInEffect is in it although
    // no key sets it, since an earlier Validate may have filled it.
    for (quonConfigKeyEntry* entry : {&download, &installInEffect, &install, &installHighVer, &size,
                                      &encoding, &vfsRoot, &patchIndex, &buildFileDb}) {
        entry->Reset();
    }
    keyLayoutIndexBits = 0;
    keyLayouts.Release();
    fileManifests.Release();
    partialPriority.Release();
    chunks.Clear();
    otherBuildLines.Release();
    clientVersion = kQuonVersionUnset;
    unsetFlag = false;
    useHardLinks = false;
}

// Tests run from the specific to the general, because several prefixes overlap; moving a prefix
// test up changes which handler gets a key. Values with a fixed number of tokens are read from the
// front, and extra tokens are not looked at.
bool quonBuildConfigReader::OnKeyValue(const char* key, const char* keyEnd, const char* valueBegin,
                                       const char* valueEnd) {
    quonConfigValueCursor value(valueBegin, valueEnd);

    if (quonConfigKeyIs(key, keyEnd, "root")) {
        return value.Key(&config_->rootKey) || InvalidValue(key, keyEnd);
    }
    if (quonConfigKeyIs(key, keyEnd, "patch")) {
        return value.Key(&config_->patchManifestKey) || InvalidValue(key, keyEnd);
    }
    if (quonConfigKeyIs(key, keyEnd, "patch-size")) {
        return value.U32(&config_->patchManifestSize) || InvalidValue(key, keyEnd);
    }
    if (quonConfigKeyIs(key, keyEnd, "patch-config")) {
        return value.Key(&config_->patchConfigKey) || InvalidValue(key, keyEnd);
    }
    // For "install-high-ver-size" the "install" row matches as a prefix, but the rest
    // "-high-ver-size" is no known suffix, so the loop goes on. The "install-high-ver" row then
    // leaves "-size" and the sizes are read.
    for (const NamedEntry& named : kNamedEntries) {
        quonConfigKeyEntry* entry = &(config_->*named.member);
        size_t n = strlen(named.name);
        if (!quonConfigKeyStartsWith(key, keyEnd, named.name)) continue;
        if (key + n == keyEnd) return OnEntryKeys(entry, key, keyEnd, &value);
        if (quonConfigKeyIs(key + n, keyEnd, "-size")) {
            return OnEntrySizes(entry, key, keyEnd, &value);
        }
        // Of the named entries only vfs-root takes an encoding specifier here. A key such as
        // "encoding-espec" matches nothing further down and is ignored.
        if (entry == &config_->vfsRoot && quonConfigKeyIs(key + n, keyEnd, "-espec")) {
            return OnEntryESpec(entry, key, keyEnd, &value);
        }
    }
    // Has to follow the table loop: "vfs-root" also starts with "vfs-" and would be refused here
    // for having no number.
    if (quonConfigKeyStartsWith(key, keyEnd, "vfs-")) return OnFileManifest(key, keyEnd, &value);
    // Has to precede the "key-layout-" prefix test, which would take "index-bits" for a malformed
    // number.
    if (quonConfigKeyIs(key, keyEnd, "key-layout-index-bits")) {
        return value.U8(&config_->keyLayoutIndexBits) || InvalidValue(key, keyEnd);
    }
    if (quonConfigKeyStartsWith(key, keyEnd, "key-layout-")) {
        return OnKeyLayout(key, keyEnd, &value);
    }
    if (quonConfigKeyStartsWith(key, keyEnd, "chunk-")) return OnChunk(key, keyEnd, &value);
    if (quonConfigKeyIs(key, keyEnd, "build-partial-priority")) return OnPartialPriority(&value);
    if (quonConfigKeyIs(key, keyEnd, "client-version")) {
        const char *begin, *end;
        value.Rest(&begin, &end);
        quonVersion version;
        bool error = false;
        quonParseVersion(begin, static_cast<size_t>(end - begin), &version, &error);
        if (error) return InvalidValue(key, keyEnd);
        // Stored only after the error check, so a version that does not parse leaves the earlier
        // one in place.
        config_->clientVersion = version;
        return true;
    }
    if (quonConfigKeyIs(key, keyEnd, "no-frame-encoding")) {
        bool flag = false;
        if (!value.Bool(&flag)) return false;
        // The flag only supplies a version when none is set yet. A client-version line further
        // down still overwrites 3.0.0, so the explicit version wins in either order.
        if (flag && !quonVersion::IsSet(config_->clientVersion)) {
            config_->clientVersion = quonVersion{3, 0, 0};
        }
        return true;
    }
    if (quonConfigKeyIs(key, keyEnd, "feature-use-hardlinks")) {
        if (value.Bool(&config_->useHardLinks)) return true;
        QUON_LOG(4, "Invalid build config. Malformed hard link entry.");
        return false;
    }
    // Catches the "build-" keys not handled above, so it must stay below build-file-db and
    // build-partial-priority. The length test drops a bare "build-", which has nothing after its
    // six characters.
    if (quonConfigKeyStartsWith(key, keyEnd, "build-") && keyEnd - key > 6) {
        return OnOtherBuildLine(key, keyEnd, valueBegin, valueEnd);
    }
    return true;  // unknown keys are ignored
}

// Both keys are required, content key first. If the second is bad, the first has already been
// written to the entry, but the parse then fails as a whole.
bool quonBuildConfigReader::OnEntryKeys(quonConfigKeyEntry* entry, const char* key,
                                        const char* keyEnd, quonConfigValueCursor* value) {
    if (!value->Key(&entry->contentKey)) {
        QUON_LOG(4, "Invalid build config. Missing or invalid C-Key value for manfiest key '%.*s'.",
                 KeyLength(key, keyEnd), key);
        return false;
    }
    if (!value->Key(&entry->encodingKey)) {
        QUON_LOG(4, "Invalid build config. Missing or invalid E-Key value for manfiest key '%.*s'.",
                 KeyLength(key, keyEnd), key);
        return false;
    }
    return true;
}

// Reads content size, then encoding size. It does not look at the keys, because the size line may
// come before the key line; Validate compares them at the end.
bool quonBuildConfigReader::OnEntrySizes(quonConfigKeyEntry* entry, const char* key,
                                         const char* keyEnd, quonConfigValueCursor* value) {
    if (!value->U32(&entry->contentSize)) {
        QUON_LOG(4,
                 "Invalid build config. Missing or invalid C-Size value for manfiest key '%.*s'.",
                 KeyLength(key, keyEnd), key);
        return false;
    }
    if (!value->U32(&entry->encodingSize)) {
        QUON_LOG(4,
                 "Invalid build config. Missing or invalid E-Size value for manfiest key '%.*s'.",
                 KeyLength(key, keyEnd), key);
        return false;
    }
    return true;
}

// Takes the rest of the line rather than one token, so a specifier containing spaces is kept
// whole.
bool quonBuildConfigReader::OnEntryESpec(quonConfigKeyEntry* entry, const char* key,
                                         const char* keyEnd, quonConfigValueCursor* value) {
    const char *begin, *end;
    value->Rest(&begin, &end);
    if (begin == end) {
        QUON_LOG(4,
                 "Invalid build config. Missing or invalid E-Spec value for manifest key '%.*s'.",
                 KeyLength(key, keyEnd), key);
        return false;
    }
    entry->eSpec.Assign(begin, static_cast<size_t>(end - begin));
    return true;
}

bool quonBuildConfigReader::OnFileManifest(const char* key, const char* keyEnd,
                                           quonConfigValueCursor* value) {
    const char* p = key + 4;
    uint64_t n = 0;
    // The number is checked before the suffix, so "vfs-0-other" is an error while "vfs-3-other" is
    // merely ignored below.
    if (!ReadDigits(&p, keyEnd, &n) || n == 0 || n > kMaxFileManifests) {
        QUON_LOG(4,
                 "Invalid build config. VFS manifest entry has malformed identifier, expected "
                 "'vfs-<number>'.");
        return false;
    }
    enum { kKeys, kSizes, kESpec } kind;
    if (p == keyEnd) {
        kind = kKeys;
    } else if (quonConfigKeyIs(p, keyEnd, "-size")) {
        kind = kSizes;
    } else if (quonConfigKeyIs(p, keyEnd, "-espec")) {
        kind = kESpec;
    } else {
        // Returning before the Resize means an ignored key does not touch the array.
        return true;  // another suffix: ignored
    }
    if (!config_->fileManifests.Resize(n)) return false;
    // Manifest numbers start at 1 and array slots at 0: "vfs-3" and "vfs-3-size" both fill slot 2.
    // Zero was refused above, so n - 1 cannot wrap.
    quonConfigKeyEntry* entry = &config_->fileManifests[n - 1];
    switch (kind) {
        case kKeys:
            return OnEntryKeys(entry, key, keyEnd, value);
        case kSizes:
            return OnEntrySizes(entry, key, keyEnd, value);
        default:
            return OnEntryESpec(entry, key, keyEnd, value);
    }
}

bool quonBuildConfigReader::OnKeyLayout(const char* key, const char* keyEnd,
                                        quonConfigValueCursor* value) {
    const char* p = key + strlen("key-layout-");
    uint64_t n = 0;
    // Unlike the manifests, a layout key may have no suffix, so digits must run to the end of the
    // key. Zero is valid: "key-layout-0" fills slot 0.
    if (!ReadDigits(&p, keyEnd, &n) || p != keyEnd || n >= kMaxKeyLayouts) {
        QUON_LOG(4,
                 "Invalid build config. Key layout has malformed identifier, expected "
                 "'key-layout-<number>'.");
        return false;
    }
    if (!config_->keyLayouts.Resize(n + 1)) return false;
    quonKeyLayout* layout = &config_->keyLayouts[n];
    const unsigned number = static_cast<unsigned>(n);
    // The four values are positional: chunk bits, archive bits, offset bits, alignment. The first
    // three must fit in 8 bits and the last in 32.
    if (!value->U8(&layout->chunkBits)) {
        QUON_LOG(4,
                 "Invalid build config. Missing or invalid Chunk Bits value for static layout key "
                 "'%s-%u'.",
                 "key-layout", number);
        return false;
    }
    if (!value->U8(&layout->archiveBits)) {
        QUON_LOG(
            4,
            "Invalid build config. Missing or invalid Archive Bits value for static layout key "
            "'%s-%u'.",
            "key-layout", number);
        return false;
    }
    if (!value->U8(&layout->offsetBits)) {
        QUON_LOG(4,
                 "Invalid build config. Missing or invalid Offset Bits value for static layout key "
                 "'%s-%u'.",
                 "key-layout", number);
        return false;
    }
    if (!value->U32(&layout->alignment)) {
        QUON_LOG(4,
                 "Invalid build config. Missing or invalid Alignment value for static layout key "
                 "'%s-%u'.",
                 "key-layout", number);
        return false;
    }
    return true;
}

bool quonBuildConfigReader::OnChunk(const char* key, const char* keyEnd,
                                    quonConfigValueCursor* value) {
    const char* p = key + strlen("chunk-");
    uint64_t chunk = 0;
    if (!ReadDigits(&p, keyEnd, &chunk)) {
        QUON_LOG(4,
                 "Invalid build config. Chunk entry has malformed identifier, expected "
                 "'chunk-<number>'.");
        return false;
    }
    // A chunk number seen before keeps its list, so repeated lines add up: "chunk-7 = 0 3"
    // followed by "chunk-7 = 5" gives 0, 3, 5.
    auto* found = config_->chunks.Find(chunk);
    if (found == nullptr) {
        found =
            config_->chunks.Insert(chunk, zcArray<uint64_t>(quonGetPersistentAllocator())).entry;
        if (found == nullptr) return false;
    }
    zcArray<uint64_t>* archives = &found->value;
    uint64_t archive = 0;
    // The body runs before the end test, so a chunk without a single archive number is an error
    // rather than an empty list.
    do {
        if (!value->U64(&archive)) {
            QUON_LOG(4,
                     "Invalid build config. Missing or invalid archives for chunk key '%s-%llu'.",
                     "chunk", static_cast<unsigned long long>(chunk));
            return false;
        }
        if (!archives->PushBack(archive)) return false;
    } while (!value->AtEnd());
    return true;
}

bool quonBuildConfigReader::OnPartialPriority(quonConfigValueCursor* value) {
    const char *begin, *end;
    while (value->Token(&begin, &end)) {
        // Each token has the form <key>:<size>. The search is limited to the token, so a colon in
        // a later token cannot be picked up by mistake.
        const char* colon = static_cast<const char*>(memchr(begin, ':', end - begin));
        if (!colon) {
            QUON_LOG(4, "Invalid build config. Malformed partial priority entry.");
            return false;
        }
        quonPartialPriorityEntry entry;
        if (!quonParseKeyText(begin, static_cast<size_t>(colon - begin), &entry.contentKey)) {
            QUON_LOG(4, "Invalid build config. Bad partial priority key.");
            return false;
        }
        // An empty size, as in "<key>:", fails here because the number parser refuses an empty
        // range.
        if (!quonConfigParseU32(colon + 1, end, &entry.size)) {
            QUON_LOG(4, "Invalid build config. Bad partial priority size.");
            return false;
        }
        // Appending keeps the entries in the order of the text, across repeated lines too.
        if (!config_->partialPriority.PushBack(entry)) return false;
    }
    return true;
}

// Appends one zero-terminated string to a shared buffer, so the strings lie back to back and are
// walked by their terminators. For key "build-uid" and value "w3" it adds 9 + 3 + 2 + 1 = 15
// characters.
bool quonBuildConfigReader::OnOtherBuildLine(const char* key, const char* keyEnd,
                                             const char* valueBegin, const char* valueEnd) {
    zcArray<char>& lines = config_->otherBuildLines;
    const size_t keyLength = static_cast<size_t>(keyEnd - key);
    const size_t valueLength = static_cast<size_t>(valueEnd - valueBegin);
    const size_t start = lines.Count();
    if (!lines.Resize(start + keyLength + 3 + valueLength + 1)) return false;
    // Taken after the Resize, since growing the array may move its storage.
    char* out = lines.Data() + start;
    memcpy(out, key, keyLength);
    memcpy(out + keyLength, " = ", 3);
    memcpy(out + keyLength + 3, valueBegin, valueLength);
    out[keyLength + 3 + valueLength] = 0;
    return true;
}

// Runs once all lines are in, because keys may come in any order. It also writes to the record:
// installInEffect holds this build's choice only after this step.
bool quonBuildConfigReader::Validate() {
    struct SizeCheck {
        const quonConfigKeyEntry* entry;
        const char* contentMessage;
        const char* encodingMessage;
    };
    // A size without its key is an error, while a key without a size passes. Zero stands for "not
    // given" in both tests, so an explicit size of 0 is not noticed.
    auto check = [](const SizeCheck& c) {
        if (c.entry->contentSize != 0 && c.entry->contentKey.IsZero()) {
            QUON_LOG(4, "%s", c.contentMessage);
            return false;
        }
        if (c.entry->encodingSize != 0 && c.entry->encodingKey.IsZero()) {
            QUON_LOG(4, "%s", c.encodingMessage);
            return false;
        }
        return true;
    };
    if (!check(
            {&config_->download,
             "Invalid build config. Download manifest C-Key is missing, but C-Size was specified.",
             "Invalid build config. Download manifest E-Key is missing, but E-Size was "
             "specified."}) ||
        !check(
            {&config_->size,
             "Invalid build config. Size manifest C-Key is missing, but C-Size was specified.",
             "Invalid build config. Size manifest E-Key is missing, but E-Size was specified."})) {
        return false;
    }
    // The high-version entry wins as soon as it has a content key, and the entry is copied whole,
    // never mixed field by field. The check below therefore applies to the chosen entry alone.
    config_->installInEffect.CopyFrom(
        config_->installHighVer.contentKey.IsZero() ? config_->install : config_->installHighVer);
    if (!check(
            {&config_->installInEffect,
             "Invalid build config. Install manifest C-Key is missing, but C-Size was specified.",
             "Invalid build config. Install manifest E-Key is missing, but E-Size was "
             "specified."})) {
        return false;
    }
    if (config_->keyLayoutIndexBits != 0 && config_->keyLayouts.Empty()) {
        QUON_LOG(4, "Invalid build config. Static key layouts are missing.");
        return false;
    }
    // Complete means both keys and both sizes are present and nonzero, so an entry needs its
    // "-size" line as well.
    auto complete = [](const quonConfigKeyEntry& e) {
        return !e.contentKey.IsZero() && !e.encodingKey.IsZero() && e.contentSize != 0 &&
               e.encodingSize != 0;
    };
    // One of the two is enough: a build with a full encoding entry passes without vfs-root, and
    // the other way round.
    if (complete(config_->vfsRoot) || complete(config_->encoding)) return true;
    QUON_LOG(4,
             "Invalid build config. Root file manifest (vfs-root) and encoding table are missing.");
    return false;
}
