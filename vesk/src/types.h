#pragma once

#include <cstdint>

// Spans and key updates shared by the storage library's tables.

// A storage span as exchanged: u64 offset, u32 size, u32 zero.
struct vskSpan {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t zero = 0;
};

// The span of revision-8 tables and loose-file containers.
struct vskSpan64 {
    uint64_t offset = 0;
    uint64_t size = 0;
};

enum vskKeyUpdateType : uint8_t {
    vskKeyUpdateType_InsertResident = 1,
    vskKeyUpdateType_InsertReserved = 2,
    vskKeyUpdateType_Delete = 3,
    vskKeyUpdateType_MarkFullyResident = 4,
    vskKeyUpdateType_MarkFullyNonResident = 5,
    vskKeyUpdateType_MarkResident = 6,
    vskKeyUpdateType_MarkNonResident = 7,
};

enum vskResidencyLevel : uint32_t {
    vskResidencyLevel_NonResident = 1,
    vskResidencyLevel_PartiallyResident = 2,
    vskResidencyLevel_FullyResident = 3,
};

// The first 9 bytes of a 16-byte key: the key of the index buckets, the
// revision-7 tables and the LRU.
struct vskKey72 {
    uint8_t bytes[9];
};

// The whole 16-byte key of the loose-file containers and revision-8 tables.
struct vskKey128 {
    uint8_t bytes[16];
};
