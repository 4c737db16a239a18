/*
 * Reads and writes files inside an archive through one handler object per open file, which
 * CreateHandler picks from the entry's flags and the open mode. Calls arrive through function
 * pointers in the OpenFile; static routines forward them to the handler, and a handler that still
 * needs its stored sector table starts on a routine that loads it first and then switches the
 * pointer. Stored files are read straight from the archive's file at base plus offset. Compressed
 * or enciphered ones go sector by sector: decipher, compare the checksum, expand. Failures push an
 * error record, and in several places the file's error handler gets a chance to supply the data.
 */
#include "legacy/archive/io_handlers.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/text/format.h"
#include "legacy/archive/compression.h"
#include "legacy/archive/crypt.h"
#include "legacy/archive/error_handlers.h"
#include "legacy/archive/explode.h"
#include "legacy/archive/global_context.h"

namespace System_Tessolm {
namespace {

using Korvalen::Tessolm::BlockEntry;
using namespace Korvalen::Tessolm;

// Zero in a checksum table means that the sector has no checksum, so a computed zero is mapped to
// 0xFFFFFFFF to stay distinct.
uint32_t Adler(const uint8_t* data, uint32_t length) {
    const uint32_t value = uint32_t(adler32(adler32(0, nullptr, 0), data, length));
    return value == 0 ? 0xFFFFFFFFu : value;
}

}  // namespace

// IOHandler

IOHandler::IOHandler(OpenFile* file, OpenFile* source, int64_t base)
    : file_(file), source_(source), base_(base) {
    // Set before any derived constructor body runs, so a derived handler can replace the read
    // routine afterwards, as SectorReadHandler does.
    file->readFn = ReadDataRoutine;
    file->writeFn = WriteDataRoutine;
}

// The OpenFile keeps plain function pointers, so these static routines take the handler as an
// argument and pass the call on to its method.
bool IOHandler::ReadDataRoutine(IOHandler* h, void* buffer, uint64_t offset, uint32_t* count) {
    return h->ReadData(buffer, offset, count);
}
bool IOHandler::InitializeAndReadRoutine(IOHandler* h, void* buffer, uint64_t offset,
                                         uint32_t* count) {
    return h->InitializeAndRead(buffer, offset, count);
}
bool IOHandler::WriteDataRoutine(IOHandler* h, const void* buffer, uint64_t offset,
                                 uint32_t count) {
    return h->WriteData(buffer, offset, count);
}

// A short read counts as success here: the caller learns the true amount from count, which stays
// untouched on failure.
bool IOHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
    uint32_t read = 0;
    if (!source_ || !source_.ReadAt(buffer, uint64_t(base_) + offset, *count, &read)) return false;
    *count = read;
    return true;
}

// Nothing needs loading at this level, so it only redirects later reads past this step.
bool IOHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
    file_->readFn = ReadDataRoutine;
    return ReadData(buffer, offset, count);
}

// For plain data, file offsets and stored offsets coincide, so the span is merely clipped: offset
// 90 and count 20 in a 100-byte file give 90 and 10. Past the end it becomes the file size and
// zero.
bool IOHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool) {
    const uint64_t size = file_->entry.fileSize;
    if (*offset < size) {
        *count = uint32_t(std::min<uint64_t>(*count, size - *offset));
    } else {
        *offset = size;
        *count = 0;
    }
    return true;
}

bool IOHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
    return source_ && source_.WriteAt(buffer, uint64_t(base_) + offset, count);
}

// The comparison comes before the subtraction, which would wrap around for an offset past the end.
uint32_t IOHandler::ClampCount(uint32_t count, const OpenFile* file, uint64_t offset) {
    const uint64_t size = file->entry.fileSize;
    return offset >= size ? 0 : uint32_t(std::min<uint64_t>(count, size - offset));
}

// The base is a copy of the entry's position made at construction, so it must be taken again after
// the entry moves.
void IOHandler::RefreshBase() {
    base_ = int64_t(file_->entry.filePos);
}

// TessolmReadHandler

TessolmReadHandler::TessolmReadHandler(OpenFile* file)
    : IOHandler(file, file->archive ? file->archive->archiveFile : nullptr,
                int64_t(file->entry.filePos)) {}

