/*
 * Parses a "QVFS" manifest held in memory and lists the files in its container file table. Create
 * puts the reader and its byte area in one block, the caller copies the bytes in, and ParseHeader
 * decodes the big-endian header, then has CheckTables verify the table bounds. ForEachFile relies
 * on that check and walks the entries without bounds tests of its own. Until a header is accepted,
 * data_ is null and both ForEachFile and GetPatchRecords find nothing. E-spec and patch pointers
 * in the file records point into the manifest's bytes, so they last as long as the reader.
 */
#include "quon/src/file_manifest/file_manifest_reader.h"

#include <cstring>
#include <new>

#include "core/zc/zc_log.h"
#include "quon/src/memory.h"

// A macro, so that __LINE__ is the line of the logging call.
#define QUON_FM_LOG(severity, ...)                                                                \
    zcLogChannelPrintf("quon", severity, "quon/src/file_manifest/file_manifest_reader", __LINE__, \
                       __VA_ARGS__)

namespace {

uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// A width of 0 yields 0; the bytes 01 02 with width 2 yield 0x0102, or 258.
uint32_t BeN(const uint8_t* p, uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}
// The width follows the table's size, not its largest offset: 255 gives 1, 256 gives 2, 65536
// gives 3.
uint8_t OffsetWidth(uint32_t size) {
    if (size < 256) return 1;
    if (size < 65536) return 2;
    if (size < (1u << 24)) return 3;
    return 4;
}
// Rounded up to a multiple of 16, so the manifest's bytes start on a 16-byte boundary: a 90-byte
// object would take 96.
constexpr uint32_t kHeaderRoom = (sizeof(quonFileManifestReader) + 15) & ~15u;

}  // namespace

quonFileManifestReader* quonFileManifestReader::Create(uint32_t size, uint8_t** dataArea) {
    void* block = quonGetPersistentAllocator()->Allocate(kHeaderRoom + size, 16);
    if (block == nullptr) return nullptr;
    auto* reader = new (block) quonFileManifestReader();
    reader->AddRef();
    *dataArea = static_cast<uint8_t*>(block) + kHeaderRoom;
    return reader;
}

// Placement new built the object at the start of its block, so the destructor is called by hand,
// and freeing `this` frees the manifest's bytes too.
void quonFileManifestReader::Destroy() {
    this->~quonFileManifestReader();
    quonGetPersistentAllocator()->Free(this);
}

// With 9-byte E-keys, 1-byte e-spec offsets and C-keys, the fixed part is 9 + 8 + 1 + 16 = 34
// bytes. Two patches with 16-byte patch keys add 1 + 2 * (9 + 16 + 9) = 69, which makes 103.
uint64_t quonFileManifestReader::EntrySize(const uint8_t* entry) const {
    uint64_t size = eKeySize_ + 8ull + eSpecWidth_ + ((flags_ & kFlagCKeys) ? 16 : 0);
    // Reads the count byte just behind the fixed part, so the caller must know that this byte lies
    // inside the table.
    if (flags_ & kFlagPatches) size += 1 + entry[size] * (eKeySize_ + patchKeySize_ + 9ull);
    return size;
}

bool quonFileManifestReader::ParseHeader(const uint8_t* data, uint64_t size) {
    // Cleared before the first check, so each early return leaves a reader without data.
    data_ = nullptr;
    dataSize_ = 0;
    if (size < kMinHeaderSize) {
        QUON_FM_LOG(4,
                    "Detected truncated file manifest. Only got %u bytes, but minimum header size "
                    "is %u bytes.",
                    static_cast<unsigned>(size), kMinHeaderSize);
        return false;
    }
    if (memcmp(data, "QVFS", 4) != 0) {
        QUON_FM_LOG(4, "Invalid magic string in file manifest.");
        return false;
    }
    version_ = data[4];
    if (version_ != 1) {
        QUON_FM_LOG(4,
                    "Unsupported file manifest version: %u. This client only supports non-zero "
                    "versions <= %u",
                    version_, 1u);
        return false;
    }
    eKeySize_ = data[6];
    patchKeySize_ = data[7];
    flags_ = Be32(data + 8);
    pathOffset_ = Be32(data + 12);
    pathSize_ = Be32(data + 16);
    vfsOffset_ = Be32(data + 20);
    vfsSize_ = Be32(data + 24);
    cftOffset_ = Be32(data + 28);
    cftSize_ = Be32(data + 32);
    maxDepth_ = static_cast<uint16_t>(data[36] << 8 | data[37]);
    // Keys fill 16-byte records; an E-key names every file.
    if (eKeySize_ == 0 || eKeySize_ > 16 || patchKeySize_ > 16) {
        QUON_FM_LOG(4, "Invalid key size in file manifest. E-Key size: %u Patch key size: %u",
                    eKeySize_, patchKeySize_);
        return false;
    }
    // Without the flag these stay 0: entries then carry no e-spec offset, and the table's end
    // counts as 0 in CheckTables.
    eSpecOffset_ = eSpecSize_ = 0;
    eSpecWidth_ = 0;
    if (flags_ & kFlagESpecTable) {
        if (size < kESpecHeaderSize) {
            QUON_FM_LOG(4,
                        "Detected truncated file manifest. Only got %u bytes, but minimum header "
                        "size is %u bytes.",
                        static_cast<unsigned>(size), kESpecHeaderSize);
            return false;
        }
        eSpecOffset_ = Be32(data + 38);
        eSpecSize_ = Be32(data + 42);
        eSpecWidth_ = OffsetWidth(eSpecSize_);
    } else {
        QUON_FM_LOG(3,
                    "File manifest is missing encoding specifiers. Reads of block encoded files "
                    "may be slower, and non-block encoded files will fail to load.");
    }
    cftOffsetWidth_ = OffsetWidth(cftSize_);
    // CheckTables works on the members, so they are set before the call and cleared again if it
    // refuses.
    data_ = data;
    dataSize_ = static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
    if (!CheckTables()) {
        data_ = nullptr;
        dataSize_ = 0;
        return false;
    }
    return true;
}

