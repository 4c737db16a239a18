/*
 * Carries each request on the container from the caller's content offsets to bytes in the numbered
 * archive files. A blob lies in one span that starts with a reconstruction header, so offsets
 * given by callers are shifted by kHeader before they reach the index. The index turns a key into
 * a span and the storage moves the bytes; residency is recorded after a write has succeeded.
 * Queued writes wait in pendingWrites under their request id until vskDynamicCompleteRead collects
 * them. Operations that could collide with a maintenance pass take a vskDynamicLRUHold, then wait
 * for the pass or hand the request over to be replayed.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_path.h"
#include "vesk/src/dynamic/drive_type.h"
#include "vesk/src/dynamic_container.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/key_reallocation.h"
#include "vesk/src/log.h"
#include "vesk/src/maintenance/compactor.h"
#include "vesk/src/segment_headers.h"

// The dynamic container's operations: open and close, reservation, look-up,
// reads and writes (synchronous, asynchronous and through handles), deletion,
// residency, scanning and the compaction front end.

namespace {

// The distance between a caller's offsets and the index's. Content of 100 bytes reserves 100 +
// kHeader, and content offset 0 is offset kHeader within the key's span. An offset called
// `relative` in these functions already includes the header.
constexpr uint32_t kHeader = kVskReconstructionHeaderSize;

// The key as hexadecimal text for a log line. Used as a temporary, `KeyText(key).text` stays valid
// until the end of the full expression, which covers the vskLog call; the pointer must not be kept
// beyond that.
struct KeyText {
    explicit KeyText(const uint8_t* key) {
        uint8_t whole[16] = {};
        std::memcpy(whole, key, 16);
        zcKeyToHexString(text, whole);
    }
    // Sixteen key bytes give 32 digits and a terminator, which fit with room to spare.
    char text[40];
};

bool Writable(const vskDynamicContainer* c) {
    return c->openMode != vskDynamicOpenMode_ReadOnly;
}

// The gate at the start of the public operations. A null or unbound container answers NotOpened
// before the mode is looked at; `changes` additionally turns away a read-only container with
// Unsupported.
vskResult CheckOpen(const vskDynamicContainer* c, bool changes) {
    if (!c || !c->index.IsBound()) return vskResult_NotOpened;
    if (changes && !Writable(c)) return vskResult_Unsupported;
    return vskResult_Success;
}

// Deletes the index files, the archive segments and the control file.
bool Truncate(const std::string& directory) {
    zcDirectoryIterator listing;
    const int32_t opened = listing.Open(directory.c_str());
    if (opened != 0) {
        vskLog(4, "Error opening directory '%s'. (reason: %s)", directory.c_str(),
               vskErrorText(static_cast<uint32_t>(opened)).c_str());
        return false;
    }
    // The names are collected first and deleted after the listing is closed, so the directory does
    // not change under the iterator.
    std::vector<std::string> doomed;
    for (zcDirectoryEntry e; listing.Next(&e);) {
        if (e.isDirectory) continue;
        // The extension keeps its dot and the stem is what stands before it: "data.003" splits
        // into "data" and ".003" and is doomed by its stem, while an index file is doomed by
        // ".idx" whatever its stem. Directories and other files stay.
        const char* extension = zcPathGetExtension(e.name);
        const std::string stem(e.name, extension);
        if (std::strcmp(extension, ".idx") == 0 || stem == "data" || stem == "shmem")
            doomed.push_back(e.name);
    }
    listing.Close();
    // Brings the directory to exactly one form for appending names: "c" and "c\" both become "c/",
    // and "c/" stays as it is.
    std::string base = directory;
    if (!base.empty() && base.back() == '\\') base.back() = '/';
    if (base.empty() || base.back() != '/') base += '/';
    for (const std::string& name : doomed) {
        const std::string path = base + name;
        // The first failure ends the truncation. Files deleted before it stay deleted, so a failed
        // truncation can leave a container with part of its files.
        const int32_t error = zcDeleteFile(path.c_str());
        if (error != 0) {
            vskLog(4, "Error removing file '%s'. (reason: %s)", path.c_str(),
                   vskErrorText(static_cast<uint32_t>(error)).c_str());
            return false;
        }
    }
    return true;
}

// The index calls this through the BindParams with the container as user data. It needs
// c->storage, which is why vskDynamicOpen creates the storage before it binds the index.
vskResult WriteSegmentHeader(void* userData, uint32_t archive, const uint8_t (*keys)[16]) {
    auto* c = static_cast<vskDynamicContainer*>(userData);
    if (!c->storage) return vskResult_NotOpened;
    return c->storage->WriteSegmentHeader(archive, keys);
}

// The storage calls this when a read got fewer bytes than it asked for. Besides counting the event
// it has the unread part marked as not resident, so that later look-ups do not promise those bytes
// again.
void OnTruncatedRead(void* userData, const uint8_t* key, const vskSpan* span, uint32_t bytes) {
    auto* c = static_cast<vskDynamicContainer*>(userData);
    vskStatsCounter(&c->stats, 1.0f, "dynamic_container.read_truncated.count", 1);
    vskDynamicHandleTruncatedRead(&c->index, key, *span, bytes);
}

// The bits above kVskArchiveBits are the archive's number, so an offset in the first archive
// checks "/data.000" under the container's path. Only errors 2 and 3 count as missing; with
// another error the file may well exist, and the caller keeps its original result.
bool ArchiveMissing(const vskDynamicContainer* c, uint64_t offset) {
    char name[16];
    std::snprintf(name, sizeof name, "/data.%03u",
                  static_cast<unsigned>(offset >> kVskArchiveBits));
    zcFileInfo info{};
    const int32_t error = zcGetFileInfo((c->path + name).c_str(), &info);
    return error == 2 || error == 3;
}

// Takes down a container in any state after construction, so the failure paths of vskDynamicOpen
// use it too: the storage may still be null and the index unbound. The LRU stops first, while the
// index and the storage it works with still exist.
void Destroy(vskDynamicContainer* c) {
    if (!c) return;
    vskDynamicStopLRU(c);
    // Both pointers are copied out because the destructor and Free end the life of the members
    // that hold them.
    zcMemoryAllocator* allocator = c->allocator;
    vsk::DynamicStorage* storage = c->storage;
    c->~vskDynamicContainer();
    allocator->Free(c);
    // The storage goes after the index: nothing of the index reaches it then.
    if (storage) vsk::DynamicStorage::Destroy(storage);
}

// After a write of the key's bytes at `relative` (offsets within the key's
// span): a failed write is logged and answered, else the span is recorded
// resident unless that is skipped.
vskResult RecordWrite(vskDynamicContainer* c, const uint8_t* key, vskResult written,
                      const vskSpan& relative, bool skipResidency) {
    if (written != vskResult_Success) {
        vskLog(4, "Failed to write file data for key '%s' to storage. Error (%u): %s",
               KeyText(key).text, written, vskResultToString(written));
        return written;
    }
    // Residency comes strictly after the stored bytes. Recorded earlier, it would let a reader
    // fetch a range whose bytes have not arrived. If the update itself fails, its error is the
    // answer although the bytes are in the archive.
    if (skipResidency) return written;
    const vskResult r = c->index.UpdateResidency(key, relative, true);
    if (r != vskResult_Success)
        vskLog(4, "Failed to update residency for key '%s'. Error (%u): %s", KeyText(key).text, r,
               vskResultToString(r));
    return r;
}

// A stretch of archive bytes that one item of a write batch stores.
struct WriteSegment {
    // `data` is borrowed: the header buffers and the caller's content must stay in place until
    // WriteBackToBack returns. `item` is the index in the caller's batch, through which a failed
    // run finds the items it concerns.
    uint64_t offset;  // in the storage
    uint32_t item;
    bool header;
    const void* data;
    uint32_t size;
};

// Sorts the segments by offset and writes those that follow one another in
// one archive in one write each; `failed(run, length, result)` is told of
// every run whose write failed.
template <class Failed>
void WriteBackToBack(vskDynamicContainer* c, std::vector<WriteSegment>& segments, Failed failed) {
    // The sort is stable so that segments with equal offsets keep the order in which they were
    // added. They do not follow one another, so they go out in separate writes, and the one added
    // last is written last.
    std::stable_sort(
        segments.begin(), segments.end(),
        [](const WriteSegment& a, const WriteSegment& b) { return a.offset < b.offset; });
    std::vector<zcFile::Piece> pieces;
    for (size_t from = 0; from < segments.size();) {
        uint64_t bytes = segments[from].size;
        size_t to = from + 1;
        // A run grows while the next segment starts where the last one ends, lies in the same
        // archive file and keeps the total within 32 bits. Segments at 1000 (40 bytes), 1040 (500)
        // and 2000 (8) give one write of 540 bytes and one of 8. The archive test matters at a
        // boundary, where adjacent container offsets belong to two files.
        while (to < segments.size() &&
               segments[to].offset == segments[to - 1].offset + segments[to - 1].size &&
               c->storage->ArchiveOf(segments[to].offset) ==
                   c->storage->ArchiveOf(segments[from].offset) &&
               bytes + segments[to].size <= UINT32_MAX) {
            bytes += segments[to].size;
            ++to;
        }
        pieces.clear();
        for (size_t k = from; k < to; ++k) pieces.push_back({segments[k].data, segments[k].size});
        const vskResult written = c->storage->WriteGather(
            pieces.data(), static_cast<uint32_t>(pieces.size()), segments[from].offset);
        // A failed run does not stop the later ones; each is tried and reported by itself. The run
        // pointer refers into `segments` and is good only during the call.
        if (written != vskResult_Success) failed(&segments[from], to - from, written);
        from = to;
    }
}

// A reservation refused because the key is there already: found (Success,
// with its span) when it is there at `size` bytes with its header, else the
// refusal stands.
vskResult FoundAtSize(vskDynamicContainer* c, const uint8_t* key, uint32_t size, vskSpan* span) {
    // Makes a repeated reservation harmless. For a request of 100 bytes, an existing span of 100 +
    // kHeader is a success and fills `span`; an existing span of another size leaves `span` alone
    // and answers FileExists.
    vskSpan existing{};
    if (c->index.GetKeyMapping(key, 0, &existing) != vskResult_Success ||
        existing.size != size + kHeader)
        return vskResult_FileExists;
    *span = existing;
    return vskResult_Success;
}

// A new blob's reconstruction header for its span.
vskResult SerializeHeader(uint8_t* header, const uint8_t* key, const vskSpan& span) {
    // The header is made from the span's container offset and its full size, header included, so
    // it can be built only once the index has allocated the span.
    if (vskWriteReconstructionHeader(header, key, span.offset, span.size, 0))
        return vskResult_Success;
    vskLog(4, "Failed to serialize reconstruction header.");
    return vskResult_UnspecifiedError;
}

}  // namespace

// A pending asynchronous write.
struct vskDynamicWriteRecord {
    uint8_t key[16];
    vskSpan relative;  // relative to the key's span start
    vskDynamicCompletion callback = nullptr;
    void* userData = nullptr;
    // Set after `result` and `bytes` are final. From then on a waiter in vskDynamicCompleteRead
    // may free the record, so the completing side must not touch it any more.
    zcSyncEvent done;
    vskResult result = vskResult_Success;
    uint32_t bytes = 0;
    uint32_t flags = 0;
    vskDynamicContainer* container = nullptr;
    // Set only when the write has to move its key out of a frozen archive; otherwise null. The
    // record owns it, and vskDynamicCompleteRead destroys it together with the record.
    vskKeyReallocation* reallocation = nullptr;
    // Part of the record, so that the state lives as long as the reallocation that reports into
    // it.
    vskKeyReallocationState state;
};

// Checks the settings and the directory first, then builds the container, its storage, the index
// binding and last the LRU. From the construction on, every failure goes through Destroy, and
// `*out` is filled only when all steps have succeeded, so a caller never receives a half-opened
// container.
vskResult vskDynamicOpen(vskDynamicContainer** out, const char* path, uint32_t mode,
                         const vskDynamicOpenParams& params) {
    *out = nullptr;
    if (mode == vskDynamicOpenMode_Exclusive) return vskResult_Unsupported;
    if (mode > vskDynamicOpenMode_ReadWriteExclusive) return vskResult_InvalidParam;
    if (params.maxArchiveCount == 0 || params.maxArchiveCount > kVskMaxArchives)
        return vskResult_InvalidParam;
    // Maintenance mode overrides the caller's wishes: no aligned read buffers and no LRU, even
    // when both were asked for.
    uint32_t bufferCount = params.maintenanceMode ? 0 : params.alignedBufferCount;
    const bool lru = params.lru && !params.maintenanceMode;
    if (!vskCheckAlignedCacheSettings(bufferCount, params.alignedBufferSize))
        return vskResult_InvalidParam;
    if (!path) {
        vskLog(4,
               "Drive containing path '%s' is of unsupported type and cannot house dynamic "
               "containers.",
               "(null)");
        return vskResult_InvalidDriveType;
    }
    // A read-only open skips the drive check. For the other modes type 1 is refused, while an
    // undetermined type 0 is only logged and the open goes on.
    if (mode != vskDynamicOpenMode_ReadOnly) {
        const uint32_t drive = vskGetDriveType(path);
        if (drive == 1) {
            vskLog(4,
                   "Drive containing path '%s' is of unsupported type and cannot house dynamic "
                   "containers.",
                   path);
            return vskResult_InvalidDriveType;
        }
        if (drive == 0) vskLog(3, "Unable to determine drive type for '%s'.", path);
    }
    const bool exists = zcDirectoryExists(path);
    // Only these two modes insist on a directory that is already there; the others carry on with a
    // missing one.
    if (!exists &&
        (mode == vskDynamicOpenMode_ReadOnly || mode == vskDynamicOpenMode_ExistingOnly)) {
        vskLog(4, "missing directory '%s' for existing container", path);
        return vskResult_NoIndexFound;
    }
    // Truncation runs before this open creates its storage and binds its index, so neither has
    // seen the files that are about to go.
    if (exists && mode == vskDynamicOpenMode_Truncate && !Truncate(path)) {
        vskLog(4, "Error truncating existing container at '%s'.", path);
        return vskResult_IOError;
    }

    zcMemoryAllocator* allocator = params.allocator ? params.allocator : zcGetDefaultAllocator();
    // The container is built in memory from the chosen allocator, hence the placement new here and
    // the explicit destructor call followed by Free in Destroy. A plain delete would be wrong.
    void* memory = allocator->Allocate(sizeof(vskDynamicContainer), 8);
    if (!memory) return vskResult_UnspecifiedError;
    auto* c = new (memory) vskDynamicContainer(allocator);
    c->stats.callback = params.statsCallback;
    c->stats.userData = params.statsUserData;
    c->path = path;
    c->openMode = mode;
    c->frozenArchives = params.frozenArchives;

    vsk::DynamicStorage::Params sp;
    sp.allocator = allocator;
    sp.dataDirectory = path;
    sp.openFileLimit = params.openFileLimit;
    sp.offsetBits = kVskArchiveBits;
    sp.readOnly = mode == vskDynamicOpenMode_ReadOnly;
    sp.instance = params.instance;
    sp.bufferCount = bufferCount;
    sp.bufferSize = params.alignedBufferSize;
    sp.buffered = params.buffered;
    sp.truncated = OnTruncatedRead;
    sp.container = c;
    c->storage = vsk::DynamicStorage::Create(sp);
    if (!c->storage) {
        Destroy(c);
        return vskResult_UnspecifiedError;
    }
    c->storage->Accessor().owner = c;

    vskContainerIndex::BindParams b;
    b.directory = path;
    b.openMode = mode;
    // The count is widened to 64 bits before the shift, since archive count times archive size can
    // exceed 32 bits.
    b.maxContainerSize = uint64_t{params.maxArchiveCount} << kVskArchiveBits;
    b.reclaimFreeSpace = params.reclaimFreeSpace;
    b.segmentWriter = WriteSegmentHeader;
    b.segmentWriterData = c;
    b.frozen = params.frozenArchives ? &c->frozen : nullptr;
    // Without pid tracking the number of other writers is unknown. In the shared modes
    // vskDynamicLookupKey then drops and disables the read cache on each look-up.
    b.skipPidTracking = params.maintenanceMode;
    uint32_t bound = 0;
    vskResult r = c->index.Bind(b, &bound);
    if (r != vskResult_Success) {
        vskLog(4, "failed to bind Container index at '%s': %d (%s)", path, static_cast<int>(r),
               vskResultToString(r));
        Destroy(c);
        return r;
    }
    c->storage->SetFrozenArchives(params.frozenArchives ? &c->frozen : nullptr);
    uint8_t presence[kVskMaxArchives] = {};
    uint32_t present = 0;
    if (!vskScanArchiveFiles(path, presence, &present)) {
        Destroy(c);
        return vskResult_IOError;
    }
    // Header validation has something to compare only when archive files exist, so a container
    // without any skips it.
    if (present) {
        r = vskValidateSegmentHeaders(c->storage, &c->index);
        if (r != vskResult_Success) {
            Destroy(c);
            return r;
        }
    }
    if (lru) {
        if (mode == vskDynamicOpenMode_ReadOnly) {
            vskLog(
                4,
                "LRU subsystem cannot be used with a read only container or in maintenance mode.");
            Destroy(c);
            return vskResult_Unsupported;
        }
        // The pid slot is known only after Bind, so this check cannot move up to the parameter
        // checks; a refusal here has to undo the binding through Destroy.
        if (c->index.PidSlot() < 0) {
            vskLog(4, "Cannot use the LRU subsystem without a pid table.");
            Destroy(c);
            return vskResult_Unsupported;
        }
        // The flag tells the LRU whether Bind counted this process as the only one.
        r = vskDynamicStartLRU(c, bound == 1);
        if (r != vskResult_Success) {
            Destroy(c);
            return r;
        }
    }
    *out = c;
    return vskResult_Success;
}

void vskDynamicClose(vskDynamicContainer* c) {
    if (!c) return;
    // A compaction still under way works on this container, so it is cancelled and waited for
    // before anything it uses is torn down. Its progress is discarded; a caller who wants it calls
    // vskDynamicFinishCompaction first.
    if (c->compactor) {
        c->compactor->Cancel();
        c->compactor->Finish();
        c->compactor->~vskCompactor();
        c->allocator->Free(c->compactor);
        c->compactor = nullptr;
    }
    vskDynamicStopLRU(c);
    Destroy(c);
}

vskResult vskDynamicGetFileSize(vskDynamicContainer* c, const uint8_t* key, uint32_t* size) {
    *size = 0;
    vskResult r = CheckOpen(c, false);
    if (r != vskResult_Success) return r;
    vskSpan span{};
    r = c->index.GetKeyMapping(key, 0, &span);
    if (r != vskResult_Success) return r;
    // A span shorter than its header cannot be a valid blob. Without this test the subtraction
    // below would wrap around and report a size near 4 GiB.
    if (span.size < kHeader) {
        vskLog(4, "invalid file size detected for key '%s'", KeyText(key).text);
        return vskResult_NeedsRepair;
    }
    *size = span.size - kHeader;
    return vskResult_Success;
}

// Allocates the key's span and writes its header at once, with the content in the same gathered
// write when `data` is given. `created` becomes true as soon as the index holds the new key, so it
// can be true together with an error from the header or the write. A key found at the same size
// answers Success with `created` false, and `data` is then not written.
vskResult vskDynamicReserveSpace(vskDynamicContainer* c, const uint8_t* key, uint32_t size,
                                 vskSpan* span, bool* created, const void* data) {
    *created = false;
    if (size > kVskMaxContentSize) return vskResult_FileTooBig;
    vskResult r = c->index.ReserveKey(key, size + kHeader, span);
    if (r == vskResult_FileExists) return FoundAtSize(c, key, size, span);
    if (r != vskResult_Success) return r;
    *created = true;
    uint8_t header[kHeader];
    r = SerializeHeader(header, key, *span);
    if (r != vskResult_Success) return r;
    // Without content only the header is written and marked resident. The rest of the span stays
    // not resident until vskDynamicWrite or a handle fills it.
    if (data == nullptr || size == 0)
        return vskDynamicWriteData(c, key, vskSpan{0, kHeader, 0}, span->offset, header, false);
    const zcFile::Piece pieces[2] = {{header, kHeader}, {data, size}};
    return RecordWrite(c, key, c->storage->WriteGather(pieces, 2, span->offset),
                       vskSpan{0, kHeader + size, 0}, false);
}

// The batch form of vskDynamicReserveSpace: one call reserves the keys, neighbouring blobs share
// writes, and one call records the residencies. Each item carries its own result, so one that
// fails does not hold up the others.
void vskDynamicReserveSpaces(vskDynamicContainer* c, vskDynamicReservation* items, uint32_t count) {
    std::vector<vskKeyUpdate> updates;
    std::vector<uint32_t> order;  // the item of each update
    updates.reserve(count);
    order.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        vskDynamicReservation& item = items[i];
        item.created = false;
        item.result = vskResult_Success;
        // An item that is too big gets no update, which shifts the numbering: if item 1 of three
        // is refused, updates 0 and 1 belong to items 0 and 2. `order` leads back from the update
        // to its item.
        if (item.size > kVskMaxContentSize) {
            item.result = vskResult_FileTooBig;
            continue;
        }
        vskKeyUpdate update;
        update.key = item.key;
        update.size = item.size + kHeader;
        updates.push_back(update);
        order.push_back(i);
    }
    c->index.ReserveKeys(updates.data(), static_cast<uint32_t>(updates.size()));
    // Each new blob: its header and its content.
    std::vector<uint8_t> headers(updates.size() * kHeader);
    std::vector<WriteSegment> segments;
    std::vector<uint32_t> created;
    for (size_t k = 0; k < updates.size(); ++k) {
        const uint32_t i = order[k];
        vskDynamicReservation& item = items[i];
        item.result = updates[k].result;
        if (item.result == vskResult_FileExists) {
            item.result = FoundAtSize(c, item.key, item.size, &item.span);
            continue;
        }
        if (item.result != vskResult_Success) continue;
        item.created = true;
        item.span = updates[k].span;
        // Each update has its own slot in `headers`. The segments keep pointers into that vector,
        // so it must not be resized before the writes are done.
        uint8_t* header = &headers[k * kHeader];
        item.result = SerializeHeader(header, item.key, item.span);
        if (item.result != vskResult_Success) continue;
        const uint32_t content = item.data != nullptr ? item.size : 0;
        segments.push_back({item.span.offset, i, true, header, kHeader});
        if (content != 0)
            segments.push_back({item.span.offset + kHeader, i, false, item.data, content});
        created.push_back(i);
    }
    WriteBackToBack(c, segments, [&](const WriteSegment* run, size_t length, vskResult r) {
        for (size_t k = 0; k < length; ++k) {
            vskDynamicReservation& item = items[run[k].item];
            // The header and the content of one item can both fail, in one run or in two. Only the
            // first failure is logged and kept.
            if (item.result != vskResult_Success) continue;
            vskLog(4, "Failed to write file data for key '%s' to storage. Error (%u): %s",
                   KeyText(item.key).text, r, vskResultToString(r));
            item.result = r;
        }
    });
    // The blobs written whole are recorded resident.
    std::vector<vskKeyUpdate> marks;
    std::vector<uint32_t> marked;
    for (uint32_t i : created) {
        const vskDynamicReservation& item = items[i];
        if (item.result != vskResult_Success) continue;
        vskKeyUpdate mark;
        mark.key = item.key;
        // Covers what was really written: a 100-byte item with data marks 100 + kHeader bytes, one
        // without data marks just the header.
        mark.span = vskSpan{0, kHeader + (item.data != nullptr ? item.size : 0), 0};
        marks.push_back(mark);
        marked.push_back(i);
    }
    c->index.UpdateResidencies(marks.data(), static_cast<uint32_t>(marks.size()), true);
    for (size_t k = 0; k < marks.size(); ++k) {
        const vskResult r = marks[k].result;
        if (r == vskResult_Success) continue;
        vskDynamicReservation& item = items[marked[k]];
        vskLog(4, "Failed to update residency for key '%s'. Error (%u): %s", KeyText(item.key).text,
               r, vskResultToString(r));
        item.result = r;
    }
}

// Only a newly created key is charged to the LRU, with its full span including the header. A
// repeated reservation of an existing key returns Success without being counted a second time.
vskResult vskDynamicReserve(vskDynamicContainer* c, const uint8_t* key, uint32_t size) {
    vskResult r = CheckOpen(c, true);
    if (r != vskResult_Success) return r;
    vskDynamicLRUHold hold(c);
    hold.WaitForMaintenance();
    vskSpan span{};
    bool created = false;
    r = vskDynamicReserveSpace(c, key, size, &span, &created);
    if (r == vskResult_Success && created) hold.AccountWrite(key, span.size);
    return r;
}

// Finds where a content range lies in the container and whether it is resident, then adjusts the
// read cache to the number of writers before the caller reads. The cache step belongs here because
// reads pass through this look-up first; skipped, a cached buffer could hide bytes that another
// process has written since.
vskResult vskDynamicLookupKey(vskDynamicContainer* c, const uint8_t* key, const vskSpan& span,
                              vskSpan* containerSpan) {
    const uint32_t bucket = vskBucketOf(key);
    vskSpan mapped{};
    vskResult r;
    {
        std::lock_guard<std::mutex> hold(c->bucketLocks[bucket]);
        const vskSpan shifted{span.offset + kHeader, span.size, 0};
        // `mapped.offset` is taken as the start of the key's span. With a span at 4096, content
        // offset 10 is found at 4096 + kHeader + 10.
        r = c->index.QuerySpanResidency(key, shifted, &mapped);
    }
    if (r != vskResult_Success) return r;
    *containerSpan = vskSpan{mapped.offset + kHeader + span.offset, span.size, 0};
    const uint32_t mode = c->openMode;
    if (mode == vskDynamicOpenMode_ReadOnly || mode == vskDynamicOpenMode_ReadWriteExclusive)
        return r;
    // Keep the read cache coherent with what other processes write.
    if (c->index.SkipsPidTracking() || c->index.PidSlot() < 0) {
        c->storage->DropReadCache();
        if (auto* cache = c->storage->Accessor().Cache()) cache->disabled = true;
        return r;
    }
    uint32_t bound = 0, writers = 0;
    uint64_t counter = 0;
    vskPidTable::Read(c->index.ControlBlock(), &bound, &writers, &counter);
    // The exchange stores the new counter and tells in one step whether it differs from the last
    // one seen, so of several threads meeting the same change one acts on it.
    const bool changed = c->lastBindCounter.exchange(counter) != counter;
    auto* cache = c->storage->Accessor().Cache();
    if (writers == 0 || !cache) return r;
    if (writers > 1) {
        // With several writers the buffers cannot be relied on. The exchange lets only the look-up
        // that switches the cache off drop the buffers; later ones find it disabled already.
        if (!cache->disabled.exchange(true)) cache->DropBuffers();
        return r;
    }
    // With a single writer the cache may be used again, but what it holds may date from before a
    // bind or from a time with more writers. It is emptied first and enabled afterwards; in the
    // other order a reader could hit an old buffer in between.
    if (changed || cache->disabled.load()) cache->DropBuffers();
    cache->disabled = false;
    return r;
}

vskResult vskDynamicReadAsync(vskDynamicContainer* c, const uint8_t* key, const vskSpan& span,
                              void* destination, uint64_t* outId, vskDynamicCompletion callback,
                              void* userData, uint32_t flags) {
    *outId = 0;
    vskResult r = CheckOpen(c, false);
    if (r != vskResult_Success) return r;
    // An empty read succeeds at once with id 0 and without calling the callback. A caller
    // therefore has something to complete only when the id is not zero.
    if (span.size == 0) return vskResult_Success;
    vskDynamicLRUHold hold(c);
    // When the hold defers the request, Success means accepted, not read: errors of the look-up
    // appear only at completion.
    if (hold.Defer(key, span, flags, destination, nullptr, callback, userData, vskRequestType_Read,
                   outId))
        return vskResult_Success;
    return vskDynamicQueueRead(c, &hold, key, span, destination, callback, userData, flags,
                               vskNewRequestId(vskRequestType_Read), outId);
}

// Does the look-up, the LRU touch and the storage request for one read. The id is passed in, so a
// request can be started under an id chosen before this call.
vskResult vskDynamicQueueRead(vskDynamicContainer* c, vskDynamicLRUHold* hold, const uint8_t* key,
                              const vskSpan& span, void* destination, vskDynamicCompletion callback,
                              void* userData, uint32_t flags, uint64_t id, uint64_t* outId) {
    vskSpan where{};
    vskResult r = vskDynamicLookupKey(c, key, span, &where);
    if (r != vskResult_Success) return r;
    hold->Touch(key, where);
    const vskSpan relative{span.offset + kHeader, span.size, 0};
    r = c->storage->ReadAsync(key, relative, destination, where.offset, where.size, outId, callback,
                              userData, flags, &id);
    // The asynchronous open of a missing file fails as an I/O error: a file
    // that is gone is the missing archive all the same.
    if (r == vskResult_IOError && ArchiveMissing(c, where.offset)) r = vskResult_NotReserved;
    // The index still lists a blob whose archive is gone. Removing the key makes later look-ups
    // fail straight away, and the caller gets NotReserved, as for a key that was never there.
    if (r == vskResult_NotReserved) vskDynamicHandleMissingArchive(&c->index, key, where);
    return r;
}

// Completes reads and writes alike; the id itself tells which kind it is. A write's record is
// freed here, so its id can be collected once, and a further call answers InvalidParam.
vskResult vskDynamicCompleteRead(uint64_t id, vskDynamicContainer* c, uint32_t* bytes) {
    *bytes = 0;
    if (!c) return vskResult_NotOpened;
    if (vskIsWriteRequestId(id)) {
        std::unique_lock<std::mutex> lock(c->asyncLock);
        auto it = c->pendingWrites.find(id);
        if (it == c->pendingWrites.end()) {
            // A deferred write not yet replayed: it is entered when the pass ends.
            lock.unlock();
            vskDynamicLRUHold hold(c);
            hold.WaitForMaintenance();
            lock.lock();
            it = c->pendingWrites.find(id);
            if (it == c->pendingWrites.end()) return vskResult_InvalidParam;
        }
        vskDynamicWriteRecord* record = it->second;
        // The lock must be free during the wait: EndWrite takes asyncLock before the event is set,
        // so waiting with it held would never end.
        lock.unlock();
        record->done.Wait();
        const vskResult result = record->result;
        *bytes = record->bytes;
        lock.lock();
        c->pendingWrites.erase(id);
        lock.unlock();
        if (record->reallocation) vskKeyReallocation::Destroy(record->reallocation);
        record->~vskDynamicWriteRecord();
        c->allocator->Free(record);
        return result;
    }
    bool found = false;
    vskResult r = c->storage->Accessor().Wait(bytes, &found, id);
    // An id unknown to the storage may belong to a deferred read. Once the maintenance pass is
    // over the read has been started, and the second Wait can find it.
    if (!found) {
        vskDynamicLRUHold hold(c);
        hold.WaitForMaintenance();
        r = c->storage->Accessor().Wait(bytes, &found, id);
    }
    return r;
}

// `relative` counts from the span's start, header included, and is used for residency; `offset` is
// the place in the container. Content offset 0 of a span at 4096 comes as relative offset kHeader
// and container offset 4096 + kHeader. An empty write succeeds and leaves residency as it was.
vskResult vskDynamicWriteData(vskDynamicContainer* c, const uint8_t* key, const vskSpan& relative,
                              uint64_t offset, const void* source, bool skipResidency) {
    if (relative.size == 0) return vskResult_Success;
    return RecordWrite(c, key, c->storage->Write(source, offset, relative.size), relative,
                       skipResidency);
}

namespace {

// The key's span for a write of the caller span: the container offset, and
// the old span when the key must first leave a frozen archive.
vskResult SpanForWrite(vskDynamicContainer* c, vskDynamicLRUHold* hold, const uint8_t* key,
                       const vskSpan& span, vskSpan* keySpan, vskSpan* previous, uint64_t* offset) {
    *previous = vskSpan{};
    vskResult r = c->index.RelocateFrozenKey(key, keySpan, previous);
    if (r != vskResult_Success) return r;
    hold->Touch(key, *keySpan);
    // For 100 bytes of content the span is 100 + kHeader long: offset 60 with 40 bytes passes,
    // with 41 it is InvalidParam. The first test keeps a huge 64-bit offset from wrapping the sum
    // of the second back into range.
    if (span.offset > keySpan->size || uint64_t{span.size} + kHeader + span.offset > keySpan->size)
        return vskResult_InvalidParam;
    *offset = keySpan->offset + kHeader + span.offset;
    return vskResult_Success;
}

// A queued write's completion has done its work on the index.
void EndWrite(vskDynamicContainer* c) {
    // Counts one queued write as finished and wakes vskDynamicWaitForWrites at zero. It runs after
    // the index work and before `done` is set, while the record is still certain to exist.
    std::lock_guard<std::mutex> lock(c->asyncLock);
    if (--c->writesInFlight == 0) c->writesIdle.notify_all();
}

// The storage's completion of a queued write: fetches the result, records residency if the write
// succeeded and publishes both through the record. The order at the end is binding: fill in the
// result, leave the in-flight count, set the event, then call back.
void OnWriteDone(void* userData, void* /*owner*/, uint64_t id) {
    auto* record = static_cast<vskDynamicWriteRecord*>(userData);
    vskDynamicContainer* c = record->container;
    uint32_t bytes = 0;
    vskResult r = c->storage->Accessor().Wait(&bytes, nullptr, id);
    if (r == vskResult_Success && !(record->flags & 1)) {
        r = c->index.UpdateResidency(record->key, record->relative, true);
        if (r != vskResult_Success)
            vskLog(4, "Failed to update residency for key '%s'. Error (%u): %s",
                   KeyText(record->key).text, r, vskResultToString(r));
    }
    // Copied out because a thread waiting on `done` can free the record as soon as the event is
    // set, before the callback is called.
    const vskDynamicCompletion callback = record->callback;
    void* const user = record->userData;
    record->result = r;
    record->bytes = bytes;
    EndWrite(c);
    record->done.Set();
    if (callback) callback(user, c, id);
}