bool TessolmReadHandler::PerformRead(void* buffer, uint64_t offset, uint32_t count) {
    // A short read is a failure: the caller never sees bytes that were not read.
    uint32_t read = 0;
    return source_ && source_.ReadAt(buffer, uint64_t(base_) + offset, count, &read) &&
           read == count;
}

bool TessolmReadHandler::Streamed() const {
    // Through the archive's own file: the handler's source may be the MD5
    // verification record, which has no base file of its own.
    return Korvalen::Tessolm::StorageBehind(file_->archive ? file_->archive->archiveFile
                                                           : source_.get()) != nullptr;
}

// On success count stays as it was, because PerformRead delivers all of it or fails.
bool TessolmReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
    if (PerformRead(buffer, offset, *count)) return true;
    RecordError(104, "%s - PerformRead error %lld %d",
                "System_Tessolm::TessolmReadHandler::ReadData", (long long)offset, int(*count));
    // With streaming storage the failure goes straight back to the caller; otherwise the error
    // handler may fill the buffer, and its answer becomes the result.
    if (Streamed()) return false;
    return file_->errorHandler &&
           file_->errorHandler->HandleNonStreamableFileError(file_, buffer, offset, *count);
}

// Limits by the stored size, not the file size, because this handler gives out the bytes as they
// lie in the archive.
uint32_t TessolmReadHandler::ClampCount(uint32_t count, const OpenFile* file, uint64_t offset) {
    const uint64_t size = file->entry.storedSize;
    return offset >= size ? 0 : uint32_t(std::min<uint64_t>(count, size - offset));
}

// SectorReadHandler

SectorReadHandler::SectorReadHandler(OpenFile* file, uint32_t* inlineTable, bool hasInline)
    : TessolmReadHandler(file) {
    const BlockEntry& e = file->entry;
    sectorSize_ = file->archive->sectorSize;
    offsets_ = hasInline ? inlineTable : nullptr;
    encrypted_ = (e.flags & 0xF0000u) != 0;
    compressed_ = (e.flags & kBlockAnyCompression) != 0;
    // The second flag byte picks the decoder: 2 means Decompress, any other value means Explode.
    // Flags of 0x0200 therefore leave this false.
    implode_ = ((e.flags >> 8) & 0xFF) != 2;
    if (encrypted_) fileKey_ = FileKey(file->name, e, file->archive->headerOffset);
    // An empty file has no sectors and no table. Handling it first also keeps fileSize - 1 below
    // from wrapping.
    if (e.fileSize == 0) {
        sectorCount_ = 0;
        ready_ = true;
    } else if ((e.flags & kBlockSingleUnit) || !compressed_ || sectorSize_ == 0) {
        // One unit, or (uncompressed but enciphered) sectors laid out back to
        // back: the offsets follow from the sizes, nothing is read.
        // They are computed when asked for (SectorOffset), not kept: a table
        // of one word per sector would cost every open of a large stored
        // file time and memory in proportion to its size.
        const bool single = (e.flags & kBlockSingleUnit) || sectorSize_ == 0;
        // A single unit is treated as one sector as large as the file, so the sector arithmetic
        // elsewhere needs no special case for it.
        if (single) sectorSize_ = uint32_t(std::min<uint64_t>(e.fileSize, UINT32_MAX));
        // Rounds up: 10000 bytes in sectors of 4096 give 9999 / 4096 + 1 = 3.
        sectorCount_ = uint32_t((e.fileSize - 1) / sectorSize_ + 1);
        offsets_ = nullptr;
        // Where the last sector ends in the archive. A single unit may be compressed, so its
        // stored size counts; uncompressed sectors end at the file size.
        laidOutEnd_ = single ? uint32_t(e.storedSize) : uint32_t(e.fileSize);
        ready_ = true;
    }
    // Remembers that the table lies in the archive, which decides whether a failed streamed read
    // makes the next one load it again.
    tableStored_ = !ready_;
    file->readFn = ready_ ? ReadDataRoutine : InitializeAndReadRoutine;
}

// Without a table the offsets follow from the index: for 10000 uncompressed bytes in sectors of
// 4096 they are 0, 4096, 8192 and finally 10000.
uint32_t SectorReadHandler::SectorOffset(uint32_t index) const {
    if (offsets_) return offsets_[index];
    return index < sectorCount_ ? index * sectorSize_ : laidOutEnd_;
}

