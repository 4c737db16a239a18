/*
 * Opens one CDN index and finds keys in its sorted blocks. Open starts asynchronous reads: in
 * place, the footer and then the table behind the blocks, otherwise the whole file at once. Both
 * paths verify what they read and end in FinishOpen, which settles the state and then calls the
 * completion. Find and FindBatch choose a block through the table of last keys and let LoadBlock
 * point currentBlock at it. They change that shared state even for an index held in memory, so
 * calls on one index must not overlap.
 */
#include "quon/src/download/cdn_index.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_md5.h"
#include "platform/completion_port.h"
#include "wyx/src/wyx.h"

// A macro rather than a function, so that __FILE__ and __LINE__ name the place that logs.
#define QUON_INDEX_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

quonCdnIndex::~quonCdnIndex() {
    Close();
}

// Resetting the handle makes a second call do nothing, which Close relies on after FinishOpen has
// already closed the file.
void quonCdnIndex::CloseFile() {
    if (fileHandle >= 0) wyxCloseFile(fileHandle);
    fileHandle = -1;
}

// The assignment runs Close on this new object first, so the members need their defaults by then,
// above all a negative fileHandle.
quonCdnIndex::quonCdnIndex(quonCdnIndex&& other) noexcept {
    *this = std::move(other);
}

// Open's reads must have finished before a move: they were given the source's address, its
// fileHandle and its buffer. The handler and completion are not carried over.
quonCdnIndex& quonCdnIndex::operator=(quonCdnIndex&& other) noexcept {
    if (this == &other) return *this;
    Close();
    io_ = other.io_;
    key = other.key;
    directory = other.directory;
    inPlace = other.inPlace;
    fileHandle = other.fileHandle;
    fileSize = other.fileSize;
    // table and currentBlock point into the buffer, so they are kept as offsets across the move
    // and rebuilt on the new buffer; -1 stands for a null pointer.
    const ptrdiff_t tableAt = other.table ? other.table - other.buffer.data() : -1;
    const ptrdiff_t blockAt = other.currentBlock ? other.currentBlock - other.buffer.data() : -1;
    buffer = std::move(other.buffer);
    footer = other.footer;
    table = tableAt >= 0 ? buffer.data() + tableAt : nullptr;
    currentBlock = blockAt >= 0 ? buffer.data() + blockAt : nullptr;
    currentBlockNumber = other.currentBlockNumber;
    loaded = other.loaded;
    // This object owns the file now; without the reset, other.Close() would close it.
    other.fileHandle = -1;
    other.Close();
    return *this;
}

void quonCdnIndex::Close() {
    // clear alone keeps the capacity, so shrink_to_fit follows to ask for the memory back.
    buffer.clear();
    buffer.shrink_to_fit();
    CloseFile();
    io_ = nullptr;
    key = quonKey{};
    directory = nullptr;
    handler = nullptr;
    completion = nullptr;
    completionUserData = nullptr;
    footer = quonCdnIndexFooter();
    table = nullptr;
    currentBlock = nullptr;
    currentBlockNumber = UINT32_MAX;
    fileSize = 0;
    loaded = false;
}