// The counterpart of OnWriteDone for a write that moved its key. The result and byte count come
// from the reallocation's state, and the callback is copied out before the event for the same
// reason.
void OnReallocated(void* userData, vskDynamicContainer* c, uint64_t id, uint64_t) {
    auto* record = static_cast<vskDynamicWriteRecord*>(userData);
    const vskDynamicCompletion callback = record->callback;
    void* const user = record->userData;
    record->result = record->state.result;
    record->bytes = record->state.bytesWritten;
    EndWrite(c);
    record->done.Set();
    if (callback) callback(user, c, id);
}

}  // namespace

vskResult vskDynamicWrite(vskDynamicContainer* c, const uint8_t* key,
                          const vskDynamicWriteParams& params) {
    vskResult r = CheckOpen(c, true);
    if (r != vskResult_Success) return r;
    vskDynamicLRUHold hold(c);
    hold.WaitForMaintenance();
    vskSpan keySpan{}, previous{};
    uint64_t offset = 0;
    r = SpanForWrite(c, &hold, key, params.span, &keySpan, &previous, &offset);
    if (r != vskResult_Success) return r;
    // A previous span means that the key has just left a frozen archive: its new span lacks the
    // bytes outside this write. The reallocation gets both spans and the new data and takes the
    // place of the plain write.
    if (previous.size) {
        vskKeyReallocation* move = vskKeyReallocation::Create(
            c, key, params.source, params.span.offset, params.span.size, keySpan, previous);
        if (!move) return vskResult_UnspecifiedError;
        vskKeyReallocationState state;
        move->Start(&state, 0, 0);
        // `state` lives on this stack frame, so the function must not return before the
        // reallocation has finished with it.
        state.done.Wait();
        vskKeyReallocation::Destroy(move);
        return state.result;
    }
    return vskDynamicWriteData(c, key, vskSpan{params.span.offset + kHeader, params.span.size, 0},
                               offset, params.source, params.flags & 1);
}

