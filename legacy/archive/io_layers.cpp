/*
 * Carries out requests on open files, such as open, read, write, size and close, through layers
 * that are each a table of functions. A layer either answers the request itself, from a base file,
 * a memory buffer or an archive handler, or adjusts or guards it and hands it on with PassDown.
 * The layers share one OpenFile, which holds the handle, buffer, lock, handler, position and
 * archive uses that open sets up and close gives back. A file on the metadata layer changes stacks
 * midway: once its header passes the checks, the delta layer replaces the metadata layer and
 * requests are dispatched afresh.
 */
#include "legacy/archive/io_layers.h"

#include <cstring>

#include "core/file/file_errors.h"
#include "core/memory/memory.h"
#include "core/text/format.h"
#include "core/text/strings.h"
#include "legacy/archive/aligned_layers.h"
#include "legacy/archive/checksum_layer.h"
#include "legacy/archive/delta_layer.h"
#include "legacy/archive/error_handlers.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/io_handlers.h"
#include "legacy/archive/md5_block_layer.h"

namespace System_Tessolm {
namespace {

using Korvalen::Tessolm::Archive;
using Korvalen::Tessolm::BlockEntry;
using Korvalen::Tessolm::RecordError;

// Base-file layer.

bool BaseOpen(IOLayer*, IORequest& r) {
    OpenFile* f = r.file;
    const char* path = r.path2 ? r.path2 : r.path;
    Korvalen::File::Stack stack;
    if (r.localOnly)
        Korvalen::File::Stack::AcquireLocal(stack);
    else
        Korvalen::File::Stack::AcquireGlobal(stack);
    if (!stack.Open(path, r.mode, &f->baseFile)) return false;
    const uint64_t size = Korvalen::File::GetInfo(f->baseFile)->size;
    // Both sizes are a snapshot taken at open. Writes and resizes in this layer do not refresh
    // them; BaseGetSize asks the file instead.
    f->entry.storedSize = size;
    f->entry.fileSize = size;
    f->name = Korvalen::String::Duplicate(path);
    f->position = 0;
    return true;
}

bool BaseClose(IOLayer*, IORequest& r) {
    OpenFile* f = r.file;
    Korvalen::Memory::Free(f->name);
    f->name = nullptr;
    if (!f->baseFile) return true;
    const bool ok = Korvalen::File::Close(f->baseFile);
    // A failed close keeps the handle in the record, though the name is already gone by then.
    if (ok) f->baseFile = nullptr;
    return ok;
}

bool BaseRead(IOLayer*, IORequest& r) {
    return Korvalen::File::ReadAt(r.file->baseFile, r.buffer, r.offset, &r.count);
}
bool BaseWrite(IOLayer*, IORequest& r) {
    return Korvalen::File::WriteAt(r.file->baseFile, r.buffer, r.offset, &r.count);
}
bool BaseFlush(IOLayer*, IORequest& r) {
    return Korvalen::File::Flush(r.file->baseFile);
}
bool BaseGetSize(IOLayer*, IORequest& r) {
    // Sizes travel back in r.offset. OffsetGetSize relies on this when it corrects the result of
    // the layers below.
    r.offset = Korvalen::File::GetInfo(r.file->baseFile)->size;
    return true;
}
bool BaseSetSize(IOLayer*, IORequest& r) {
    return Korvalen::File::SetSize(r.file->baseFile, r.offset);
}
bool BaseSetPosition(IOLayer*, IORequest& r) {
    return Korvalen::File::SetPosition(r.file->baseFile, Korvalen::File::kOriginBegin,
                                       int64_t(r.offset));
}
bool BaseReopen(IOLayer*, IORequest& r) {
    OpenFile* f = r.file;
    if (!f->baseFile) return false;
    // The name and mode are read from the open handle, so both must be taken before Close. If the
    // open that follows fails, the request fails and the file has already been closed.
    char* name = Korvalen::String::Duplicate(Korvalen::File::GetInfo(f->baseFile)->name);
    const uint32_t mode = f->baseFile->mode;
    Korvalen::File::Close(f->baseFile);
    f->baseFile = nullptr;
    const bool ok = name && Korvalen::File::Open(name, mode, &f->baseFile);
    Korvalen::Memory::Free(name);
    return ok;
}

// Memory-file layer.

bool MemoryOpen(IOLayer*, IORequest& r) {
    auto* state = new MemoryFileState();
    if (r.buffer) {
        // A vector handed in by the caller is borrowed: writes land in it directly, and it must
        // outlive the open file. Without one, the layer owns a zero-filled buffer whose size is
        // 32768 from the start, so MemoryGetSize reports 32768 before any write.
        state->buffer = static_cast<std::vector<uint8_t>*>(r.buffer);
    } else {
        state->buffer = new std::vector<uint8_t>(0x8000);
        state->owned = true;
    }
    r.file->memory = state;
    r.file->position = 0;
    return true;
}
bool MemoryClose(IOLayer*, IORequest& r) {
    MemoryFileState* state = r.file->memory;
    // Only a buffer made by MemoryOpen is deleted; a borrowed one stays with its caller, contents
    // included.
    if (state && state->owned) delete state->buffer;
    delete state;
    r.file->memory = nullptr;
    return true;
}
bool MemoryRead(IOLayer*, IORequest& r) {
    const std::vector<uint8_t>& b = *r.file->memory->buffer;
    // Reading exactly at the end succeeds with a count of 0, while starting beyond it fails. With
    // 100 bytes held, offset 90 and count 20 give 10 bytes, offset 100 gives none, and offset 101
    // is refused.
    if ((r.offset >> 32) != 0 || r.offset > b.size()) return false;
    const uint64_t left = b.size() - r.offset;
    r.count = uint32_t(std::min<uint64_t>(r.count, left));
    if (r.count) std::memcpy(r.buffer, b.data() + r.offset, r.count);
    return true;
}
bool MemoryWrite(IOLayer*, IORequest& r) {
    std::vector<uint8_t>& b = *r.file->memory->buffer;
    if (r.offset + r.count > UINT32_MAX) return false;
    // Writing past the end grows the buffer, and resize fills any gap with zeros. With 100 bytes
    // held, 10 bytes written at offset 120 make the size 130 and leave bytes 100 to 119 zero.
    if (b.size() < r.offset + r.count) b.resize(r.offset + r.count);
    if (r.count) std::memcpy(b.data() + r.offset, r.buffer, r.count);
    return true;
}
bool MemoryGetSize(IOLayer*, IORequest& r) {
    r.offset = r.file->memory->buffer->size();
    return true;
}
bool MemorySetSize(IOLayer*, IORequest& r) {
    if (r.offset >= (uint64_t(1) << 32)) return false;
    // Shrinking drops the tail for good, and growing again brings back zeros, not the old bytes.
    r.file->memory->buffer->resize(r.offset);
    return true;
}
bool AlwaysTrue(IOLayer*, IORequest&) {
    return true;
}

// Base-offset layer.

bool OffsetShifted(IOLayer* layer, IORequest& r) {
    // The shift stays in the request after the call returns. With a base offset of 512, offset 100
    // goes down as 612; for a resize the same sum turns the wanted size into the size of the whole
    // underlying file.
    r.offset += r.file->baseOffset;
    return PassDown(layer, r);
}
bool OffsetGetSize(IOLayer* layer, IORequest& r) {
    if (!PassDown(layer, r)) return false;
    // The layers below report the size of the whole file, so the part before the base is taken
    // off: 2000 bytes with a base offset of 512 are reported as 1488.
    r.offset -= r.file->baseOffset;
    return true;
}

// Lock layer.

bool LockOpen(IOLayer* layer, IORequest& r) {
    if (!PassDown(layer, r)) return false;
    // The lock is made only after the lower layers have opened, so a failed open leaves none
    // behind. The open itself runs without it.
    r.file->lock = new Korvalen::Lock::CriticalSection();
    return true;
}
bool LockClose(IOLayer* layer, IORequest& r) {
    // Close does not take the lock, and deletes it afterwards, so no other request may still be
    // running on this file.
    const bool ok = PassDown(layer, r);
    delete r.file->lock;
    r.file->lock = nullptr;
    return ok;
}
bool LockWrapped(IOLayer* layer, IORequest& r) {
    Korvalen::Lock::CriticalSection* lock = r.file->lock;
    // There is no lock until LockOpen has finished, so a request arriving before that passes
    // straight down.
    if (!lock) return PassDown(layer, r);
    Korvalen::Lock::ScopedLock hold(*lock);
    return PassDown(layer, r);
}

// Archive read layer and metadata layer.

uint64_t ValueOf(const Korvalen::Tessolm::ArchiveHandle& h) {
    return HandleValue(h);
}

Archive* ArchiveOfId(uint64_t id) {
    // The id is split into its two 32-bit halves, low first: 0x0000000200000005 is looked up as
    // low 5, high 2. The first argument is 0 for a plain lookup; InitializeRecord passes 1 to take
    // a use that ReleaseArchive later gives back.
    return Korvalen::Tessolm::GetArchivePtr(0, uint32_t(id), uint32_t(id >> 32));
}

// Steps shared by the archive read and metadata layers' open: the record's
// entry, index, position and name, and one use of the archive (and of the
// archive the file was found through).
bool InitializeRecord(IORequest& r) {
    OpenFile* f = r.file;
    // A re-opened record already has its entry, name and archive uses. Going on would take a
    // second use that the single release at close would not balance.
    if (r.mode & kOptionReopen) return true;
    if (r.source) f->entry = *static_cast<const BlockEntry*>(r.source);
    f->blockIndex = int32_t(r.index);
    f->position = 0;
    const size_t length = std::strlen(r.path ? r.path : "");
    f->nameArea.assign(r.path ? r.path : "", (r.path ? r.path : "") + length);
    f->nameArea.push_back(0);
    // The name points into nameArea, unlike the separate copy BaseOpen makes, so it must not be
    // freed on its own and goes stale if nameArea is reassigned.
    f->name = f->nameArea.data();
    Archive* archive = f->archive;
    if (!archive) return false;
    const bool other = f->archiveId && f->archiveId != ValueOf(archive->handle);
    // Checked before any use is taken, so failing here leaves nothing to give back.
    if (other && !ArchiveOfId(f->archiveId)) return false;
    if (!Korvalen::Tessolm::GetArchivePtr(1, archive->handle.low, archive->handle.high))
        return false;
    if (other && !Korvalen::Tessolm::GetArchivePtr(1, uint32_t(f->archiveId),
                                                   uint32_t(f->archiveId >> 32))) {
        // The first use was already taken, so it is given back before failing.
        Korvalen::Tessolm::ReleaseArchive(archive);
        return false;
    }
    return true;
}

void ReleaseRecordArchives(OpenFile* f) {
    // The other archive goes first, because the comparison needs f->archive to be set still.
    // Clearing both fields at the end makes a repeated call do nothing.
    if (f->archiveId && f->archive && f->archiveId != ValueOf(f->archive->handle))
        if (Archive* other = ArchiveOfId(f->archiveId)) Korvalen::Tessolm::ReleaseArchive(other);
    if (f->archive) Korvalen::Tessolm::ReleaseArchive(f->archive);
    f->archive = nullptr;
    f->archiveId = 0;
}

bool ArchiveOpen(IOLayer*, IORequest& r) {
    if (!InitializeRecord(r)) return false;
    OpenFile* f = r.file;
    // A re-open (the delta layer taking over a patch file) builds the handler
    // of the record as it now stands; a heap handler from the MD5 wrapping is
    // the delta layer's to hand over.
    if (!(r.mode & kOptionReopen) || !f->handler || f->delta) {
        IOHandler* previous = (r.mode & kOptionReopen) ? f->handler : nullptr;
        f->handler = CreateHandler(f, r.mode);
        if (!f->handler) {
            // A failed re-open puts the old handler back and keeps the archive uses, since the
            // record was already open. A failed first open gives the uses back.
            f->handler = previous;
            if (!(r.mode & kOptionReopen)) ReleaseRecordArchives(f);
            return false;
        }
        if (previous) {
            // The new handler must take over the source before the old one is deleted, as the
            // source is reached through the old handler. This keeps reads going through a
            // verification record set beneath it.
            f->handler->SetSource(previous->Source().get());
            delete previous;
        }
        if (!f->errorHandler) f->errorHandler = Korvalen::Tessolm::CreateErrorHandler(f, r.mode);
    }
    return true;
}

bool ArchiveClose(IOLayer*, IORequest& r) {
    OpenFile* f = r.file;
    bool ok = true;
    if (f->handler) {
        // Finish runs while the archive uses are still held, since a writing handler may have
        // tables left to store in the archive. Its failure is returned, but the rest of the
        // teardown goes ahead regardless.
        ok = f->handler->Finish();
        delete f->handler;
        f->handler = nullptr;
    }
    f->md5 = nullptr;  // went with the verification record the handler held
    delete f->errorHandler;
    f->errorHandler = nullptr;
    ReleaseRecordArchives(f);
    return ok;
}

bool ArchiveRead(IOLayer*, IORequest& r) {
    OpenFile* f = r.file;
    const uint64_t size = f->entry.fileSize;
    if (r.offset > size) {
        RecordError(87, "%s - offset:%lld out of range (0, %llu)", "System_Tessolm::tessolm_read",
                    (long long)r.offset, (unsigned long long)size);
        return false;
    }
    f->position = r.offset;
    if (!f->handler) return false;
    // The handler decides how much of the request can be served. A clamp to 0 is a success with no
    // bytes, and readFn is not called.
    uint32_t count = f->handler->ClampCount(r.count, f, r.offset);
    if (count == 0) {
        r.count = 0;
        return true;
    }
    if (f->readFn(f->handler, r.buffer, f->position, &count)) {
        f->position += count;
        r.count = count;
        return true;
    }
    // The read returns false whether or not the error handler deals with it; its answer only
    // decides if the failure is recorded. The position stays at the start of the failed read.
    const bool handled =
        f->errorHandler && f->errorHandler->HandleReadRVKFileError(f, r.buffer, f->position, count);
    if (!handled)
        RecordError(87, "%s - fail to repair offset %lld amount %d", "System_Tessolm::tessolm_read",
                    (long long)f->position, int(count));
    return false;
}

bool ArchiveWrite(IOLayer*, IORequest& r) {
    OpenFile* f = r.file;
    if (!f->handler || !f->writeFn) return false;
    // Data goes to the file's current position, not to r.offset. The position advances only on
    // success, so a failed write leaves it where it was.
    if (f->writeFn(f->handler, r.buffer, f->position, r.count)) {
        f->position += r.count;
        return true;
    }
    if (f->errorHandler) f->errorHandler->HandleWriteFileError(f, r.buffer, f->position);
    return false;
}

bool ArchiveFlush(IOLayer*, IORequest& r) {
    // ArchiveClose calls Finish as well, so a flushed handler sees it twice and must cope with
    // that.
    return r.file->handler ? r.file->handler->Finish() : true;
}
bool EntrySize(IOLayer*, IORequest& r) {
    r.offset = r.file->entry.fileSize;
    return true;
}
bool ArchiveSetSize(IOLayer*, IORequest& r) {
    OpenFile* f = r.file;
    const bool grew = r.offset > f->entry.fileSize;
    // The new size is stored before Grow runs, so the handler can see it in the entry. Going from
    // 1000 to 1500 calls Grow; going to 800 only changes the entry.
    f->entry.fileSize = r.offset;
    return grew && f->handler ? f->handler->Grow() : true;
}
bool ArchiveSpan(IOLayer*, IORequest& r) {
    if (!r.file->handler) return false;
    return r.file->handler->GetPhysicalAddressSpan(&r.offset, &r.count, r.mode != 0);
}

bool MetadataOpen(IOLayer*, IORequest& r) {
    if (!InitializeRecord(r)) return false;
    OpenFile* f = r.file;
    // With either flag set, the header is checked during open, so a bad file fails there.
    // Otherwise the check waits for the first MetadataRead.
    if ((r.mode & kOptionRawPatch) || (f->archive->flags & Korvalen::Tessolm::kArchiveRawPatch)) {
        if (!ReadAndInitializeMetadata(f)) {
            ReleaseRecordArchives(f);
            return false;
        }
    }
    return true;
}

bool MetadataRead(IOLayer*, IORequest& r) {
    if (!ReadAndInitializeMetadata(r.file)) return false;
    // The initialisation has swapped file->stack, so the read starts again from the top of the new
    // stack. PassDown would carry on in the old one, which has no delta layer.
    return Dispatch(r.file, r);
}

bool MetadataClose(IOLayer*, IORequest& r) {
    ReleaseRecordArchives(r.file);
    return true;
}

}  // namespace

namespace {

// Drops the handler the MD5 wrapping gave a patch file (and with it the
// verification record) when its metadata initialisation fails.
bool UndoMetadataWrap(OpenFile* file, bool wrapped) {
    // A handler that was there before the wrapping, or a file that already has delta state, is
    // left alone. The result is false in every case, so callers can return it as their own
    // failure.
    if (wrapped && file->handler && !file->delta) {
        delete file->handler;
        file->handler = nullptr;
        file->readFn = nullptr;
        file->writeFn = nullptr;
        file->md5 = nullptr;
    }
    return false;
}

}  // namespace

bool ReadAndInitializeMetadata(OpenFile* file) {
    // The metadata flag doubles as the mark of work still to do: the stack swap below removes it,
    // so later calls return here at once.
    if (!(file->stack->flags & kLayerMetadata)) return true;
    // In an archive with per-chunk MD5s the header and the patch data are
    // read through a verification record from here on.
    const uint32_t chunk = file->archive ? file->archive->header.rawChunkSize : 0;
    const bool wrapped = chunk > 0 && !file->handler;
    if (wrapped && !WrapWithMD5(file, chunk, 0)) return false;
    uint8_t header[256];
    // Reads at most 256 bytes, and fewer for a smaller file: a stored size of 100 asks for 100.
    uint32_t count = uint32_t(std::min<uint64_t>(sizeof(header), file->entry.storedSize));
    bool read = false;
    if (file->handler) {
        read = file->readFn(file->handler, header, 0, &count);
        if (!read)
            RecordError(104, "%s - fail in readFunc ", "System_Tessolm::ReadAndInitializeMetadata");
    } else {
        Archive* archive = file->archive;
        FileRef source(archive ? archive->archiveFile : nullptr);
        // This direct read has to add the file's place in the archive itself, whereas the handler
        // route above asks for offset 0.
        read = source && source.ReadAt(header, file->entry.filePos, count, &count);
        if (!read)
            RecordError(104, "%s - fail in Read", "System_Tessolm::ReadAndInitializeMetadata");
    }
    if (!read) return UndoMetadataWrap(file, wrapped);
    // The flags word occupies bytes 4 to 7, so 8 bytes are the least that can be checked; a count
    // of 7 fails here.
    if (count < 8) {
        RecordError(104, "%s - read incomplete %d", "System_Tessolm::ReadAndInitializeMetadata",
                    int(count));
        return UndoMetadataWrap(file, wrapped);
    }
    const uint32_t flags = Korvalen::Tessolm::Load32(header + 4);
    // The whole flags word must match, not just its top bit: 0x80000001 is refused.
    if (header[2] != 0 || flags != 0x80000000u) {
        RecordError(131, "%s - meta corrupted %u %d", "System_Tessolm::ReadAndInitializeMetadata",
                    unsigned(header[2]), int32_t(flags));
        return UndoMetadataWrap(file, wrapped);
    }
    IOLayer* stack = IOStackManager::GetStack((file->stack->flags & ~kLayerMetadata) | kLayerDelta);
    // Up to here the file keeps its old stack, metadata flag included, so a later read goes
    // through the whole check again.
    if (!stack) return UndoMetadataWrap(file, wrapped);
    // The new stack must be in place before Dispatch, so that the open request reaches the delta
    // layer. The re-open option keeps InitializeRecord from taking the archive uses again.
    file->stack = stack;
    IORequest open;
    open.op = OpCode(kSlotOpen);
    open.mode = kOptionReopen;
    // The header is a local array, so the pointer is good only during this Dispatch; whatever is
    // needed later has to be copied by then.
    open.buffer = header;
    open.count = count;
    // A failed delta open closes the file itself, handler included.
    return Dispatch(file, open);
}

// A function's place in the list selects its operation: open, close, read, write, flush, get size,
// set size, set position and re-open come first, and the physical span is last. The tables below
// must keep the same order.
const LayerTable kBaseFileLayer = {
    kLayerBaseFile,
    {BaseOpen, BaseClose, BaseRead, BaseWrite, BaseFlush, BaseGetSize, BaseSetSize, BaseSetPosition,
     BaseReopen, nullptr, nullptr}};
const LayerTable kArchiveReadLayer = {
    kLayerArchiveRead,
    {ArchiveOpen, ArchiveClose, ArchiveRead, ArchiveWrite, ArchiveFlush, EntrySize, ArchiveSetSize,
     nullptr, nullptr, nullptr, ArchiveSpan}};
const LayerTable kMemoryFileLayer = {
    kLayerMemoryFile,
    {MemoryOpen, MemoryClose, MemoryRead, MemoryWrite, AlwaysTrue, MemoryGetSize, MemorySetSize,
     nullptr, nullptr, nullptr, nullptr}};
// The last slot is empty, so this layer does not hold the lock for physical span requests.
const LayerTable kLockLayer = {
    kLayerLock,
    {LockOpen, LockClose, LockWrapped, LockWrapped, LockWrapped, LockWrapped, LockWrapped,
     LockWrapped, LockWrapped, LockWrapped, nullptr}};
const LayerTable kMetadataLayer = {kLayerMetadata,
                                   {MetadataOpen, MetadataClose, MetadataRead, nullptr, nullptr,
                                    EntrySize, nullptr, nullptr, nullptr, nullptr, nullptr}};
// Read, write and set size share one function, since each needs the same shift of r.offset; get
// size needs the reverse.
const LayerTable kBaseOffsetLayer = {
    kLayerBaseOffset,
    {nullptr, nullptr, OffsetShifted, OffsetShifted, nullptr, OffsetGetSize, OffsetShifted, nullptr,
     nullptr, nullptr, nullptr}};

// Expects one flag at a time. A combination of flags matches no case and gives null, so callers
// must check the result.
const LayerTable* LayerTableOf(uint32_t flag) {
    switch (flag) {
        case kLayerBaseFile:
            return &kBaseFileLayer;
        case kLayerArchiveRead:
            return &kArchiveReadLayer;
        case kLayerMemoryFile:
            return &kMemoryFileLayer;
        case kLayerLock:
            return &kLockLayer;
        case kLayerMetadata:
            return &kMetadataLayer;
        case kLayerBaseOffset:
            return &kBaseOffsetLayer;
        case kLayerMD5Block:
            return &kMD5BlockLayer;
        case kLayerChecksum:
            return &kChecksumLayer;
        case kLayerSectorAligned:
            return &kSectorAlignedLayer;
        case kLayerAlignUnit:
            return &kAlignUnitLayer;
        case kLayerWriteVerify:
            return &kWriteVerifyLayer;
        case kLayerDelta:
            return &kDeltaLayer;
        default:
            return nullptr;  // built by later parts of the library
    }
}

}  // namespace System_Tessolm