// A result other than success means that no read was started and the completion will not run.
// Success only means that the first read was handed to the handler; the outcome comes through the
// completion. Until then the object must stay alive and in place.
quonResult quonCdnIndex::Open(wyxInstance* io, const quonKey& k, const char* dir, bool place,
                              quonCdnIndexReadHandler* h, OpenCompletion done, void* userData) {
    Close();
    if (!io || !h) return QUON_RESULT_INVALID_PARAMETER;
    char path[kQuonCdnIndexPathSize];
    if (quonCdnIndexMakePath(path, dir, k) >= kQuonCdnIndexPathSize) {
        QUON_INDEX_LOG(4, "Path is too long to open index file: %s", dir ? dir : "");
        return QUON_RESULT_INVALID_PARAMETER;
    }
    int fd = -1;
    const wyxError error = wyxOpenFile(io, &fd, path, wyxOpenMode_ReadOpenExisting);
    // A missing file is an ordinary outcome and is not logged, unlike the other open errors.
    if (error == wyxError_NotFound) return QUON_RESULT_NOT_AVAILABLE;
    if (error != wyxError_Success) {
        QUON_INDEX_LOG(4, "Failed to open CDN Index '%s'. Error (%u): %s", path,
                       static_cast<unsigned>(error), wyxErrorToString(error));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    const uint64_t measured = platform::OverlappedFileSize(fd);
    const uint64_t size = measured == UINT64_MAX ? 0 : measured;
    // fileSize is 32-bit, so 4 GiB and more is refused. A file shorter than the footer would make
    // fileSize - kQuonCdnIndexFooterSize wrap below.
    if (measured == UINT64_MAX || size >= (1ull << 32) || size < kQuonCdnIndexFooterSize) {
        char hex[33];
        zcKeyToHexString(hex, k.bytes);
        QUON_INDEX_LOG(3, "CDN Index file '%s' has invalid size: %llu", hex,
                       static_cast<unsigned long long>(size));
        wyxCloseFile(fd);
        return QUON_RESULT_NOT_AVAILABLE;
    }
    io_ = io;
    key = k;
    directory = dir;
    inPlace = place;
    handler = h;
    completion = done;
    completionUserData = userData;
    fileHandle = fd;
    fileSize = static_cast<uint32_t>(size);
    // In place, the footer has to come first, because the position and size of the table are
    // computed from it.
    if (inPlace) {
        buffer.assign(kQuonCdnIndexFooterSize, 0);
        handler->ReadAsync(&fileHandle, fileSize - kQuonCdnIndexFooterSize, kQuonCdnIndexFooterSize,
                           buffer.data(), OnFooterRead, this);
    } else {
        buffer.assign(fileSize, 0);
        handler->ReadAsync(&fileHandle, 0, fileSize, buffer.data(), OnFileRead, this);
    }
    return QUON_RESULT_SUCCESS;
}

void quonCdnIndex::OnFooterRead(void* self, quonResult* result) {
    auto* index = static_cast<quonCdnIndex*>(self);
    if (*result != QUON_RESULT_SUCCESS) return index->FinishOpen(*result);
    quonCdnIndexFooter f;
    const quonResult r =
        quonCdnIndexReadFooter(index->buffer.data(), kQuonCdnIndexFooterSize, index->fileSize, &f);
    index->buffer.clear();
    if (r != QUON_RESULT_SUCCESS) {
        char hex[33];
        zcKeyToHexString(hex, index->key.bytes);
        QUON_INDEX_LOG(4, "Failed to parse CDN index footer %s. Error(%u) : %s", hex, r,
                       quonResultText[r]);
        return index->FinishOpen(r);
    }
    index->footer = f;
    // One buffer serves the index from here on: the table region at the front, then room for a
    // single block, which LoadBlock overwrites.
    index->buffer.assign(static_cast<size_t>(f.TableRegionSize()) + f.blockSize, 0);
    index->handler->ReadAsync(&index->fileHandle, f.blockCount * f.blockSize, f.TableRegionSize(),
                              index->buffer.data(), OnTableRead, index);
}

void quonCdnIndex::OnTableRead(void* self, quonResult* result) {
    auto* index = static_cast<quonCdnIndex*>(self);
    if (*result != QUON_RESULT_SUCCESS) return index->FinishOpen(*result);
    const quonResult r = quonCdnIndexVerifyTable(index->key, index->buffer.data(),
                                                 index->footer.TableRegionSize(), index->footer);
    if (r != QUON_RESULT_SUCCESS) {
        char hex[33];
        zcKeyToHexString(hex, index->key.bytes);
        QUON_INDEX_LOG(4, "Failed to verify CDN index table %s. Error(%u) : %s", hex, r,
                       quonResultText[r]);
    }
    index->FinishOpen(r);
}

void quonCdnIndex::OnFileRead(void* self, quonResult* result) {
    auto* index = static_cast<quonCdnIndex*>(self);
    if (*result != QUON_RESULT_SUCCESS) return index->FinishOpen(*result);
    const quonResult r =
        quonCdnIndexVerify(index->key, index->buffer.data(), index->fileSize, &index->footer);
    if (r != QUON_RESULT_SUCCESS) {
        char hex[33];
        zcKeyToHexString(hex, index->key.bytes);
        QUON_INDEX_LOG(4, "Failed to verify CDN index %s. Error(%u) : %s", hex, r,
                       quonResultText[r]);
    }
    index->FinishOpen(r);
}

void quonCdnIndex::FinishOpen(quonResult result) {
    // Close clears the completion and its user data, so both are copied before the failure path
    // can run it.
    OpenCompletion done = completion;
    void* userData = completionUserData;
    completion = nullptr;
    completionUserData = nullptr;
    handler = nullptr;
    if (result != QUON_RESULT_SUCCESS) {
        Close();
    } else if (inPlace) {
        table = buffer.data();
        // The file and io_ stay open in this mode, since LoadBlock reads blocks on demand.
        currentBlock = buffer.data() + footer.TableRegionSize();
        loaded = true;
    } else {
        // The whole file is in the buffer, so the handle is no longer needed; the table follows
        // the last block.
        CloseFile();
        io_ = nullptr;
        table = buffer.data() + static_cast<uint64_t>(footer.blockCount) * footer.blockSize;
        loaded = true;
    }
    // Called last, with the state settled and no member touched afterwards, so the completion may
    // already search the index.
    if (done) done(userData, result);
}

quonResult quonCdnIndex::LoadFromMemory(const quonKey& k, const uint8_t* data, uint32_t size) {
    // This frees the old buffer, so data must not point into it. If the verification fails, the
    // index stays closed.
    Close();
    quonCdnIndexFooter f;
    const quonResult r = quonCdnIndexVerify(k, data, size, &f);
    if (r != QUON_RESULT_SUCCESS) return r;
    key = k;
    footer = f;
    buffer.assign(data, data + size);
    fileSize = size;
    inPlace = false;
    table = buffer.data() + static_cast<uint64_t>(f.blockCount) * f.blockSize;
    loaded = true;
    return QUON_RESULT_SUCCESS;
}

// Compares only the shorter of the two widths: with 16-byte entry keys and a keyLength of 9, keys
// that differ from the tenth byte on count as equal.
int quonCdnIndex::Compare(const uint8_t* entryKey, const uint8_t* k, uint32_t keyLength) const {
    return memcmp(entryKey, k, std::min<uint32_t>(footer.KeyWidth(), keyLength));
}

// The bytes 01 02 with width 2 give 1, then 1 << 8 | 2 = 258. Beyond 8 bytes the leading ones are
// shifted out.
uint64_t quonCdnIndex::ReadBigEndian(const uint8_t* p, uint32_t width) const {
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

// The last block may be partly filled: with 100 entries per block and 250 in all, block 2 has
// min(100, 250 - 200) = 50 and block 3 has 0.
uint32_t quonCdnIndex::BlockEntryCount(uint32_t block) const {
    const uint64_t before = static_cast<uint64_t>(block) * footer.entriesPerBlock;
    const uint64_t count = footer.EntryCount();
    return before >= count
               ? 0
               : static_cast<uint32_t>(std::min<uint64_t>(footer.entriesPerBlock, count - before));
}

quonResult quonCdnIndex::LoadBlock(uint32_t block) {
    if (!inPlace) {
        currentBlock = buffer.data() + static_cast<uint64_t>(block) * footer.blockSize;
        currentBlockNumber = block;
        return QUON_RESULT_SUCCESS;
    }
    if (block == currentBlockNumber) return QUON_RESULT_SUCCESS;
    // Marks the block memory as invalid before it is overwritten, so that after a failed read or
    // hash check a later call does not take it for a loaded block.
    currentBlockNumber = UINT32_MAX;
    // The read is waited for on this thread, as a search holds the index set's lock anyway.
    const wyxRequestId id = wyxReadAsync(io_, &fileHandle, currentBlock,
                                         static_cast<uint64_t>(block) * footer.blockSize,
                                         footer.blockSize, nullptr, nullptr);
    if (id == 0) {
        QUON_INDEX_LOG(4, "Failed to queue async operation to read CDN Index block.");
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    uint32_t bytes = 0;
    wyxError error = wyxWait(io_, id, &bytes);
    if (error == wyxError_Success && bytes < footer.blockSize) error = wyxError_TruncatedRead;
    if (error != wyxError_Success) {
        QUON_INDEX_LOG(4, "Failed to read CDN Index block. Error (%u): %s",
                       static_cast<unsigned>(error), wyxErrorToString(error));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    uint8_t digest[16];
    zcMD5(digest, currentBlock, footer.blockSize);
    // The block hashes follow the last keys in the table; they hold the first HashWidth() bytes of
    // the MD5.
    const uint8_t* expected =
        table + footer.lastKeyTableSize + static_cast<uint64_t>(block) * footer.HashWidth();
    if (memcmp(digest, expected, footer.HashWidth()) != 0) return QUON_RESULT_DATA_ERROR;
    currentBlockNumber = block;
    return QUON_RESULT_SUCCESS;
}

quonResult quonCdnIndex::Find(const uint8_t* k, uint32_t keyLength, uint64_t* offset,
                              uint32_t* size, quonKey* foundKey) {
    if (!loaded) return QUON_RESULT_NOT_FOUND;
    uint32_t lo = 0, hi = footer.blockCount;
    // Looks for the first block whose last key is not below k. With last keys 10, 20, 30, 40 and k
    // = 25, mid 2 sets hi to 2, mid 1 sets lo to 2, and block 2 is searched. For k = 50, lo
    // reaches 4, the block count, and nothing is found.
    while (lo != hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = Compare(LastKey(mid), k, keyLength);
        if (c < 0) {
            lo = mid + 1;
        } else if (c == 0) {
            lo = mid;
            break;
        } else {
            hi = mid;
        }
    }
    if (lo >= footer.blockCount) return QUON_RESULT_NOT_FOUND;
    const quonResult r = LoadBlock(lo);
    if (r != QUON_RESULT_SUCCESS) return r;
    const uint32_t count = BlockEntryCount(lo);
    const uint32_t kw = footer.KeyWidth(), sw = footer.SizeWidth(), ow = footer.OffsetWidth();
    for (uint32_t j = 0; j < count; ++j) {
        const uint8_t* entry = currentBlock + static_cast<uint64_t>(j) * footer.entrySize;
        if (Compare(entry, k, keyLength) != 0) continue;
        if (foundKey) {
            *foundKey = quonKey{};
            // A key narrower than 16 bytes leaves the rest of foundKey zero.
            memcpy(foundKey->bytes, entry, std::min<uint32_t>(kw, 16));
        }
        *size = static_cast<uint32_t>(ReadBigEndian(entry + kw, sw));
        *offset = ReadBigEndian(entry + kw + sw, ow);
        return QUON_RESULT_SUCCESS;
    }
    return QUON_RESULT_NOT_FOUND;
}

// Merges the keys, which must be sorted ascending, with the entries in one forward pass, so a
// block is loaded at most once. A repeated key is found only the first time. If a block fails to
// load, found and offsets are left unwritten from the current key on.
quonResult quonCdnIndex::FindBatch(const uint8_t* const* keys, uint32_t keyLength, uint32_t count,
                                   uint8_t* found, uint64_t* offsets) {
    uint32_t k = 0;
    const uint32_t kw = footer.KeyWidth(), sw = footer.SizeWidth(), ow = footer.OffsetWidth();
    // Marks the keys not yet reached as not found, which still counts as success.
    auto finish = [&] {
        for (; k < count; ++k) {
            found[k] = 0;
            offsets[k] = 0;
        }
        return QUON_RESULT_SUCCESS;
    };
    if (count == 0) return QUON_RESULT_SUCCESS;
    if (!loaded) return finish();
    for (uint32_t i = 0; i < footer.blockCount;) {
        // Blocks that end below the current key are passed over without being loaded.
        if (Compare(LastKey(i), keys[k], keyLength) < 0) {
            ++i;
            continue;
        }
        const quonResult r = LoadBlock(i);
        if (r != QUON_RESULT_SUCCESS) return r;
        const uint32_t n = BlockEntryCount(i);
        if (n == 0) return finish();
        uint32_t j = 0;
        for (;;) {
            const uint8_t* entry = currentBlock + static_cast<uint64_t>(j) * footer.entrySize;
            const int c = Compare(entry, keys[k], keyLength);
            if (c < 0) {
                // The last key of this block is not below the key, so running out of entries means
                // that table and block disagree; the remaining keys are then given up as not
                // found.
                if (++j == n) return finish();
                continue;
            }
            // The entry is past the key, so the key is absent. j stays, as the entry may match the
            // next key: with entries 10, 20 and keys 15, 20, entry 20 rejects 15 and then matches
            // 20.
            if (c > 0) {
                found[k] = 0;
                offsets[k] = 0;
            } else {
                found[k] = 1;
                offsets[k] = ReadBigEndian(entry + kw + sw, ow);
                ++j;
            }
            if (++k == count) return QUON_RESULT_SUCCESS;
            // Every entry of the block was matched: a key repeated at its end is
            // not found again, and the walk goes on with the next block.
            while (j == n && Compare(LastKey(i), keys[k], keyLength) >= 0) {
                found[k] = 0;
                offsets[k] = 0;
                if (++k == count) return QUON_RESULT_SUCCESS;
            }
            // Otherwise the next key may still lie in this block, and the walk continues from j.
            // When j has reached n, the loop above leaves only keys beyond the block, so this
            // break keeps the walk from reading past the last entry.
            if (Compare(LastKey(i), keys[k], keyLength) < 0) {
                ++i;
                break;
            }
        }
    }
    return finish();
}
