/*
 * Keeps the usage order of a container's keys in one contiguous table, saves it to numbered .lru
 * files, and deletes keys through the index when their bytes exceed a limit. Initialize loads the
 * newest usable file or starts empty, and splits the bytes into those of tracked keys and those of
 * keys the table does not know. Touch moves keys from the second group to the first; Evict starts
 * with unknown keys, then takes the oldest entries. Growth and Shutdown write the table, and
 * OnWritten completes the file. A spin lock guards table, totals and flags.
 */
#include "vesk/src/dynamic/lru.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_file.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/log.h"

namespace {

// Byte offsets in the table header: the index of the newest entry, that of the oldest, and the
// 16-byte MD5. Bytes 0 and 1 hold the version, byte 2 the switch that lets Evict work, and byte 3
// its count of idle passes.
constexpr uint32_t kNewest = 20, kOldest = 24, kDigest = 4;
// Positions of the two links at the start of an entry. They are entry indices, with -1 for no
// neighbour, so the table can be moved in memory or written to disk unchanged.
constexpr int kOlder = 0, kNewer = 1;

int32_t Load32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Store32(uint8_t* p, int32_t v) {
    std::memcpy(p, &v, 4);
}

// Joins with exactly one added separator where the directory lacks one, and turns a trailing
// backslash into a slash first so that it is not doubled. The joined path is cut to the buffer
// size less one before it is normalised.
std::string PathOf(const std::string& directory, const char* name) {
    std::string joined = directory;
    if (!joined.empty() && joined.back() == '\\') joined.back() = '/';
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    char out[kZcPathBufferSize];
    zcPathNormalize(out, joined.substr(0, kZcPathBufferSize - 1).c_str());
    return out;
}

}  // namespace

// ----- the table ----------------------------------------------------------------

vskLRUTable::vskLRUTable(zcMemoryAllocator* allocator)
    : allocator_(allocator ? allocator : zcGetDefaultAllocator()), map_(allocator_) {}

void vskLRUTable::Reset() {
    map_.Release();
    if (buffer_) allocator_->Free(buffer_);
    buffer_ = nullptr;
    bufferSize_ = count_ = capacity_ = 0;
}

// Links sit at bytes 0 and 4 of an entry and the 9-byte key starts at byte 8. The index is not
// checked, so values read from a file must pass LoadLinks before other code follows them.
int32_t* vskLRUTable::Link(int32_t i, int which) const {
    return reinterpret_cast<int32_t*>(buffer_ + kVskLRUHeaderSize + uint64_t(i) * kVskLRUEntrySize +
                                      4 * which);
}

int32_t vskLRUTable::Newest() const {
    return buffer_ ? Load32(buffer_ + kNewest) : -1;
}
int32_t vskLRUTable::Oldest() const {
    return buffer_ ? Load32(buffer_ + kOldest) : -1;
}
const uint8_t* vskLRUTable::KeyAt(int32_t i) const {
    return buffer_ + kVskLRUHeaderSize + uint64_t(i) * kVskLRUEntrySize + 8;
}
int32_t vskLRUTable::NewerOf(int32_t i) const {
    return *Link(i, kNewer);
}

bool vskLRUTable::MakeNew() {
    Reset();
    bufferSize_ = kVskLRUHeaderSize + kVskLRUGrowth * kVskLRUEntrySize;
    buffer_ = static_cast<uint8_t*>(allocator_->Allocate(bufferSize_, 8));
    if (!buffer_) return false;
    std::memset(buffer_, 0, bufferSize_);
    capacity_ = kVskLRUGrowth;
    buffer_[0] = 1;  // version
    // An empty list is -1 at both ends; the zeros left by memset would name entry 0.
    Store32(buffer_ + kNewest, -1);
    Store32(buffer_ + kOldest, -1);
    return true;
}

// Allocates room for the file plus kVskLRUGrowth spare entries, so the first appends after a load
// need no growth. The sum is formed in 64 bits and refused if it does not fit the 32-bit size. The
// caller reads the file into the returned buffer and then calls Load with the same size.
uint8_t* vskLRUTable::PrepareLoad(uint32_t size) {
    Reset();
    const uint64_t total = uint64_t{size} + uint64_t{kVskLRUGrowth} * kVskLRUEntrySize;
    if (total > 0xFFFFFFFFull) return nullptr;
    bufferSize_ = static_cast<uint32_t>(total);
    buffer_ = static_cast<uint8_t*>(allocator_->Allocate(bufferSize_, 8));
    if (buffer_) std::memset(buffer_, 0, bufferSize_);
    return buffer_;
}