vskResult vskDynamicQueueWrite(vskDynamicContainer* c, vskDynamicLRUHold* hold, const uint8_t* key,
                               const vskSpan& span, const void* source,
                               vskDynamicCompletion callback, void* userData, uint64_t id) {
    vskSpan keySpan{}, previous{};
    uint64_t offset = 0;
    vskResult r = SpanForWrite(c, hold, key, span, &keySpan, &previous, &offset);
    if (r != vskResult_Success) return r;
    void* memory = c->allocator->Allocate(sizeof(vskDynamicWriteRecord), 8);
    if (!memory) return vskResult_UnspecifiedError;
    auto* record = new (memory) vskDynamicWriteRecord();
    std::memcpy(record->key, key, 16);
    record->relative = vskSpan{span.offset + kHeader, span.size, 0};
    record->callback = callback;
    record->userData = userData;
    record->container = c;
    zcSyncEvent::Create(&record->done, true);
    {
        std::lock_guard<std::mutex> lock(c->asyncLock);
        // Entered and counted before the write starts, because the completion may run on another
        // thread before WriteAsync even returns. Otherwise EndWrite would lower a count not yet
        // raised, and a callback could not find its own id.
        c->pendingWrites[id] = record;
        ++c->writesInFlight;
    }
    if (previous.size) {
        record->reallocation =
            vskKeyReallocation::Create(c, key, source, span.offset, span.size, keySpan, previous);
        if (record->reallocation) {
            record->state.callback = OnReallocated;
            record->state.userData = record;
            record->reallocation->Start(&record->state, id, 0);
            // Nothing of the record is touched after a successful start: it may already have been
            // completed, collected and freed.
            return vskResult_Success;
        }
        r = vskResult_UnspecifiedError;
    } else {
        r = c->storage->WriteAsync(source, offset, span.size, OnWriteDone, record, &id);
        if (r == vskResult_Success) return r;
    }
    {
        // The write was never started, so its entry is taken out again before the record is freed;
        // a completion call for this id must not find a dangling pointer.
        std::lock_guard<std::mutex> lock(c->asyncLock);
        c->pendingWrites.erase(id);
        --c->writesInFlight;
    }
    record->~vskDynamicWriteRecord();
    c->allocator->Free(record);
    vskLog(4, "Failed to queue async write request for key '%s' to storage. Error (%u): %s",
           KeyText(key).text, r, vskResultToString(r));
    return r;
}