// Every sector is full except the last, which holds the rest: 10000 - 2 * 4096 = 1808.
uint32_t SectorReadHandler::SizeOfSector(uint32_t index) const {
    if (index + 1 < sectorCount_) return sectorSize_;
    const uint32_t rest = uint32_t(file_->entry.fileSize - uint64_t(index) * sectorSize_);
    return rest;
}

bool SectorReadHandler::InitializeSectorTable() {
    if (ready_) return true;
    const BlockEntry& e = file_->entry;
    const uint64_t n = (e.fileSize - 1) / sectorSize_ + 1;
    // n sectors need n + 1 offsets, and one more word may give the end of the checksum table.
    // Three sectors make 5 words, or 20 bytes.
    const uint64_t tableBytes = (n + 2) * 4;
    // The table (n + 1 entries at least) must fit in the stored bytes.
    if ((n + 1) * 4 > e.storedSize || e.storedSize > UINT32_MAX) {
        RecordError(104, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                    "System_Tessolm::SectorReadHandler::ValidateSectorTable", 0u, 0u, 0u,
                    (long long)e.filePos, (unsigned long long)e.storedSize,
                    (unsigned long long)e.fileSize, e.flags, int(e.deltaFlag));
        return false;
    }
    sectorCount_ = uint32_t(n);
    // A small file may store fewer bytes than the optional last word would need, so the read stops
    // at the stored size and the rest of the buffer stays zero.
    const uint32_t readBytes = uint32_t(std::min<uint64_t>(tableBytes, e.storedSize));
    // Outside streaming storage nothing repairs a read past the end of the
    // archive's file: such a table fails as its read would, before memory is
    // set aside for it (a damaged entry may claim gigabytes).
    const bool pastEnd = !Streamed() && uint64_t(base_) + readBytes > source_.GetSize();
    std::vector<uint8_t> raw;
    if (!pastEnd) {
        // The table area inside the OpenFile is used when it has room for all n + 2 words;
        // otherwise the handler allocates its own.
        if (!offsets_ || !file_->hasSectorTableArea || file_->sectorTableArea.size() < n + 2) {
            ownedOffsets_.assign(n + 2, 0);
            offsets_ = ownedOffsets_.data();
        }
        raw.assign(tableBytes, 0);
    }
    if (pastEnd || !PerformRead(raw.data(), 0, readBytes)) {
        RecordError(104, "%s - fail to read sector table of size:%u, streaming:%d",
                    "System_Tessolm::SectorReadHandler::InitializeSectorTable",
                    unsigned(tableBytes), Streamed() ? 1 : 0);
        // Only streaming storage gets a repair attempt here. If it succeeds, the buffer is treated
        // exactly like one that was read.
        if (!Streamed() || !file_->errorHandler ||
            !file_->errorHandler->HandleInitSectorTableError(file_, raw.data(), 0, readBytes))
            return false;
    }
    // Sector i is deciphered with the file key plus i, so the table, lying before sector 0, uses
    // the file key minus one.
    if (encrypted_) DecryptBlock(raw.data(), readBytes, fileKey_ - 1);
    for (uint64_t i = 0; i < n + 2; ++i) offsets_[i] = Load32(raw.data() + 4 * i);
    // When the last word was not read in full, repeating the previous offset marks an empty
    // checksum table, which InitializeChecksumTable takes as none.
    if (readBytes < tableBytes) offsets_[n + 1] = offsets_[n];
    // Entries ascend, stay inside the stored bytes, and no sector is stored
    // larger than it is (sectors are decoded in place behind their output).
    const uint32_t first = offsets_[0];
    bool valid = first >= (n + 1) * 4 && first <= e.storedSize;
    uint32_t bad = 0;
    // The loop stops at the first failing entry and bad keeps its index for the error record. It
    // stays 0 when the first offset itself is out of range.
    for (uint32_t i = 1; valid && i <= n; ++i) {
        valid = offsets_[i] > offsets_[i - 1] && offsets_[i] <= e.storedSize &&
                offsets_[i] - offsets_[i - 1] <= (i < n ? sectorSize_ : SizeOfSector(i - 1));
        bad = i;
    }
    if (!valid) {
        RecordError(104, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                    "System_Tessolm::SectorReadHandler::ValidateSectorTable", bad, offsets_[bad],
                    bad ? offsets_[bad - 1] : 0u, (long long)e.filePos,
                    (unsigned long long)e.storedSize, (unsigned long long)e.fileSize, e.flags,
                    int(e.deltaFlag));
        return false;
    }
    return true;
}