// Accepts an image that has a full header, a whole number of entries, version 0 or 1, and a
// matching MD5.
bool vskLRUTable::Validate(uint8_t* image, uint32_t size) {
    if (size < kVskLRUHeaderSize || (size - kVskLRUHeaderSize) % kVskLRUEntrySize != 0)
        return false;
    if ((image[0] | (image[1] << 8)) > 1) return false;
    uint8_t saved[16];
    std::memcpy(saved, image + kDigest, 16);
    // The digest is defined over the image with its own field zeroed. The field is left zeroed
    // afterwards: the table in memory thus carries no digest, and OnWritten can hash it as it
    // stands.
    std::memset(image + kDigest, 0, 16);
    uint8_t digest[16];
    zcMD5(digest, image, size);
    return std::memcmp(saved, digest, 16) == 0;
}

// Every index and link is checked against the entry count, and the list must
// run once from the oldest through every entry to the newest: a damaged file
// can name any value there.
bool vskLRUTable::LoadLinks() {
    const int32_t n = static_cast<int32_t>(count_);
    const int32_t newest = Newest(), oldest = Oldest();
    if (n == 0) return newest == -1 && oldest == -1;
    if (newest < 0 || newest >= n || oldest < 0 || oldest >= n) return false;
    if (*Link(newest, kNewer) != -1 || *Link(oldest, kOlder) != -1) return false;
    std::vector<uint8_t> seen(count_, 0);
    int32_t at = oldest, previous = -1;
    for (int32_t steps = 0; steps < n; ++steps) {
        // With three entries used in the order 2, 0, 1, the walk starts at oldest 2, whose older
        // link must be -1, goes to 0, whose older link must be 2, then to 1, whose older link must
        // be 0. It ends at -1 with previous equal to newest 1. A loop is caught by seen, and a
        // chain that stops early by the range check on -1.
        if (at < 0 || at >= n || seen[at] || *Link(at, kOlder) != previous) return false;
        seen[at] = 1;
        previous = at;
        at = *Link(at, kNewer);
    }
    return at == -1 && previous == newest;
}

// Takes over the image already read into the buffer. Keys are entered in the map first, so a
// duplicate key fails the load, and the links are verified before the filter runs because Remove
// follows them. The callback then decides for each entry whether it stays. After a failure the
// table is only fit for PrepareLoad, MakeNew or Reset.
bool vskLRUTable::Load(uint32_t size, bool (*check)(void*, const uint8_t*), void* userData) {
    if (!buffer_ || size > bufferSize_) return false;
    if (!Validate(buffer_, size)) return false;
    count_ = (size - kVskLRUHeaderSize) / kVskLRUEntrySize;
    // The spare room from PrepareLoad becomes capacity: a file with n entries gives n +
    // kVskLRUGrowth.
    capacity_ = (bufferSize_ - kVskLRUHeaderSize) / kVskLRUEntrySize;
    map_.Release();
    map_.Init(16, count_ < 8 ? 8 : count_);
    for (uint32_t i = 0; i < count_; ++i) {
        vskKey72 key;
        std::memcpy(key.bytes, KeyAt(static_cast<int32_t>(i)), 9);
        if (!map_.Insert(key, i).inserted) return false;
    }
    if (!LoadLinks()) return false;
    for (uint32_t i = 0; i < count_;) {
        if (check(userData, KeyAt(static_cast<int32_t>(i)))) {
            ++i;
            continue;
        }
        vskKey72 key;
        std::memcpy(key.bytes, KeyAt(static_cast<int32_t>(i)), 9);
        Remove(key);  // the last entry moves into slot i: examined next
    }
    return true;
}

// Moves the table to a larger zeroed buffer. Links and map values are indices and stay valid, but
// pointers from Image, KeyAt or Link do not survive, and the buffer must not be in use by a write.
// On failure the old table is untouched.
bool vskLRUTable::Grow() {
    const uint64_t size = uint64_t{bufferSize_} + uint64_t{kVskLRUGrowth} * kVskLRUEntrySize;
    if (size > 0xFFFFFFFFull) return false;
    uint8_t* grown = static_cast<uint8_t*>(allocator_->Allocate(size, 8));
    if (!grown) return false;
    std::memset(grown, 0, size);
    std::memcpy(grown, buffer_, bufferSize_);
    allocator_->Free(buffer_);
    buffer_ = grown;
    bufferSize_ = static_cast<uint32_t>(size);
    capacity_ = (bufferSize_ - kVskLRUHeaderSize) / kVskLRUEntrySize;
    return true;
}