vskResult vskDynamicWriteAsync(vskDynamicContainer* c, const uint8_t* key,
                               const vskDynamicWriteAsyncParams& params) {
    if (params.outId) *params.outId = 0;
    vskResult r = CheckOpen(c, true);
    if (r != vskResult_Success) return r;
    vskDynamicLRUHold hold(c);
    if (hold.Defer(key, params.span, 0, nullptr, params.source, params.callback, params.userData,
                   vskRequestType_Write, params.outId))
        return vskResult_Success;
    const uint64_t id = vskNewRequestId(vskRequestType_Write);
    r = vskDynamicQueueWrite(c, &hold, key, params.span, params.source, params.callback,
                             params.userData, id);
    // The id is handed out only when the write is queued; after a failure the caller keeps the 0
    // set at the start and has nothing to complete.
    if (r == vskResult_Success && params.outId) *params.outId = id;
    return r;
}

vskResult vskDynamicHandleWrite(vskDynamicContainer* c, vskDynamicHandle* handle,
                                const vskSpan& span, const void* source) {
    // A batch of one: the header, when still unwritten, goes out with a
    // first write at the blob's start in one write, or alone before it.
    vskDynamicHandleWriteItem item;
    item.handle = handle;
    item.span = span;
    item.source = source;
    return vskDynamicHandleWriteBatch(c, &item, 1);
}

