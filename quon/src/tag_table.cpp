/*
 * Parses a table of named tags, each with a type and a bitmap of entries, and works out which
 * entries a query selects. Read comes before SelectEntries, which ORs one bitmap per ':' group
 * into selection_; SelectGroup builds each of these by combining the types with AND. The tags keep
 * pointers into the bytes given to Read, so those must outlive the use of the table.
 */
#include "quon/src/tag_table.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/zc/zc_log.h"

#define QUON_TAG_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, "quon/src/tag_table", __LINE__, __VA_ARGS__)

void quonBitmapOr(uint8_t* out, const uint8_t* in, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) out[i] |= in[i];
}

void quonBitmapAnd(uint8_t* out, const uint8_t* in, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) out[i] &= in[i];
}

quonResult quonTagTable::Read(const uint8_t* data, uint64_t size, uint32_t tagCount,
                              uint32_t entryCount, uint64_t* used) {
    types_.clear();
    entryCount_ = entryCount;
    tagCount_ = tagCount;
    // Rounds up to whole bytes, so 10 entries take 2. The sum is 64-bit because a count near the
    // 32-bit limit would wrap.
    bitmapSize_ = static_cast<uint32_t>((static_cast<uint64_t>(entryCount) + 7) / 8);
    uint64_t at = 0;
    for (uint32_t t = 0; t < tagCount; ++t) {
        const void* nul = at < size ? memchr(data + at, 0, size - at) : nullptr;
        if (nul == nullptr) return QUON_RESULT_DATA_ERROR;
        const uint64_t nameLength = static_cast<const uint8_t*>(nul) - (data + at);
        const uint64_t typeAt = at + nameLength + 1;
        // Must come before the type and bitmap are touched. With 10 entries and the name "abc" at
        // 0, the type is at 4, the bitmap at 6 and the next tag at 8.
        if (typeAt + 2 + bitmapSize_ > size) return QUON_RESULT_DATA_ERROR;
        const uint32_t type = static_cast<uint32_t>(data[typeAt]) << 8 | data[typeAt + 1];
        if (type == 0 || type == 0xFFFF) return QUON_RESULT_DATA_ERROR;
        Tag tag{t, reinterpret_cast<const char*>(data + at), static_cast<uint32_t>(nameLength),
                data + typeAt + 2};
        auto it = std::find_if(types_.begin(), types_.end(),
                               [type](const auto& e) { return e.first == type; });
        if (it == types_.end()) {
            types_.push_back({type, {tag}});
        } else {
            it->second.push_back(tag);
        }
        at = typeAt + 2 + bitmapSize_;
    }
    selection_.assign(bitmapSize_, 0);
    *used = at;
    return QUON_RESULT_SUCCESS;
}

// Within a selecting type the named tags are ORed: bitmaps 0011 and 0110 give 0111 with both
// named, but 0010 with none. In an excluding type each tag not named removes its entries. Spare
// bits of the last byte can end up set, so only the first entryCount_ bits mean anything.
void quonTagTable::SelectGroup(const std::vector<uint32_t>& names,
                               std::vector<uint8_t>* out) const {
    out->assign(bitmapSize_, 0xFF);
    std::vector<uint8_t> any(bitmapSize_);
    std::vector<uint8_t> inverse(bitmapSize_);
    for (const auto& [type, tags] : types_) {
        auto named = [&](const Tag& t) {
            return std::find(names.begin(), names.end(), t.index) != names.end();
        };
        if (type < kExcludingTypes) {
            const bool anyNamed = std::any_of(tags.begin(), tags.end(), named);
            if (anyNamed) {
                // The buffer is shared by all types, so the entries of the previous one must be
                // cleared first.
                std::fill(any.begin(), any.end(), 0);
                for (const Tag& t : tags)
                    if (named(t)) quonBitmapOr(any.data(), t.bitmap, bitmapSize_);
                quonBitmapAnd(out->data(), any.data(), bitmapSize_);
            } else {
                // Naming none of a selecting type keeps only entries that carry all its tags.
                for (const Tag& t : tags) quonBitmapAnd(out->data(), t.bitmap, bitmapSize_);
            }
        } else {
            for (const Tag& t : tags) {
                if (named(t)) continue;
                for (uint32_t i = 0; i < bitmapSize_; ++i)
                    inverse[i] = static_cast<uint8_t>(~t.bitmap[i]);
                quonBitmapAnd(out->data(), inverse.data(), bitmapSize_);
            }
        }
    }
}

quonResult quonTagTable::SelectEntries(const char* query) {
    if (entryCount_ == 0) return QUON_RESULT_SUCCESS;
    if (tagCount_ == 0) {
        QUON_TAG_LOG(3, "The tag table is empty, all entries will be selected.");
        std::fill(selection_.begin(), selection_.end(), 0xFF);
        return QUON_RESULT_SUCCESS;
    }
    if (query == nullptr || query[0] == '\0') {
        // No query counts as one group without names, which is not the same as selecting
        // everything.
        SelectGroup({}, &selection_);
        return QUON_RESULT_SUCCESS;
    }
    QUON_TAG_LOG(2, "Selecting entries for tag query %s", query);
    std::fill(selection_.begin(), selection_.end(), 0);
    std::vector<uint8_t> group;
    const std::string text = query;
    size_t start = 0;
    // "a,b:c" runs twice, with {a, b} and with {c}. An empty group at the front or in the middle,
    // as in "a::c", adds what a null query would select.
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (start == text.size() && start != 0 && text[start - 1] == ':')
            break;  // a ':' at the end adds no group
        std::vector<uint32_t> names;
        size_t at = start;
        while (at < end) {
            // Without a further separator the search gives npos, the largest value, and min picks
            // the end of the group.
            const size_t nameEnd = std::min(end, text.find_first_of(" \t\n\v\f\r,?", at));
            if (nameEnd > at) {
                const std::string name = text.substr(at, nameEnd - at);
                bool found = false;
                // Names match exactly, by length and bytes. The search ends at the first hit, so
                // of two tags with the same name only the one met first is named.
                for (const auto& [type, tags] : types_) {
                    for (const Tag& t : tags) {
                        if (t.nameLength == name.size() &&
                            memcmp(t.name, name.data(), name.size()) == 0) {
                            names.push_back(t.index);
                            found = true;
                            break;
                        }
                    }
                    if (found) break;
                }
                if (!found)
                    QUON_TAG_LOG(1, "Unknown tag '%s' found in query, ignoring.", name.c_str());
            }
            at = nameEnd + 1;
        }
        // A group whose names are all unknown arrives here empty and selects like a null query.
        SelectGroup(names, &group);
        quonBitmapOr(selection_.data(), group.data(), bitmapSize_);
        start = end + 1;
    }
    return QUON_RESULT_SUCCESS;
}
