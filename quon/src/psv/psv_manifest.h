#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quon/src/key.h"
#include "quon/src/psv/psv_reader.h"

// How one typed column fills a row field.
struct quonPsvFieldDescriptor {
    enum : uint32_t {
        kOptional = 1,
        kArray = 2,
    };

    const char* name;
    uint32_t elementSize;
    uint32_t elementAlignment;
    size_t fieldOffset;  // the row field it fills (for arrays: the element pointer)
    size_t countOffset;  // arrays only: the u32 row field that receives the count
    bool (*parse)(const char* text, size_t length, void* destination);
    uint32_t flags;
    uint8_t type;  // declared type and width; only STRING changes behaviour
    uint32_t width;
};

// The result a caller keeps: header, metadata and rows. Every text and array
// points into memory of the owning reader, so the manifest is valid exactly as
// long as the reader lives.
template <class Entry>
struct quonPsvManifest {
    const quonPsvColumn* columns = nullptr;
    uint32_t columnCount = 0;
    const quonPsvMetadataEntry* metadata = nullptr;
    uint32_t metadataCount = 0;
    const Entry* rows = nullptr;
    uint32_t rowCount = 0;
    quonPsvReader* owner = nullptr;

    // The first row whose Region equals `region` byte for byte, or null.
    const Entry* FindByRegion(const char* region) const {
        for (uint32_t i = 0; i < rowCount; ++i) {
            if (strcmp(rows[i].region, region) == 0) return &rows[i];
        }
        return nullptr;
    }
    // The first row whose Name equals `name` byte for byte, or null.
    const Entry* FindByName(const char* name) const {
        for (uint32_t i = 0; i < rowCount; ++i) {
            if (rows[i].name != nullptr && strcmp(rows[i].name, name) == 0) return &rows[i];
        }
        return nullptr;
    }
};

// One row of the versions table.
struct quonPsvVersionsEntry {
    const char* region = "";
    quonKey buildConfig{};
    quonKey cdnConfig{};
    quonKey keyRing{};
    uint32_t buildId = 0;
    const char* versionsName = "";
    quonKey productConfig{};
};

// One row of the cdns table.
struct quonPsvCdnsEntry {
    const char* name = nullptr;
    const char* path = nullptr;
    const char** hosts = nullptr;
    uint32_t hostCount = 0;
    const char** servers = nullptr;
    uint32_t serverCount = 0;
    const char* configPath = nullptr;
};

struct quonPsvVersionsFieldsTraits {
    using Entry = quonPsvVersionsEntry;
    static const quonPsvFieldDescriptor kFields[];
    static const uint32_t kFieldCount;
};

struct quonPsvCdnsFieldsTraits {
    using Entry = quonPsvCdnsEntry;
    static const quonPsvFieldDescriptor kFields[];
    static const uint32_t kFieldCount;
};

// Turns a table into an array of fixed row records described by Traits.
template <class Traits>
class quonPsvManifestReader : public quonPsvReader {
public:
    using Entry = typename Traits::Entry;

    explicit quonPsvManifestReader(zcMemoryAllocator* allocator);
    ~quonPsvManifestReader() override;

    bool OnHeader() override;
    bool OnRowBegin() override;
    bool OnField(char* text, uint32_t length, quonPsvColumn* column) override;
    bool OnEnd() override;

    // Valid after a successful Parse.
    const quonPsvManifest<Entry>& Manifest() const { return manifest_; }

private:
    bool ParseArray(const quonPsvFieldDescriptor& descriptor, char* text, uint32_t length);

    zcArray<Entry> rows_;
    zcArray<void*> elementArrays_;
    quonPsvManifest<Entry> manifest_;
};

using quonPsvVersionsReader = quonPsvManifestReader<quonPsvVersionsFieldsTraits>;
using quonPsvCdnsReader = quonPsvManifestReader<quonPsvCdnsFieldsTraits>;

extern template class quonPsvManifestReader<quonPsvVersionsFieldsTraits>;
extern template class quonPsvManifestReader<quonPsvCdnsFieldsTraits>;
