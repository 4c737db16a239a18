/*
 * Implements three handler tables for a stack of file layers, whose state hangs on the OpenFile
 * and whose handlers hand requests on with PassDown. Open handlers let the layers beneath open
 * first and then allocate the state, which the close handlers delete. All three track a file size
 * of their own, since the disk file can be padded or lag behind cached data, and they answer size
 * queries from it. Sizes travel in the offset field of a request. A request may come back changed
 * from below, so handlers save what they need first or send a copy.
 */
#include "legacy/archive/aligned_layers.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/file/file_errors.h"
#include "core/text/strings.h"
#include "legacy/archive/global_context.h"
#include "platform/volume_sector.h"

namespace System_Tessolm {
namespace {

constexpr uint32_t kBounceBytes = 0x100000;

// Sector-aligned layer.

struct AlignedState {
    // Owns the bounce memory that aligned points into, so it must not be resized after
    // AlignedOpen.
    std::vector<uint8_t> raw;
    uint8_t* aligned = nullptr;
    uint32_t mask = 0xFFFF;
    // Size as the caller sees it; the disk file can be longer by the padding of the last sector
    // until AlignedClose cuts it.
    uint64_t logicalSize = 0;
};

AlignedState* Aligned(OpenFile* f) {
    return static_cast<AlignedState*>(f->aligned);
}

bool AlignedOpen(IOLayer* layer, IORequest& r) {
    if (!PassDown(layer, r)) return false;
    OpenFile* f = r.file;
    auto* s = new AlignedState();
    f->position = 0;
    s->logicalSize = f->baseFile ? Korvalen::File::GetInfo(f->baseFile)->size : 0;
    char directory[260] = {}, name[260] = {};
    Korvalen::String::SplitPath(f->name, directory, sizeof(directory), name, sizeof(name));
    const uint32_t sector = platform::VolumeSectorSize(directory[0] ? directory : ".");
    // The mask works only for powers of two, so a sector size of 0 or an odd one falls back to 64
    // KiB alignment. A 512-byte sector gives the mask 511.
    s->mask = sector && (sector & (sector - 1)) == 0 ? sector - 1 : 0xFFFF;
    // The extra mask bytes pay for the skip to the first aligned address. With mask 511 and a
    // start 16 bytes past a boundary, 496 bytes are skipped and a full 1 MiB still fits behind
    // them.
    s->raw.assign(size_t(s->mask) + kBounceBytes, 0);
    const uintptr_t at = reinterpret_cast<uintptr_t>(s->raw.data());
    s->aligned = s->raw.data() + ((s->mask + 1 - (at & s->mask)) & s->mask);
    f->aligned = s;
    return true;
}

bool AlignedTransfer(IOLayer* layer, IORequest& r, bool write) {
    AlignedState* s = Aligned(r.file);
    // Taken before the pass down, because the layers beneath may change the count.
    const uint64_t end = r.offset + r.count;
    bool ok;
    // ORing the address and the count tests both at once: a low bit set in either one sends the
    // request through the bounce buffer.
    if (((reinterpret_cast<uintptr_t>(r.buffer) | r.count) & s->mask) == 0) {
        ok = PassDown(layer, r);
    } else {
        uint8_t* caller = static_cast<uint8_t*>(r.buffer);
        const uint64_t offset = r.offset;
        const uint32_t count = r.count;
        uint32_t done = 0;
        ok = true;
        while (ok && done < count) {
            const uint32_t n = std::min(kBounceBytes, count - done);
            // With mask 511, a piece of 10 bytes becomes (10 + 511) & ~511 = 512. Rounding cannot
            // outgrow the bounce buffer as long as the sector size divides 1 MiB.
            const uint32_t rounded = (n + s->mask) & ~s->mask;
            IORequest piece = r;
            piece.buffer = s->aligned;
            piece.offset = offset + done;
            piece.count = rounded;
            if (write) {
                std::memcpy(s->aligned, caller + done, n);
                // Clears the padding, which would otherwise carry bytes of an earlier piece to the
                // disk.
                std::memset(s->aligned + n, 0, rounded - n);
            }
            ok = PassDown(layer, piece);
            if (!ok) break;
            // A read asks for whole sectors and can bring more than the caller wanted, so the
            // result is clipped to n; a write counts its own n, not the padding.
            const uint32_t got = write ? n : std::min(n, piece.count);
            if (!write) std::memcpy(caller + done, s->aligned, got);
            done += got;
            if (!write && got < n) break;  // the end of the file
        }
        r.buffer = caller;
        r.offset = offset;
        // Reports the caller's bytes moved so far, also when a later piece failed.
        r.count = done;
    }
    if (ok && write && end > s->logicalSize) s->logicalSize = end;
    return ok;
}

bool AlignedRead(IOLayer* layer, IORequest& r) {
    return AlignedTransfer(layer, r, false);
}
bool AlignedWrite(IOLayer* layer, IORequest& r) {
    return AlignedTransfer(layer, r, true);
}
bool AlignedGetSize(IOLayer*, IORequest& r) {
    r.offset = Aligned(r.file)->logicalSize;
    return true;
}
bool AlignedSetSize(IOLayer* layer, IORequest& r) {
    AlignedState* s = Aligned(r.file);
    // Sizes of 4 GiB and above are refused before anything changes.
    if (r.offset >= (uint64_t(1) << 32)) return false;
    const uint64_t size = r.offset;
    s->logicalSize = size;
    // The layers beneath get a whole number of sectors: with mask 511, a size of 1000 goes down as
    // 1024. The caller's value is put back afterwards, and AlignedClose trims the rest.
    r.offset = (size + s->mask) & ~uint64_t(s->mask);
    const bool ok = PassDown(layer, r);
    r.offset = size;
    return ok;
}
bool AlignedClose(IOLayer* layer, IORequest& r) {
    OpenFile* f = r.file;
    AlignedState* s = Aligned(f);
    // Both sizes and the path are collected here because the state is deleted and the file closed
    // before they are used.
    const uint64_t logical = s ? s->logicalSize : 0;
    const uint64_t disk = f->baseFile ? Korvalen::File::GetInfo(f->baseFile)->size : 0;
    std::string path = f->name ? f->name : "";
    delete s;
    f->aligned = nullptr;
    bool ok = PassDown(layer, r);
    if (ok && disk > logical && !path.empty()) {
        // Bounced writes were padded to whole sectors: cut the padding off.
        Korvalen::File::FileRecord* again = nullptr;
        ok = Korvalen::File::Open(path.c_str(), 0x100E, &again) &&
             Korvalen::File::SetSize(again, logical);
        // Close stands first in the expression so that the reopened file is closed even when
        // setting its size failed.
        if (again) ok = Korvalen::File::Close(again) && ok;
    }
    return ok;
}

// IOAlignUnit.

struct UnitEntry {
    // -1 marks an empty entry; otherwise the offset is a multiple of the unit size.
    int64_t offset = -1;
    uint32_t dirty = 0;
    uint8_t* buffer = nullptr;
};

// State of the unit cache. logicalSize counts bytes that may exist only in dirty units, while
// physicalSize tracks how far the data beneath reaches, which tells GetUnit what can be read. The
// entries are kept in order of use, most recent first, and their buffers all lie in memory.
struct UnitState {
    uint64_t start = 0;
    uint64_t logicalSize = 0;
    uint64_t physicalSize = 0;
    uint32_t unitSize = kAlignUnitSize;
    uint8_t directUnits = 1;
    uint8_t exactTail = 1;
    uint32_t bufferAlign = 0x10000;
    uint32_t writeThrough = 1;
    UnitEntry entries[4];
    std::vector<uint8_t> memory;
};

UnitState* Units(OpenFile* f) {
    return static_cast<UnitState*>(f->alignUnit);
}

// Sends a fresh request down, so the caller's own request keeps its fields. The byte count
// reported through done is 0 on failure.
bool Beneath(IOLayer* layer, OpenFile* f, uint32_t op, void* buffer, uint64_t offset,
             uint32_t count, uint32_t* done = nullptr) {
    IORequest r;
    r.op = op;
    r.file = f;
    r.buffer = buffer;
    r.offset = offset;
    r.count = count;
    const bool ok = PassDown(layer, r);
    if (done) *done = ok ? r.count : 0;
    return ok;
}

bool WriteBack(IOLayer* layer, OpenFile* f, UnitEntry& e) {
    UnitState* s = Units(f);
    if (!e.dirty || e.offset < 0) return true;
    const uint64_t unitEnd = uint64_t(e.offset) + s->unitSize;
    // With exactTail the last unit stops at the logical size: if that is 1 MiB + 50, the unit at 1
    // MiB writes 50 bytes instead of a full unit.
    const uint64_t end = s->exactTail ? std::min(unitEnd, s->logicalSize) : unitEnd;
    // A unit that starts at or past the logical size has nothing to keep, so it just becomes
    // clean.
    if (end <= uint64_t(e.offset)) {
        e.dirty = 0;
        return true;
    }
    const bool ok = Beneath(layer, f, OpCode(kSlotWrite), e.buffer, uint64_t(e.offset),
                            uint32_t(end - uint64_t(e.offset)));
    // After a failure the unit stays dirty, so its data is kept and a later flush tries again.
    if (ok) {
        s->physicalSize = std::max(s->physicalSize, end);
        e.dirty = 0;
    }
    return ok;
}

// Moves an entry to the front and shifts the ones before it back by one: index 2 turns A B C D
// into C A B D. Buffer pointers move with their entries; no unit data is copied.
void Touch(UnitState* s, int index) {
    const UnitEntry e = s->entries[index];
    for (int i = index; i > 0; --i) s->entries[i] = s->entries[i - 1];
    s->entries[0] = e;
}

// Returns the cached unit at offset, which must be a unit multiple, or null if a write-back or
// read failed. The pointer is good only until a later call reuses that buffer, so callers copy at
// once.
uint8_t* GetUnit(IOLayer* layer, OpenFile* f, bool forWriting, uint64_t offset) {
    UnitState* s = Units(f);
    if (s->memory.empty()) {
        // Allocated on first use, and again after UnitRelease. Up to bufferAlign - 1 bytes are
        // skipped to align the first buffer, and four units must still fit behind them.
        s->memory.assign(size_t(s->bufferAlign) + size_t(s->unitSize) * 4 - 1, 0);
        const uintptr_t at = reinterpret_cast<uintptr_t>(s->memory.data());
        uint8_t* first =
            s->memory.data() + ((s->bufferAlign - (at % s->bufferAlign)) % s->bufferAlign);
        for (int i = 0; i < 4; ++i)
            s->entries[i] = UnitEntry{-1, 0, first + size_t(i) * s->unitSize};
    }
    int found = -1;
    for (int i = 0; i < 4 && found < 0; ++i)
        if (s->entries[i].offset == int64_t(offset)) found = i;
    if (found < 0) {
        // The last entry is the least recently used one. It must reach the layer beneath before
        // its buffer is reused, or its changes would be lost.
        found = 3;
        UnitEntry& e = s->entries[3];
        if (!WriteBack(layer, f, e)) return nullptr;
        // Stays empty until the load succeeds, so a failed read cannot leave a half-filled unit
        // that a later lookup would find.
        e.offset = -1;
        // Bytes beyond physicalSize are not read from beneath, so a gap left by a write past the
        // end appears as zeros.
        std::memset(e.buffer, 0, s->unitSize);
        if (offset < s->physicalSize) {
            const uint32_t want =
                uint32_t(std::min<uint64_t>(s->unitSize, s->physicalSize - offset));
            uint32_t got = 0;
            if (!Beneath(layer, f, OpCode(kSlotRead), e.buffer, offset, want, &got)) return nullptr;
        }
        e.offset = int64_t(offset);
    }
    Touch(s, found);
    if (forWriting) s->entries[0].dirty = 1;
    return s->entries[0].buffer;
}

bool FlushAll(IOLayer* layer, OpenFile* f) {
    UnitState* s = Units(f);
    if (s->memory.empty()) return true;
    int order[4] = {0, 1, 2, 3};
    // Sorts indices, not entries, so units go down in ascending offset while the order of use
    // survives. Empty entries sort first and are skipped by WriteBack.
    std::sort(order, order + 4,
              [&](int a, int b) { return s->entries[a].offset < s->entries[b].offset; });
    bool ok = true;
    // WriteBack stands before ok so that one failure does not keep the remaining units from being
    // written.
    for (int i : order) ok = WriteBack(layer, f, s->entries[i]) && ok;
    return ok;
}

// Forgets units that start in the range from (inclusive) to to (exclusive), without writing them.
// Callers use it for data about to be overwritten or cut off.
void Drop(UnitState* s, uint64_t from, uint64_t to) {
    for (int i = 0; i < 4; ++i) {
        UnitEntry& e = s->entries[i];
        if (e.offset >= 0 && uint64_t(e.offset) >= from && uint64_t(e.offset) < to) {
            e.offset = -1;
            e.dirty = 0;
        }
    }
}

bool UnitOpen(IOLayer* layer, IORequest& r) {
    if (!PassDown(layer, r)) return false;
    uint64_t size = 0;
    IORequest q;
    q.op = OpCode(kSlotGetSize);
    q.file = r.file;
    if (PassDown(layer, q)) size = q.offset;
    auto* s = new UnitState();
    s->logicalSize = s->physicalSize = size;
    r.file->alignUnit = s;
    return true;
}

bool UnitRead(IOLayer* layer, IORequest& r) {
    OpenFile* f = r.file;
    UnitState* s = Units(f);
    // Reading exactly at the logical size is allowed and yields 0 bytes; starting one byte further
    // is an error.
    if (r.offset < s->start || r.offset > s->logicalSize) {
        Korvalen::Debug::PushError(10, "IOAlignUnit::Read - Range Error",
                                   Korvalen::Tessolm::kErrorSource);
        return false;
    }
    if (r.count == 0 || r.offset == s->logicalSize) {
        r.count = 0;
        return true;
    }
    const uint32_t count = uint32_t(std::min<uint64_t>(r.count, s->logicalSize - r.offset));
    uint8_t* out = static_cast<uint8_t*>(r.buffer);
    uint64_t at = r.offset;
    const uint64_t end = at + count;
    const uint32_t unit = s->unitSize;
    if (at % unit) {
        uint8_t* u = GetUnit(layer, f, false, at / unit * unit);
        if (!u) return false;
        const uint32_t n = uint32_t(std::min<uint64_t>(unit - at % unit, end - at));
        std::memcpy(out, u + at % unit, n);
        out += n;
        at += n;
    }
    // A read that reaches the end of the file fetches the rest in one request of exact length.
    // Dirty units overlapping it are written first, or the read would return old bytes.
    if (at < end && end == s->logicalSize && s->exactTail && s->directUnits) {
        for (UnitEntry& e : s->entries)
            if (e.offset >= 0 && uint64_t(e.offset) + unit > at && !WriteBack(layer, f, e))
                return false;
        uint32_t got = 0;
        if (!Beneath(layer, f, OpCode(kSlotRead), out, at, uint32_t(end - at), &got)) return false;
        at = end;
    }
    // Whole units skip the cache: from 1 MiB to 3.5 MiB, 2 MiB are read straight into the caller's
    // buffer and the last half unit comes from GetUnit.
    if (end - at >= unit) {
        const uint64_t whole = (end - at) / unit * unit;
        for (UnitEntry& e : s->entries)
            if (e.offset >= 0 && uint64_t(e.offset) >= at && uint64_t(e.offset) < at + whole &&
                !WriteBack(layer, f, e))
                return false;
        uint32_t got = 0;
        if (!Beneath(layer, f, OpCode(kSlotRead), out, at, uint32_t(whole), &got)) return false;
        out += whole;
        at += whole;
    }
    // Here at is a unit multiple, because the first step stops at a unit boundary or at the end.
    if (at < end) {
        uint8_t* u = GetUnit(layer, f, false, at);
        if (!u) return false;
        std::memcpy(out, u, size_t(end - at));
    }
    r.count = count;
    return true;
}

bool UnitWrite(IOLayer* layer, IORequest& r) {
    OpenFile* f = r.file;
    UnitState* s = Units(f);
    if (r.offset < s->start) return false;
    const uint8_t* in = static_cast<const uint8_t*>(r.buffer);
    uint64_t at = r.offset;
    const uint64_t end = at + r.count;
    const uint32_t unit = s->unitSize;
    if (at % unit && at < end) {
        uint8_t* u = GetUnit(layer, f, true, at / unit * unit);
        if (!u) return false;
        const uint32_t n = uint32_t(std::min<uint64_t>(unit - at % unit, end - at));
        std::memcpy(u + at % unit, in, n);
        in += n;
        at += n;
        s->logicalSize = std::max(s->logicalSize, at);
    }
    if (end - at >= unit) {
        const uint64_t whole = (end - at) / unit * unit;
        // These units are replaced completely. A dirty copy left in the cache would later be
        // written over the new data.
        Drop(s, at, at + whole);
        if (!s->writeThrough && !FlushAll(layer, f)) return false;
        if (!Beneath(layer, f, OpCode(kSlotWrite), const_cast<uint8_t*>(in), at, uint32_t(whole)))
            return false;
        in += whole;
        at += whole;
        s->logicalSize = std::max(s->logicalSize, at);
        s->physicalSize = std::max(s->physicalSize, at);
    }
    // The remaining part unit stays in the cache until it is evicted or flushed, so physicalSize
    // does not move yet.
    if (at < end) {
        uint8_t* u = GetUnit(layer, f, true, at);
        if (!u) return false;
        std::memcpy(u, in, size_t(end - at));
        s->logicalSize = std::max(s->logicalSize, end);
    }
    return true;
}

bool UnitFlush(IOLayer* layer, IORequest& r) {
    const bool flushed = FlushAll(layer, r.file);
    return PassDown(layer, r) && flushed;
}
bool UnitGetSize(IOLayer*, IORequest& r) {
    r.offset = Units(r.file)->logicalSize;
    return true;
}
bool UnitSetSize(IOLayer* layer, IORequest& r) {
    UnitState* s = Units(r.file);
    if (!s->memory.empty() && r.offset < s->logicalSize) {
        // Start of the unit holding the last byte kept. A new size of 1.5 MiB gives 1 MiB: units
        // from 2 MiB on are dropped, and the one at 1 MiB is zeroed past its first half. Size 0
        // drops them all.
        const uint64_t last = r.offset ? (r.offset - 1) / s->unitSize * s->unitSize : 0;
        Drop(s, last + (r.offset ? s->unitSize : 0), ~uint64_t(0));
        for (UnitEntry& e : s->entries)
            if (e.offset == int64_t(last) && r.offset > last)
                std::memset(e.buffer + (r.offset - last), 0,
                            size_t(s->unitSize - (r.offset - last)));
    }
    s->logicalSize = r.offset;
    return PassDown(layer, r);
}
bool UnitRelease(IOLayer* layer, IORequest& r) {
    UnitState* s = Units(r.file);
    const bool ok = FlushAll(layer, r.file);
    s->memory.clear();
    s->memory.shrink_to_fit();
    // The buffer pointers would dangle once memory is freed; the next GetUnit sets them again.
    for (UnitEntry& e : s->entries) e = UnitEntry{};
    return PassDown(layer, r) && ok;
}
bool UnitClose(IOLayer* layer, IORequest& r) {
    const bool flushed = FlushAll(layer, r.file);
    delete Units(r.file);
    r.file->alignUnit = nullptr;
    return flushed ? PassDown(layer, r) : false;
}

// Write verification.

struct VerifyGroup {
    uint32_t pending = 0;
    uint32_t sums[32] = {};
};

struct VerifyState {
    std::vector<VerifyGroup> groups;
    uint64_t start = 0;
    uint32_t unitSize = kAlignUnitSize;
    uint64_t size = 0;
};

VerifyState* Verify(OpenFile* f) {
    return static_cast<VerifyState*>(f->verify);
}

bool VerifyOpen(IOLayer* layer, IORequest& r) {
    if (!PassDown(layer, r)) return false;
    OpenFile* f = r.file;
    if (!f->baseFile) return false;
    const uint64_t size = Korvalen::File::GetInfo(f->baseFile)->size;
    if (size == ~uint64_t(0)) return false;
    auto* s = new VerifyState();
    s->size = size;
    f->verify = s;
    return true;
}

bool VerifyWrite(IOLayer* layer, IORequest& r) {
    VerifyState* s = Verify(r.file);
    // Writes must start on a unit boundary, and a part unit is accepted only when the write
    // reaches the end of the file.
    if (r.offset < s->start || (r.offset - s->start) % s->unitSize) return false;
    const uint64_t end = r.offset + r.count;
    if (end < s->size && r.count % s->unitSize) return false;
    if (end >= s->size) s->size = end;
    const uint8_t* in = static_cast<const uint8_t*>(r.buffer);
    const uint64_t offset = r.offset;
    const uint32_t count = r.count;
    if (!PassDown(layer, r)) return false;
    std::vector<uint8_t> back(size_t(s->unitSize) + 4095);
    uint8_t* aligned =
        back.data() + ((4096 - (reinterpret_cast<uintptr_t>(back.data()) & 4095)) & 4095);
    for (uint32_t done = 0; done < count; done += s->unitSize) {
        const uint32_t n = std::min(s->unitSize, count - done);
        const uint64_t unit = (offset + done - s->start) / s->unitSize;
        // Growth at least doubles the vector, or jumps to the group needed: with 2 groups, unit
        // 200 lies in group 6, so the vector grows to 7.
        if (s->groups.size() <= unit / 32)
            s->groups.resize(std::max<size_t>(s->groups.size() * 2, unit / 32 + 1));
        VerifyGroup& g = s->groups[unit / 32];
        const uint32_t bit = 0x80000000u >> (unit % 32);
        const uint32_t sum = uint32_t(adler32(adler32(0, nullptr, 0), in + done, n));
        g.sums[unit % 32] = sum;
        g.pending |= bit;
        // Read the unit back through the next read beneath this layer.
        IORequest read = r;
        read.op = OpCode(kSlotRead);
        read.buffer = aligned;
        read.offset = offset + done;
        read.count = uint32_t(std::min<uint64_t>(n, s->size - (offset + done)));
        // Call starts at this layer, whose table has no read handler, so the request must land
        // further down.
        if (!Call(layer, read)) return false;
        if (uint32_t(adler32(adler32(0, nullptr, 0), aligned, read.count)) != sum ||
            read.count != n)
            return false;
        g.pending &= ~bit;
    }
    r.buffer = const_cast<uint8_t*>(in);
    r.offset = offset;
    r.count = count;
    return true;
}

bool VerifyGetSize(IOLayer*, IORequest& r) {
    r.offset = Verify(r.file)->size;
    return true;
}
bool VerifySetSize(IOLayer* layer, IORequest& r) {
    VerifyState* s = Verify(r.file);
    if (r.offset == s->size) return true;
    const uint64_t units = (r.offset + s->unitSize - 1) / s->unitSize;
    // Drops checksum groups past the new end; 40 units keep 40 / 32 + 1 = 2 groups.
    if (s->groups.size() > units / 32 + 1) s->groups.resize(units / 32 + 1);
    s->size = r.offset;
    return PassDown(layer, r);
}
bool VerifyClose(IOLayer* layer, IORequest& r) {
    delete Verify(r.file);
    r.file->verify = nullptr;
    return PassDown(layer, r);
}
bool PassFlush(IOLayer* layer, IORequest& r) {
    return PassDown(layer, r);
}

}  // namespace

// Handlers are matched to operations by position, so a null must hold the place of each operation
// a layer does not handle.
const LayerTable kSectorAlignedLayer = {
    kLayerSectorAligned,
    {AlignedOpen, AlignedClose, AlignedRead, AlignedWrite, nullptr, AlignedGetSize, AlignedSetSize,
     nullptr, nullptr, nullptr, nullptr}};
const LayerTable kAlignUnitLayer = {
    kLayerAlignUnit,
    {UnitOpen, UnitClose, UnitRead, UnitWrite, UnitFlush, UnitGetSize, UnitSetSize, nullptr,
     nullptr, UnitRelease, nullptr}};
const LayerTable kWriteVerifyLayer = {
    kLayerWriteVerify,
    {VerifyOpen, VerifyClose, nullptr, VerifyWrite, PassFlush, VerifyGetSize, VerifySetSize,
     nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Tessolm