bool SectorReadHandler::InitializeChecksumTable() {
    const uint32_t n = sectorCount_;
    // A first offset at least 4 bytes beyond n + 1 words shows that the extra word exists: with 3
    // sectors, 16 means no checksums and 20 means there may be some. The subtraction cannot wrap
    // because InitializeSectorTable has already checked that offset.
    if (offsets_[0] - (n + 1) * 4 <= 3 || offsets_[n] == offsets_[n + 1]) return true;
    const char* kName = "System_Tessolm::SectorReadHandler::InitializeChecksumTable";
    const uint32_t start = offsets_[n];
    const uint32_t end = offsets_[n + 1];
    const uint32_t len = end > start ? end - start : 0;
    if (end <= start || end > file_->entry.storedSize || len > n * 4) {
        RecordError(104, "%s - fail to validate checksum %u %u", kName, len, n * 4);
        if (file_->errorHandler) file_->errorHandler->HandleReadChecksumError(file_);
        return false;
    }
    std::vector<uint8_t> bytes(size_t(n) * 4);
    if (!PerformRead(bytes.data(), start, len)) {
        RecordError(104, "%s - fail to read checksum %u %u", kName, start, len);
        if (file_->errorHandler) file_->errorHandler->HandleReadChecksumError(file_);
        return false;
    }
    uint32_t length = n * 4;
    // One buffer serves as input and output, sized for the expanded table. Anything but exactly
    // one word per sector is refused.
    if (!System_SComp::Decompress(bytes.data(), &length, bytes.data(), len) || length != n * 4) {
        RecordError(1006, "%s - fail to decompress checksum %u", kName, len);
        if (file_->errorHandler) file_->errorHandler->HandleReadChecksumError(file_);
        return false;
    }
    checksums_.resize(n);
    for (uint32_t i = 0; i < n; ++i) checksums_[i] = Load32(bytes.data() + 4 * i);
    return true;
}

// Concurrent first readers wait on the lock, and the later ones find the work done. The ready mark
// is set only after both tables have loaded, so a failure leaves it clear and the next read tries
// again.
bool SectorReadHandler::EnsureTables() {
    Korvalen::Lock::ScopedLock hold(lock_);
    if (ready_) return true;
    if (!InitializeSectorTable() || !InitializeChecksumTable()) return false;
    ready_ = true;
    file_->readFn = ReadDataRoutine;
    return true;
}

bool SectorReadHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
    if (!EnsureTables()) {
        RecordError(87, "%s - fail to repair offset %lld amount %d",
                    "System_Tessolm::SectorReadHandler::InitializeAndRead", (long long)offset,
                    int(*count));
        return false;
    }
    return ReadData(buffer, offset, count);
}

// The order is fixed: checksums cover the deciphered but still compressed bytes, so deciphering
// comes before the check and expansion after it.
bool SectorReadHandler::TransformSector(uint32_t index, const uint8_t* in, uint32_t stored,
                                        uint8_t* out, uint32_t size) {
    // Deciphering overwrites the input. That is allowed because the input lies in the caller's own
    // output buffer, where ReadAndDecompressData placed it.
    uint8_t* data = const_cast<uint8_t*>(in);
    if (encrypted_) DecryptBlock(data, stored, fileKey_ + index);
    if (!checksums_.empty() && checksums_[index] != 0 && Adler(data, stored) != checksums_[index])
        return false;
    // Equal sizes mean the sector was stored without compression. Input and output may overlap,
    // hence memmove.
    if (stored == size) {
        std::memmove(out, data, size);
        return true;
    }
    uint32_t length = size;
    if (!implode_) return System_SComp::Decompress(out, &length, data, stored) && length == size;
    // The implode decoder writes as it reads: its input goes aside first.
    scratch_.assign(data, data + stored);
    return System_SComp::Explode(scratch_.data(), stored, out, size, &length) && length == size;
}

