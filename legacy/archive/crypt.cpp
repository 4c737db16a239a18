/*
 * Hashes archive names and enciphers blocks of words, both from one table computed at compile
 * time. The cipher keeps two running values: a key that evolves by itself and a state that also
 * takes in each plain word. Encryption and decryption must therefore step both in the same order,
 * or everything after the first mismatch is garbled.
 */
#include "legacy/archive/crypt.h"

#include <array>
#include <cstring>

#include "core/hash/hash.h"

namespace Korvalen::Tessolm {
namespace {

constexpr uint32_t kHashSeedFirst = 0x2B7E1516u;
constexpr uint32_t kHashSeedSecond = 0x28AED2A6u;
constexpr uint32_t kCipherSeed = 0x9E3779B9u;
constexpr uint32_t kKeyAddend = 0x5BD1E995u;

constexpr std::array<uint32_t, kCryptTableWords> MakeCryptTable() {
    std::array<uint32_t, kCryptTableWords> table{};
    uint64_t state = kCryptTableSeed;
    for (auto& word : table) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        word = static_cast<uint32_t>(z >> 32);
    }
    return table;
}

constexpr std::array<uint32_t, kCryptTableWords> kCryptTable = MakeCryptTable();
// Skips the four name-hash sub-tables.
constexpr const uint32_t* kCipherTable = kCryptTable.data() + 4 * 256;

// Builds the word byte by byte, so neither alignment nor the host's byte order matters.
uint32_t LoadWord(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreWord(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t NextKey(uint32_t key) {
    return ((~key << 19) + kKeyAddend) | (key >> 13);
}

uint32_t NextState(uint32_t state, uint32_t plain) {
    return plain + state * 41u + 13u;
}

}  // namespace

uint32_t CryptTableWord(int index) {
    return kCryptTable[static_cast<size_t>(index)];
}

uint32_t HashName(const char* name, uint32_t type) {
    // The mask keeps the type within sub-tables 0 to 3, away from the cipher's; a type of 4 would
    // wrap to 0.
    const uint32_t* sub = kCryptTable.data() + 256 * (type & 3);
    uint32_t first = kHashSeedFirst;
    uint32_t second = kHashSeedSecond;
    // Unsigned bytes index 0 to 255; a signed char above 0x7F would index before the sub-table.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        uint32_t c = *p;
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        if (c == '/') c = '\\';
        first = (first + second) ^ sub[c];
        second = c + first + second * 37u + 11u;
    }
    return first;
}

void EncryptBlock(void* data, size_t length, uint32_t key) {
    uint8_t* p = static_cast<uint8_t*>(data);
    uint32_t state = kCipherSeed;
    for (size_t i = 0; i < length / 4; ++i, p += 4) {
        state += kCipherTable[key & 0xFF];
        const uint32_t plain = LoadWord(p);
        StoreWord(p, plain ^ (key + state));
        key = NextKey(key);
        // The state takes the plain word, not the enciphered one, so DecryptBlock must recover it
        // first.
        state = NextState(state, plain);
    }
}

void DecryptBlock(void* data, size_t length, uint32_t key) {
    uint8_t* p = static_cast<uint8_t*>(data);
    uint32_t state = kCipherSeed;
    for (size_t i = 0; i < length / 4; ++i, p += 4) {
        state += kCipherTable[key & 0xFF];
        const uint32_t plain = LoadWord(p) ^ (key + state);
        StoreWord(p, plain);
        key = NextKey(key);
        state = NextState(state, plain);
    }
}

uint64_t HetNameHash(const char* name) {
    char copy[260];
    size_t n = 0;
    // Stops at 259 bytes; the copy gets no terminator, as its length is passed on.
    for (; name[n] && n < sizeof(copy) - 1; ++n) {
        char c = name[n];
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c == '/') c = '\\';
        copy[n] = c;
    }
    // Seeds going in, the two hash results coming out.
    uint32_t primary = 2;
    uint32_t secondary = 1;
    Korvalen::Hash::Lookup3(copy, n, &primary, &secondary);
    return uint64_t(secondary) << 32 | primary;
}

}  // namespace Korvalen::Tessolm
