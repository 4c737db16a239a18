#pragma once

#include <cstddef>
#include <cstdint>

// The name hash and the table cipher of Tessolm archives.
//
// Both draw on one read-only crypt table of 1280 words, five sub-tables of
// 256: sub-tables 0 to 3 serve the name hash types (home slot, the two name
// checks, the file key), sub-table 4 the cipher. The table, the seeds, the
// multipliers and the two table keys are this system's own: the table is the
// upper halves of SplitMix64 outputs seeded with kCryptTableSeed, generated
// once at compile time. Every reader and writer of the format uses these.
namespace Korvalen::Tessolm {

enum HashType : uint32_t {
    kHashTableOffset = 0,  // home slot in the hash table
    kHashNameA = 1,        // name check A
    kHashNameB = 2,        // name check B
    kHashFileKey = 3,      // file key of encrypted files
};

constexpr uint64_t kCryptTableSeed = 0x544553534F4C4D31ull;
constexpr int kCryptTableWords = 1280;

// The key of the hash table and the HET, and of the block table and the BET.
constexpr uint32_t kHashTableKey = 0x6A09E667u;
constexpr uint32_t kBlockTableKey = 0xBB67AE85u;

// Word `index` of the crypt table.
uint32_t CryptTableWord(int index);

// The name hash of `name` (NUL-terminated) for one hash type. ASCII letters
// compare without regard to case, and '/' hashes like '\'.
uint32_t HashName(const char* name, uint32_t type);

// The table cipher, in place, over length / 4 little-endian words; trailing
// bytes stay as they are. The buffer needs no alignment.
void EncryptBlock(void* data, size_t length, uint32_t key);
void DecryptBlock(void* data, size_t length, uint32_t key);

// The 64-bit name hash of the compact hash-entry table: lookup3 (seeds 2
// and 1) over the name lower-cased with '\' for '/', at most 259 bytes; the
// second result in the high word, the first in the low word.
uint64_t HetNameHash(const char* name);

}  // namespace Korvalen::Tessolm
