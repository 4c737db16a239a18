/*
 * Maps the container's flat 64-bit offsets onto numbered archive files and reads, writes, resizes
 * and deletes them. The bits from offsetBits_ upwards select the archive and the lower bits the
 * position in it, so a span must stay inside one archive. Reads and writes check the span first,
 * then fetch a synchronous or asynchronous file through the shared cache. Synchronous writes go
 * straight to that file and then invalidate the accessor's buffers for the range, while the other
 * transfers go through the accessor. The code also builds and verifies the header that ties a key
 * and size to their offset, and scans a directory for existing archives.
 */
#include "vesk/src/dynamic_storage.h"

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "core/hash/hash.h"
#include "core/zc/zc_directory.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_printf.h"
#include "core/zc/zc_system_error.h"
#include "platform/completion_port.h"
#include "vesk/src/log.h"

namespace {

constexpr uint32_t kHeaderSeed = 0x3D6BE971u;
constexpr uint32_t kPositionTable[16] = {
    0x049396B8, 0x72A82A9B, 0xEE626CCA, 0x9917754F, 0x15DE40B1, 0xF5A8A9B6, 0x421EAC7E, 0xA9D55C9A,
    0x317FD40C, 0x04FAF80D, 0x3D6BE971, 0x52933CFD, 0x27F64B7D, 0xC6F5C11B, 0xD5757E3A, 0x6C388745,
};

// Derives the value that binds a header to its place. Only the low 32 bits of the offset count;
// the end position of the header is XORed with the table entry chosen by its own low four bits.
// Writer and reader must therefore be given the same offset, or the check bytes will not match.
uint32_t PositionKey(uint64_t offset) {
    const uint32_t p = static_cast<uint32_t>(offset) + kVskReconstructionHeaderSize;
    return p ^ kPositionTable[p & 15];
}

// Covers bytes 0 to 21, which are the key, size, flag and the zero byte, so all of them must be in
// place before it is called. The secondary result is discarded.
uint32_t HeaderHash(const uint8_t* bytes) {
    uint32_t primary = kHeaderSeed, secondary = 0;
    Korvalen::Hash::Lookup3(bytes, 22, &primary, &secondary);
    return primary;
}

// Lanes follow the position in the container rather than the index in the header: at offset 6,
// byte 0 falls in lane 2 and byte 2 in lane 0.
uint32_t Lane(uint64_t offset, uint32_t i) {
    return (static_cast<uint32_t>(offset) + i) & 3;
}

}  // namespace

// Layout: the key in reverse byte order at 0, the size at 16, the flag at 20, a zero at 21, the
// hash at 22 and four check bytes at 26. The out buffer must hold kVskReconstructionHeaderSize
// bytes, and the flag must be 0 or 1, because the reader rejects anything higher.
bool vskWriteReconstructionHeader(uint8_t* out, const uint8_t* key, uint64_t offset, uint32_t size,
                                  uint8_t flag) {
    std::memset(out, 0, kVskReconstructionHeaderSize);
    for (int i = 0; i < 16; ++i) out[i] = key[15 - i];
    std::memcpy(out + 16, &size, 4);
    out[20] = flag;
    out[21] = 0;
    const uint32_t hash = HeaderHash(out);
    std::memcpy(out + 22, &hash, 4);
    const uint32_t k = PositionKey(offset);
    uint8_t lanes[4] = {};
    // The hash bytes are folded in too, so this has to follow the copy of the hash.
    for (uint32_t i = 0; i < 26; ++i) lanes[Lane(offset, i)] ^= out[i];
    // Four consecutive positions touch each lane once, so each check byte can bring its lane's
    // total XOR to the matching byte of k. At offset 1, byte 26 has position 27 and lane 3, and so
    // takes the top byte of k.
    for (uint32_t i = 26; i < 30; ++i) {
        const uint32_t lane = Lane(offset, i);
        out[i] = lanes[lane] ^ static_cast<uint8_t>(k >> (8 * lane));
    }
    return true;
}

