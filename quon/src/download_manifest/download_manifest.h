#pragma once

#include <cstdint>

#include "quon/src/result.h"
#include "quon/src/tag_table.h"

// The download manifest ("DL"): the build's files by key with sizes,
// priorities and flags, and the tag table that selects them.
class quonDownloadManifest {
public:
    struct Record {
        uint8_t key[16];
        uint64_t size;
        int32_t priority;
        uint32_t value;
        uint32_t flags;
        uint32_t index;
    };
    typedef bool (*Visitor)(void* userData, const Record& record);

    // The data must outlive the manifest.
    quonDownloadManifest(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    quonResult ParseHeader();
    quonResult ForEachSelectedEntry(const char* query, Visitor visitor, void* userData);

    uint32_t EntryCount() const { return entryCount_; }
    uint8_t KeySize() const { return keySize_; }
    quonTagTable& Tags() { return tags_; }

private:
    const uint8_t* data_;
    uint64_t size_;
    uint8_t version_ = 0;
    uint8_t keySize_ = 0;
    bool hasValue_ = false;
    uint32_t entryCount_ = 0;
    uint16_t tagCount_ = 0;
    uint8_t flagBytes_ = 0;
    uint8_t basePriority_ = 0;
    uint32_t headerSize_ = 0;
    uint32_t entrySize_ = 0;
    quonTagTable tags_;
};
