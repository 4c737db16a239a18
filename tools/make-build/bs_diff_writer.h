#pragma once

// The diff writer of make-build: a ZBSDIFF1 patch that turns one file (the
// base) into another (the target), by the classic suffix-sorting method:
// approximate matches against the base give the add spans (stored as byte
// differences, which compress well when the files are alike), the bytes in
// between go to the extra stream.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace make_build {

// The suffix array of `data` (the start of every suffix, in lexicographic
// order of the suffixes; a suffix that is a prefix of another sorts first).
std::vector<int32_t> SuffixArray(const uint8_t* data, size_t size);

// The whole ZBSDIFF1 patch file. Files are limited to 2 GiB - 1 bytes each
// (the suffix array holds 32-bit positions).
std::vector<uint8_t> MakeBsDiffPatch(const uint8_t* base, size_t baseSize, const uint8_t* target,
                                     size_t targetSize);

}  // namespace make_build