bool SectorReadHandler::ProcessSectors(uint8_t* destination, const uint8_t* source, uint32_t first,
                                       uint32_t last) {
    const BlockEntry& e = file_->entry;
    uint8_t* out = destination;
    for (uint32_t i = first; i <= last; ++i) {
        const uint32_t stored = SectorOffset(i + 1) - SectorOffset(i);
        const uint32_t size = SizeOfSector(i);
        if (!TransformSector(i, source, stored, out, size)) {
            RecordError(1006, "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d",
                        "System_Tessolm::SectorReadHandler::ProcessSectors", i, stored, size,
                        (long long)e.filePos, (unsigned long long)e.storedSize,
                        (unsigned long long)e.fileSize, e.flags, int(e.deltaFlag));
            // A true answer from the error handler lets the loop go on to the next sector; without
            // a handler the whole read fails.
            if (!file_->errorHandler || !file_->errorHandler->HandleBadSector(i)) return false;
        }
        source += stored;
        out += size;
    }
    return true;
}

// The offset must lie on a sector boundary and the length must cover whole sectors and not be
// zero. The callers see to both.
bool SectorReadHandler::ReadAndDecompressData(uint8_t* destination, uint32_t offset,
                                              uint32_t length) {
    const BlockEntry& e = file_->entry;
    const uint32_t first = offset / sectorSize_;
    const uint32_t last = (offset + length - 1) / sectorSize_;
    if (last >= sectorCount_) return false;
    const uint32_t stored = SectorOffset(last + 1) - SectorOffset(first);
    const uint32_t total = (last - first) * sectorSize_ + SizeOfSector(last);
    // Keeps the placement below inside the destination: the stored bytes may not exceed the
    // expanded ones, nor those the caller's length.
    if (stored > total || total > length) return false;
    // The stored bytes go to the tail of the destination and are expanded towards the front. Two
    // sectors of 4096 stored in 3000 and 1000 bytes are read to 4192; the first expands into 0 to
    // 4096 while the second waits at 7192. No sector is stored larger than it expands, so output
    // never reaches a sector still to be decoded.
    uint8_t* in = destination + total - stored;
    if (!PerformRead(in, SectorOffset(first), stored)) {
        RecordError(104, "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                    "System_Tessolm::SectorReadHandler::ReadAndDecompressData", offset,
                    SectorOffset(first), stored, total, (long long)e.filePos,
                    (unsigned long long)e.storedSize, (unsigned long long)e.fileSize, e.flags,
                    int(e.deltaFlag));
        return false;
    }
    return ProcessSectors(destination, in, first, last);
}

bool SectorReadHandler::DecodeIntoCache(uint32_t index) {
    if (cachedSector_ == int32_t(index)) return true;
    // As large as the sectors met so far, never the archive's sector size
    // for a file smaller than one sector.
    const uint32_t size = SizeOfSector(index);
    if (cache_.size() < size) cache_.resize(size);
    // The mark is dropped before the buffer is overwritten and set only after success, so a failed
    // decode never passes for a cached sector.
    cachedSector_ = -1;
    if (!ReadAndDecompressData(cache_.data(), index * sectorSize_, size)) return false;
    cachedSector_ = int32_t(index);
    return true;
}