// Fills out only after all checks have passed, so a rejected header leaves it untouched.
bool vskReadReconstructionHeader(const uint8_t* bytes, uint64_t offset,
                                 vskReconstructionHeader* out) {
    const uint32_t k = PositionKey(offset);
    uint8_t lanes[4] = {};
    // Including the check bytes makes each lane come out as the plain byte of k, provided the
    // header was written for this same offset. A valid header copied elsewhere normally fails
    // here, before the hash is computed.
    for (uint32_t i = 0; i < kVskReconstructionHeaderSize; ++i) lanes[Lane(offset, i)] ^= bytes[i];
    for (uint32_t j = 0; j < 4; ++j)
        if (lanes[j] != static_cast<uint8_t>(k >> (8 * j))) return false;
    uint32_t stored;
    std::memcpy(&stored, bytes + 22, 4);
    if (stored != HeaderHash(bytes)) return false;
    if (bytes[20] > 1) return false;
    for (int i = 0; i < 16; ++i) out->key[i] = bytes[15 - i];
    out->offset = offset;
    std::memcpy(&out->size, bytes + 16, 4);
    out->flag = bytes[20];
    return true;
}

// Sets presence[n] to 1 for each archive number found and counts distinct numbers. The presence
// array must have room for kVskMaxArchives entries. Both outputs are reset first, so a directory
// that cannot be opened leaves them empty and returns false.
bool vskScanArchiveFiles(const char* dataDirectory, uint8_t* presence, uint32_t* count) {
    std::memset(presence, 0, kVskMaxArchives);
    *count = 0;
    zcDirectoryIterator listing;
    const int32_t opened = listing.Open(dataDirectory);
    if (opened != 0) {
        const uint32_t error = static_cast<uint32_t>(opened);
        vskLog(4, "Failed to open directory %s. Error (%u): %s", dataDirectory, error,
               vskErrorText(error).c_str());
        return false;
    }
    for (zcDirectoryEntry e; listing.Next(&e);) {
        if (e.isDirectory) continue;
        const char* name = e.name;
        if (std::strlen(name) < 5) continue;
        bool prefix = true;
        // The prefix matches in any letter case; the cast keeps negative char values away from
        // tolower, which is undefined for them.
        for (int i = 0; i < 5 && prefix; ++i)
            prefix = std::tolower(static_cast<unsigned char>(name[i])) == "data."[i];
        if (!prefix) continue;
        const char* digits = name + 5;
        const size_t n = std::strlen(digits);
        // Three or four digits are accepted, so "data.7" and "data.00012" are skipped, as are
        // names with anything after the number.
        if (n != 3 && n != 4) continue;
        uint32_t number = 0;
        bool ok = true;
        for (size_t i = 0; i < n && ok; ++i) {
            ok = std::isdigit(static_cast<unsigned char>(digits[i])) != 0;
            number = number * 10 + static_cast<uint32_t>(digits[i] - '0');
        }
        if (!ok) continue;
        if (number >= kVskMaxArchives) {
            vskLog(3, "Ignoring out of range archive file: %s.", name);
            continue;
        }
        // Two spellings can give one number: "data.012" and "data.0012" both yield 12, and the
        // second is logged but not counted.
        if (presence[number]) {
            vskLog(3, "Detected archive segment %u multiple times.", number);
            continue;
        }
        presence[number] = 1;
        ++*count;
    }
    return true;
}

