#pragma once

// The tables of a build as the client reads them: the encoding table ("EN"),
// the download manifest ("DL") and the install manifest ("IN") with their
// tag tables.

#include <cstdint>
#include <string>
#include <vector>

#include "quon/src/key.h"

namespace make_build {

struct EncodingEntry {
    quonKey cKey;
    uint64_t cSize;
    quonKey eKey;
    uint64_t eSize;
    std::string eSpec;
};

struct Tag {
    std::string name;
    uint16_t type;
    std::vector<uint32_t> entries;  // entry numbers that carry the tag
};

// Entries sorted by C-key and by E-key here; one C-key or E-key is written once.
std::vector<uint8_t> WriteEncodingTable(std::vector<EncodingEntry> entries, uint32_t pageKiB = 4);

struct DownloadEntry {
    quonKey eKey;
    uint64_t size;
    uint8_t priority;
};
std::vector<uint8_t> WriteDownloadManifest(const std::vector<DownloadEntry>& entries,
                                           const std::vector<Tag>& tags);

struct InstallEntry {
    std::string path;
    quonKey cKey;
    uint32_t size;
};
std::vector<uint8_t> WriteInstallManifest(const std::vector<InstallEntry>& entries,
                                          const std::vector<Tag>& tags);

}  // namespace make_build