bool SectorReadHandler::ReadData(void* buffer, uint64_t offset64, uint32_t* count) {
    const uint64_t size = file_->entry.fileSize;
    if (*count == 0) return true;
    // A range running past the end is refused, not shortened; ClampCount is the means of
    // shortening one.
    if (offset64 >= size || *count > size - offset64 || !EnsureTables()) return false;
    const uint32_t offset = uint32_t(offset64);
    const uint32_t end = offset + *count;
    const bool endAligned = end == size || end % sectorSize_ == 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    bool ok = true;
    // Whole sectors are decoded straight into the caller's buffer. The end of the file counts as a
    // boundary, since the last sector may be short.
    if (offset % sectorSize_ == 0 && endAligned) {
        ok = ReadAndDecompressData(out, offset, *count);
    } else {
        // Other ranges split into a head, whole sectors and a tail. With sectors of 4096, offset
        // 5000 and count 10000 in a 20000-byte file, the head takes 3192 bytes of sector 1, sector
        // 2 is decoded directly, and the tail takes 2712 bytes of sector 3.
        uint32_t at = offset;
        if (at % sectorSize_) {
            const uint32_t index = at / sectorSize_;
            const uint32_t inSector = at % sectorSize_;
            ok = DecodeIntoCache(index);
            // The second limit matters when the range starts and ends inside the same sector.
            const uint32_t n = std::min(SizeOfSector(index) - inSector, end - at);
            if (ok) std::memcpy(out, cache_.data() + inSector, n);
            out += n;
            at += n;
        }
        if (ok && end - at >= sectorSize_) {
            // With an aligned end a short last sector joins this run; otherwise only full sectors
            // do and the tail goes through the cache.
            const uint32_t n = endAligned ? end - at : (end - at) / sectorSize_ * sectorSize_;
            ok = ReadAndDecompressData(out, at, n);
            out += n;
            at += n;
        }
        if (ok && at < end) {
            const uint32_t index = at / sectorSize_;
            ok = DecodeIntoCache(index);
            if (ok) std::memcpy(out, cache_.data(), end - at);
        }
        if (!ok) cachedSector_ = -1;
    }
    if (ok) return true;
    cachedSector_ = -1;
    if (Streamed()) {
        // The stored table may be what was damaged: once the file's bytes
        // have been repaired, the next read loads it again.
        if (tableStored_) {
            Korvalen::Lock::ScopedLock hold(lock_);
            ready_ = false;
            // Must be emptied here: loading returns early when a table has no checksums, and old
            // values would then still be applied.
            checksums_.clear();
            file_->readFn = InitializeAndReadRoutine;
        }
        return false;
    }
    // A true answer means the handler dealt with the failed range itself, so the read counts as
    // successful.
    if (file_->errorHandler &&
        file_->errorHandler->HandleNonStreamableFileError(file_, buffer, offset64, *count))
        return true;
    RecordError(87, "%s - fail to repair non-streamed file offset %lld amount %d",
                "System_Tessolm::SectorReadHandler::ReadData", (long long)offset64, int(*count));
    return false;
}

// Goes back to the limit by file size, which the direct base class replaced, because this handler
// gives out expanded bytes.
uint32_t SectorReadHandler::ClampCount(uint32_t count, const OpenFile* file, uint64_t offset) {
    return IOHandler::ClampCount(count, file, offset);
}

// Translates a range of the expanded file into the range of stored bytes needed to produce it,
// both relative to the file's start.
bool SectorReadHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count,
                                               bool tablesLocal) {
    const BlockEntry& e = file_->entry;
    if (*offset >= e.fileSize) {
        *offset = e.storedSize;
        *count = 0;
        return true;
    }
    // The whole file needs all its stored bytes, tables included, so this case is answered without
    // loading a table.
    if (*offset == 0 && *count >= e.fileSize) {
        *count = uint32_t(e.storedSize);
        return true;
    }
    (void)tablesLocal;  // every byte is local without a streaming layer
    if (!EnsureTables()) {
        RecordError(87, "%s - fail to initialize sector table for read offset %lld amount %d",
                    "System_Tessolm::SectorReadHandler::GetPhysicalAddressSpan", (long long)*offset,
                    int(*count));
        return false;
    }
    // A single unit can only be decoded as a whole, so any part of it needs all of its stored
    // bytes.
    if (e.flags & kBlockSingleUnit) {
        *offset = 0;
        *count = SectorOffset(1);
        return true;
    }
    const uint32_t first = uint32_t(*offset / sectorSize_);
    const uint32_t last =
        std::min<uint32_t>(uint32_t((*offset + *count) / sectorSize_), sectorCount_ - 1);
    // The source works with positions in the archive's file, so the base is added for the question
    // and taken off the answer again.
    uint64_t physical = uint64_t(base_) + SectorOffset(first);
    uint32_t length = SectorOffset(last + 1) - SectorOffset(first);
    if (!source_.GetPhysicalSpan(&physical, &length, tablesLocal)) return false;
    *offset = physical - uint64_t(base_);
    *count = length;
    return true;
}

// The key comes from the bare file name, so the folder part has no influence. Adjusted keys mix in
// the position relative to the archive header and the size: key 0x1000, position 0x200 and size
// 0x34 give 0x1200 ^ 0x34 = 0x1234.
uint32_t FileKey(const char* name, const BlockEntry& entry, uint64_t headerOffset) {
    const char* bare = name ? name : "";
    for (const char* p = bare; *p; ++p)
        if (*p == '/' || *p == '\\') bare = p + 1;
    uint32_t key = HashName(bare, kHashFileKey);
    if (entry.flags & kBlockKeyAdjusted)
        key = (key + uint32_t(entry.filePos - headerOffset)) ^ uint32_t(entry.fileSize);
    return key;
}

