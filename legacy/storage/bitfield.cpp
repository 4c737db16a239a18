/*
 * Keeps an in-memory array of bits that several threads may read and change at once, and creates
 * and frees such arrays. Bit n lives in byte n / 8 at position n % 8, and access goes through
 * atomic operations on that byte, so changes to neighbouring bits are not lost. A field made by
 * Create goes back through Release.
 */
#include "legacy/storage/bitfield.h"

#include <new>

#include "core/memory/memory.h"

namespace Korvalen::Storage {

bool Bitfield::Test(uint32_t bit) const {
    if (bit >= bitCount) return false;
    return (__atomic_load_n(&data[bit / 8], __ATOMIC_ACQUIRE) >> (bit % 8)) & 1;
}

bool Bitfield::Set(uint32_t bit, bool value) {
    if (bit >= bitCount) return false;
    const uint8_t mask = uint8_t(1u << (bit % 8));
    if (value)
        __atomic_fetch_or(&data[bit / 8], mask, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(&data[bit / 8], uint8_t(~mask), __ATOMIC_ACQ_REL);
    return true;
}

bool Bitfield::AllSet(uint32_t first, uint32_t count) const {
    // The 64-bit sum keeps a large first plus count from wrapping. An empty range inside the field
    // counts as set.
    if (uint64_t(first) + count > bitCount) return false;
    for (uint32_t i = first; i < first + count; ++i)
        if (!Test(i)) return false;
    return true;
}

Bitfield* LocalBitfieldFactory::Create(uint32_t bitCount) {
    auto* field = new (std::nothrow) Bitfield();
    if (!field) return nullptr;
    field->bitCount = bitCount;
    // Rounded up in 64 bits, since adding 7 near the 32-bit limit would wrap; 9 bits need 2 bytes.
    field->byteCount = uint32_t((uint64_t(bitCount) + 7) / 8);
    field->allocation = Korvalen::Memory::Allocate(field->byteCount ? field->byteCount : 1,
                                                   Korvalen::Memory::kFlagZero);
    if (!field->allocation) {
        delete field;
        return nullptr;
    }
    field->data = static_cast<uint8_t*>(field->allocation);
    field->release = Korvalen::Memory::FreeBlock;
    return field;
}

void LocalBitfieldFactory::Release(Bitfield* bitfield) {
    if (!bitfield) return;
    if (bitfield->release) bitfield->release(bitfield->allocation);
    delete bitfield;
}

LocalBitfieldFactory& LocalBitfieldFactory::Instance() {
    static LocalBitfieldFactory factory;
    return factory;
}

}  // namespace Korvalen::Storage
