#pragma once

#include <cstdint>

// Decoder of the implode format of compression type 8: a two-byte header
// (literal mode 0 = plain bytes, 1 = Huffman-coded; dictionary size 4, 5 or
// 6 = 1, 2 or 4 KiB), then a bit stream, least significant bit first, of
// literals and (length, distance) copies up to the end code.
namespace System_SComp {

// Decodes `length` bytes into `out` of `capacity` bytes. False when the data
// is damaged, ends before its end code, refers back before the start of the
// output or would produce more than `capacity` bytes.
bool Explode(const uint8_t* source, uint32_t length, uint8_t* out, uint32_t capacity,
             uint32_t* outLength);

// The format's fixed codes, for writers of such data (test fixtures): the
// code length of a symbol of the literal (256), length (16) or distance (64)
// code, and the base and extra bits of each length symbol.
enum ImplodeCode { kImplodeLiterals, kImplodeLengths, kImplodeDistances };
int ImplodeCodeLength(ImplodeCode code, int symbol);
int ImplodeLengthBase(int symbol);
int ImplodeLengthExtra(int symbol);

}  // namespace System_SComp
