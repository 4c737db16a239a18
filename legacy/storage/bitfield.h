#pragma once

#include <cstddef>
#include <cstdint>

namespace Korvalen::File {
struct FileRecord;
}

// Residency bitfields of partial files: one bit per block, least significant
// bit first, read and changed with atomic byte operations; and the factory
// that makes them.
namespace Korvalen::Storage {

struct Bitfield {
    uint8_t* data = nullptr;
    uint32_t bitCount = 0;
    uint32_t byteCount = 0;  // (bitCount + 7) / 8
    void* allocation = nullptr;
    void (*release)(void* allocation) = nullptr;

    bool Test(uint32_t bit) const;
    // Sets or clears one bit; false for a bit beyond the field.
    bool Set(uint32_t bit, bool value);
    // Whether every bit of [first, first + count) is set (false past the end).
    bool AllSet(uint32_t first, uint32_t count) const;
};

class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    virtual Bitfield* Attach(Korvalen::File::FileRecord* store, uint32_t bitCount,
                             Bitfield* bitfield) = 0;
    virtual Bitfield* Create(uint32_t bitCount) = 0;
    virtual void Release(Bitfield* bitfield) = 0;
};

// Bitfields kept in memory, zeroed, from the core allocator; the process's
// one instance makes the bitfields of every partial file.
class LocalBitfieldFactory : public IBitfieldFactory {
public:
    Bitfield* Attach(Korvalen::File::FileRecord*, uint32_t, Bitfield* bitfield) override {
        return bitfield;
    }
    Bitfield* Create(uint32_t bitCount) override;
    void Release(Bitfield* bitfield) override;
    static LocalBitfieldFactory& Instance();
};

}  // namespace Korvalen::Storage