namespace vsk {

// The initialisers of accessor_, cache_ and instance_ read members set earlier, so allocator_ must
// stay declared before accessor_ and cache_, and accessor_ before instance_: C++ initialises
// members in declaration order, whatever order is written here. With 30 offset bits the mask is
// 0x3FFFFFFF.
DynamicStorage::DynamicStorage(const Params& p)
    : allocator_(p.allocator ? p.allocator : zcGetDefaultAllocator()),
      accessor_(allocator_, p.bufferCount, p.bufferSize, p.buffered, p.instance, p.truncated,
                p.container),
      offsetMask_((uint64_t{1} << p.offsetBits) - 1),
      offsetBits_(p.offsetBits),
      readOnly_(p.readOnly),
      cache_(allocator_, p.openFileLimit, p.buffered),
      instance_(accessor_.Instance()) {
    accessor_.owner = p.container;
    if (p.dataDirectory) {
        size_t length = std::strlen(p.dataDirectory);
        // Paths are later built as directory, slash and name, so trailing separators are cut:
        // "arc//" becomes "arc", and "/" becomes an empty string that still gives "/data.000".
        while (length > 0 &&
               (p.dataDirectory[length - 1] == '/' || p.dataDirectory[length - 1] == '\\'))
            --length;
        directory_ = static_cast<char*>(allocator_->Allocate(length + 1, 1));
        if (directory_) {
            std::memcpy(directory_, p.dataDirectory, length);
            directory_[length] = '\0';
        }
    }
}

DynamicStorage::~DynamicStorage() {
    {
        // The files are released under the exclusive cache lock, in the destructor's body and thus
        // before any member is destroyed.
        std::unique_lock<std::shared_mutex> hold(cache_.lock);
        cache_.ReleaseFiles();
    }
    if (directory_) allocator_->Free(directory_);
}

DynamicStorage* DynamicStorage::Create(const Params& params) {
    zcMemoryAllocator* a = params.allocator ? params.allocator : zcGetDefaultAllocator();
    void* memory = a->Allocate(sizeof(DynamicStorage), alignof(DynamicStorage));
    return memory ? new (memory) DynamicStorage(params) : nullptr;
}

// Pairs with Create. The allocator pointer is copied out first because the member cannot be read
// once the destructor has run.
void DynamicStorage::Destroy(DynamicStorage* storage) {
    if (!storage) return;
    zcMemoryAllocator* a = storage->allocator_;
    storage->~DynamicStorage();
    a->Free(storage);
}

// Finds the archive holding the span and fails if the span leaves it. With 30 offset bits, a span
// at 0x3FFFFFFF of size 1 lies in archive 0, but size 2 ends at 0x40000000 in archive 1 and is
// refused. An empty span is judged by its offset alone. On failure the archive output is not
// written.
bool DynamicStorage::CheckSpan(uint64_t offset, uint64_t size, uint32_t* archive) const {
    const uint64_t first = offset >> offsetBits_;
    const uint64_t lastByte = size == 0 ? offset : offset + size - 1;
    if (size > 0 && lastByte < offset) {  // wraps
        vskLog(4, "requested span is outside segment boundaries");
        return false;
    }
    if ((lastByte >> offsetBits_) != first || first >= kVskMaxArchives) {
        vskLog(4, "requested span is outside segment boundaries");
        return false;
    }
    *archive = static_cast<uint32_t>(first);
    return true;
}

bool DynamicStorage::IsFrozen(uint32_t archive) const {
    return frozen_ && frozen_->Find(archive) != nullptr;
}

// Frozen archives are opened for reading only, even when the storage itself is writable.
uint32_t DynamicStorage::ReadMode(uint32_t archive) const {
    return readOnly_ || IsFrozen(archive) ? wyxOpenMode_ReadOpenExisting
                                          : wyxOpenMode_ReadWriteOpenExisting;
}

// Returns an empty pointer on failure, with the reason in result. Only asynchronous files are
// given the instance taken from the accessor; synchronous ones get null.
zcRefPtr<ArchiveFile> DynamicStorage::File(uint32_t archive, uint32_t openMode, uint8_t kind,
                                           vskResult* result) {
    return zcRefPtr<ArchiveFile>::Adopt(
        cache_.GetFile(archive, 0, directory_, openMode, result, kind,
                       kind == kArchiveFileAsync ? instance_ : nullptr));
}

vskResult DynamicStorage::Read(void* destination, uint64_t offset, uint32_t size, uint32_t* bytes) {
    *bytes = 0;
    uint32_t archive = 0;
    if (!CheckSpan(offset, size, &archive)) return vskResult_InvalidParam;
    // An empty read succeeds without opening a file, but only after its offset has been checked.
    if (size == 0) return vskResult_Success;
    vskResult result = vskResult_Success;
    zcRefPtr<ArchiveFile> file = File(archive, ReadMode(archive), kArchiveFileSync, &result);
    if (!file) return result;
    const uint64_t position = offset & offsetMask_;
    result = accessor_.Read(file.Get(), position, size, destination, bytes);
    if (result != vskResult_Success)
        vskLog(
            4,
            "Failed to read %u bytes from container archive segment %u at offset %llu. Error (%u): "
            "%s",
            size, archive, static_cast<unsigned long long>(position), static_cast<uint32_t>(result),
            vskResultToString(result));
    return result;
}

vskResult DynamicStorage::ReadAsync(const uint8_t* key, const vskSpan& relative, void* destination,
                                    uint64_t offset, uint32_t size, uint64_t* outId,
                                    ArchiveCompletionCallback callback, void* userData,
                                    uint32_t flags, const uint64_t* useId) {
    *outId = 0;
    uint32_t archive = 0;
    if (!CheckSpan(offset, size, &archive)) return vskResult_InvalidParam;
    // Success with an id of 0 means that nothing was queued and the callback is not called from
    // here, so the caller has to finish such a request itself.
    if (size == 0) return vskResult_Success;
    vskResult result = vskResult_Success;
    zcRefPtr<ArchiveFile> file = File(archive, ReadMode(archive), kArchiveFileAsync, &result);
    if (!file) return result;
    return accessor_.ReadAsync(key, relative, file.Get(), offset & offsetMask_, size, destination,
                               useId, outId, callback, userData, flags);
}

// Takes the same steps as ReadAsync but passes neither key nor relative span to the accessor.
vskResult DynamicStorage::ReadRawAsync(void* destination, uint64_t offset, uint32_t size,
                                       uint64_t* outId, ArchiveCompletionCallback callback,
                                       void* userData, uint32_t flags, const uint64_t* useId) {
    *outId = 0;
    uint32_t archive = 0;
    if (!CheckSpan(offset, size, &archive)) return vskResult_InvalidParam;
    if (size == 0) return vskResult_Success;
    vskResult result = vskResult_Success;
    zcRefPtr<ArchiveFile> file = File(archive, ReadMode(archive), kArchiveFileAsync, &result);
    if (!file) return result;
    return accessor_.ReadRawAsync(file.Get(), offset & offsetMask_, size, destination, useId, outId,
                                  callback, userData, flags);
}

vskResult DynamicStorage::Write(const void* data, uint64_t offset, uint32_t size) {
    const zcFile::Piece piece{data, size};
    return WriteGather(&piece, 1, offset);
}

vskResult DynamicStorage::WriteGather(const zcFile::Piece* pieces, uint32_t count,
                                      uint64_t offset) {
    if (readOnly_) return vskResult_Unsupported;
    uint64_t size = 0;
    // Summed in 64 bits so that several large pieces cannot wrap round; a total that does not fit
    // 32 bits is then refused, which also makes the later narrowing exact.
    for (uint32_t i = 0; i < count; ++i) size += pieces[i].length;
    if (size > UINT32_MAX) return vskResult_InvalidParam;
    uint32_t archive = 0;
    if (!CheckSpan(offset, size, &archive)) return vskResult_InvalidParam;
    if (size == 0) return vskResult_Success;
    vskResult result = vskResult_Success;
    zcRefPtr<ArchiveFile> file =
        File(archive, wyxOpenMode_ReadWriteOpenAlways, kArchiveFileSync, &result);
    if (!file) return result;
    const uint64_t position = offset & offsetMask_;
    uint32_t written = 0;
    const int32_t error = file->syncFile.WriteGatherAt(pieces, count, position, &written);
    // Done before the error is looked at, because a failed or partial write may already have
    // changed some of the bytes that are buffered.
    accessor_.InvalidateRange(file.Get(), position, static_cast<uint32_t>(size));
    if (error != 0) return vskResultFromWin32(static_cast<uint32_t>(error));
    // A write that reports no error but stores fewer bytes than asked for still counts as a
    // failure.
    return written == size ? vskResult_Success : vskResult_IOError;
}

vskResult DynamicStorage::WriteAsync(const void* data, uint64_t offset, uint32_t size,
                                     ArchiveCompletionCallback callback, void* userData,
                                     const uint64_t* useId) {
    if (readOnly_) return vskResult_Unsupported;
    uint32_t archive = 0;
    if (!CheckSpan(offset, size, &archive)) return vskResult_InvalidParam;
    // As with the reads, an empty write returns success without queuing anything or calling the
    // callback.
    if (size == 0) return vskResult_Success;
    vskResult result = vskResult_Success;
    zcRefPtr<ArchiveFile> file =
        File(archive, wyxOpenMode_ReadWriteOpenAlways, kArchiveFileAsync, &result);
    if (!file) return result;
    return accessor_.WriteAsync(file.Get(), offset & offsetMask_, size, data, useId, callback,
                                userData);
}

// Serves Prefetch and ReleaseCached, which are mere hints: it asks the cache for an existing entry
// instead of going through File, and an unsuitable span gives an empty pointer without a log
// entry. The size test comes first, since the last byte of an empty span would lie before its
// offset.
zcRefPtr<ArchiveFile> DynamicStorage::OpenAsyncFile(uint64_t offset, uint32_t size) {
    const uint64_t archive = offset >> offsetBits_;
    if (size == 0 || archive >= kVskMaxArchives || ((offset + size - 1) >> offsetBits_) != archive)
        return {};
    std::unique_lock<std::shared_mutex> hold(cache_.lock);
    return zcRefPtr<ArchiveFile>::Adopt(
        cache_.Lookup(static_cast<uint32_t>(archive), 0, kArchiveFileAsync));
}

void DynamicStorage::Prefetch(uint64_t offset, uint32_t size) {
    if (zcRefPtr<ArchiveFile> file = OpenAsyncFile(offset, size))
        platform::PrefetchOverlappedFileRange(file->asyncFile, offset & offsetMask_, size);
}

void DynamicStorage::ReleaseCached(uint64_t offset, uint32_t size) {
    if (zcRefPtr<ArchiveFile> file = OpenAsyncFile(offset, size))
        platform::ReleaseOverlappedFileRange(file->asyncFile, offset & offsetMask_, size);
}

// Uses the same open mode as the writes, so a read-only storage refuses even this query. Whatever
// the reason a file could not be opened, the result is vskResult_IOError.
vskResult DynamicStorage::GetArchiveSize(uint32_t archive, uint64_t* size) {
    *size = 0;
    if (readOnly_) return vskResult_Unsupported;
    vskResult result = vskResult_Success;
    zcRefPtr<ArchiveFile> file =
        File(archive, wyxOpenMode_ReadWriteOpenAlways, kArchiveFileSync, &result);
    if (!file) return vskResult_IOError;
    *size = file->syncFile.GetSize();
    return vskResult_Success;
}

vskResult DynamicStorage::SetArchiveSize(uint32_t archive, uint64_t size) {
    if (readOnly_) return vskResult_Unsupported;
    vskResult result = vskResult_Success;
    zcRefPtr<ArchiveFile> file =
        File(archive, wyxOpenMode_ReadWriteOpenAlways, kArchiveFileSync, &result);
    if (!file) return vskResult_IOError;
    // An unchanged size returns early and keeps the buffered data; a real change discards the
    // buffers, as they may describe bytes that no longer exist.
    if (file->syncFile.GetSize() == size) return vskResult_Success;
    if (file->syncFile.SetSize(size) != 0) return vskResult_IOError;
    accessor_.InvalidateRange(file.Get(), 0, 0xFFFFFFFFu);
    return vskResult_Success;
}

vskResult DynamicStorage::DeleteArchive(uint32_t archive) {
    char path[kZcPathBufferSize];
    if (directory_) {
        // The number is padded to at least three digits, in the form the directory scan accepts: 7
        // gives "data.007" and 1234 gives "data.1234".
        zcSNPrintf(path, sizeof path, "%s/data.%03d", directory_, static_cast<int>(archive));
    } else {
        zcSNPrintf(path, sizeof path, "data.%03d", static_cast<int>(archive));
    }
    {
        // The cache entry goes before the file does, so that later requests are not handed the old
        // entry. The lock is dropped before the deletion, keeping file system work outside it.
        std::unique_lock<std::shared_mutex> hold(cache_.lock);
        cache_.Remove(archive, 0);
    }
    const int32_t error = zcDeleteFile(path);
    if (error != 0) {
        vskLog(4, "Error deleting segment %u at '%s'. (reason: %s)", archive, path,
               vskErrorText(static_cast<uint32_t>(error)).c_str());
        return vskResult_IOError;
    }
    return vskResult_Success;
}

// Keeps the caller's map by pointer, so the map must live as long as it is in use here, and
// removes from it the archives that cannot be opened. Those are then no longer treated as frozen
// by IsFrozen and ReadMode.
void DynamicStorage::SetFrozenArchives(zcHashMap<uint64_t>* frozen) {
    frozen_ = frozen;
    if (!frozen_ || frozen_->Count() == 0) return;
    // Set before the loop so that the opens below already run with it.
    cache_.shareReadOnly = true;
    std::vector<uint64_t> unfreeze;
    for (const auto& entry : *frozen_) {
        vskResult result = vskResult_Success;
        zcRefPtr<ArchiveFile> file = File(static_cast<uint32_t>(entry.key),
                                          wyxOpenMode_ReadOpenExisting, kArchiveFileSync, &result);
        if (!file) {
            vskLog(3, "Frozen archive %u couldn't be opened, unfreezing (Error: %u).",
                   static_cast<uint32_t>(entry.key), static_cast<uint32_t>(result));
            unfreeze.push_back(entry.key);
        }
    }
    // Erased after the loop, since removing entries while iterating could upset the iteration.
    for (uint64_t archive : unfreeze) frozen_->Erase(archive);
}

// Does nothing without a cache or when it is already disabled, so repeated calls drop the buffers
// once.
void DynamicStorage::DropReadCache() {
    AlignedBufferCache* cache = accessor_.Cache();
    if (!cache || cache->disabled.load()) return;
    cache->disabled = true;
    cache->DropBuffers();
}

// Writes 16 headers back to back at the start of the archive, one for each key. Each has flag 1
// and gives the header size as its own size.
vskResult DynamicStorage::WriteSegmentHeader(uint32_t archive, const uint8_t (*keys)[16]) {
    uint8_t header[kVskSegmentHeaderSize];
    const uint64_t base = uint64_t{archive} << offsetBits_;
    for (uint32_t j = 0; j < 16; ++j) {
        // Each header is built for its own container offset, archive base included, because its
        // check bytes depend on it. With 30-byte headers, the third one sits at base + 60 and has
        // to be verified with that offset.
        const uint64_t at = base + uint64_t{kVskReconstructionHeaderSize} * j;
        if (!vskWriteReconstructionHeader(header + kVskReconstructionHeaderSize * j, keys[j], at,
                                          kVskReconstructionHeaderSize, 1)) {
            vskLog(4, "Failed to serialize reconstruction header.");
            return vskResult_UnspecifiedError;
        }
    }
    return Write(header, base, kVskSegmentHeaderSize);
}

}  // namespace vsk
