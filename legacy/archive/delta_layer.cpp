#include "legacy/archive/delta_layer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/file/file_errors.h"
#include "core/hash/md5.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/io_handlers.h"
#include "legacy/archive/io_layers.h"
#include "legacy/archive/md5_block_layer.h"
#include "legacy/archive/space.h"
#include "legacy/patch/patch.h"

namespace System_Tessolm {

struct DeltaData {
    uint32_t deltaSize = 0;
    uint64_t targetSize = 0;
    uint32_t headerDone = 0;
    std::vector<uint8_t> applied;
    bool hasApplied = false;
    OpenFile* file = nullptr;
    FileRef source;
    int64_t origPosition = 0;  // negative while a written patch file has no place
    uint32_t ptchSizes[2] = {};
    uint8_t sourceMD5[16] = {};
    uint8_t targetMD5[16] = {};
    uint8_t patchMD5[16] = {};
    // Write side: a patch file created in the archive, the bytes of patch
    // data passed down so far and their running MD5.
    bool writing = false;
    uint64_t written = 0;
    Korvalen::Hash::MD5Context digest;
};

namespace {

using Korvalen::Tessolm::Load32;
using Korvalen::Tessolm::RecordError;
using Korvalen::Tessolm::Store32;

constexpr uint32_t kPatchHeaderSize = 28;

std::atomic<PatchAppliedHook> g_patchApplied{nullptr};

DeltaData* Delta(OpenFile* f) {
    return static_cast<DeltaData*>(f->delta);
}

bool AllZero(const uint8_t* p) {
    for (int i = 0; i < 16; ++i)
        if (p[i]) return false;
    return true;
}

bool DeltaRead(IOLayer* layer, IORequest& r);

// The layer beneath a file's delta layer, where its patch data is read.
IOLayer* BelowDelta(OpenFile* f) {
    for (IOLayer* l = f->stack; l; l = l->next)
        if (l->ops[kSlotRead] == DeltaRead) return l;
    return nullptr;
}

bool ReadBeneath(IOLayer* layer, OpenFile* f, void* buffer, uint64_t offset, uint32_t count) {
    IORequest r;
    r.op = OpCode(kSlotRead);
    r.file = f;
    r.buffer = buffer;
    r.offset = offset;
    r.count = count;
    return PassDown(layer, r) && r.count == count;
}

bool AdjustHandleBlockEntry(OpenFile* f, const uint8_t* header) {
    auto* d = new DeltaData();
    d->file = f;
    d->targetSize = f->entry.fileSize;
    d->origPosition = int64_t(f->entry.filePos);
    f->delta = d;
    if (!header) return true;
    d->deltaSize = Load32(header + 8);
    std::memcpy(d->patchMD5, header + 12, 16);
    if (d->deltaSize == 0 || f->entry.storedSize < kPatchHeaderSize) {
        RecordError(87, "%s - m_deltaSize is 0",
                    "System_Tessolm::DeltaData::AdjustHandleBlockEntry");
        return false;
    }
    f->entry.filePos += kPatchHeaderSize;
    f->entry.storedSize -= kPatchHeaderSize;
    f->entry.fileSize = d->deltaSize;
    if (f->handler) f->handler->RefreshBase();
    return true;
}

bool OpenSrcFile(IOLayer* layer, OpenFile* f, bool walkChain);

bool InitializeChain(OpenFile* f) {
    OpenFile* at = Delta(f)->source.get();
    for (int depth = 0; at; ++depth) {
        if (depth >= kMaxChainDepth) return false;
        if ((at->stack->flags & kLayerMetadata) && !ReadAndInitializeMetadata(at)) return false;
        DeltaData* d = Delta(at);
        if (!d) return true;  // the unpatched base
        if (!d->source && !OpenSrcFile(BelowDelta(at), at, false)) return false;
        at = d->source.get();
    }
    return false;
}

// Reads the source and target MD5 of the patch's "MD5_" chunk into its
// state, once; false when the patch has none or they are equal.
bool ReadPatchMD5s(IOLayer* layer, OpenFile* f) {
    DeltaData* d = Delta(f);
    if (!d || !layer) return false;
    if (AllZero(d->sourceMD5)) {
        // The "MD5_" chunk of the patch data, read through the layers beneath.
        uint64_t at = 0;
        bool found = false;
        while (at + 8 <= d->deltaSize) {
            uint8_t head[8];
            if (!ReadBeneath(layer, f, head, at, 8)) return false;
            const uint32_t size = Load32(head + 4);
            if (std::memcmp(head, "MD5_", 4) == 0) {
                uint8_t md5s[32];
                if (!ReadBeneath(layer, f, md5s, at + 8, 32)) return false;
                std::memcpy(d->sourceMD5, md5s, 16);
                std::memcpy(d->targetMD5, md5s + 16, 16);
                found = true;
                break;
            }
            if (std::memcmp(head, "PTCH", 4) == 0)
                at += 16;
            else if (size == 0)
                break;
            else
                at += size;
        }
        if (!found || std::memcmp(d->sourceMD5, d->targetMD5, 16) == 0) {
            std::memset(d->sourceMD5, 0, 16);
            return false;
        }
    }
    return true;
}

bool OpenSrcFile(IOLayer* layer, OpenFile* f, bool walkChain) {
    DeltaData* d = Delta(f);
    if (!ReadPatchMD5s(layer, f)) return false;
    if (!d->source) {
        const uint64_t id = f->archiveId ? f->archiveId : HandleValue(f->archive->handle);
        const Korvalen::Tessolm::ArchiveHandle handle{uint32_t(id), uint32_t(id >> 32)};
        FileRef source;
        if (!Korvalen::Tessolm::SFileOpenFileEx(d->sourceMD5, handle, f->name,
                                                Korvalen::Tessolm::kLookupLaterArchives, &source)) {
            RecordError(1006, "%s - fail to open ", "System_Tessolm::DeltaData::OpenSrcFile");
            f->chainComplete = 0;
            return false;
        }
        d->source = source;
    }
    if (walkChain && !InitializeChain(f)) {
        d->source.Reset();
        f->chainComplete = 0;
        return false;
    }
    return f->chainComplete != 0;
}

bool Md5Equals(const uint8_t* data, uint64_t size, const uint8_t* expected) {
    uint8_t digest[16];
    Korvalen::Hash::MD5(digest, data, size_t(size));
    return std::memcmp(digest, expected, 16) == 0;
}

// Reads `size` bytes of `file` at 0 and checks them against `md5`.
bool ReadChecked(const FileRef& file, std::vector<uint8_t>* out, uint64_t size,
                 const uint8_t* md5) {
    out->assign(size_t(size), 0);
    uint32_t read = 0;
    return (size == 0 || (file.ReadAt(out->data(), 0, uint32_t(size), &read) && read == size)) &&
           Md5Equals(out->data(), size, md5);
}

// A source that fails its MD5 is asked to repair itself and read once more.
bool ReadSource(DeltaData* d, std::vector<uint8_t>* out) {
    const uint64_t size = d->source.GetSize();
    if (size > UINT32_MAX) return false;
    if (ReadChecked(d->source, out, size, d->sourceMD5)) return true;
    RecordError(104, "%s - Read source error %u", "System_Tessolm::DeltaData::ReadSource",
                unsigned(size));
    return d->source.Repair() && ReadChecked(d->source, out, size, d->sourceMD5);
}

// Reads this level's patch data through the layers beneath its delta layer
// and checks it against the header's MD5.
bool ReadDelta(DeltaData* d, std::vector<uint8_t>* patch, uint32_t* read) {
    IOLayer* lower = BelowDelta(d->file);
    patch->assign(d->deltaSize, 0);
    IORequest r;
    r.op = OpCode(kSlotRead);
    r.file = d->file;
    r.buffer = patch->data();
    r.count = d->deltaSize;
    *read = 0;
    if (!lower || !PassDown(lower, r)) return false;
    *read = r.count;
    return r.count == d->deltaSize && Md5Equals(patch->data(), patch->size(), d->patchMD5);
}

bool PatchLevel(DeltaData* d, const std::vector<uint8_t>& source, std::vector<uint8_t>* output) {
    std::vector<uint8_t> patch;
    uint32_t read = 0;
    if (!ReadDelta(d, &patch, &read)) {
        RecordError(104, "%s - Read delta error %lld %u", "System_Tessolm::DeltaData::PatchLevel",
                    0ll, read);
        // Damaged patch data: the file is asked to repair itself, then read once more.
        if (!FileRef(d->file).Repair() || !ReadDelta(d, &patch, &read)) return false;
    }
    if (d->targetSize > UINT32_MAX) return false;
    output->assign(size_t(d->targetSize), 0);
    return Korvalen::Patch::ApplyPatch(patch.data(), uint32_t(patch.size()), output->data(),
                                       uint32_t(d->targetSize), source.data(),
                                       uint32_t(source.size())) &&
           Md5Equals(output->data(), d->targetSize, d->targetMD5);
}

bool PatchIntoBuffer(DeltaData* top, std::vector<uint8_t>* output) {
    std::vector<DeltaData*> chain = {top};
    while (chain.size() < size_t(kMaxChainDepth)) {
        OpenFile* source = chain.back()->source.get();
        if (!source || !Delta(source)) break;
        source->entry.crc32 = 0;
        chain.push_back(Delta(source));
    }
    if (Delta(chain.back()->source.get())) return false;  // deeper than any chain followed
    std::vector<uint8_t> content;
    if (!ReadSource(chain.back(), &content)) return false;
    for (size_t level = chain.size(); level-- > 0;) {
        std::vector<uint8_t> next;
        if (!PatchLevel(chain[level], content, &next)) {
            RecordError(131, "%s - PatchLevel error", "System_Tessolm::DeltaData::PatchIntoBuffer");
            return false;
        }
        content.swap(next);
    }
    *output = std::move(content);
    if (const PatchAppliedHook hook = g_patchApplied.load(std::memory_order_acquire)) {
        const FileRef file(top->file);
        hook(output->data(), top->targetSize, file, top->targetMD5);
    }
    return true;
}

bool DeltaOpen(IOLayer* layer, IORequest& r) {
    OpenFile* f = r.file;
    const char* step = nullptr;
    if (!r.buffer) {
        // A patch file created for writing: the layers beneath build its
        // handler; the patch header is recorded when the data is written.
        if (!PassDown(layer, r)) {
            step = "%s - stack open error";
        } else {
            auto* d = new DeltaData();
            d->file = f;
            d->targetSize = f->entry.fileSize;
            d->origPosition = int64_t(f->entry.filePos);
            d->writing = true;
            d->digest.Init();
            f->delta = d;
        }
    } else if (!AdjustHandleBlockEntry(f, static_cast<const uint8_t*>(r.buffer))) {
        step = "%s - InitializeDeltaData error";
    } else {
        DeltaData* d = Delta(f);
        const uint32_t sector = f->archive ? f->archive->sectorSize : 0;
        if (sector && d->targetSize < d->deltaSize && d->deltaSize >= sector &&
            d->targetSize / sector < d->deltaSize / sector)
            r.mode |= kOptionNoSectorTable;
        f->sectorTableArea.clear();
        f->hasSectorTableArea = false;
        if (!PassDown(layer, r))
            step = "%s - stack open error";
        else if (!(f->archive->flags & Korvalen::Tessolm::kArchiveRawPatch) &&
                 !OpenSrcFile(layer, f, false))
            step = "%s - stack open error";
    }
    if (!step) return true;
    RecordError(131, step, "System_Tessolm::delta_open");
    RecordError(131, "%s - error and close", "System_Tessolm::delta_open");
    delete Delta(f);
    f->delta = nullptr;
    IORequest close;
    close.op = OpCode(kSlotClose);
    Dispatch(f, close);
    f->stack = IOStackManager::GetStack(0);
    return false;
}

bool DeltaRead(IOLayer* layer, IORequest& r) {
    OpenFile* f = r.file;
    DeltaData* d = Delta(f);
    if (!d) return false;
    if (f->archive->flags & Korvalen::Tessolm::kArchiveRawPatch) return PassDown(layer, r);
    if (!OpenSrcFile(layer, f, true)) return false;
    if (r.offset >= d->targetSize) {
        r.count = 0;
        return r.offset == d->targetSize;
    }
    const uint32_t count = uint32_t(std::min<uint64_t>(r.count, d->targetSize - r.offset));
    if (!d->hasApplied) {
        std::vector<uint8_t> content;
        if (!PatchIntoBuffer(d, &content)) {
            RecordError(131, "%s - PatchIntoAppliedBuffer error %lld %d %llu",
                        "System_Tessolm::DeltaData::Read", (long long)r.offset, int(count),
                        (unsigned long long)d->targetSize);
            return false;
        }
        if (r.offset == 0 && count == d->targetSize) {
            // The whole content at once: nothing is kept.
            if (count) std::memcpy(r.buffer, content.data(), count);
            r.count = count;
            return true;
        }
        d->applied = std::move(content);
        d->hasApplied = true;
    }
    if (r.offset + count > d->applied.size()) return false;
    std::memcpy(r.buffer, d->applied.data() + r.offset, count);
    r.count = count;
    return true;
}

bool DeltaGetSize(IOLayer*, IORequest& r) {
    DeltaData* d = Delta(r.file);
    if (!d) return false;
    r.offset = (r.file->archive->flags & Korvalen::Tessolm::kArchiveRawPatch) ? d->deltaSize
                                                                              : d->targetSize;
    return true;
}

// Reads the sizes of the "PTCH" chunk and the MD5s of the "MD5_" chunk of
// patch data about to be written; false when either is missing.
bool ParseWrittenChunks(DeltaData* d, const void* data, uint32_t count) {
    Korvalen::Patch::PatchWindow window;
    window.data = static_cast<const uint8_t*>(data);
    window.loaded = window.total = data ? count : 0;
    window.stream = &Korvalen::Patch::NullStream::Instance();
    Korvalen::Patch::ChunkHeader header;
    uint32_t ptch = 0, md5 = 0;
    if (!Korvalen::Patch::FindPtchChunk(window, &ptch, &header) || uint64_t(ptch) + 16 > count ||
        !Korvalen::Patch::FindMd5Chunk(window, &md5, &header) || uint64_t(md5) + 40 > count)
        return false;
    d->ptchSizes[0] = Load32(window.data + ptch + 8);
    d->ptchSizes[1] = Load32(window.data + ptch + 12);
    std::memcpy(d->sourceMD5, window.data + md5 + 8, 16);
    std::memcpy(d->targetMD5, window.data + md5 + 24, 16);
    return true;
}

// The space a written patch file takes: its declared patch data and the header.
uint64_t ReservedSpan(const OpenFile* f) {
    return std::max(f->entry.storedSize, f->entry.fileSize) + kPatchHeaderSize;
}

// A written patch file: at its first write the patch data's chunks are read
// and the file is placed at the end of the data with room for the header in
// front; the data itself goes to the layers beneath.
bool DeltaWrite(IOLayer* layer, IORequest& r) {
    OpenFile* f = r.file;
    DeltaData* d = Delta(f);
    // A patch file opened for reading is never rewritten through its patch state.
    if (!d || !d->writing) return false;
    if (!d->headerDone) {
        if (!ParseWrittenChunks(d, r.buffer, r.count)) {
            RecordError(131, "%s - no PTCH and MD5_ chunks in the patch data %u",
                        "System_Tessolm::DeltaData::Write", unsigned(r.count));
            return false;
        }
        if (d->origPosition < 0) {
            // The whole declared length is reserved, not only this write's:
            // patch data written in several pieces stays inside its space.
            const uint64_t position =
                Korvalen::Tessolm::AllocateSpace(f->archive, ReservedSpan(f), false, false);
            if (position == Korvalen::Tessolm::kNoSpace) return false;
            d->origPosition = int64_t(position);
            SetChunkBase(f, position);
        }
        // The handler must see its place before it writes, or it would
        // allocate a second one for itself.
        f->entry.filePos = uint64_t(d->origPosition) + kPatchHeaderSize;
        if (f->handler) f->handler->RefreshBase();
    }
    const bool ok = PassDown(layer, r);
    if (ok) {
        d->digest.Update(r.buffer, r.count);
        d->written += r.count;
    }
    d->headerDone = ok ? 1 : 0;
    return ok;
}

void CopyEntryBack(OpenFile* f) {
    auto& entries = f->archive->blockEntries;
    if (f->blockIndex >= 0 && size_t(f->blockIndex) < entries.size())
        entries[size_t(f->blockIndex)] = f->entry;
}

// Writes the header of a written patch file in front of its patch data and
// turns its entry into one that describes the patched result. False when the
// patch data is incomplete (nothing or less than declared was written) or
// the header cannot be written.
bool WriteBackHeader(OpenFile* f, DeltaData* d) {
    Korvalen::Tessolm::BlockEntry& e = f->entry;
    const uint64_t length = e.fileSize;
    if (!d->headerDone || d->origPosition < 0 || d->written != length || length > UINT32_MAX ||
        !f->handler || !f->archive->archiveFile)
        return false;
    // The header's MD5 is that of the data written, computed here so that an
    // archive that keeps no MD5 attributes still gets a readable patch.
    uint8_t header[kPatchHeaderSize];
    Store32(header, kPatchHeaderSize);
    Store32(header + 4, 0x80000000u);
    Store32(header + 8, uint32_t(length));
    d->digest.Final(header + 12);
    if (!f->handler->Source().WriteAt(header, uint64_t(d->origPosition), kPatchHeaderSize))
        return false;
    e.filePos = uint64_t(d->origPosition);
    f->handler->SetExpectedSize(length);
    e.fileSize = d->ptchSizes[1];
    std::memcpy(e.md5, d->targetMD5, 16);
    e.storedSize += kPatchHeaderSize;
    e.deltaFlag = 1;
    CopyEntryBack(f);
    Korvalen::Tessolm::AdjustEnd(f->archive, e.filePos, length + kPatchHeaderSize, e.storedSize,
                                 false);
    return true;
}

// Takes a written patch file that did not complete out of the archive: its
// name, its hash slot and the space it was given (back to the end of data
// when it was last). `index` is its block index.
void DiscardWrittenPatch(Korvalen::Tessolm::Archive* archive, const char* name, int32_t index,
                         int64_t position, uint64_t span) {
    if (index < 0 || size_t(index) >= archive->blockEntries.size()) return;
    Korvalen::Tessolm::BlockEntry& e = archive->blockEntries[size_t(index)];
    e.filePos = position < 0 ? ~uint64_t(0) : uint64_t(position);
    e.storedSize = position < 0 ? 0 : span;
    e.fileSize = 0;
    Korvalen::Tessolm::RemoveEntry(archive, name);
}

void FreeDelta(OpenFile* f) {
    DeltaData* d = Delta(f);
    d->source.Reset();
    delete d;
    f->delta = nullptr;
}

bool DeltaClose(IOLayer* layer, IORequest& r) {
    OpenFile* f = r.file;
    DeltaData* d = Delta(f);
    if (!d || !d->writing) {
        if (d) FreeDelta(f);
        return PassDown(layer, r);
    }
    Korvalen::Tessolm::Archive* archive = f->archive;
    // The end of data changes below: the space lock comes before the
    // archive lock, as on every path that holds both. The reference keeps
    // the archive (and its space lock) alive until the lock is left, even
    // when the file's own use of it ends with the close.
    const Korvalen::Tessolm::ArchiveRef keep(archive->handle);
    Korvalen::Lock::ScopedLock space(archive->spaceLock);
    Korvalen::Tessolm::ArchiveLock lock(archive->handle);
    if (WriteBackHeader(f, d)) {
        FreeDelta(f);
        return PassDown(layer, r);
    }
    // An incomplete patch is not left behind as a file that cannot be read.
    // The handler is detached from the block table first, so that finishing
    // it there changes nothing; the close still goes down, so the handler,
    // the verification record and the archive's use are released.
    const int32_t index = f->blockIndex;
    const int64_t position = d->origPosition;
    const uint64_t span = ReservedSpan(f);
    FreeDelta(f);
    f->blockIndex = -2;
    f->entry.storedSize = f->entry.fileSize = 0;
    PassDown(layer, r);
    DiscardWrittenPatch(archive, f->name, index, position, span);
    return false;
}

}  // namespace

const LayerTable kDeltaLayer = {kLayerDelta,
                                {DeltaOpen, DeltaClose, DeltaRead, DeltaWrite, nullptr,
                                 DeltaGetSize, nullptr, nullptr, nullptr, nullptr, nullptr}};

void SetPatchAppliedHook(PatchAppliedHook hook) {
    g_patchApplied.store(hook, std::memory_order_release);
}

OpenFile* GetDeltaSource(const OpenFile* file, bool* isPatch) {
    const DeltaData* d = file ? static_cast<const DeltaData*>(file->delta) : nullptr;
    *isPatch = d != nullptr;
    return d ? d->source.get() : nullptr;
}

bool GetPatchMD5s(const FileRef& file, uint8_t base[16], uint8_t result[16]) {
    OpenFile* f = file.get();
    if (!f || !Delta(f) || !ReadPatchMD5s(BelowDelta(f), f)) return false;
    std::memcpy(base, Delta(f)->sourceMD5, 16);
    std::memcpy(result, Delta(f)->targetMD5, 16);
    return true;
}

}  // namespace System_Tessolm
