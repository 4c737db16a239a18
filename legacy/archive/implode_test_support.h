/*
 * Encode walks the input and emits at each position either one literal or the longest copy the
 * window offers, then an end mark. Everything passes through Put, which packs bits into bytes from
 * the lowest bit up. Code lengths and length bases come from the decoder's own header, so the
 * writer follows the tables the reader uses.
 */
#pragma once

// A small writer of the implode format for test data (the library only
// decodes it): greedy matches in the window, literals plain or coded.
#include <array>
#include <cstdint>
#include <string>

#include "legacy/archive/explode.h"

namespace System_SComp::Testing {

class ImplodeWriter {
public:
    // `dictionary` 4, 5 or 6; `codedLiterals` selects the literal code.
    static std::string Encode(const std::string& data, bool codedLiterals, int dictionary) {
        ImplodeWriter w;
        w.out_.push_back(char(codedLiterals ? 1 : 0));
        w.out_.push_back(char(dictionary));
        // Dictionary 4 gives a window of 1024 bytes, 5 gives 2048 and 6 gives 4096.
        const size_t window = size_t(64) << dictionary;
        size_t i = 0;
        while (i < data.size()) {
            size_t bestLength = 0, bestDistance = 0;
            for (size_t distance = 1; distance <= i && distance <= window; ++distance) {
                size_t length = 0;
                // The source may run into bytes the copy itself produces, so a run of one byte
                // becomes a copy at distance 1. The cap of 518 matters because 519 is the end mark
                // written after the loop.
                while (length < 518 && i + length < data.size() &&
                       data[i + length] == data[i + length - distance])
                    ++length;
                // A two-byte copy has only 2 low distance bits beside 64 symbols, so it reaches 64
                // * 4 = 256 bytes back.
                const bool usable = length >= 3 || (length == 2 && distance <= 256);
                if (usable && length > bestLength) {
                    bestLength = length;
                    bestDistance = distance;
                }
            }
            if (bestLength) {
                w.Copy(bestLength, bestDistance, dictionary);
                i += bestLength;
            } else {
                w.Put(0, 1);
                const uint8_t c = uint8_t(data[i++]);
                if (codedLiterals)
                    w.PutCode(kImplodeLiterals, c);
                else
                    w.Put(c, 8);
            }
        }
        w.Put(1, 1);
        w.PutCode(kImplodeLengths, 15);
        w.Put(255, 8);
        if (w.count_) w.out_.push_back(char(w.buffer_));
        return w.out_;
    }

private:
    void Put(uint32_t value, int bits) {
        for (int b = 0; b < bits; ++b) {
            buffer_ |= ((value >> b) & 1) << count_;
            if (++count_ == 8) {
                out_.push_back(char(buffer_));
                buffer_ = 0;
                count_ = 0;
            }
        }
    }

    // Canonical codes, written first bit first and inverted.
    void PutCode(ImplodeCode code, int symbol) {
        const int symbols = code == kImplodeLiterals ? 256 : code == kImplodeLengths ? 16 : 64;
        const int length = ImplodeCodeLength(code, symbol);
        uint32_t first = 0;
        // Finds the first code of this length. With no codes of length 1 and one of length 2,
        // those of length 3 start at (0 + 1) << 1 = 2.
        for (int len = 1; len < length; ++len) {
            int count = 0;
            for (int s = 0; s < symbols; ++s) count += ImplodeCodeLength(code, s) == len;
            first = (first + count) << 1;
        }
        uint32_t value = first;
        for (int s = 0; s < symbol; ++s) value += ImplodeCodeLength(code, s) == length;
        for (int b = length - 1; b >= 0; --b) Put(((value >> b) & 1) ^ 1, 1);
    }

    void Copy(size_t length, size_t distance, int dictionary) {
        Put(1, 1);
        int symbol = 0;
        for (int s = 0; s < 16; ++s) {
            const size_t base = size_t(ImplodeLengthBase(s));
            if (length >= base && length < base + (size_t(1) << ImplodeLengthExtra(s))) symbol = s;
        }
        PutCode(kImplodeLengths, symbol);
        Put(uint32_t(length - size_t(ImplodeLengthBase(symbol))), ImplodeLengthExtra(symbol));
        const int low = length == 2 ? 2 : dictionary;
        // Distances are stored less one. Distance 300 with dictionary 4 gives 299: symbol 18, then
        // low bits 11.
        const uint32_t d = uint32_t(distance - 1);
        PutCode(kImplodeDistances, int(d >> low));
        Put(d & ((1u << low) - 1), low);
    }

    std::string out_;
    uint32_t buffer_ = 0;
    int count_ = 0;
};

}  // namespace System_SComp::Testing