// Returns a new handler, or null after pushing an error record. Write modes are settled first; the
// size checks further down apply only to handlers that read.
IOHandler* CreateHandler(OpenFile* file, uint32_t mode) {
    Archive* archive = file->archive;
    const BlockEntry& e = file->entry;
    const bool inPlace = mode & kOptionInPlace;
    const bool writable = (mode & kOptionWrite) && (archive->flags & kArchiveWritable);
    // A caller who asks for the stored bytes gets a handler for plain data even when the entry is
    // compressed.
    const bool compressed = (e.flags & kBlockAnyCompression) && !(mode & kOptionNoChecksum);
    if (!archive->archiveFile) {
        RecordError(6, "%s - the archive has no file", "System_Tessolm::CreateHandler");
        return nullptr;
    }
    if (inPlace || writable) {
        // Enciphered files are rewritten in place only: a new placement
        // would change the key of a position-adjusted file under its reader.
        if ((e.flags & 0xF0000u) && !inPlace) {
            RecordError(120, "%s - enciphered files are rewritten in place only",
                        "System_Tessolm::CreateHandler");
            return nullptr;
        }
        if ((e.flags & 0xF0000u) && !(file->name && file->name[0])) {
            RecordError(1006, "%s - no name to derive the file key from",
                        "System_Tessolm::CreateHandler");
            return nullptr;
        }
        if (inPlace && compressed)
            return new SectorInPlaceReadWriteHandler(file, file->sectorTableArea.data(),
                                                     file->hasSectorTableArea);
        if (inPlace) return new TessolmInPlaceReadWriteHandler(file);
        if (compressed)
            return new SectorReadWriteHandler(file, file->sectorTableArea.data(),
                                              file->hasSectorTableArea);
        return new TessolmReadWriteHandler(file);
    }
    if (!archive->archiveFile) {
        RecordError(6, "%s - the archive has no file", "System_Tessolm::CreateHandler");
        return nullptr;
    }
    const bool encrypted = (e.flags & 0xF0000u) != 0;
    const bool raw = mode & kOptionNoChecksum;
    // An enciphered file is read through the deciphering handler, never
    // handed out as stored (unless the caller asked for the stored bytes).
    const bool sectors = !raw && ((e.flags & kBlockAnyCompression) || encrypted);
    if (sectors && encrypted && !(file->name && file->name[0])) {
        RecordError(1006, "%s - no name to derive the file key from",
                    "System_Tessolm::CreateHandler");
        return nullptr;
    }
    // A claimed size no decoder can reach from the stored bytes is damage;
    // refusing it here keeps a single unit's buffer within bounds.
    // Single units are small files: one is decoded whole into memory.
    constexpr uint64_t kMaxSingleUnit = uint64_t(1) << 28;
    // Sector offsets are 32-bit numbers, which sets the first limit; a single unit may have at
    // most 256 MiB. An entry with no stored bytes passes only if its file size is zero too.
    if (sectors &&
        (e.fileSize > UINT32_MAX || ((e.flags & kBlockSingleUnit) && e.fileSize > kMaxSingleUnit) ||
         e.fileSize > e.storedSize * System_SComp::kMaxExpansion)) {
        RecordError(1006, "%s - size %llu cannot come from %llu stored bytes",
                    "System_Tessolm::CreateHandler", (unsigned long long)e.fileSize,
                    (unsigned long long)e.storedSize);
        return nullptr;
    }
    // Only sectored files depend on the archive's sector size; a single unit takes its own from
    // the file size.
    if (sectors && archive->sectorSize == 0 && !(e.flags & kBlockSingleUnit)) {
        RecordError(1006, "%s - the archive has no sector size", "System_Tessolm::CreateHandler");
        return nullptr;
    }
    if (sectors)
        return new SectorReadHandler(file, file->sectorTableArea.data(), file->hasSectorTableArea);
    // What remains is plain stored data, or any entry whose stored bytes were asked for, and
    // neither needs decoding.
    return new TessolmReadHandler(file);
}

}  // namespace System_Tessolm