// Joins the two neighbours and moves the list ends if the entry was one of them. The entry's own
// links keep their old values, so it must be relinked or its slot cleared afterwards.
void vskLRUTable::Unlink(int32_t i) {
    const int32_t older = *Link(i, kOlder), newer = *Link(i, kNewer);
    if (newer >= 0) *Link(newer, kOlder) = older;
    if (older >= 0) *Link(older, kNewer) = newer;
    if (Oldest() == i) Store32(buffer_ + kOldest, newer);
    if (Newest() == i) Store32(buffer_ + kNewest, older);
}

// Expects an entry that is not in the list. On an empty list newest is -1, which becomes the
// entry's older link, and the entry is made the oldest as well.
void vskLRUTable::LinkNewest(int32_t i) {
    const int32_t newest = Newest();
    *Link(i, kNewer) = -1;
    *Link(i, kOlder) = newest;
    if (newest >= 0) *Link(newest, kNewer) = i;
    Store32(buffer_ + kNewest, i);
    if (Oldest() < 0) Store32(buffer_ + kOldest, i);
}

// Adds a key that must not be in the table yet, since no lookup is made. Entries stay packed, so
// the new index is the old count. Two results mean the key was added: 0, and vskResult_VeskFull
// when the buffer had to grow, which Touch takes as the signal to checkpoint.
uint32_t vskLRUTable::Append(const vskKey72& key) {
    if (!buffer_ && !MakeNew()) return vskResult_UnspecifiedError;
    uint32_t result = 0;
    if (count_ == capacity_) {
        if (!Grow()) return vskResult_UnspecifiedError;
        result = vskResult_VeskFull;  // 14: grown
    }
    const int32_t i = static_cast<int32_t>(count_);
    uint8_t* entry = buffer_ + kVskLRUHeaderSize + uint64_t(i) * kVskLRUEntrySize;
    std::memset(entry, 0, kVskLRUEntrySize);
    std::memcpy(entry + 8, key.bytes, 9);
    map_.Insert(key, count_);
    ++count_;
    LinkNewest(i);
    return result;
}

// Returns false only for a key the table does not hold; one that is already newest needs no
// relinking and still counts as found.
bool vskLRUTable::MoveToNewest(const vskKey72& key) {
    auto* e = map_.Find(key);
    if (!e) return false;
    const int32_t i = static_cast<int32_t>(e->value);
    if (Newest() == i) return true;
    Unlink(i);
    LinkNewest(i);
    return true;
}

void vskLRUTable::Remove(const vskKey72& key) {
    auto* e = map_.Find(key);
    if (!e) return;
    const int32_t i = static_cast<int32_t>(e->value);
    // Unlinking comes before the last entry is copied down. If the two are neighbours, the last
    // entry's link is then already corrected and the copy does not carry a reference to the
    // removed entry.
    Unlink(i);
    map_.Erase(key);
    const int32_t last = static_cast<int32_t>(count_) - 1;
    uint8_t* slot = buffer_ + kVskLRUHeaderSize + uint64_t(i) * kVskLRUEntrySize;
    uint8_t* lastSlot = buffer_ + kVskLRUHeaderSize + uint64_t(last) * kVskLRUEntrySize;
    // Fills the hole with the last entry so that the slots stay packed, and renames it from last
    // to i wherever it is referenced. With the order 0, 2, 1, removing 0 makes 2 the oldest; slot
    // 2 is copied to slot 0, entry 1 gets 0 as its older link, and oldest changes from 2 to 0.
    if (i != last) {
        std::memcpy(slot, lastSlot, kVskLRUEntrySize);
        const int32_t older = *Link(i, kOlder), newer = *Link(i, kNewer);
        if (older >= 0) *Link(older, kNewer) = i;
        if (newer >= 0) *Link(newer, kOlder) = i;
        if (Oldest() == last) Store32(buffer_ + kOldest, i);
        if (Newest() == last) Store32(buffer_ + kNewest, i);
        vskKey72 moved;
        std::memcpy(moved.bytes, slot + 8, 9);
        map_.Insert(moved, static_cast<uint32_t>(i));
    }
    std::memset(lastSlot, 0, kVskLRUEntrySize);
    --count_;
}

// ----- files ----------------------------------------------------------------------

void vskLRUFileName(char* out, uint64_t generation) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) out[i] = kHex[(generation >> (60 - 4 * i)) & 15];
    std::memcpy(out + 16, ".lru", 5);
}

void vskDeleteLRUFile(const char* directory, uint64_t generation) {
    char name[21];
    vskLRUFileName(name, generation);
    zcDeleteFile(PathOf(directory, name).c_str());
}