namespace {

// Plans item `i`: its checks, the handle's relocation and, when its blob's
// header is still unwritten, the header (serialised into `header`).
vskResult PlanHandleWrite(vskDynamicContainer* c, vskDynamicLRUHold* hold,
                          vskDynamicHandleWriteItem* item, uint32_t i, uint8_t* header,
                          std::vector<WriteSegment>* segments) {
    vskDynamicHandle* handle = item->handle;
    // The size test comes first because the bound below subtracts kHeader from the span's size.
    if (handle == nullptr || handle->span.size < kHeader) return vskResult_InvalidParam;
    const uint64_t end = item->span.offset + item->span.size;
    // The first half catches a sum that wraps around 64 bits, the second an end beyond the
    // content. With 100 bytes of content, offset 60 and size 40 end at 100 and pass; size 41 does
    // not.
    if (end < item->span.offset || end > handle->span.size - kHeader) return vskResult_InvalidParam;
    // The handle remembers its span from earlier. When the hold asks for a refresh, the span is
    // looked up again before any segment is planned, so header and content are both placed by the
    // current offset.
    if (hold->RefreshHandle(handle)) {
        vskSpan previous{};
        const vskResult r = c->index.RelocateFrozenKey(handle->key, &handle->span, &previous);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to get key mapping for key '%s'. Error (%u): %s",
                   KeyText(handle->key).text, r, vskResultToString(r));
            return r;
        }
    }
    if (!handle->headerWritten) {
        if (!vskWriteReconstructionHeader(header, handle->key, handle->span.offset,
                                          handle->span.size, 0)) {
            vskLog(4, "Failed to serialize reconstruction header for key '%s'.",
                   KeyText(handle->key).text);
            return vskResult_UnspecifiedError;
        }
        segments->push_back({handle->span.offset, i, true, header, kHeader});
        // Later items of the same handle leave the header to this one; a
        // failed write sets the mark back.
        handle->headerWritten = true;
    }
    if (item->span.size != 0)
        segments->push_back({handle->span.offset + kHeader + item->span.offset, i, false,
                             item->source, static_cast<uint32_t>(item->span.size)});
    return vskResult_Success;
}

