#include "quon/src/install_manifest/install_manifest.h"

#include <cstring>

#include "core/zc/zc_log.h"

#define QUON_IN_LOG(severity, ...)                                                           \
    zcLogChannelPrintf("quon", severity,                                                     \
                       "quon/src/install_manifest/install_manifest_binary_reader", __LINE__, \
                       __VA_ARGS__)

namespace {

uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

quonResult quonInstallManifest::ParseHeader() {
    if (size_ < 10) {
        QUON_IN_LOG(4,
                    "Detected truncated install manifest. Only got %u bytes, but minimum header "
                    "size is %u bytes.",
                    static_cast<unsigned>(size_), 10u);
        return QUON_RESULT_DATA_ERROR;
    }
    const uint8_t* d = data_;
    if (d[0] != 'I' || d[1] != 'N') {
        QUON_IN_LOG(4, "Invalid magic string in install manifest.");
        return QUON_RESULT_DATA_ERROR;
    }
    version_ = d[2];
    if (version_ == 0 || version_ > 2) {
        QUON_IN_LOG(4,
                    "Unsupported install manifest version: %u. This client only supports non-zero "
                    "versions <= %u",
                    version_, 2u);
        return QUON_RESULT_DATA_ERROR;
    }
    if (version_ == 2 && size_ < 16) {
        QUON_IN_LOG(4,
                    "Detected truncated install manifest. Only got %u bytes, but minimum header "
                    "size is %u bytes.",
                    static_cast<unsigned>(size_), 16u);
        return QUON_RESULT_DATA_ERROR;
    }
    keySize_ = d[3];
    tagCount_ = static_cast<uint16_t>(d[4] << 8 | d[5]);
    entryCount_ = Be32(d + 6);
    headerSize_ = version_ == 1 ? 10 : 16;
    tail_ = keySize_ + 4u;
    if (version_ == 2) {
        tail_ = d[10];
        flags_ = Be32(d + 11);
    }
    // Selected entries are read field by field, others stepped over by the tail:
    // both must agree, and a key must fit the record's 16 bytes.
    const uint32_t fields = keySize_ + 4u + ((flags_ & 1) ? 4u : 0u) + ((flags_ & 2) ? 1u : 0u);
    if (keySize_ > 16 || tail_ != fields) {
        QUON_IN_LOG(4, "Invalid entry layout in install manifest. Key size: %u Entry tail: %u",
                    keySize_, tail_);
        return QUON_RESULT_DATA_ERROR;
    }
    // Every entry takes at least its NUL and its tail: more entries than that
    // cannot be in the bytes (and would size the selection from a lie).
    if (static_cast<uint64_t>(entryCount_) * (1 + tail_) > size_ - headerSize_) {
        QUON_IN_LOG(
            4, "Detected truncated install manifest. Only got %u bytes, but expected %u bytes.",
            static_cast<unsigned>(size_),
            static_cast<unsigned>(headerSize_ + static_cast<uint64_t>(entryCount_) * (1 + tail_)));
        return QUON_RESULT_DATA_ERROR;
    }
    uint64_t used = 0;
    const quonResult r =
        tags_.Read(d + headerSize_, size_ - headerSize_, tagCount_, entryCount_, &used);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_IN_LOG(
            4, "Detected truncated install manifest. Only got %u bytes, but expected %u bytes.",
            static_cast<unsigned>(size_), static_cast<unsigned>(size_) + 1u);
        return r;
    }
    entriesAt_ = headerSize_ + used;
    return QUON_RESULT_SUCCESS;
}

quonResult quonInstallManifest::ForEachSelectedEntry(Visitor visitor, void* userData) {
    uint64_t at = entriesAt_;
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const uint64_t left = size_ - at;
        const void* nul = left ? memchr(data_ + at, 0, left) : nullptr;
        const uint64_t nameLength = nul ? static_cast<const uint8_t*>(nul) - (data_ + at) : left;
        if (left < nameLength + 1 + tail_) {
            QUON_IN_LOG(
                4, "Detected truncated install manifest. Only got %u bytes, but expected %u bytes.",
                static_cast<unsigned>(size_),
                static_cast<unsigned>(size_ + nameLength + 1 + tail_ - left));
            return QUON_RESULT_DATA_ERROR;
        }
        const bool selected = tags_.BitmapSize() == 0 || tags_.Selected(i);
        if (!selected) {
            at += nameLength + 1 + tail_;
            continue;
        }
        Record r{};
        r.path = reinterpret_cast<const char*>(data_ + at);
        r.pathLength = static_cast<size_t>(nameLength);
        const uint8_t* p = data_ + at + nameLength + 1;
        memcpy(r.key, p, keySize_);
        p += keySize_;
        r.size = Be32(p);
        p += 4;
        if (flags_ & 1) {
            r.value = Be32(p);
            p += 4;
        }
        if (flags_ & 2) {
            r.type = *p++;
            if (r.type >= 10) {
                QUON_IN_LOG(3,
                            "Install manifest does not support the loose file type %u. File type "
                            "will be set to Unknown.",
                            r.type);
                r.type = 1;
            }
        }
        r.index = i;
        at = static_cast<uint64_t>(p - data_);
        if (!visitor(userData, r)) break;
    }
    return QUON_RESULT_SUCCESS;
}
