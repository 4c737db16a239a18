#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "quon/src/key.h"

// The per-key part of a preservation set: for each key the container keeps
// for the preserved builds, how many builds use it and its flags.
class quonExtractKeyTable {
public:
    static constexpr uint32_t kFlagExtractable = 0x10;

    void Add(const quonKey& key, uint32_t buildCount, uint32_t flags) {
        entries_[Text(key)] = Entry{buildCount, flags};
    }
    bool Contains(const quonKey& key) const { return entries_.count(Text(key)) != 0; }
    // More than one build uses the key.
    bool IsShared(const quonKey& key) const {
        auto it = entries_.find(Text(key));
        return it != entries_.end() && it->second.buildCount > 1;
    }
    bool TestFlag(const quonKey& key, uint32_t flag) const {
        auto it = entries_.find(Text(key));
        return it != entries_.end() && (it->second.flags & flag) != 0;
    }

private:
    struct Entry {
        uint32_t buildCount;
        uint32_t flags;
    };
    static std::string Text(const quonKey& key) {
        return std::string(reinterpret_cast<const char*>(key.bytes), 16);
    }
    std::unordered_map<std::string, Entry> entries_;
};