// Records a failed run's result in its items, as vskDynamicHandleWrite logs
// it; an item whose header was in the run takes the other items of its
// handle along, since their bytes now lie behind no header.
void FailHandleWriteRun(vskDynamicHandleWriteItem* items, uint32_t count, const WriteSegment* run,
                        size_t length, vskResult r) {
    // Header segments and content segments fail differently. Say items 0 and 1 share a handle and
    // item 0 carries the header: if the header's run fails, item 1 fails too, even when its own
    // bytes went out in another run, and the cleared mark makes the next batch write the header
    // again.
    for (size_t k = 0; k < length; ++k) {
        vskDynamicHandleWriteItem& item = items[run[k].item];
        if (run[k].header) {
            item.handle->headerWritten = false;
            for (uint32_t j = 0; j < count; ++j)
                if (items[j].handle == item.handle && items[j].result == vskResult_Success)
                    items[j].result = r;
            vskLog(4, "Failed to write header for key '%s'. Error (%u): %s",
                   KeyText(item.handle->key).text, r, vskResultToString(r));
            continue;
        }
        if (item.result != vskResult_Success) continue;
        item.result = r;
        vskLog(4, "Failed to write file data for key '%s'. Error (%u): %s",
               KeyText(item.handle->key).text, r, vskResultToString(r));
    }
}

}  // namespace

