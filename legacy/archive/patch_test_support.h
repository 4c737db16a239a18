#pragma once

#include <cstdint>
#include <string>

#include "core/hash/md5.h"
#include "legacy/archive/archive_test_support.h"

// Patch files of an archive made by code, for the tests of the delta layer
// and of what is built on it.
namespace Korvalen::Tessolm::Testing {

inline std::string Md5(const std::string& s) {
    uint8_t d[16];
    Korvalen::Hash::MD5(d, s.data(), s.size());
    return std::string(reinterpret_cast<char*>(d), 16);
}

// A patch file's stored bytes: the 28-byte header and chunked patch data
// whose difference rebuilds `target` from `source` (all of it as extra bytes).
inline std::string PatchFile(const std::string& source, const std::string& target,
                             uint32_t deltaSizeField = ~0u, bool sameMd5 = false) {
    std::string bsd = "BSDIFF40";
    std::string control;
    Append32(control, 0);
    Append32(control, uint32_t(target.size()));
    Append32(control, 0);
    for (uint32_t v : {uint32_t(control.size()), 0u, 0u, 0u, uint32_t(target.size()), 0u})
        Append32(bsd, v);
    bsd += control + target;
    std::string data = "PTCH";
    Append32(data, 0);
    Append32(data, uint32_t(source.size()));
    Append32(data, uint32_t(target.size()));
    data += "MD5_";
    Append32(data, 40);
    data += Md5(source) + (sameMd5 ? Md5(source) : Md5(target));
    data += "XFRM";
    Append32(data, uint32_t(12 + bsd.size()));
    data += "BSDP" + bsd;
    std::string header;
    Append32(header, 28);
    Append32(header, 0x80000000u);
    Append32(header, deltaSizeField == ~0u ? uint32_t(data.size()) : deltaSizeField);
    header += Md5(data);
    return header + data;
}

}  // namespace Korvalen::Tessolm::Testing
