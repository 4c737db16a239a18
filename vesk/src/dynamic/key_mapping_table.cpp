#include "vesk/src/dynamic/key_mapping_table.h"

#include "vesk/src/log.h"

namespace {

thread_local vskKmtFlushScope* tOpenScope = nullptr;

}  // namespace

vskKmtFlushScope::vskKmtFlushScope() {
    if (tOpenScope != nullptr) return;
    tOpenScope = this;
    outermost_ = true;
}

vskKmtFlushScope::~vskKmtFlushScope() {
    if (!outermost_) return;
    tOpenScope = nullptr;
    for (Pending& p : pending_) {
        const int32_t error = p.flush.Run();
        if (error == 0) continue;
        const uint32_t code = static_cast<uint32_t>(error);
        if (p.withText)
            vskLog(4, "Failed to synchronize KMT data. Error (%u): %s", code,
                   vskErrorText(code).c_str());
        else
            vskLog(4, "Failed to synchronize KMT data. Error (%u)", code);
    }
}

bool vskKmtFlushScope::Active() {
    return tOpenScope != nullptr;
}

void vskKmtFlushScope::Defer(zcMappingFlush&& flush, bool withText) {
    tOpenScope->pending_.push_back(Pending{std::move(flush), withText});
}

namespace vskKmt {

void StoreBigEndian40(uint8_t* p, uint64_t v) {
    p[0] = static_cast<uint8_t>(v >> 32);
    p[1] = static_cast<uint8_t>(v >> 24);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 8);
    p[4] = static_cast<uint8_t>(v);
}

uint64_t LoadBigEndian40(const uint8_t* p) {
    return (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) |
           (uint64_t{p[3]} << 8) | p[4];
}

uint32_t Hash(const void* data, size_t length) {
    uint32_t primary = 0, secondary = 0;
    Korvalen::Hash::Lookup3(data, length, &primary, &secondary);
    return primary;
}

uint32_t CheckWord(const void* body, size_t length) {
    return Hash(body, length) | 0x80000000u;
}

vskResult WriteAt(zcFile* file, uint64_t* cursor, const void* data, uint64_t size,
                  const char* label) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const uint32_t piece = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
        uint32_t written = 0;
        int32_t error = file->WriteAt(p, piece, *cursor, &written);
        // A short write is a failure: the table would be incomplete.
        if (error != 0 || written != piece) {
            vskLog(4, "Failed to write '%s' to table file. Error (%u)", label,
                   static_cast<uint32_t>(error));
            return error != 0 ? vskResultFromWin32(static_cast<uint32_t>(error))
                              : vskResult_IOError;
        }
        *cursor += written;
        p += written;
        size -= written;
    }
    return vskResult_Success;
}

vskResult ZeroFill(zcFile* file, uint64_t* cursor, uint64_t size) {
    // A table's update section (32 KiB and more) goes out in one or two
    // writes rather than a write per page.
    static const uint8_t kZeros[65536] = {};
    while (size > 0) {
        const uint64_t piece = size < sizeof kZeros ? size : sizeof kZeros;
        vskResult r = WriteAt(file, cursor, kZeros, piece, "zero fill");
        if (r != vskResult_Success) return r;
        size -= piece;
    }
    return vskResult_Success;
}

}  // namespace vskKmt

template class vskKeyMappingTableT<vskKmtRevision7>;
template class vskKeyMappingTableT<vskKmtRevision8>;
