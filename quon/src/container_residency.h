#pragma once

#include <cstdint>

#include "quon/src/result.h"

// What the tables of a build ask of the container that holds their files:
// whether it holds a file whole, and to forget a span of one so that it is
// fetched again. The calls carry the arguments of the container operations
// of the same names.
class quonContainerResidency {
public:
    virtual ~quonContainerResidency() = default;
    virtual bool IsFileResident(const uint8_t* key) = 0;
    virtual quonResult RemoveSpan(const uint8_t* key, uint64_t offset, uint32_t size) = 0;
};