// Plans all items, writes their segments in offset order and answers with the first failure in
// item order; each item also has its own result. An item refused in planning adds no segments of
// its own, and the others are still written. Residency is not recorded here.
vskResult vskDynamicHandleWriteBatch(vskDynamicContainer* c, vskDynamicHandleWriteItem* items,
                                     uint32_t count) {
    vskResult r = CheckOpen(c, true);
    // Set before anything else, so that each item has a valid result even when the container is
    // not open or read-only.
    for (uint32_t i = 0; i < count; ++i) items[i].result = r;
    if (r != vskResult_Success || count == 0) return r;
    std::vector<WriteSegment> segments;
    segments.reserve(size_t{count} * 2);
    // One header slot per item, sized once: the segments point into this vector until the writes
    // are done.
    std::vector<uint8_t> headers(size_t{count} * kHeader);
    {
        // One hold spans planning and writing, so the offsets worked out for the items are used
        // under the same hold that refreshed their handles.
        vskDynamicLRUHold hold(c);
        for (uint32_t i = 0; i < count; ++i)
            items[i].result =
                PlanHandleWrite(c, &hold, &items[i], i, &headers[size_t{i} * kHeader], &segments);
        WriteBackToBack(c, segments, [&](const WriteSegment* run, size_t length, vskResult r) {
            FailHandleWriteRun(items, count, run, length, r);
        });
    }
    for (uint32_t i = 0; i < count; ++i)
        if (items[i].result != vskResult_Success) return items[i].result;
    return vskResult_Success;
}

// Leaves an already finished record under the id, so that vskDynamicCompleteRead returns the error
// instead of not knowing the request. It was not counted in writesInFlight, since no EndWrite will
// follow.
void vskDynamicRecordFailedWrite(vskDynamicContainer* c, const uint8_t* key, uint64_t id,
                                 vskResult result) {
    void* memory = c->allocator->Allocate(sizeof(vskDynamicWriteRecord), 8);
    if (!memory) return;
    auto* record = new (memory) vskDynamicWriteRecord();
    std::memcpy(record->key, key, 16);
    record->container = c;
    record->result = result;
    zcSyncEvent::Create(&record->done, true);
    // Set before the record enters the map: whoever finds it there can collect it without waiting.
    record->done.Set();
    std::lock_guard<std::mutex> lock(c->asyncLock);
    c->pendingWrites[id] = record;
}

// Returns when no queued write has index work left. Events and user callbacks of the last writes
// may still be on their way, since they come after EndWrite.
void vskDynamicWaitForWrites(vskDynamicContainer* c) {
    std::unique_lock<std::mutex> lock(c->asyncLock);
    c->writesIdle.wait(lock, [&] { return c->writesInFlight == 0; });
}

void vskDynamicLogHeaderResidencyError(const uint8_t* key, vskResult r) {
    vskLog(4, "Failed to update header residency for handle key '%s'. Error (%u): %s",
           KeyText(key).text, r, vskResultToString(r));
}

void vskDynamicLogDataResidencyError(const uint8_t* key, vskResult r) {
    vskLog(4, "Failed to update data residency for handle key '%s'. Error (%u): %s",
           KeyText(key).text, r, vskResultToString(r));
}

vskResult vskDynamicDeleteKeys(vskDynamicContainer* c, const uint8_t (*keys)[16], uint32_t count) {
    vskResult r = CheckOpen(c, true);
    if (r != vskResult_Success) return r;
    if (count == 0) return vskResult_Success;
    vskDynamicLRUHold hold(c);
    // Without an active LRU the keys go in one batch. With it they are deleted one by one, because
    // the freed size of each must be taken off the LRU's account; a failure then stops the loop,
    // and the keys before it stay deleted.
    if (!hold.Active()) {
        r = c->index.DeleteKeys(keys, count, 0);
        if (r != vskResult_Success)
            vskLog(4, "Failed to delete keys. Error (%u): %s", r, vskResultToString(r));
        return r;
    }
    hold.WaitForMaintenance();
    for (uint32_t i = 0; i < count; ++i) {
        vskSpan freed{};
        r = c->index.DeleteKey(keys[i], 0, &freed);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to delete keys. Error (%u): %s", r, vskResultToString(r));
            return r;
        }
        if (freed.size) hold.AccountDelete(keys[i], freed.size);
    }
    return vskResult_Success;
}

vskResult vskDynamicGetResidencySpans(vskDynamicContainer* c, bool resident, const uint8_t* key,
                                      vskSpan* out, uint32_t capacity, uint32_t* count,
                                      const vskSpan& query) {
    *count = 0;
    vskResult r = CheckOpen(c, false);
    if (r != vskResult_Success) return r;
    vskDynamicLRUHold hold(c);
    hold.WaitForMaintenance();
    const uint64_t end = query.size == 0xFFFFFFFFu ? query.size : query.size;
    const vskSpan shifted{query.offset + kHeader, static_cast<uint32_t>(end), 0};
    r = c->index.GetResidencySpans(key, resident, out, capacity, count, shifted);
    if (r != vskResult_Success) return r;
    // The spans come back counted from the header and are turned into content offsets. `count` may
    // exceed what fitted: with room for 4 and a count of 6, only the first 4 entries exist to be
    // adjusted.
    for (uint32_t i = 0; i < std::min(*count, capacity); ++i) out[i].offset -= kHeader;
    return r;
}