// Calls back for each file named by 16 hex digits and .lru, in either letter case; other names and
// directories are passed over. The names are gathered and the listing closed first, because
// callbacks may delete the files they are given. The first result other than success ends the walk
// and is returned.
vskResult vskForEachLRUFile(const char* directory, vskLRUFileCallback callback, void* userData) {
    zcDirectoryIterator listing;
    const int32_t opened = listing.Open(directory);
    if (opened != 0) {
        vskLog(4, "Failed to open vesk directory. Error (%u): %s", static_cast<uint32_t>(opened),
               vskErrorText(static_cast<uint32_t>(opened)).c_str());
        return vskResult_NotResident;
    }
    std::vector<std::pair<std::string, uint64_t>> files;
    for (zcDirectoryEntry e; listing.Next(&e);) {
        if (e.isDirectory || std::strlen(e.name) != 20) continue;
        const char* extension = e.name + 16;
        bool lru = extension[0] == '.';
        for (int i = 1; i < 4 && lru; ++i)
            lru = std::tolower(static_cast<unsigned char>(extension[i])) == "lru"[i - 1];
        if (!lru) continue;
        uint64_t generation = 0;
        bool hex = true;
        for (int i = 0; i < 16 && hex; ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(e.name[i])));
            const int v =
                c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
            hex = v >= 0;
            // Each digit shifts the value by four bits, so 1a in the last two places gives 1 * 16
            // + 10 = 26. Sixteen digits fill the 64 bits exactly.
            generation = generation << 4 | static_cast<uint64_t>(v < 0 ? 0 : v);
        }
        if (hex) files.push_back({e.name, generation});
    }
    listing.Close();
    for (const auto& f : files) {
        const vskResult r = callback(userData, f.first.c_str(), f.second);
        if (r != vskResult_Success) return r;
    }
    return vskResult_Success;
}

// Clears the eviction switch and idle count in a saved table, so that Evict starts counting passes
// again once it is loaded. A file of unfit size or with a failed validation is left as it is and
// still reported as success.
vskResult vskLRUResetFileState(const char* directory, const char* name) {
    const std::string path = PathOf(directory, name);
    zcFile file;
    int32_t error = zcFile::Open(&file, path.c_str(), zcFile::kReadWriteOpenExisting, 0);
    if (error != 0) {
        vskLog(4, "Failed to open LRU Table file. Error (%u)", static_cast<uint32_t>(error));
        return vskResultFromWin32(static_cast<uint32_t>(error));
    }
    const uint64_t size = file.GetSize();
    if (size < kVskLRUHeaderSize || size > 0xFFFFFFF0ull) return vskResult_Success;
    std::vector<uint8_t> image(size);
    uint32_t read = 0;
    error = file.ReadAt(image.data(), static_cast<uint32_t>(size), 0, &read);
    if (error != 0 || read != size) {
        vskLog(4, "Failed to read LRU Table file. Error (%u)", static_cast<uint32_t>(error));
        // A short read sets no system error, so it gets a result of its own instead of passing as
        // success.
        return error ? vskResultFromWin32(static_cast<uint32_t>(error)) : vskResult_IOError;
    }
    if (!vskLRUTable::Validate(image.data(), static_cast<uint32_t>(size))) return vskResult_Success;
    image[2] = image[3] = 0;
    // Validate has already zeroed the digest field, as the hash requires. Only the header is
    // written back, since the entries have not changed.
    zcMD5(image.data() + kDigest, image.data(), static_cast<uint32_t>(size));
    uint32_t written = 0;
    error = file.WriteAt(image.data(), kVskLRUHeaderSize, 0, &written);
    if (error != 0 || written != kVskLRUHeaderSize) {
        vskLog(4, "Failed to write LRU Table file. Error (%u)", static_cast<uint32_t>(error));
        return error ? vskResultFromWin32(static_cast<uint32_t>(error)) : vskResult_IOError;
    }
    error = file.Flush();
    if (error != 0) {
        vskLog(4, "Failed to flush LRU Table file. Error (%u)", static_cast<uint32_t>(error));
        return vskResultFromWin32(static_cast<uint32_t>(error));
    }
    return vskResult_Success;
}

// ----- the LRU ----------------------------------------------------------------------

vskLRU::vskLRU(zcMemoryAllocator* allocator, const char* directory, wyxInstance* instance,
               vskContainerIndex* index)
    : allocator_(allocator ? allocator : zcGetDefaultAllocator()),
      directory_(directory),
      instance_(instance),
      index_(index),
      table_(allocator_) {
    zcSemaphore::Create(&checkpointDone_);
}

// Does not wait for a pending write, whose completion uses this object through a raw pointer;
// Shutdown is what waits for it.
vskLRU::~vskLRU() {
    if (file_ != wyxInvalidFileHandle) wyxCloseFile(file_);
}

