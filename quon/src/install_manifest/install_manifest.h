#pragma once

#include <cstddef>
#include <cstdint>

#include "quon/src/result.h"
#include "quon/src/tag_table.h"

// The install manifest ("IN"): the loose files of a build by path, with
// keys, sizes and (version 2) a loose-file type, and the tag table that
// selects them.
class quonInstallManifest {
public:
    struct Record {
        const char* path;   // into the manifest data
        size_t pathLength;  // its bytes before the NUL
        uint8_t key[16];
        uint64_t size;
        uint32_t index;
        uint32_t value;
        uint8_t type;
    };
    typedef bool (*Visitor)(void* userData, const Record& record);

    // The data must outlive the manifest.
    quonInstallManifest(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    quonResult ParseHeader();
    // The selection must be made first (Tags().SelectEntries).
    quonResult ForEachSelectedEntry(Visitor visitor, void* userData);

    uint32_t EntryCount() const { return entryCount_; }
    uint8_t KeySize() const { return keySize_; }
    quonTagTable& Tags() { return tags_; }

private:
    const uint8_t* data_;
    uint64_t size_;
    uint8_t version_ = 0;
    uint32_t headerSize_ = 0;
    uint8_t keySize_ = 0;
    uint32_t entryCount_ = 0;
    uint32_t tail_ = 0;  // bytes after the name's NUL
    uint16_t tagCount_ = 0;
    uint64_t entriesAt_ = 0;
    uint32_t flags_ = 0;
    quonTagTable tags_;
};
