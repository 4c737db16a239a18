/*
 * Checks and records one MD5 per fixed-size chunk while bytes pass between a file's handler and
 * the archive's own file. WrapWithMD5 builds the record, sends it the open request that reaches
 * Md5Open, and then puts it under the file's handler, so later reads and writes arrive here. Both
 * sides share one MD5VerifyData, which the record owns and Md5Close deletes. Reads load the digest
 * table on demand and compare against it. Writes update the table in memory, and it reaches the
 * disk only at close.
 */
#include "legacy/archive/md5_block_layer.h"

#include <algorithm>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/hash/md5.h"
#include "core/text/format.h"
#include "legacy/archive/error_handlers.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/io_handlers.h"

namespace System_Tessolm {
namespace {

using Korvalen::Tessolm::RecordError;

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Rounds up, so a short last chunk counts as one: 110 bytes in chunks of 64 give (110 + 63) / 64 =
// 2. The sum is formed in 64 bits so that adding the chunk size cannot wrap. A chunk size of zero
// gives zero chunks instead of a division by zero.
uint32_t ChunksOf(uint64_t size, uint32_t chunk) {
    return chunk ? uint32_t((uint32_t(size) + uint64_t(chunk) - 1) / chunk) : 0;
}

// Reads exactly `count` bytes at `offset` (relative to the stored start)
// through the record's own handler.
bool ReadExact(OpenFile* record, void* buffer, uint64_t offset, uint32_t count) {
    uint32_t got = count;
    return count == 0 || (record->readFn(record->handler, buffer, offset, &got) && got == count);
}

// The request's fields have their own meaning here: `source` is the file being wrapped, `count`
// the chunk size and `mode` the options. In write mode the table starts as all-zero entries. In
// read mode it stays empty, which is how LoadTable knows that it still has to fetch it.
bool Md5Open(IOLayer*, IORequest& r) {
    const OpenFile* wrapped = static_cast<const OpenFile*>(r.source);
    if (!wrapped || r.count == 0) return false;
    auto* data = new MD5VerifyData();
    data->chunkSize = r.count;
    data->dataSize =
        wrapped->entry.storedSize ? wrapped->entry.storedSize : wrapped->entry.fileSize;
    data->chunkCount = ChunksOf(data->dataSize, data->chunkSize);
    data->acceptZero = (r.mode & kOptionWrite) ? 1 : 0;
    data->record = r.file;
    if (data->acceptZero && data->chunkCount) data->table.assign(size_t(data->chunkCount) * 16, 0);
    r.file->md5 = data;
    return true;
}

// The table goes right behind the last written byte, and its length comes from `writtenEnd`, not
// `dataSize`, because fewer bytes may have been written than the entry announced. This must happen
// before the handler is deleted, since the write goes through it. The wrapped file's `md5` points
// to the same object and is not reset here, so it must not be used afterwards.
bool Md5Close(IOLayer*, IORequest& r) {
    OpenFile* record = r.file;
    MD5VerifyData* data = record->md5;
    bool ok = true;
    if (data && !data->table.empty() && data->acceptZero && record->writeFn) {
        const uint32_t chunks = ChunksOf(data->writtenEnd, data->chunkSize);
        const size_t bytes = std::min<size_t>(size_t(chunks) * 16, data->table.size());
        ok =
            record->writeFn(record->handler, data->table.data(), data->writtenEnd, uint32_t(bytes));
    }
    delete data;
    record->md5 = nullptr;
    delete record->handler;
    record->handler = nullptr;
    delete record->errorHandler;
    record->errorHandler = nullptr;
    return ok;
}

// Verifies every chunk of [first, last] held in `span` (chunk-aligned, the
// last chunk clipped at N).
bool ValidateSpan(MD5VerifyData* d, uint8_t* span, uint32_t first, uint32_t last) {
    for (uint32_t i = first; i <= last; ++i) {
        const uint64_t start = uint64_t(i) * d->chunkSize;
        // With 110 bytes of data and chunks of 64, chunk 1 starts at 64 and is checked over 46
        // bytes, the same length its digest was made from.
        const uint32_t length = uint32_t(std::min<uint64_t>(d->chunkSize, d->dataSize - start));
        bool repaired = false;
        if (length == 0 || !d->ValidateBlock(span + (start - uint64_t(first) * d->chunkSize), i,
                                             length, &repaired))
            return false;
    }
    return true;
}

// Takes an absolute position in the archive's file and turns it into `v`, relative to the stored
// start. Since a digest covers a whole chunk, the request is widened to chunk bounds, read and
// checked, and only the wanted part is handed out. Requests with the low mode bit set go down the
// stack without this check.
bool Md5Read(IOLayer* layer, IORequest& r) {
    OpenFile* record = r.file;
    MD5VerifyData* d = record->md5;
    if (!d || (r.mode & 1)) return PassDown(layer, r);
    if (r.offset < d->base) return false;
    const uint64_t v = r.offset - d->base;
    const uint32_t c = r.count;
    // Written as a subtraction so that a large count cannot overflow `v + c` and slip past the
    // limit.
    if (v > d->dataSize || c > d->dataSize - v) return false;
    // An empty request has to leave before `v + c - 1` below, which would wrap at position zero.
    if (c == 0) return true;
    record->handler->SetBase(int64_t(d->base));
    // For v = 250, c = 300 and chunks of 256 in 1000 bytes of data, `first` is 0, `last` is 549 /
    // 256 = 2, and the span runs from 0 to 768.
    const uint32_t first = uint32_t(v / d->chunkSize);
    const uint32_t last = uint32_t((v + c - 1) / d->chunkSize);
    const uint64_t spanStart = uint64_t(first) * d->chunkSize;
    const uint64_t spanEnd = std::min<uint64_t>(uint64_t(last + 1) * d->chunkSize, d->dataSize);
    // Used only in the error text: 0 for a read of the whole data, 1 for a read within one chunk,
    // 2 for one over several chunks.
    const int kind = (v == 0 && c == d->dataSize) ? 0 : first == last ? 1 : 2;
    uint8_t* out = static_cast<uint8_t*>(r.buffer);
    bool ok;
    if (spanStart == v && spanEnd == v + c) {
        // The request covers its chunks exactly: read and verify in place.
        ok = ReadExact(record, out, v, c) && d->LoadTable() && ValidateSpan(d, out, first, last);
    } else {
        // The caller's buffer has no room for the widened span, so it is read into a buffer kept
        // between reads. On this path the caller's buffer stays untouched unless all chunks pass;
        // on the one above it may hold rejected bytes after a failure.
        d->chunkBuffer.resize(size_t(spanEnd - spanStart));
        ok = ReadExact(record, d->chunkBuffer.data(), spanStart, uint32_t(spanEnd - spanStart)) &&
             d->LoadTable() && ValidateSpan(d, d->chunkBuffer.data(), first, last);
        if (ok) std::memcpy(out, d->chunkBuffer.data() + (v - spanStart), c);
    }
    if (!ok) {
        RecordError(1006, "%s - InitializeMD5Buffer fail %d %lld",
                    "System_Tessolm::MD5VerifyData::ValidateRead", kind, (long long)v);
        // In read mode the table is dropped so that the next read fetches it from disk again. In
        // write mode it holds digests that are not on disk yet, so it has to stay.
        if (!d->acceptZero) d->table.clear();
        return false;
    }
    return true;
}

// Loads the chunk that starts at `start` into `chunk` (zeros where nothing
// was written yet) and checks what was there.
bool LoadChunk(MD5VerifyData* d, uint64_t start, uint8_t* chunk) {
    std::memset(chunk, 0, d->chunkSize);
    if (d->writtenEnd <= start) return true;
    const uint32_t avail = uint32_t(std::min<uint64_t>(d->writtenEnd - start, d->chunkSize));
    uint32_t got = avail;
    if (!d->record->readFn(d->record->handler, chunk, start, &got)) return false;
    bool repaired = false;
    return got == 0 || d->ValidateBlock(chunk, uint32_t(start / d->chunkSize), got, &repaired);
}

bool Md5Write(IOLayer*, IORequest& r) {
    OpenFile* record = r.file;
    MD5VerifyData* d = record->md5;
    if (!d || r.offset < d->base || !record->writeFn) return false;
    // Any write switches the record to write mode, even one opened for reading. Without this
    // Md5Close would not store the table.
    d->acceptZero = 1;
    const uint64_t v = r.offset - d->base;
    const uint64_t end = v + r.count;
    if (d->table.empty() || end > d->dataSize) {
        if (end > d->dataSize) d->dataSize = end;
        d->chunkCount = ChunksOf(d->dataSize, d->chunkSize);
        d->table.resize(size_t(d->chunkCount) * 16, 0);
    }
    // The handler functions below take positions relative to the stored start, so the base has to
    // be set before LoadChunk or a write runs.
    record->handler->SetBase(int64_t(d->base));
    const uint8_t* in = static_cast<const uint8_t*>(r.buffer);
    std::vector<uint8_t> chunk(d->chunkSize);
    if (r.count) {
        const uint32_t first = uint32_t(v / d->chunkSize);
        const uint32_t last = uint32_t((end - 1) / d->chunkSize);
        for (uint32_t i = first; i <= last; ++i) {
            const uint64_t start = uint64_t(i) * d->chunkSize;
            const uint64_t from = std::max(start, v);
            const uint64_t to = std::min(start + d->chunkSize, end);
            uint32_t valid = d->chunkSize;
            const uint8_t* bytes = in + (from - v);
            // A chunk that the request covers completely is hashed straight from the caller's
            // buffer. A partly covered one is first rebuilt from what is already written, then
            // overlaid with the new bytes. Writing 100 bytes at 10 with chunks of 64 gives the
            // parts 10 to 64 and 64 to 110, both partial.
            if (from != start || to != start + d->chunkSize) {
                if (!LoadChunk(d, start, chunk.data())) return false;
                std::memcpy(chunk.data() + (from - start), bytes, size_t(to - from));
                // The digest covers the chunk up to the new bytes or the earlier written end,
                // whichever is further. Overwriting the middle of a chunk therefore still hashes
                // its old tail.
                valid =
                    uint32_t(std::min<uint64_t>(std::max(to, d->writtenEnd) - start, d->chunkSize));
                bytes = chunk.data();
            }
            Korvalen::Hash::MD5(d->table.data() + size_t(i) * 16, bytes, valid);
        }
    }
    // A gap behind the written end is filled with zeros, a chunk at a time.
    std::vector<uint8_t> zeros;
    for (uint64_t at = d->writtenEnd; at < v;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(v - at, d->chunkSize));
        zeros.assign(n, 0);
        if (!record->writeFn(record->handler, zeros.data(), at, n)) return false;
        at += n;
    }
    if (!record->writeFn(record->handler, in, v, r.count)) return false;
    d->writtenEnd = std::max(d->writtenEnd, end);
    return true;
}

// Offsets here are already relative to the stored data, unlike in Md5Read. A start at or beyond
// the end of the data gives a count of zero.
bool Md5Span(IOLayer* layer, IORequest& r) {
    MD5VerifyData* d = r.file->md5;
    if (!d) return PassDown(layer, r);
    const uint64_t start = r.offset / d->chunkSize * d->chunkSize;
    const uint64_t rawEnd = (r.offset + r.count + d->chunkSize - 1) / d->chunkSize * d->chunkSize;
    const uint64_t end = std::min(rawEnd, d->dataSize);
    r.offset = start;
    r.count = uint32_t(end > start ? end - start : 0);
    return true;
}

}  // namespace

