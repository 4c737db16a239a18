#include "tools/make-build/build_tables.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace make_build {

namespace {

void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool Less(const quonKey& a, const quonKey& b) {
    return memcmp(a.bytes, b.bytes, 16) < 0;
}

std::vector<uint8_t> TagTable(const std::vector<Tag>& tags, uint32_t entries) {
    std::vector<uint8_t> out;
    for (const Tag& t : tags) {
        out.insert(out.end(), t.name.begin(), t.name.end());
        out.push_back(0);
        Put(out, t.type, 2);
        std::vector<uint8_t> bitmap((entries + 7) / 8, 0);
        for (uint32_t e : t.entries)
            if (e < entries) bitmap[e / 8] |= static_cast<uint8_t>(0x80 >> (e % 8));
        out.insert(out.end(), bitmap.begin(), bitmap.end());
    }
    return out;
}

// Entries packed into pages, each page's first key in the page index.
struct Pages {
    std::vector<std::vector<uint8_t>> pages{1};
    std::vector<quonKey> first;
    void Add(const quonKey& key, const std::vector<uint8_t>& entry, uint32_t pageSize) {
        if (pages.back().size() + entry.size() > pageSize) pages.emplace_back();
        if (pages.back().empty()) first.push_back(key);
        pages.back().insert(pages.back().end(), entry.begin(), entry.end());
    }
};

}  // namespace

std::vector<uint8_t> WriteEncodingTable(std::vector<EncodingEntry> entries, uint32_t pageKiB) {
    const uint32_t pageSize = pageKiB * 1024;
    std::vector<std::string> eSpecs;
    std::map<std::string, uint32_t> eSpecIndex;
    for (const EncodingEntry& e : entries) {
        if (eSpecIndex.emplace(e.eSpec, static_cast<uint32_t>(eSpecs.size())).second)
            eSpecs.push_back(e.eSpec);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto& a, auto& b) { return Less(a.cKey, b.cKey); });
    Pages ce;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i && entries[i].cKey == entries[i - 1].cKey) continue;
        std::vector<uint8_t> entry;
        entry.push_back(1);
        Put(entry, entries[i].cSize, 5);
        entry.insert(entry.end(), entries[i].cKey.bytes, entries[i].cKey.bytes + 16);
        entry.insert(entry.end(), entries[i].eKey.bytes, entries[i].eKey.bytes + 16);
        ce.Add(entries[i].cKey, entry, pageSize);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto& a, auto& b) { return Less(a.eKey, b.eKey); });
    Pages es;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i && entries[i].eKey == entries[i - 1].eKey) continue;
        std::vector<uint8_t> entry(entries[i].eKey.bytes, entries[i].eKey.bytes + 16);
        Put(entry, eSpecIndex[entries[i].eSpec], 4);
        Put(entry, entries[i].eSize, 5);
        es.Add(entries[i].eKey, entry, pageSize);
    }
    std::string block;
    for (const std::string& s : eSpecs) block += s + std::string(1, '\0');
    std::vector<uint8_t> out = {'E', 'N', 1, 16, 16};
    Put(out, pageKiB, 2);
    Put(out, pageKiB, 2);
    Put(out, ce.pages.size(), 4);
    Put(out, es.pages.size(), 4);
    out.push_back(0);
    Put(out, block.size(), 4);
    out.insert(out.end(), block.begin(), block.end());
    for (size_t i = 0; i < ce.pages.size(); ++i) {
        const quonKey k = i < ce.first.size() ? ce.first[i] : quonKey{};
        out.insert(out.end(), k.bytes, k.bytes + 16);
        out.insert(out.end(), 16, 0);
    }
    for (auto& p : ce.pages) {
        p.resize(pageSize, 0);
        out.insert(out.end(), p.begin(), p.end());
    }
    for (size_t i = 0; i < es.pages.size(); ++i) {
        const quonKey k = i < es.first.size() ? es.first[i] : quonKey{};
        out.insert(out.end(), k.bytes, k.bytes + 16);
        out.insert(out.end(), 16, 0);
    }
    for (auto& p : es.pages) {
        const size_t used = p.size();
        p.resize(pageSize, 0);
        if (used + 16 + 4 <= pageSize)
            memset(p.data() + used + 16, 0xff, 4);  // end of the page's entries
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<uint8_t> WriteDownloadManifest(const std::vector<DownloadEntry>& entries,
                                           const std::vector<Tag>& tags) {
    std::vector<uint8_t> out = {'D', 'L', 1, 16, 0};
    Put(out, entries.size(), 4);
    Put(out, tags.size(), 2);
    for (const DownloadEntry& e : entries) {
        out.insert(out.end(), e.eKey.bytes, e.eKey.bytes + 16);
        Put(out, e.size, 5);
        out.push_back(e.priority);
    }
    const std::vector<uint8_t> t = TagTable(tags, static_cast<uint32_t>(entries.size()));
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

std::vector<uint8_t> WriteInstallManifest(const std::vector<InstallEntry>& entries,
                                          const std::vector<Tag>& tags) {
    std::vector<uint8_t> out = {'I', 'N', 1, 16};
    Put(out, tags.size(), 2);
    Put(out, entries.size(), 4);
    const std::vector<uint8_t> t = TagTable(tags, static_cast<uint32_t>(entries.size()));
    out.insert(out.end(), t.begin(), t.end());
    for (const InstallEntry& e : entries) {
        out.insert(out.end(), e.path.begin(), e.path.end());
        out.push_back(0);
        out.insert(out.end(), e.cKey.bytes, e.cKey.bytes + 16);
        Put(out, e.size, 4);
    }
    return out;
}

}  // namespace make_build
