/*
 * Reads a big-endian manifest in place: a header, then entries of one fixed size, then the tag
 * table. ParseHeader works out where each part lies and checks that the data holds them all.
 * ForEachSelectedEntry relies on those checks and reads entries without testing bounds again, so
 * it may only follow a successful ParseHeader.
 */
#include "quon/src/download_manifest/download_manifest.h"

#include <cstring>

#include "core/zc/zc_log.h"

#define QUON_DL_LOG(...)                                                                        \
    zcLogChannelPrintf("quon", 4, "quon/src/download_manifest/download_manifest_binary_reader", \
                       __LINE__, __VA_ARGS__)

quonResult quonDownloadManifest::ParseHeader() {
    // The shortest header, that of version 1, has 11 bytes. This covers the reads of d[0] to
    // d[10]; the longer headers are checked once the version is known.
    if (size_ <= 10) {
        QUON_DL_LOG(
            "Detected truncated download manifest. Only got %u bytes, but minimum header size is "
            "%u bytes.",
            static_cast<unsigned>(size_), 11u);
        return QUON_RESULT_DATA_ERROR;
    }
    const uint8_t* d = data_;
    if (d[0] != 'D' || d[1] != 'L') {
        QUON_DL_LOG("Invalid magic string in download manifest.");
        return QUON_RESULT_DATA_ERROR;
    }
    version_ = d[2];
    if (version_ == 0 || version_ > 3) {
        QUON_DL_LOG(
            "Unsupported download manifest version: %u. This client only supports non-zero "
            "versions <= %u",
            version_, 3u);
        return QUON_RESULT_DATA_ERROR;
    }
    // Version 2 adds the number of flag bytes at offset 11, version 3 the base priority at offset
    // 12.
    headerSize_ = version_ == 1 ? 11 : version_ == 2 ? 12 : 16;
    if (size_ < headerSize_) {
        QUON_DL_LOG(
            "Detected truncated download manifest. Only got %u bytes, but minimum header size is "
            "%u bytes.",
            static_cast<unsigned>(size_), headerSize_);
        return QUON_RESULT_DATA_ERROR;
    }
    keySize_ = d[3];
    hasValue_ = d[4] != 0;
    entryCount_ = static_cast<uint32_t>(d[5]) << 24 | static_cast<uint32_t>(d[6]) << 16 |
                  static_cast<uint32_t>(d[7]) << 8 | d[8];
    tagCount_ = static_cast<uint16_t>(d[9] << 8 | d[10]);
    flagBytes_ = version_ >= 2 ? d[11] : 0;
    basePriority_ = version_ >= 3 ? d[12] : 0;
    // The flag bytes are gathered into the record's 32-bit flags, which hold four.
    if (flagBytes_ > 4) {
        QUON_DL_LOG("Unsupported number of flag bytes in download manifest: %u", flagBytes_);
        return QUON_RESULT_DATA_ERROR;
    }
    if (keySize_ > 16) {
        // A key wider than the record's 16 bytes cannot be handed on.
        QUON_DL_LOG("Unsupported key size in download manifest: %u", keySize_);
        return QUON_RESULT_DATA_ERROR;
    }
    // An entry is the key, a 5-byte size, a priority byte, the optional 4-byte value and the flag
    // bytes. A 16-byte key with a value and one flag byte gives 16 + 6 + 4 + 1 = 27.
    entrySize_ = keySize_ + 6u + (hasValue_ ? 4u : 0u) + flagBytes_;
    // Computed in 64 bits, as the entry count times the entry size can exceed 32.
    const uint64_t tagsAt = headerSize_ + static_cast<uint64_t>(entryCount_) * entrySize_;
    uint64_t used = 0;
    // The offset is compared first because size_ - tagsAt is unsigned and would wrap for a tag
    // table that starts past the end.
    const quonResult r = tagsAt <= size_
                             ? tags_.Read(d + tagsAt, size_ - tagsAt, tagCount_, entryCount_, &used)
                             : static_cast<quonResult>(QUON_RESULT_DATA_ERROR);
    if (r != QUON_RESULT_SUCCESS || size_ < tagsAt + used) {
        const uint64_t expected = tagsAt + used + (r != QUON_RESULT_SUCCESS ? 1 : 0);
        QUON_DL_LOG(
            "Detected truncated download manifest. Only got %u bytes, but expected %u bytes.",
            static_cast<unsigned>(size_), static_cast<unsigned>(expected));
        return QUON_RESULT_DATA_ERROR;
    }
    return QUON_RESULT_SUCCESS;
}

// Hands the selected entries to the visitor in file order. A visitor that answers false ends the
// walk, which still counts as success.
quonResult quonDownloadManifest::ForEachSelectedEntry(const char* query, Visitor visitor,
                                                      void* userData) {
    if (visitor == nullptr) return QUON_RESULT_SUCCESS;
    tags_.SelectEntries(query);
    for (uint32_t i = 0; i < entryCount_; ++i) {
        if (tags_.BitmapSize() && !tags_.Selected(i)) continue;
        const uint8_t* e = data_ + headerSize_ + static_cast<uint64_t>(i) * entrySize_;
        // Zeroed, so a key shorter than 16 bytes is padded with zeros and a value or flags the
        // manifest lacks read as 0.
        Record r{};
        memcpy(r.key, e, keySize_);
        const uint8_t* p = e + keySize_;
        r.size = 0;
        for (int b = 0; b < 5; ++b) r.size = r.size << 8 | p[b];
        // The result is signed: a stored 3 with a base of 5 gives -2.
        r.priority = static_cast<int32_t>(p[5]) - basePriority_;
        p += 6;
        if (hasValue_) {
            r.value = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                      static_cast<uint32_t>(p[2]) << 8 | p[3];
            p += 4;
        }
        for (uint32_t b = 0; b < flagBytes_; ++b) r.flags = r.flags << 8 | p[b];
        r.index = i;
        if (!visitor(userData, r)) break;
    }
    return QUON_RESULT_SUCCESS;
}