// The table lies directly behind the stored data. The handler's base must be set first, as Md5Read
// does. After a failed read the table is emptied again, otherwise the next call would take the
// half-filled buffer for a loaded table.
bool MD5VerifyData::LoadTable() {
    if (!table.empty()) return true;
    table.resize(size_t(chunkCount) * 16);
    if (ReadExact(record, table.data(), dataSize, uint32_t(table.size()))) return true;
    table.clear();
    return false;
}

bool MD5VerifyData::ValidateBlock(uint8_t* data, uint32_t index, uint32_t length, bool* repaired) {
    *repaired = false;
    if (size_t(index) * 16 + 16 > table.size()) return false;
    uint8_t* expected = table.data() + size_t(index) * 16;
    // In write mode an all-zero entry means that no digest was recorded for the chunk, so there is
    // nothing to compare.
    if (acceptZero && AllZero(expected, 16)) return true;
    uint8_t digest[16];
    Korvalen::Hash::MD5(digest, data, length);
    bool valid = std::memcmp(digest, expected, 16) == 0;
    // The handler may change the data or the table entry, so both are hashed and compared afresh
    // after it answers true. Each attempt leaves an error record, including the one that succeeds,
    // and without a handler three failures are still recorded.
    for (int attempt = 1; !valid && attempt <= 3; ++attempt) {
        bool outcome = false;
        if (record->errorHandler &&
            record->errorHandler->HandleMD5BlockError(record, data, dataSize, index, chunkSize,
                                                      length, expected)) {
            Korvalen::Hash::MD5(digest, data, length);
            outcome = valid = std::memcmp(digest, table.data() + size_t(index) * 16, 16) == 0;
            *repaired = valid;
        }
        RecordError(1006, "%s - ValidateBlock fail %d %d %d %d",
                    "System_Tessolm::MD5VerifyData::ValidateBlock", int(index), int(length),
                    attempt, outcome ? 1 : 0);
    }
    return valid;
}

