/*
 * Stores the bytes of a file being put into an archive, either as they come or compressed sector
 * by sector. Writes must arrive in sequence, and the open file's entry is worked on as a private
 * copy that goes back to the archive's block table as the file is placed and completed. A stored
 * file claims its space at the start, since its length is announced; a new compressed file cannot
 * know its length, so it holds the archive's end of data until its tables are written. Finish
 * settles sizes when fewer bytes came than were announced. The in-place variants take the whole
 * content in one call at offset 0.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/file/file_errors.h"
#include "legacy/archive/compression.h"
#include "legacy/archive/crypt.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/io_handlers.h"
#include "legacy/archive/md5_block_layer.h"
#include "legacy/archive/space.h"

namespace System_Tessolm {

using namespace Korvalen::Tessolm;

namespace {

// Enciphers a stored (uncompressed) file's bytes as its reader deciphers
// them: pieces of one sector, each under the file key plus its index.
void EncipherStored(OpenFile* file, uint8_t* data, uint32_t count) {
    const BlockEntry& e = file->entry;
    const uint32_t key = FileKey(file->name, e, file->archive->headerOffset);
    const uint32_t sector = file->archive->sectorSize;
    // A single unit, or an archive without a sector size, is one piece under the plain key.
    // Otherwise 10000 bytes in 4096-byte sectors become pieces of 4096, 4096 and 1808 bytes under
    // key, key + 1 and key + 2. The step cannot be zero inside the loop, because a count of 0
    // never enters it.
    const uint32_t piece = (e.flags & kBlockSingleUnit) || sector == 0 ? count : sector;
    for (uint32_t at = 0, i = 0; at < count; at += piece, ++i)
        EncryptBlock(data + at, std::min(piece, count - at), key + i);
}

}  // namespace

// TessolmReadWriteHandler

void TessolmReadWriteHandler::CopyEntryBack() {
    Archive* archive = file_->archive;
    // A negative or out-of-range index means there is no table slot for this file, and the copy is
    // skipped without an error.
    if (file_->blockIndex >= 0 && size_t(file_->blockIndex) < archive->blockEntries.size())
        archive->blockEntries[size_t(file_->blockIndex)] = file_->entry;
}

// Used for bytes stored as they came, so the stored size is by definition the file size.
// Compressed files set their entry in FinishTables instead.
void TessolmReadWriteHandler::MarkComplete() {
    file_->entry.storedSize = file_->entry.fileSize;
    file_->entry.flags |= kBlockExists;
    CopyEntryBack();
}

bool TessolmReadWriteHandler::Place(uint64_t size) {
    Archive* archive = file_->archive;
    // The table's entry is taken up afresh before the position is set, so that CopyEntryBack does
    // not overwrite newer values in the table with those of an old copy.
    if (file_->blockIndex >= 0 && size_t(file_->blockIndex) < archive->blockEntries.size())
        file_->entry = archive->blockEntries[size_t(file_->blockIndex)];
    const uint64_t position = AllocateSpace(archive, size, true, false);
    if (position == kNoSpace) return false;
    // A negative base_ means not placed yet, which is why it is signed. Wherever it is set,
    // filePos and the chunk base are set with it; the three have to agree.
    base_ = int64_t(position);
    file_->entry.filePos = position;
    SetChunkBase(file_, position);
    CopyEntryBack();
    return true;
}

bool TessolmReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
    BlockEntry& e = file_->entry;
    // There is no seeking: each call has to continue exactly where the last one ended, and must
    // start below 4 GiB.
    if (offset != written_ || offset >= (uint64_t(1) << 32)) return false;
    if (offset + count > std::max(e.storedSize, e.fileSize)) return false;
    // The space claimed is the stored size when one is set, else the file size. Place may replace
    // the entry, and e sees the new values because it is a reference to it.
    if (base_ < 0 && !Place(e.storedSize ? e.storedSize : e.fileSize)) return false;
    const bool ok = source_.WriteAt(buffer, uint64_t(base_) + offset, count);
    written_ += count;
    if (written_ == e.fileSize) MarkComplete();
    return ok;
}

bool TessolmReadWriteHandler::Finish() {
    BlockEntry& e = file_->entry;
    // Completion normally happens when the last byte arrives. With no byte at all it has to happen
    // here, or the entry would not be marked as existing.
    if (written_ == 0) {
        e.filePos = 0;
        MarkComplete();
    }
    if ((expected_ && expected_ == written_) || written_ == e.fileSize) return true;
    // Tells the space bookkeeping how much was claimed and how much was used. With 1000 bytes
    // claimed and 600 written, it gets 1000 and 600, and the entry then takes 600 for both of its
    // sizes.
    AdjustEnd(file_->archive, uint64_t(base_), e.storedSize ? e.storedSize : e.fileSize, written_,
              false);
    if (written_ != e.storedSize) {
        e.fileSize = written_;
        MarkComplete();
    }
    return true;
}

bool TessolmInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset,
                                               uint32_t count) {
    BlockEntry& e = file_->entry;
    // The content has to come whole, so only offset 0 is accepted. It may be shorter than the old
    // file but not longer.
    if (offset != 0 || count > e.fileSize) return false;
    // Both sizes are set before space is taken and before the key is made, because AllocateSpace
    // gets the new count and FileKey reads the entry.
    e.storedSize = count;
    e.fileSize = count;
    if (base_ < 0) {
        const uint64_t position = AllocateSpace(file_->archive, count, false, false);
        if (position == kNoSpace) return false;
        base_ = int64_t(position);
        e.filePos = uint64_t(base_);
        SetChunkBase(file_, e.filePos);
        CopyEntryBack();
    }
    bool ok;
    if (e.flags & 0xF0000u) {
        // Enciphering works in place and the caller's buffer is const, so it is done on a copy.
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(buffer),
                                   static_cast<const uint8_t*>(buffer) + count);
        EncipherStored(file_, bytes.data(), count);
        ok = source_.WriteAt(bytes.data(), uint64_t(base_), count);
    } else {
        ok = source_.WriteAt(buffer, uint64_t(base_), count);
    }
    written_ += count;
    if (written_ == e.fileSize) MarkComplete();
    return ok;
}

// SectorReadWriteHandler

SectorReadWriteHandler::SectorReadWriteHandler(OpenFile* file, uint32_t* inlineTable,
                                               bool hasInline)
    : SectorReadHandler(file, inlineTable, hasInline) {
    compression_.push_back(2);  // the archive-level list is never filled here: zlib
}

SectorReadWriteHandler::~SectorReadWriteHandler() {
    // Reached with the hold still on when the file is dropped before FinishTables ran. The holder
    // pointer must be cleared, or it would point at a destroyed object and block later compressed
    // files.
    if (holdsSpaceLock_) {
        file_->archive->endOfDataHolder = nullptr;
        CommitSpace(file_->archive, file_->entry.storedSize, file_->entry.fileSize);
    }
}

// The index must lie below count_, or the subtraction wraps. For 10000 bytes in 4096-byte sectors,
// sectors 0 and 1 give 4096 and sector 2 gives 1808. The result follows the entry's current file
// size, so a caller that shortens the file has to set that first.
uint32_t SectorReadWriteHandler::SectorBytes(uint32_t index) const {
    const uint32_t size = file_->archive->sectorSize;
    const uint64_t rest = file_->entry.fileSize - uint64_t(index) * size;
    return uint32_t(std::min<uint64_t>(rest, size));
}

void SectorReadWriteHandler::PrepareSectorTable() {
    BlockEntry& e = file_->entry;
    const uint32_t size = file_->archive->sectorSize;
    count_ = e.fileSize == 0 ? 0 : uint32_t((e.fileSize - 1) / size + 1);
    // The table has one start offset for each sector, then the end of the last sector, then the
    // end of the checksum table. Offsets count from the start of the file's stored bytes.
    table_.assign(size_t(count_) + 2, 0);
    sums_.clear();
    if (count_ <= 1) {
        // One sector: a single unit without tables.
        e.flags |= kBlockSingleUnit;
        e.flags &= ~kBlockSectorChecksums;
        table_[0] = 0;
    } else {
        e.flags &= ~kBlockSingleUnit;
        // The data begins right behind the table, which has count_ + 2 entries of four bytes.
        // Three sectors give 3 * 4 + 8 = 20.
        table_[0] = count_ * 4 + 8;
    }
    prepared_ = true;
}

bool SectorReadWriteHandler::WriteRaw(const void* buffer, uint64_t offset, uint32_t count) {
    Archive* archive = file_->archive;
    if (base_ < 0) {
        // The lock stays entered when this returns successfully, so that nobody else moves the end
        // of data while this file of unknown length grows. The same thread can enter it again,
        // hence the check of the holder.
        archive->spaceLock.Enter();
        if (archive->endOfDataHolder) {
            // Another new compressed file of this thread holds the end of data.
            archive->spaceLock.Leave();
            Korvalen::Debug::PushError(32,
                                       "System_Tessolm::SectorReadWriteHandler::WriteRaw - the end "
                                       "of data is held by a file being written",
                                       kErrorSource);
            return false;
        }
        archive->endOfDataHolder = this;
        holdsSpaceLock_ = true;
        base_ = int64_t(archive->endOfData);
        file_->entry.filePos = archive->endOfData;
        SetChunkBase(file_, file_->entry.filePos);
    }
    // A call with count 0 only claims the place, which FinishTables uses for an empty file.
    return count == 0 || source_.WriteAt(buffer, uint64_t(base_) + offset, count);
}

bool SectorReadWriteHandler::CompressSectors(const uint8_t* data, uint32_t first, uint32_t count,
                                             std::vector<uint8_t>* out, uint32_t* total) {
    const uint32_t size = file_->archive->sectorSize;
    // Room for each sector at its full size plus a margin. The compressed sectors are packed one
    // behind the other, so usually only the front part is used.
    out->assign(size_t(count) * size + 64, 0);
    *total = 0;
    std::vector<System_SComp::Candidate> candidates;
    // Each item packs two values for the compressor, the low byte first: the 2 from the
    // constructor becomes the pair 2 and 0.
    for (uint16_t item : compression_) candidates.push_back({uint8_t(item), uint8_t(item >> 8)});
    for (uint32_t i = first; i < first + count; ++i) {
        const uint32_t bytes = SectorBytes(i);
        uint32_t length = 0;
        uint8_t needChecksum = 0;
        uint8_t* at = out->data() + *total;
        if (!System_SComp::Compress(&needChecksum, at, &length, data, bytes, int(candidates.size()),
                                    candidates.data()))
            return false;
        // The compressor decides for each sector whether a checksum is wanted. A single unit has
        // no tables and so gets none.
        if (needChecksum && count_ > 1) {
            if (sums_.empty()) sums_.assign(count_, 0);
            const uint32_t sum = uint32_t(adler32(adler32(0, nullptr, 0), at, length));
            // Zero in sums_ stands for a sector without a checksum, so a sum that comes out as
            // zero is stored as all ones.
            sums_[i] = sum == 0 ? 0xFFFFFFFFu : sum;
        }
        // Each end is built on the end before it, so sectors have to be compressed in ascending
        // order without gaps. With table_[0] at 20 and a first sector of 1000 bytes, table_[1]
        // becomes 1020.
        table_[i + 1] = table_[i] + length;
        *total += length;
        data += bytes;
    }
    return true;
}

bool SectorReadWriteHandler::WriteSectors(const uint8_t* data, uint32_t first, uint32_t count) {
    std::vector<uint8_t> out;
    uint32_t total = 0;
    // table_[first] is already known here, either from PrepareSectorTable or from the sector
    // compressed before.
    return CompressSectors(data, first, count, &out, &total) &&
           WriteRaw(out.data(), table_[first], total);
}

bool SectorReadWriteHandler::CompressChecksumTable(std::vector<uint8_t>* out) {
    out->clear();
    // True with empty output means there is no checksum table to write, which is not a failure.
    if (sums_.empty() || count_ <= 1) return true;
    out->resize(size_t(count_) * 4);
    for (uint32_t i = 0; i < count_; ++i) Store32(out->data() + 4 * i, sums_[i]);
    uint32_t length = 0;
    const System_SComp::Candidate zeroRun{32, 0};
    if (!System_SComp::Compress(nullptr, out->data(), &length, out->data(), uint32_t(out->size()),
                                1, &zeroRun))
        return false;
    out->resize(length);
    return true;
}

bool SectorReadWriteHandler::WriteChecksumTable() {
    std::vector<uint8_t> bytes;
    if (!CompressChecksumTable(&bytes)) return false;
    if (!bytes.empty() && !WriteRaw(bytes.data(), table_[count_], uint32_t(bytes.size())))
        return false;
    // Without checksums the last two offsets are equal, which marks an empty checksum table.
    table_[count_ + 1] = table_[count_] + uint32_t(bytes.size());
    return true;
}

bool SectorReadWriteHandler::FinishTables() {
    BlockEntry& e = file_->entry;
    bool ok = WriteChecksumTable();
    if (ok && count_ > 1) {
        std::vector<uint8_t> bytes((size_t(count_) + 2) * 4);
        for (size_t i = 0; i < size_t(count_) + 2; ++i) Store32(bytes.data() + 4 * i, table_[i]);
        // The sector table goes to offset 0 last, into the room table_[0] left for it, because its
        // offsets are complete only once all sectors and checksums are written.
        ok = WriteRaw(bytes.data(), 0, uint32_t(bytes.size()));
    }
    // An empty file is placed too (at 0 when the end of data is held).
    if (base_ < 0 && !WriteRaw(nullptr, 0, 0)) e.filePos = 0;
    // The last valid offset is the stored size: the end of the checksums for several sectors, the
    // end of the only sector for one, and 0 for an empty file.
    e.storedSize = count_ > 1 ? table_[count_ + 1] : table_[count_ == 1 ? 1 : 0];
    e.flags |= kBlockExists;
    Archive* archive = file_->archive;
    if (file_->blockIndex >= 0 && size_t(file_->blockIndex) < archive->blockEntries.size())
        archive->blockEntries[size_t(file_->blockIndex)] = e;
    if (holdsSpaceLock_) {
        // Cleared before the space is committed, so that the destructor does not commit it a
        // second time.
        holdsSpaceLock_ = false;
        archive->endOfDataHolder = nullptr;
        CommitSpace(archive, e.storedSize, e.fileSize);
    }
    finished_ = true;
    return ok;
}

bool SectorReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
    BlockEntry& e = file_->entry;
    if (finished_ || offset != written_ || offset >= (uint64_t(1) << 32) ||
        offset + count > e.fileSize)
        return false;
    // The table is laid out for the announced file size, so that size has to be final before the
    // first byte comes.
    if (offset == 0) PrepareSectorTable();
    const uint32_t size = file_->archive->sectorSize;
    const bool final = offset + count == e.fileSize;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t at = uint32_t(offset);
    uint32_t left = count;
    if (staging_.size() < size) staging_.resize(size);
    // Fills up the sector the last call left incomplete. With 4096-byte sectors and a 10000-byte
    // file written in two halves, the first call writes sector 0 and stages 904 bytes; the second
    // adds 3192 to them and writes sector 1.
    if (at % size) {
        const uint32_t take = std::min(size - at % size, left);
        std::memcpy(staging_.data() + at % size, in, take);
        at += take;
        in += take;
        left -= take;
        // At this point at lies behind the sector, so at - 1 finds its index: 8192 gives sector 1,
        // not 2. A short sector is written only when it ends the file.
        if (at % size == 0 || (final && left == 0)) {
            if (!WriteSectors(staging_.data(), (at - 1) / size, 1)) return false;
        }
    }
    // Full sectors go straight from the caller's buffer. In the last call a short rest counts as
    // one more: the 1808 bytes left in the example above are written as sector 2.
    const uint32_t whole = left / size + ((final && left % size) ? 1 : 0);
    if (whole) {
        if (!WriteSectors(in, at / size, whole)) return false;
        const uint32_t done = std::min(left, whole * size);
        at += done;
        in += done;
        left -= done;
    }
    // Whatever is left begins on a sector boundary, so it goes to the front of the staging buffer.
    if (left) std::memcpy(staging_.data(), in, left);
    written_ += count;
    return final ? FinishTables() : true;
}

bool SectorReadWriteHandler::Finish() {
    BlockEntry& e = file_->entry;
    if (finished_) return true;
    if (written_ == 0) {
        e.fileSize = 0;
        PrepareSectorTable();
        return FinishTables();
    }
    // Fewer bytes than announced: the file ends where the writing stopped.
    const uint32_t size = file_->archive->sectorSize;
    // Set before the last sector is written, because SectorBytes takes its length from here.
    // Announced as 10000 and stopped at 5000, the file has 4999 / 4096 + 1 = 2 sectors, and the
    // 904 staged bytes become sector 1.
    e.fileSize = written_;
    const uint32_t n = uint32_t((e.fileSize - 1) / size + 1);
    if (n < count_) {
        table_[n + 1] = 0;
        count_ = n;
    }
    if (written_ % size && !WriteSectors(staging_.data(), written_ / size, 1)) return false;
    return FinishTables();
}

bool SectorReadWriteHandler::Grow() {
    // Once bytes are written, the sectors lie behind a table of fixed size, so the file can no
    // longer be given a new length.
    if (written_ != 0) return false;
    prepared_ = false;
    return true;
}

// SectorInPlaceReadWriteHandler

bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
    BlockEntry& e = file_->entry;
    if (finished_ || offset != 0 || count > e.fileSize || base_ < 0) return false;
    // PrepareSectorTable changes the flags and reads the new size from the entry, so the entry has
    // to be altered before it is known whether the data fits. This copy undoes that.
    const BlockEntry before = e;
    e.fileSize = count;
    PrepareSectorTable();
    // Everything is compressed and measured before a byte is overwritten, so
    // a file whose new form does not fit keeps its old bytes and entry.
    const uint32_t size = file_->archive->sectorSize;
    const uint32_t sectors = count_;
    std::vector<uint8_t> data, sums;
    uint32_t total = 0;
    // table_[sectors] already includes the sector table in front of the data, so it can be
    // compared directly with the old stored size.
    const bool fits =
        CompressSectors(static_cast<const uint8_t*>(buffer), 0, sectors, &data, &total) &&
        table_[sectors] <= e.storedSize && CompressChecksumTable(&sums) &&
        (sums.empty() || table_[sectors] + sums.size() < e.storedSize);
    if (!fits || size == 0) {
        e = before;
        return false;
    }
    std::vector<uint8_t> tableBytes((size_t(sectors) + 2) * 4);
    table_[sectors + 1] = table_[sectors] + uint32_t(sums.size());
    for (size_t i = 0; i < size_t(sectors) + 2; ++i) Store32(tableBytes.data() + 4 * i, table_[i]);
    if (e.flags & 0xF0000u) {
        // The checksums are of the plain stored bytes; each sector is then
        // enciphered under the key of the file's new size, the table under key - 1.
        const uint32_t key = FileKey(file_->name, e, file_->archive->headerOffset);
        // The data buffer starts with sector 0, while the offsets start with the sector table;
        // subtracting table_[0] converts one to the other.
        for (uint32_t i = 0; i < sectors; ++i)
            EncryptBlock(data.data() + (table_[i] - table_[0]), table_[i + 1] - table_[i], key + i);
        EncryptBlock(tableBytes.data(), tableBytes.size(), key - 1);
    }
    bool ok = WriteRaw(data.data(), table_[0], total);
    if (!sums.empty()) ok = ok && WriteRaw(sums.data(), table_[sectors], uint32_t(sums.size()));
    if (ok && sectors > 1) ok = WriteRaw(tableBytes.data(), 0, uint32_t(tableBytes.size()));
    written_ += count;
    // The entry is completed inside the old space; the end of data stays.
    e.storedSize = sectors > 1 ? table_[sectors + 1] : table_[sectors == 1 ? 1 : 0];
    e.flags |= kBlockExists;
    Archive* archive = file_->archive;
    if (file_->blockIndex >= 0 && size_t(file_->blockIndex) < archive->blockEntries.size())
        archive->blockEntries[size_t(file_->blockIndex)] = e;
    finished_ = true;
    return ok;
}

}  // namespace System_Tessolm