// The lock is not recursive: taking it twice on one thread spins forever. OpenNewest,
// AdvanceGeneration and Checkpoint do not take it themselves and are called with it held.
void vskLRU::Lock() {
    while (spin_.exchange(1, std::memory_order_acquire) != 0) __builtin_ia32_pause();
}
void vskLRU::Unlock() {
    spin_.store(0, std::memory_order_release);
}

void vskLRU::AdvanceGeneration() {
    previousGeneration_ = generation_;
    // Generation 0 means that there is no file, so the count goes from its maximum to 1. OnWritten
    // relies on this when it tests previous against 0.
    generation_ = generation_ + 1 == 0 ? 1 : generation_ + 1;
}

// On success leaves file_ open for reading, with generation_ and size set; the caller closes it.
// Files that cannot be opened or have an unusable size are deleted before the directory is listed
// again, as the same one would otherwise be chosen each time. Returns false, with generation_ at
// 0, when no file is left.
bool vskLRU::OpenNewest(uint32_t* size) {
    for (;;) {
        struct Best {
            int64_t generation = 0;
            bool any = false;
        } best;
        vskForEachLRUFile(
            directory_.c_str(),
            [](void* user, const char*, uint64_t g) {
                auto* b = static_cast<Best*>(user);
                // The any flag lets the first file be taken whatever its number, so generation 0
                // is not confused with having found nothing.
                if (!b->any || static_cast<int64_t>(g) > b->generation)
                    b->generation = static_cast<int64_t>(g);
                b->any = true;
                return vskResult_Success;
            },
            &best);
        generation_ = 0;
        if (!best.any) return false;
        const uint64_t g = static_cast<uint64_t>(best.generation);
        char name[21];
        vskLRUFileName(name, g);
        const wyxError e = wyxOpenFile(instance_, &file_, PathOf(directory_, name).c_str(), 2);
        if (e == wyxError_Success) {
            zcFile probe;
            // A second handle is opened just to learn the size. If that fails, the size counts as
            // 0 and the file is treated as unusable.
            const uint64_t bytes = zcFile::Open(&probe, PathOf(directory_, name).c_str(),
                                                zcFile::kReadOpenExisting, 0) == 0
                                       ? probe.GetSize()
                                       : 0;
            if (bytes >= 2 && bytes < 0xFFFFFFFFull) {
                generation_ = g;
                *size = static_cast<uint32_t>(bytes);
                return true;
            }
            wyxCloseFile(file_);
            file_ = wyxInvalidFileHandle;
        } else {
            vskLog(4, "Failed to open LRU Table file. Error (%u): %s", static_cast<uint32_t>(e),
                   wyxErrorToString(e));
        }
        vskDeleteLRUFile(directory_.c_str(), g);  // unusable: the next newest is tried
    }
}

vskResult vskLRU::Initialize() {
    Lock();
    uint32_t size = 0;
    bool loaded = false;
    // Works down from the newest file until one loads. A file that is read incompletely or fails
    // validation is deleted, and an older generation gets its turn.
    while (!loaded && OpenNewest(&size)) {
        uint8_t* buffer = table_.PrepareLoad(size);
        uint32_t read = 0;
        wyxError e = wyxError_UnknownFailure;
        if (buffer) {
            const wyxRequestId id =
                wyxReadAsync(instance_, &file_, buffer, 0, size, nullptr, nullptr);
            e = id ? wyxWait(instance_, id, &read) : wyxError_UnknownFailure;
        }
        wyxCloseFile(file_);
        file_ = wyxInvalidFileHandle;
        if (e != wyxError_Success && e != wyxError_NotFound && e != wyxError_TruncatedRead)
            vskLog(4, "Failed to read in LRU table from disk. Error (%u): %s",
                   static_cast<uint32_t>(e), wyxErrorToString(e));
        // Drops entries whose key the index no longer maps, and adds up the sizes of the rest as a
        // side effect. That is why trackedBytes_ is set to 0 just before Load.
        auto check = [](void* user, const uint8_t* key) {
            auto* self = static_cast<vskLRU*>(user);
            vskSpan span{};
            if (self->index_->GetKeyMapping(key, 0, &span) != vskResult_Success) return false;
            self->trackedBytes_ += span.size;
            return true;
        };
        trackedBytes_ = 0;
        loaded = e == wyxError_Success && read == size && table_.Load(size, check, this);
        if (!loaded) {
            vskDeleteLRUFile(directory_.c_str(), generation_);
            generation_ = 0;
            trackedBytes_ = 0;
        }
    }
    if (loaded) {
        struct Keep {
            const char* directory;
            uint64_t generation;
        } keep{directory_.c_str(), generation_};
        vskForEachLRUFile(
            directory_.c_str(),
            [](void* user, const char*, uint64_t g) {
                auto* k = static_cast<Keep*>(user);
                if (g != k->generation) vskDeleteLRUFile(k->directory, g);
                return vskResult_Success;
            },
            &keep);
    } else {
        table_.MakeNew();
    }
    // The bytes of the index's keys that the table does not know.
    uint32_t count = 0;
    // The first scan only asks for the number of keys, the second fills arrays of that size. The
    // loop below is bounded by both counts.
    vskResult r = index_->ScanKeys(nullptr, nullptr, 0, &count, true);
    std::vector<uint8_t> keys(uint64_t{count} * 16);
    std::vector<vskSpan> spans(count);
    uint32_t filled = 0;
    if (r == vskResult_Success)
        r = index_->ScanKeys(reinterpret_cast<uint8_t(*)[16]>(keys.data()), spans.data(), count,
                             &filled, true);
    for (uint32_t i = 0; r == vskResult_Success && i < filled && i < count; ++i) {
        // EvictNewKeys passes over the same size, so bytes left out of the total here belong to
        // keys its walk does not pick either.
        if (spans[i].size == 30) continue;
        vskKey72 k;
        std::memcpy(k.bytes, keys.data() + uint64_t{i} * 16, 9);
        if (!table_.Contains(k)) newKeyBytes_ += spans[i].size;
    }
    Unlock();
    return r;
}