vskResult vskDynamicOpenScanner(vskDynamicContainer* c, vskDynamicScanner** out) {
    *out = nullptr;
    vskResult r = CheckOpen(c, false);
    if (r != vskResult_Success) return r;
    vskDynamicLRUHold hold(c);
    hold.WaitForMaintenance();
    void* memory = c->allocator->Allocate(sizeof(vskDynamicScanner), 8);
    if (!memory) return vskResult_UnspecifiedError;
    auto* scanner = new (memory) vskDynamicScanner();
    scanner->allocator = c->allocator;
    uint32_t count = 0;
    // A first scan without buffers only counts the keys, the second fills arrays of that size.
    // Another process can change the index in between, so the two numbers need not agree.
    if (c->index.ScanKeys(nullptr, nullptr, 0, &count, true) != vskResult_Success) {
        vskDynamicFreeScanner(scanner);
        return vskResult_NotOpened;
    }
    scanner->keys.resize(count);
    scanner->spans.resize(count);
    uint32_t filled = 0;
    r = c->index.ScanKeys(reinterpret_cast<uint8_t(*)[16]>(scanner->keys.data()),
                          scanner->spans.data(), count, &filled, true);
    if (r != vskResult_Success) {
        vskDynamicFreeScanner(scanner);
        return vskResult_NotOpened;
    }
    if (filled < count) {
        vskLog(1, "Short scan due to another process.");
        scanner->keys.resize(filled);
        scanner->spans.resize(filled);
    }
    // Also covers more keys than were counted: entries beyond the arrays are not touched.
    const uint32_t n = std::min(filled, count);
    for (uint32_t i = 0; i < n; ++i) {
        vskSpan& s = scanner->spans[i];
        vskSpan mapped{};
        // A span of exactly the header's size holds no content, so the mapping is asked whether
        // the key is still there. If not, the entry keeps its place with the largest offset and
        // size as a mark, and so sorts to the end.
        if (s.size == kHeader &&
            c->index.GetKeyMapping(scanner->keys[i].data(), 0, &mapped) != vskResult_Success) {
            s.offset = ~uint64_t{0};
            s.size = ~0u;
            continue;
        }
        s.offset += kHeader;
        s.size = s.size >= kHeader ? s.size - kHeader : 0;
    }
    scanner->positions.resize(n);
    std::iota(scanner->positions.begin(), scanner->positions.end(), 0u);
    // Sorts positions rather than entries: span offsets 300, 100, 200 give positions 1, 2, 0,
    // while keys and spans stay side by side under their old indices. Stability keeps entries with
    // equal offsets in scan order.
    std::stable_sort(scanner->positions.begin(), scanner->positions.end(),
                     [&](uint32_t a, uint32_t b) {
                         return scanner->spans[a].offset < scanner->spans[b].offset;
                     });
    scanner->sortMode = 0;
    *out = scanner;
    return vskResult_Success;
}

void vskDynamicFreeScanner(vskDynamicScanner* scanner) {
    if (!scanner) return;
    zcMemoryAllocator* allocator = scanner->allocator;
    scanner->~vskDynamicScanner();
    allocator->Free(scanner);
}

// Removes just the key that was read; other keys of the lost archive go when a read reaches them.
// The key is copied into an array of one row because DeleteKeys takes rows of 16 bytes.
void vskDynamicHandleMissingArchive(vskContainerIndex* index, const uint8_t* key,
                                    const vskSpan& span) {
    vskLog(4, "Missing archive detected for offset '%llu'",
           static_cast<unsigned long long>(span.offset));
    uint8_t whole[1][16] = {};
    std::memcpy(whole[0], key, 16);
    if (index->DeleteKeys(whole, 1, 0) != vskResult_Success)
        vskLog(4, "Failed to delete key %s after missing archive detected.", KeyText(key).text);
}

void vskDynamicHandleTruncatedRead(vskContainerIndex* index, const uint8_t* key,
                                   const vskSpan& relative, uint32_t bytes) {
    vskLog(4, "Truncated read for key '%s'. Requested: %u Read: %u.", KeyText(key).text,
           relative.size, bytes);
    vskSpan span{};
    if (index->GetKeyMapping(key, 0, &span) != vskResult_Success) {
        vskLog(4, "Failed to get allocated span after truncated read.");
        return;
    }
    // All from the first unread byte to the end of the key loses its residency, not only the range
    // asked for. A read at relative offset 100 that got 30 bytes of a 500-byte span marks 370
    // bytes from offset 130.
    const uint64_t first = relative.offset + bytes;
    // Nothing is left to mark, and the subtraction below would wrap around.
    if (first >= span.size) return;
    const vskSpan unread{first, static_cast<uint32_t>(span.size - first), 0};
    if (index->UpdateResidency(key, unread, false) != vskResult_Success)
        vskLog(4, "Failed to update residency after truncated read.");
}

// Takes the raw number, so a code that is not listed here counts as not fatal.
bool vskIsFatalResult(uint32_t result) {
    switch (result) {
        case vskResult_UnspecifiedError:
        case vskResult_DiskFull:
        case vskResult_NeedsRepair:
        case vskResult_VeskLocked:
        case vskResult_InvalidDriveType:
        case vskResult_VeskFull:
            return true;
        default:
            return false;
    }
}

// Starts a compaction on a container opened ReadWriteExclusive and without frozen archives. The
// compactor stays in the container even after its work is done, so a second start is refused until
// vskDynamicFinishCompaction has removed it.
vskResult vskDynamicBeginCompaction(vskDynamicContainer* c, const vskCompactionOptions& options,
                                    void (*callback)(void* userData, void* container),
                                    void* userData) {
    if (!c || !c->index.IsBound()) {
        vskLog(4, "Container to compact is not open.");
        return vskResult_NotOpened;
    }
    if (c->frozenArchives) {
        vskLog(4, "Cannot run compaction with pipeline enabled.");
        return vskResult_Unsupported;
    }
    if (c->openMode != vskDynamicOpenMode_ReadWriteExclusive) {
        vskLog(4,
               "Container to compact was not opened with vskDynamicOpenMode::ReadWriteExclusive.");
        return vskResult_InvalidParam;
    }
    if (c->compactor) return vskResult_InvalidParam;
    void* memory = c->allocator->Allocate(sizeof(vskCompactor), 8);
    if (!memory) return vskResult_UnspecifiedError;
    c->compactor = new (memory) vskCompactor(c);
    const vskResult r = c->compactor->Start(options, callback, userData);
    // A compactor that did not start is removed at once; left in place, it would block the next
    // attempt.
    if (r != vskResult_Success) {
        c->compactor->~vskCompactor();
        c->allocator->Free(c->compactor);
        c->compactor = nullptr;
    }
    return r;
}

// Only passes on the request. The compactor object remains, and vskDynamicFinishCompaction is
// still needed to collect the result and free it.
void vskDynamicCancelCompaction(vskDynamicContainer* c) {
    if (c && c->compactor) c->compactor->Cancel();
}

vskResult vskDynamicFinishCompaction(vskDynamicContainer* c, vskCompactionProgress* out) {
    *out = vskCompactionProgress{};
    if (!c || !c->compactor) {
        out->result = vskResult_InvalidParam;
        return vskResult_InvalidParam;
    }
    *out = c->compactor->Finish();
    // The progress has been copied to the caller by now, so the compactor can go; clearing the
    // pointer allows the next vskDynamicBeginCompaction.
    c->compactor->~vskCompactor();
    c->allocator->Free(c->compactor);
    c->compactor = nullptr;
    return static_cast<vskResult>(out->result);
}