bool WrapWithMD5(OpenFile* file, uint32_t chunkSize, uint32_t options) {
    if (!file->archive || (!file->handler && !file->archive->archiveFile)) return false;
    auto* record = new OpenFile();
    record->stack = IOStackManager::GetStack(kLayerMD5Block);
    IORequest open;
    open.op = OpCode(kSlotOpen);
    open.source = file;
    open.mode = options;
    open.count = chunkSize;
    if (!record->stack || !Dispatch(record, open)) {
        delete record;
        return false;
    }
    if (!file->handler) {
        // A patch file before its delta layer is set up: a plain handler over
        // the archive's own file, which the delta layer's handler takes over.
        file->handler =
            new IOHandler(file, file->archive->archiveFile, int64_t(file->entry.filePos));
    }
    record->archive = file->archive;
    record->name = file->name;
    record->entry = file->entry;
    // Must be built before SetSource below: it takes over the source that the file's handler reads
    // from now. In the other order the record would read from itself.
    record->handler =
        new IOHandler(record, file->handler->Source().get(), int64_t(file->entry.filePos));
    // The choice is made once, when the file is wrapped, so changing `repairDisabled` later does
    // not affect files already open.
    record->errorHandler = Korvalen::Tessolm::GetGlobalContext()->repairDisabled
                               ? new Korvalen::Tessolm::RvkErrorHandler()
                               : new Korvalen::Tessolm::RvkRepairOnDemandErrorHandler();
    record->md5->base = file->entry.filePos;
    file->md5 = record->md5;
    file->handler->SetSource(record);  // the handler now holds the record
    return true;
}

void SetChunkBase(OpenFile* file, uint64_t position) {
    if (file && file->md5) file->md5->base = position;
}

// Functions are matched to operations by position, so Md5Span has to remain the eleventh entry.
const LayerTable kMD5BlockLayer = {kLayerMD5Block,
                                   {Md5Open, Md5Close, Md5Read, Md5Write, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, Md5Span}};

}  // namespace System_Tessolm