// Records a use of the key. While a write or an eviction is running the table must not be
// reordered, so the use is dropped. For an unknown key the bytes move between the totals: with 100
// tracked and 40 new, touching a key of 30 gives 130 and 10.
void vskLRU::Touch(const vskKey72& key, uint32_t size) {
    Lock();
    if (!inFlight_ && !evicting_ && !table_.MoveToNewest(key)) {
        if (table_.Image()) table_.Image()[3] = 0;  // idle passes
        const uint32_t grown = table_.Append(key);
        trackedBytes_ += size;
        newKeyBytes_ = newKeyBytes_ > size ? newKeyBytes_ - size : 0;
        if (grown == vskResult_VeskFull) {
            // The grown table goes to a new file, so the previous one stays whole until OnWritten
            // has completed its successor.
            AdvanceGeneration();
            Checkpoint();
        }
    }
    Unlock();
}

void vskLRU::AccountWrite(const vskKey72& key, uint32_t size) {
    Lock();
    if (table_.Contains(key))
        trackedBytes_ += size;
    else
        newKeyBytes_ += size;
    Unlock();
}

// While the table is frozen the entry stays behind but its bytes are still taken off. Evict later
// finds that the index does not have the key and drops the entry without subtracting again. Both
// subtractions stop at zero.
void vskLRU::AccountDelete(const vskKey72& key, uint32_t size) {
    Lock();
    if (table_.Contains(key)) {
        if (!inFlight_ && !evicting_) table_.Remove(key);
        trackedBytes_ = trackedBytes_ > size ? trackedBytes_ - size : 0;
    } else {
        newKeyBytes_ = newKeyBytes_ > size ? newKeyBytes_ - size : 0;
    }
    Unlock();
}

// Deletes keys that the index holds but the table does not. Returns false if Evict may go on to
// judge the totals, and true if it must stop, as after an index error, an empty collection or a
// refusal by the time check. The caller must not hold the lock, since the visitor takes it for
// each key.
bool vskLRU::EvictNewKeys(uint64_t limit, TimeCheck check, void* userData, uint32_t* count) {
    Lock();
    const uint64_t newBytes = newKeyBytes_;
    Unlock();
    if (newBytes == 0) return false;
    struct Entry {
        uint32_t size;
        uint8_t key[16];
    };
    struct Collect {
        vskLRU* lru;
        std::vector<Entry> keys;
    } collect{this, {}};
    auto visit = [](void* user, const uint8_t* key, const vskSpan* span, uint32_t, const vskSpan*,
                    uint32_t) {
        auto* c = static_cast<Collect*>(user);
        if (span->size == 30) return true;
        vskKey72 k;
        std::memcpy(k.bytes, key, 9);
        c->lru->Lock();
        const bool known = c->lru->table_.Contains(k);
        c->lru->Unlock();
        if (known) return true;
        Entry e{span->size, {}};
        std::memcpy(e.key, key, 9);
        c->keys.push_back(e);
        return true;
    };
    // The keys of all 16 tables are collected before the first deletion, so no table is being
    // walked while keys are deleted.
    for (uint32_t b = 0; b < 16; ++b) {
        if (index_->RefreshHeld(b) != vskResult_Success) return true;
        if (index_->Table(b).ForEachKey(visit, &collect, 0, false) != vskResult_Success)
            return true;
    }
    if (collect.keys.empty()) return true;
    uint64_t evicted = 0;
    bool stop = true;  // all keys walked
    uint32_t counted = 0;
    for (size_t i = 0; i < collect.keys.size(); ++i) {
        const Entry& e = collect.keys[i];
        if (e.size == 0) continue;
        const vskResult r = index_->DeleteKeyHeld(e.key, 0);
        bool fits = false;
        Lock();
        if (r == vskResult_Success) {
            ++*count;
            ++counted;
            // newKeyBytes_ is lowered only after the loop, so evicted is the amount still to be
            // taken off and may not exceed it. With 100 new bytes and two keys of 60, the first
            // adds 60 and the second only 40. The limit is compared with what remains: after the
            // first key, 40 plus the tracked bytes.
            const uint64_t d =
                std::min<uint64_t>(e.size, newKeyBytes_ - std::min(evicted, newKeyBytes_));
            evicted += d;
            fits = newKeyBytes_ - std::min(evicted, newKeyBytes_) + trackedBytes_ <= limit;
        }
        const bool none = newKeyBytes_ <= evicted;
        Unlock();
        if (fits) {
            stop = false;
            break;
        }
        if (counted == collect.keys.size() || none || r != vskResult_Success) {
            stop = false;
            break;
        }
        if (!check(userData)) break;
    }
    Lock();
    newKeyBytes_ = newKeyBytes_ > evicted ? newKeyBytes_ - evicted : 0;
    Unlock();
    return stop;
}