bool quonFileManifestReader::CheckTables() {
    const uint64_t size = dataSize_;
    // The sums are 64-bit because a 32-bit offset plus size could wrap around and pass the test
    // below.
    const uint64_t ends[4] = {uint64_t{pathOffset_} + pathSize_, uint64_t{vfsOffset_} + vfsSize_,
                              uint64_t{cftOffset_} + cftSize_, uint64_t{eSpecOffset_} + eSpecSize_};
    for (uint64_t end : ends) {
        if (end > size) {
            QUON_FM_LOG(4,
                        "Detected truncated file manifest. Only got %u bytes, but its tables need "
                        "%u bytes.",
                        static_cast<unsigned>(size), static_cast<unsigned>(end));
            return false;
        }
    }
    // E-spec texts are read up to their NUL: the table must end with one.
    if (eSpecSize_ > 0 && data_[eSpecOffset_ + eSpecSize_ - 1] != 0) {
        QUON_FM_LOG(4, "Invalid e-spec table in file manifest.");
        return false;
    }
    const uint8_t* cft = data_ + cftOffset_;
    const uint64_t fixed = eKeySize_ + 8ull + eSpecWidth_ + ((flags_ & kFlagCKeys) ? 16 : 0);
    for (uint64_t at = 0; at < cftSize_;) {
        const uint64_t needed = fixed + ((flags_ & kFlagPatches) ? 1 : 0);
        // EntrySize reads the patch count, so it is called only when the fixed part and that byte
        // fit; otherwise `needed` itself fails the next test.
        const uint64_t entry = needed <= cftSize_ - at ? EntrySize(cft + at) : needed;
        if (entry > cftSize_ - at) {
            QUON_FM_LOG(4,
                        "Invalid container file table in file manifest. The entry at %u runs past "
                        "the table's end.",
                        static_cast<unsigned>(at));
            return false;
        }
        if (eSpecWidth_ > 0) {
            const uint32_t offset = BeN(cft + at + eKeySize_ + 4, eSpecWidth_);
            // An offset below the size, together with the final NUL, keeps each e-spec string
            // inside the table. A flagged table of size 0 still has width 1, so then an entry with
            // any offset is refused.
            if (offset >= eSpecSize_) {
                QUON_FM_LOG(4, "Invalid e-spec offset in file manifest: %u", offset);
                return false;
            }
        }
        at += entry;
    }
    return true;
}

void quonFileManifestReader::ForEachFile(Visitor visitor, void* userData) const {
    if (data_ == nullptr) return;
    const uint8_t* cft = data_ + cftOffset_;
    for (uint64_t at = 0; at < cftSize_;) {
        const uint8_t* p = cft + at;
        quonFileInfo file{};
        memcpy(file.eKey, p, eKeySize_);
        p += eKeySize_;
        file.encodedSize = Be32(p);
        p += 4;
        if (eSpecWidth_ > 0) {
            // Points into the manifest's e-spec table; nothing is copied.
            file.eSpec = reinterpret_cast<const char*>(data_ + eSpecOffset_) + BeN(p, eSpecWidth_);
            p += eSpecWidth_;
        }
        file.contentSize = Be32(p);
        p += 4;
        if (flags_ & kFlagCKeys) {
            memcpy(file.cKey, p, 16);
            p += 16;
        }
        file.eKeyLength = eKeySize_;
        if (flags_ & kFlagPatches) {
            file.patchCount = *p;
            // Points at the count byte, the form of list that GetPatchRecords takes.
            file.patches = p;
        }
        at += EntrySize(cft + at);
        if (!visitor(userData, file)) return;
    }
}

uint32_t quonFileManifestReader::GetPatchRecords(quonPatchRecord* records, uint32_t capacity,
                                                 const uint8_t* list) const {
    if (!(flags_ & kFlagPatches) || list == nullptr || data_ == nullptr) return 0;
    const uint8_t* cft = data_ + cftOffset_;
    if (list < cft || list >= cft + cftSize_) return 0;
    // The count may be read here because the range test above has placed `list` inside the table.
    const uint32_t n = *list;
    const uint64_t stride = eKeySize_ + patchKeySize_ + 9ull;
    // A pointer that is not an entry's count byte must not read past the table.
    if (1 + n * stride > static_cast<uint64_t>(cft + cftSize_ - list)) return 0;
    // Returns the count without writing, so a caller can retry with a larger array.
    if (n > capacity) return n;
    const uint8_t* p = list + 1;
    for (uint32_t i = 0; i < n; ++i, p += stride) {
        quonPatchRecord& r = records[i];
        // Zeroing first pads keys shorter than 16 bytes and clears the fields that the manifest
        // does not supply.
        memset(&r, 0, sizeof(r));
        memcpy(r.baseKey, p, eKeySize_);
        r.baseSize = Be32(p + eKeySize_);
        memcpy(r.patchKey, p + eKeySize_ + 4, patchKeySize_);
        // The list holds one size per patch, which serves as both sizes. The ninth extra byte of
        // the stride, after the two 4-byte sizes, is not read.
        r.patchSize = r.patchEncodedSize = Be32(p + eKeySize_ + 4 + patchKeySize_);
        r.patchESpec = "n";
        r.baseKeySize = eKeySize_;
        r.patchKeySize = patchKeySize_;
    }
    return n;
}