// Brings the total down to the limit, unknown keys first and then from the oldest entry on.
// Nothing happens while a write is in flight, because both the header bytes and the entries belong
// to the image being written.
void vskLRU::Evict(uint64_t limit, TimeCheck check, void* userData, uint32_t* count) {
    *count = 0;
    Lock();
    uint8_t* header = table_.Image();
    if (inFlight_ || !header) {
        Unlock();
        return;
    }
    // Eviction is off until the tracked bytes alone exceed the limit or five passes have gone by
    // without a new key being touched. Starting from 0, calls one to five raise the count to 5 and
    // return; the sixth sees 5 and sets the switch. It then stays on and is saved with the table.
    if (!header[2]) {
        if (header[3] >= 5 || trackedBytes_ > limit) header[2] = 1;
        if (header[3] < 255) ++header[3];
        if (!header[2]) {
            Unlock();
            return;
        }
    }
    if (trackedBytes_ + newKeyBytes_ <= limit) {
        Unlock();
        return;
    }
    // The flag keeps Touch, AccountDelete and RemoveKey from changing the entries while the lock
    // is released for index calls.
    evicting_ = true;
    Unlock();
    bool stop = EvictNewKeys(limit, check, userData, count);
    Lock();
    // Tracked keys are only evicted once no new bytes are left, there is something tracked and the
    // total is still too high.
    if (!stop && (trackedBytes_ + newKeyBytes_ <= limit || newKeyBytes_ != 0 || trackedBytes_ == 0))
        stop = true;
    // With a limit of 100, 130 tracked bytes and oldest keys of 20 each, two rounds give 110 and
    // 90, and the loop ends with a count of 2. A key written while the lock is released makes
    // newKeyBytes_ nonzero and also ends it.
    while (!stop && newKeyBytes_ == 0) {
        const int32_t oldest = table_.Oldest();
        if (table_.Count() == 0 || oldest < 0) {
            // With no entries left nothing is tracked, so any remainder in the total is cleared.
            trackedBytes_ = 0;
            break;
        }
        uint8_t key[16] = {};
        std::memcpy(key, table_.KeyAt(oldest), 9);
        vskKey72 k;
        std::memcpy(k.bytes, key, 9);
        vskSpan span{};
        const vskResult r = index_->GetKeyMappingLocked(key, 0, &span);
        if (r == vskResult_Success) {
            // Entry and bytes are taken off before the lock is released, so other threads never
            // see the key as tracked while the index deletes it.
            table_.Remove(k);
            ++*count;
            trackedBytes_ = trackedBytes_ > span.size ? trackedBytes_ - span.size : 0;
            Unlock();
            index_->DeleteKeyHeld(key, 0);
            const bool go = check(userData);
            Lock();
            if (!go) break;
        } else if (r == vskResult_NotReserved) {
            table_.Remove(k);
            ++*count;
        } else {
            break;
        }
        if (trackedBytes_ + newKeyBytes_ <= limit) break;
    }
    evicting_ = false;
    Unlock();
}

void vskLRU::RemoveKey(const vskKey72& key) {
    Lock();
    if (!inFlight_ && !evicting_) table_.Remove(key);
    Unlock();
}

// Starts an asynchronous write of the whole image under the current generation and returns without
// waiting. The caller holds the lock and has advanced the generation. inFlight_ is set before the
// write is queued, and from then on the buffer must neither change nor move until OnWritten clears
// it.
vskResult vskLRU::Checkpoint() {
    char name[21];
    vskLRUFileName(name, generation_);
    const wyxError opened = wyxOpenFile(instance_, &file_, PathOf(directory_, name).c_str(), 4);
    wyxRequestId id = 0;
    if (opened == wyxError_Success) {
        inFlight_ = true;
        id = wyxWriteAsync(instance_, &file_, table_.Image(), 0, table_.ImageSize(), OnWritten,
                           this);
    }
    if (id) return vskResult_Success;
    // Nothing was queued: no completion will come, so nothing may wait for one.
    inFlight_ = false;
    if (file_ != wyxInvalidFileHandle) wyxCloseFile(file_);
    file_ = wyxInvalidFileHandle;
    // Shutdown waits on the semaphore even after a failure, so the release that OnWritten would
    // have made is made here.
    if (shuttingDown_) checkpointDone_.Release();
    return opened != wyxError_Success ? vskResultFromWyxError(opened) : vskResult_IOError;
}

void vskLRU::OnWritten(void* userData, wyxInstance* instance, wyxRequestId id) {
    auto* self = static_cast<vskLRU*>(userData);
    uint32_t bytes = 0;
    const wyxError e = wyxWait(instance, id, &bytes);
    if (e != wyxError_Success) {
        vskLog(4, "Failed to aysync checkpoint LRU Table file. Error (%u): %s",
               static_cast<uint32_t>(e), wyxErrorToString(e));
    } else {
        uint8_t digest[16];
        // The image is hashed without the lock, which works because inFlight_ still keeps it
        // unchanged. Its digest field is zero, as Validate expects. The file on disk also has
        // zeros there until the digest is written below, so a write cut short before that fails
        // validation at the next load, and the previous generation is used.
        zcMD5(digest, self->table_.Image(), self->table_.ImageSize());
        self->Lock();
        const uint64_t current = self->generation_, previous = self->previousGeneration_;
        self->Unlock();
        char name[21];
        vskLRUFileName(name, current);
        zcFile file;
        int32_t error = zcFile::Open(&file, PathOf(self->directory_, name).c_str(),
                                     zcFile::kReadWriteOpenExisting, 0);
        if (error != 0) {
            vskLog(4, "Failed to open LRU Table to write header hash. Error (%u): %s",
                   static_cast<uint32_t>(error),
                   vskErrorText(static_cast<uint32_t>(error)).c_str());
        } else {
            uint32_t written = 0;
            error = file.WriteAt(digest, 16, kDigest, &written);
            if (error != 0 || written != 16) {
                vskLog(4, "Failed to write LRU Table header hash. Error (%u): %s",
                       static_cast<uint32_t>(error),
                       vskErrorText(static_cast<uint32_t>(error)).c_str());
                // A short write reports no error of its own; any nonzero value here keeps the
                // previous file from being deleted.
                if (!error) error = 29;
            } else if ((error = file.Flush()) != 0) {
                vskLog(4, "Failed to flush LRU Table to disk. Error (%u): %s",
                       static_cast<uint32_t>(error),
                       vskErrorText(static_cast<uint32_t>(error)).c_str());
            }
            // The previous generation goes only once the new one is complete.
            if (error == 0 && previous != 0) vskDeleteLRUFile(self->directory_.c_str(), previous);
        }
    }
    self->Lock();
    if (self->file_ != wyxInvalidFileHandle) wyxCloseFile(self->file_);
    self->file_ = wyxInvalidFileHandle;
    self->inFlight_ = false;
    // Read under the lock together with clearing inFlight_, so that Shutdown either sees the write
    // as pending and is released here, or finds it finished and starts its own.
    const bool release = self->shuttingDown_;
    self->Unlock();
    if (release) self->checkpointDone_.Release();  // the last touch of self
}

// Waits for the write in flight, or starts a last one if there is none. shuttingDown_ is set
// before Checkpoint is called, since both its failure path and OnWritten release the semaphore
// only when they see the flag.
vskResult vskLRU::Shutdown() {
    Lock();
    shuttingDown_ = true;
    if (!inFlight_) {
        AdvanceGeneration();
        const vskResult r = Checkpoint();
        if (r != vskResult_Success) {
            Unlock();
            vskLog(4, "Failed to flush LRU Table during shutdown. Error (%u): %s",
                   static_cast<uint32_t>(r), vskResultToString(r));
            // Checkpoint released the semaphore for the write that never started.
            checkpointDone_.Wait();
            return r;
        }
    }
    // The lock is given up before waiting, because OnWritten needs it to finish.
    Unlock();
    checkpointDone_.Wait();
    return vskResult_Success;
}
