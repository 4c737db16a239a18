/*
 * Stores a file that is still being fetched and remembers, one bit per block, which parts have
 * arrived. The single-file form keeps data, bitfield and trailer in one file; the split form keeps
 * the bits in a .meta file beside the data. An opener takes the lock file, accepts or rebuilds the
 * stored bits, and retries with growing delays. Writes store the data first and set the bits
 * afterwards, and reads check the bits before touching the data. Closing saves the bits while the
 * lock, if held, is still in place.
 */
#include "legacy/storage/partial_file.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/file/file_errors.h"
#include "core/hash/md5.h"
#include "core/time/time.h"

namespace Korvalen::Storage {

namespace File = Korvalen::File;

namespace {

// Waits in milliseconds after failed attempts to open. Ten entries mean up to ten attempts and at
// most 55.6 seconds of waiting in total.
constexpr uint32_t kRetryDelays[] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000};

void SleepMilliseconds(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
// Replaceable through SetPartialRetrySleep, so a caller can avoid the real waits; passing null
// there restores them.
PartialRetrySleep g_sleep = SleepMilliseconds;

std::mutex& LeftoverMutex() {
    static std::mutex mutex;
    return mutex;
}
// Bytes received for unfinished blocks, by path and block number. The table lives as long as the
// process, so a file that is closed and opened again can finish those blocks. LeftoverMutex must
// be held to use it.
std::map<std::string, std::map<uint32_t, uint64_t>>& Leftovers() {
    static std::map<std::string, std::map<uint32_t, uint64_t>> table;
    return table;
}

// Stored byte by byte, least significant first, so the files do not depend on the machine's own
// byte order.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}

// Number of blocks of a file of `size` bytes.
uint64_t BlocksOf(uint64_t size, uint32_t blockSize) {
    // The remainder adds one block: 250 bytes in blocks of 100 give 3. Adding before the division
    // could wrap for sizes near the 64-bit limit.
    return size / blockSize + (size % blockSize != 0);
}

// Searches this thread's error chain for a record of one origin. OpenPartialFile uses it to stop
// retrying once RebuildHeader has reported an error.
bool ChainHoldsSource(int32_t source) {
    auto* state = Korvalen::Debug::GetThreadErrorState();
    for (auto* r = state ? state->chain : nullptr; r; r = r->next)
        if (r->flag == source) return true;
    return false;
}

bool Dispatch(File::OpParams& request) {
    File::Stack global;
    File::Stack::AcquireGlobal(global);
    return File::Stack::Dispatch(global, request);
}

File::OpParams Request(File::Slot slot) {
    File::OpParams r{};
    r.operation = File::OperationCode(slot);
    return r;
}

// The lock beside a data file, held when no one else holds it.
PartialFileBase::Lock TakeLock(const char* path) {
    // A null file in the result is no failure here. The data file can still be opened, and writing
    // the residency tries for the lock again once the other holder's file is stale.
    PartialFileBase::Lock lock;
    lock.path = std::string(path) + ".lock";
    lock.file = PartialFileBase::Locking::CreateLockFile(lock.path.c_str());
    return lock;
}

void Md5Of(const Bitfield* field, uint8_t digest[16]) {
    Korvalen::Hash::MD5(digest, field->data, field->byteCount);
}

}  // namespace

void SetPartialRetrySleep(PartialRetrySleep sleep) {
    g_sleep = sleep ? sleep : SleepMilliseconds;
}

std::string PartialPathKey(const char* path) {
    // Brings spellings of one path together by unifying the slashes and cutting the key at 259
    // characters; a null path gives an empty key. Letter case is kept, and Matches folds it when
    // it compares.
    std::string key = path ? path : "";
    for (char& c : key)
        if (c == '/') c = '\\';
    if (key.size() > 259) key.resize(259);
    return key;
}

// ---- partial-block tracker ----

PartialBlockTracker::PartialBlockTracker(uint64_t size, uint32_t blockSize, const std::string& path)
    : blockSize_(blockSize),
      blockCount_(BlocksOf(size, blockSize)),
      lastBlockSize_(uint32_t(size % blockSize)),
      path_(path) {
    // Takes over what an earlier tracker of this path saved and removes it from the table, so the
    // same counts are not picked up twice.
    std::lock_guard<std::mutex> hold(LeftoverMutex());
    auto it = Leftovers().find(path_);
    if (it != Leftovers().end()) {
        written_ = std::move(it->second);
        Leftovers().erase(it);
    }
}

// Adds up the bytes of a block and returns true once it is full. With blocks of 100 bytes, 60
// bytes return false, and 40 more return true and drop the entry. The last block is full at its
// own shorter size, such as 50 in a 250-byte file. Byte positions are not kept, so callers must
// not report the same bytes twice.
bool PartialBlockTracker::Track(uint32_t block, uint64_t bytes) {
    const uint64_t expected =
        (block + 1 == blockCount_ && lastBlockSize_ != 0) ? lastBlockSize_ : blockSize_;
    auto it = written_.find(block);
    if (it != written_.end()) {
        it->second += bytes;
        if (it->second < expected) return false;
        written_.erase(it);
        return true;
    }
    if (bytes >= expected) return true;
    written_[block] = bytes;
    return false;
}

// Adds to what is already saved for the path instead of replacing it, as another tracker of the
// same path may have saved first.
void PartialBlockTracker::SaveLeftovers() {
    if (written_.empty()) return;
    std::lock_guard<std::mutex> hold(LeftoverMutex());
    auto& saved = Leftovers()[path_];
    for (auto& [block, bytes] : written_) saved[block] += bytes;
    written_.clear();
}

void PartialBlockTracker::ClearLeftovers() {
    std::lock_guard<std::mutex> hold(LeftoverMutex());
    Leftovers().clear();
}

// ---- lock file ----

File::FileRecord* PartialFileBase::Locking::CreateLockFile(const char* lockPath) {
    File::Stack local;
    File::Stack::AcquireLocal(local);
    File::FileRecord* file = nullptr;
    if (local.Open(lockPath, kPartialLockOpenMode, &file)) return file;
    char text[1200];
    std::snprintf(text, sizeof text, "%s - Fail to create lock: %s",
                  "Korvalen::Storage::PartialFileBase::Locking::CreateLockFile", lockPath);
    Korvalen::Debug::PushError(3, text, 2);
    return nullptr;
}

void PartialFileBase::Locking::ReleaseLockFile(Lock& lock) {
    if (!lock.file) return;
    // Deleted while still held, so that a lock file another opener takes
    // after ours is never the one removed.
    File::Stack local;
    File::Stack::AcquireLocal(local);
    local.Delete(lock.path.c_str());
    File::Close(lock.file);
    lock.file = nullptr;
}

// The time set here is the sign of life that IsStale looks at. It is set through the path, not
// through the open lock file.
void PartialFileBase::Locking::TouchLockFile(Lock& lock) {
    File::OpParams r = Request(File::kSlotSetInformation);
    r.path = lock.path.c_str();
    r.info = &r.embeddedInfo;
    r.info->lastWriteTime = Korvalen::Time::Now();
    r.setFlags = File::kSetLastWriteTime;
    Dispatch(r);
}

bool PartialFileBase::Locking::IsStale(const Lock& lock) {
    File::FileInfo info{};
    // A lock file that cannot be found counts as stale, so its place can be taken. The times are
    // in nanoseconds, hence the factor.
    if (!File::GetPathInfo(lock.path.c_str(), &info)) return true;
    return Korvalen::Time::Now() - info.lastWriteTime > kPartialLockStaleSeconds * 1000000000LL;
}

// ---- common part ----

PartialFileBase::PartialFileBase(uint64_t size, int32_t tag, Lock&& lock, const char* path)
    : size_(size), tag_(tag), lock_(std::move(lock)), pathKey_(PartialPathKey(path)) {
    sourceKind = kSourceKindPartialFile;
}

PartialFileBase::~PartialFileBase() {
    // Counts of unfinished blocks outlive the object, so the next tracker for this path can go on
    // with them.
    if (tracker_) {
        tracker_->SaveLeftovers();
        delete tracker_;
    }
}

uint32_t PartialFileBase::BlockCount() const {
    return uint32_t(BlocksOf(size_, blockSize_));
}

void PartialFileBase::SetBlocks(uint32_t first, uint32_t last) {
    // Both ends are included. For a file without blocks OpenPartialFile passes 0 and 0, and Set
    // refuses that bit.
    for (uint32_t b = first; b <= last; ++b) bitfield_->Set(b, true);
}

void PartialFileBase::UpdateComplete() {
    // A file with no blocks is complete, because an empty range counts as set. Once complete_ is
    // stored, IsResident answers without looking at the bitfield.
    const bool all = bitfield_ && bitfield_->AllSet(0, BlockCount());
    __atomic_store_n(&complete_, uint8_t(all), __ATOMIC_RELEASE);
}

bool PartialFileBase::Read(void* buffer, int64_t offset, int64_t count) {
    if (!InFile(offset, count) || count > int64_t(UINT32_MAX)) return false;
    // One missing block refuses the whole range, so a caller does not get bytes that were never
    // written.
    if (!IsComplete() && !IsResident(offset, count)) return false;
    if (count == 0) return true;
    return File::ReadAtExact(DataFile(), buffer, uint64_t(offset), uint32_t(count));
}

bool PartialFileBase::IsResident(int64_t offset, int64_t count) {
    if (IsComplete() || count <= 0) return true;
    if (offset < 0 || !bitfield_) return false;
    const uint64_t first = uint64_t(offset) / blockSize_;
    // Uses the last byte, not the end, so 100 bytes at offset 0 with 100-byte blocks touch block 0
    // alone.
    const uint64_t last = (uint64_t(offset) + uint64_t(count) - 1) / blockSize_;
    if (last >= bitfield_->bitCount) return false;
    for (uint64_t b = first; b <= last; ++b)
        if (!bitfield_->Test(uint32_t(b))) return false;
    return true;
}

bool PartialFileBase::TrimResidentPrefix(Span& span) {
    if (span.length < 0) return false;
    // Moves to the next block boundary in each step: with 100-byte blocks, offset 130 advances by
    // 70 to 200. True means that the span now starts at a missing byte; false means that none was
    // found.
    while (span.length > 0) {
        if (!IsResident(span.offset, 1)) return true;
        const int64_t step = blockSize_ - span.offset % blockSize_;
        span.offset += step;
        span.length = span.length > step ? span.length - step : 0;
    }
    return false;
}

bool PartialFileBase::MeasureMissingPrefix(Span& span) {
    int64_t measured = 0;
    int64_t at = span.offset;
    // Adds up the missing blocks from the start of the span to their ends, so the length can grow
    // past the one asked for. With 100-byte blocks, 100 missing bytes at 130 measure 70 + 100 =
    // 170. AlignToBlocks later clips a span to the file size.
    while (measured < span.length && at >= 0 && uint64_t(at) < size_ && !IsResident(at, 1)) {
        const int64_t step = blockSize_ - at % blockSize_;
        measured += step;
        at += step;
    }
    span.length = measured;
    return measured != 0;
}

// Widens the span outwards to whole blocks. With 100-byte blocks, 100 bytes at 130 become 200
// bytes at 100, which is 2 blocks; in a file of 250 bytes the end is clipped, leaving 150 bytes
// and still 2 blocks. An empty or negative span is left as it is, with 0 blocks.
uint32_t PartialFileBase::AlignToBlocks(Span& span) {
    if (span.length <= 0 || span.offset < 0) {
        span.blocks = 0;
        return 0;
    }
    const uint64_t start = uint64_t(span.offset) / blockSize_ * blockSize_;
    uint64_t end = uint64_t(span.offset) + uint64_t(span.length);
    end = (end + blockSize_ - 1) / blockSize_ * blockSize_;
    if (end > size_) end = size_;
    span.offset = int64_t(start);
    span.length = end > start ? int64_t(end - start) : 0;
    span.blocks = uint32_t(BlocksOf(uint64_t(span.length), blockSize_));
    return span.blocks;
}

uint64_t PartialFileBase::GetResidentBytes() {
    if (IsComplete()) return size_;
    if (!bitfield_) return 0;
    uint64_t bits = 0;
    for (uint32_t i = 0; i < bitfield_->byteCount; ++i)
        bits += __builtin_popcount(__atomic_load_n(&bitfield_->data[i], __ATOMIC_ACQUIRE));
    // Counts full blocks, even for a shorter last one; CountResidentBytes works out exact bytes
    // for a range.
    return bits * blockSize_;
}

// Accepts ranges that begin or end inside a block, which Write refuses. The data goes to the file
// first, so a failed write leaves no block marked.
bool PartialFileBase::WriteAndMark(const void* buffer, int64_t offset, int64_t count) {
    if (!InFile(offset, count) || count > int64_t(UINT32_MAX)) return false;
    if (count == 0) return true;
    if (!File::WriteAtBytes(DataFile(), buffer, uint64_t(offset), uint32_t(count))) return false;
    MarkResident(offset, count);
    return true;
}

// Marks whole blocks at once and hands the partly covered edges to the tracker. With 100-byte
// blocks, 200 bytes at 150 give 50 bytes to block 1, mark block 2, and give 50 bytes to block 3.
// An edge block gets its bit when its bytes add up to the full size.
void PartialFileBase::MarkResident(int64_t offset, int64_t count) {
    if (count <= 0 || !InFile(offset, count) || !bitfield_) return;
    if (!tracker_) tracker_ = new PartialBlockTracker(size_, blockSize_, pathKey_);
    auto track = [&](uint32_t block, uint64_t bytes) {
        if (!tracker_->Track(block, bytes)) return;
        OnBlocksChanged(block, block);
        bitfield_->Set(block, true);
    };
    const uint64_t start = uint64_t(offset), end = start + uint64_t(count);
    const uint32_t first = uint32_t(start / blockSize_), last = uint32_t((end - 1) / blockSize_);
    if (first == last) {
        track(first, uint64_t(count));
    } else {
        uint32_t whole = first;
        if (start % blockSize_) {
            track(first, blockSize_ - start % blockSize_);
            ++whole;
        }
        // An end on a block boundary or at the end of the file finishes the last block, so that
        // block needs no tracking.
        const uint32_t lastWhole = (end % blockSize_ == 0 || end == size_) ? last : last - 1;
        for (uint32_t b = whole; b <= lastWhole; ++b) bitfield_->Set(b, true);
        if (lastWhole < last) track(last, end % blockSize_);
        OnBlocksChanged(first, last);
    }
    UpdateComplete();
}

uint64_t PartialFileBase::CountResidentBytes(int64_t offset, int64_t count) {
    if (count <= 0) return 0;
    if (IsComplete()) return uint64_t(count);
    if (offset < 0 || !InFile(offset, count)) return 0;
    const uint64_t start = uint64_t(offset), end = start + uint64_t(count);
    const uint32_t first = uint32_t(start / blockSize_), last = uint32_t((end - 1) / blockSize_);
    auto resident = [&](uint32_t b) { return bitfield_ && bitfield_->Test(b); };
    // Edge blocks count with the part inside the range. For 200 bytes at 150 and 100-byte blocks
    // that is 50 of block 1, 100 of block 2 and 50 of block 3, each if its bit is set.
    if (first == last) return resident(first) ? uint64_t(count) : 0;
    uint64_t bytes = 0;
    if (resident(first)) bytes += uint64_t(first + 1) * blockSize_ - start;
    for (uint32_t b = first + 1; b < last; ++b)
        if (resident(b)) bytes += blockSize_;
    if (resident(last)) bytes += end - uint64_t(last) * blockSize_;
    return bytes;
}

bool PartialFileBase::MarkNotResident(int64_t offset, int64_t count) {
    if (offset < 0 || count <= 0 || !bitfield_) return true;
    const uint64_t start = uint64_t(offset);
    // Compares with the room left in the file instead of adding first, so a huge count is clipped
    // to the end without overflow.
    const uint64_t end = count > int64_t(size_) - offset ? size_ : start + uint64_t(count);
    if (end <= start) return true;
    const uint32_t first = uint32_t(start / blockSize_);
    uint64_t last = (end - 1) / blockSize_;
    if (last >= bitfield_->bitCount) last = bitfield_->bitCount ? bitfield_->bitCount - 1 : 0;
    // A block touched even in part loses its bit, since one bit cannot say that half a block is
    // still good.
    for (uint64_t b = first; b <= last && b < bitfield_->bitCount; ++b)
        bitfield_->Set(uint32_t(b), false);
    OnBlocksChanged(first, uint32_t(last));
    __atomic_store_n(&complete_, uint8_t(0), __ATOMIC_RELEASE);
    return true;
}

// Finds the first run of missing blocks in the range and returns whether the search reached the
// end of the range. With 100-byte blocks where 2 and 3 are missing among blocks 0 to 5, the run is
// 200 bytes at 200 and the result is false, as block 4 is still to be searched. The run starts on
// a block boundary, so it can begin before offset.
bool PartialFileBase::FindMissingSpan(int64_t offset, int64_t count, Span& out) {
    out = Span{};
    if (offset < 0 || count <= 0 || uint64_t(offset) >= size_) return true;
    uint64_t end = uint64_t(offset) + uint64_t(count);
    if (count > int64_t(size_) - offset) end = size_;
    const uint32_t lastBlock = uint32_t((end - 1) / blockSize_);
    uint32_t b = BlockOf(offset);
    while (b <= lastBlock && IsResident(int64_t(b) * blockSize_, 1)) ++b;
    if (b > lastBlock) return true;
    uint32_t n = 0;
    while (b + n <= lastBlock && !IsResident(int64_t(b + n) * blockSize_, 1)) ++n;
    out.offset = int64_t(b) * blockSize_;
    uint64_t spanEnd = uint64_t(b + n) * blockSize_;
    if (spanEnd > size_) spanEnd = size_;
    out.length = int64_t(spanEnd - uint64_t(out.offset));
    out.blocks = n;
    return b + n > lastBlock;
}

// Tells whether this object already stands for the requested file. Paths are compared as keys and
// without regard to letter case.
bool PartialFileBase::Matches(const char* path, uint64_t size, int32_t tag) {
    if (tag != tag_ || size != size_) return false;
    const std::string key = PartialPathKey(path);
    if (key.size() != pathKey_.size()) return false;
    for (size_t i = 0; i < key.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(key[i])) !=
            std::tolower(static_cast<unsigned char>(pathKey_[i])))
            return false;
    return true;
}

// Write marks its blocks directly, without the tracker, so it may take nothing but full blocks. A
// range must start on a block boundary and end on one, except that it may stop at the end of the
// file.
bool PartialFileBase::ValidWrite(int64_t offset, int64_t count) const {
    if (count <= 0 || count > int64_t(UINT32_MAX) || !InFile(offset, count)) return false;
    if (uint64_t(offset) % blockSize_) return false;
    const uint64_t end = uint64_t(offset) + uint64_t(count);
    if (uint64_t(count) % blockSize_) return end == size_;
    return end <= size_;
}

// ---- single-file form ----

PartialFile::PartialFile(uint64_t size, int32_t tag, File::FileRecord* data, Lock&& lock,
                         const File::PreallocationRequest* request)
    : PartialFileBase(size, tag, std::move(lock), data->name),
      data_(data),
      lastFlush_(Korvalen::Time::MonotonicMilliseconds()) {
    if (request) request_ = *request;
    if (!request) {
        request_.status = File::kPreallocationRequested;
        request_.chunkSize = File::kPreallocationMinChunk;
    }
    // The file holds the data, then the bitfield, then the trailer, so space is requested for all
    // three.
    request_.size = size + BitfieldBytes() + kPartialTrailerSize;
}

PartialFile::~PartialFile() {
    // The order matters: Close still needs the bitfield to save it, and the lock must be held
    // until that write is done.
    if (open_) Close();
    LocalBitfieldFactory::Instance().Release(bitfield_);
    bitfield_ = nullptr;
    Locking::ReleaseLockFile(lock_);
}

// Widens one inclusive range of blocks whose bits are not yet in the file; -1 means that there are
// none. Two distant changes also cover the blocks between them.
void PartialFile::OnBlocksChanged(uint32_t first, uint32_t last) {
    if (dirtyFirst_ < 0 || int64_t(first) < dirtyFirst_) dirtyFirst_ = int32_t(first);
    if (dirtyLast_ < 0 || int64_t(last) > dirtyLast_) dirtyLast_ = int32_t(last);
}

bool PartialFile::AcceptTrailer() {
    const uint64_t length = File::GetInfo(data_)->size;
    if (length < kPartialTrailerSize) return false;
    uint8_t t[kPartialTrailerSize];
    if (!File::ReadAtExact(data_, t, length - kPartialTrailerSize, kPartialTrailerSize))
        return false;
    // The trailer ends the file and holds magic at 0, version at 4, tag at 8, data size at 12 and
    // block size at 20. Tags are compared without their sign, so 5 and -5 match.
    const uint32_t blockSize = Le32(t + 20);
    const uint64_t storedSize = Le64(t + 12);
    const int64_t storedTag = int32_t(Le32(t + 8));
    if (Le32(t) != kPartialTrailerMagic || Le32(t + 4) != kPartialTrailerVersion ||
        blockSize == 0 || storedSize != size_ || std::llabs(storedTag) != std::llabs(int64_t(tag_)))
        return false;
    // The bitfield must fill exactly the room between data and trailer
    // before anything is allocated for it.
    const uint64_t blocks = BlocksOf(size_, blockSize);
    const uint64_t bytes = (blocks + 7) / 8;
    if (blocks > UINT32_MAX || size_ + bytes != length - kPartialTrailerSize) return false;
    Bitfield* field = LocalBitfieldFactory::Instance().Create(uint32_t(blocks));
    if (!field) return false;
    if (bytes && !File::ReadAtExact(data_, field->data, size_, uint32_t(bytes))) {
        LocalBitfieldFactory::Instance().Release(field);
        return false;
    }
    // The members are set after the checks have passed, so a refused trailer leaves no half-made
    // state for the rebuild that follows.
    blockSize_ = blockSize;
    bitfield_ = field;
    Md5Of(bitfield_, digestAtOpen_);
    UpdateComplete();
    return true;
}

bool PartialFile::WriteBitfieldRange(uint32_t first, uint32_t last) {
    // Without the lock nothing is written and the call still succeeds: the bits then live in
    // memory alone. A stale lock is taken over first.
    if (!lock_.file && Locking::IsStale(lock_))
        lock_.file = Locking::CreateLockFile(lock_.path.c_str());
    if (!lock_.file) return true;
    if (!bitfield_ || bitfield_->byteCount == 0) return true;
    // Turns block numbers into bytes of the bitfield: blocks 5 to 17 lie in bytes 0 to 2, so 3
    // bytes are written from offset size_.
    const uint32_t from = first / 8;
    uint32_t to = last / 8;
    if (to >= bitfield_->byteCount) to = bitfield_->byteCount - 1;
    if (from > to) return true;
    const bool ok = File::WriteAtBytes(data_, bitfield_->data + from, size_ + from, to - from + 1);
    Locking::TouchLockFile(lock_);
    return ok;
}

// Brings the file to its full length, writes the bitfield and then the trailer, and flushes. The
// trailer goes last because it is what makes AcceptTrailer trust the bits in front of it. The
// caller must hold the lock, otherwise this fails before writing.
bool PartialFile::RebuildHeader() {
    bool ok = !IsUnlocked();
    const uint32_t blocks = BlockCount();
    const uint64_t wanted = size_ + BitfieldBytes() + kPartialTrailerSize;
    if (ok && File::GetInfo(data_)->size != wanted) ok = File::SetSize(data_, wanted);
    if (ok && blocks) ok = WriteBitfieldRange(0, blocks - 1);
    if (ok) {
        uint8_t t[kPartialTrailerSize];
        PutLe32(t, kPartialTrailerMagic);
        PutLe32(t + 4, kPartialTrailerVersion);
        PutLe32(t + 8, uint32_t(tag_));
        PutLe64(t + 12, size_);
        PutLe32(t + 20, blockSize_);
        ok = File::WriteAtBytes(data_, t, size_ + BitfieldBytes(), kPartialTrailerSize);
    }
    if (ok) ok = File::Flush(data_);
    if (ok) return true;
    // These errors carry the source that OpenPartialFile looks for, so they end its retries at
    // once.
    auto* state = Korvalen::Debug::GetThreadErrorState();
    if (state && state->errorCode == File::kErrorDiskFull)
        Korvalen::Debug::PushError(11, "Failed to create data archive - Insufficient disk space",
                                   kPartialErrorSource);
    Korvalen::Debug::PushError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk",
                               kPartialErrorSource);
    return false;
}

bool PartialFile::Write(const void* buffer, int64_t offset, int64_t count) {
    if (!ValidWrite(offset, count)) return false;
    if (!File::WriteAtBytes(data_, buffer, uint64_t(offset), uint32_t(count))) return false;
    const uint32_t first = BlockOf(offset), last = BlockOf(offset + count - 1);
    // The bits are set after the data is in the file, and they reach the file later through
    // FlushResidency.
    SetBlocks(first, last);
    OnBlocksChanged(first, last);
    UpdateComplete();
    const uint64_t now = Korvalen::Time::MonotonicMilliseconds();
    // Saves the bits at intervals instead of after each write; the offset adds between 0 and 4095
    // ms to the interval.
    if (now - lastFlush_ >= kPartialFlushInterval + uint64_t(offset) % 4096) FlushResidency();
    return true;
}

bool PartialFile::FlushResidency() {
    if (dirtyFirst_ < 0) return true;
    // When the write fails the range stays dirty, so the next flush tries it again.
    if (!WriteBitfieldRange(uint32_t(dirtyFirst_), uint32_t(dirtyLast_))) return false;
    dirtyFirst_ = dirtyLast_ = -1;
    lastFlush_ = Korvalen::Time::MonotonicMilliseconds();
    return true;
}

bool PartialFile::Close() {
    bool ok = true;
    if (validated_ && bitfield_ && size_) {
        uint8_t digest[16];
        Md5Of(bitfield_, digest);
        // Compares the bits with those at opening. If they differ, the whole bitfield is written,
        // whatever dirty range is noted. A file whose opening failed was never validated and skips
        // this.
        if (std::memcmp(digest, digestAtOpen_, 16) != 0) {
            OnBlocksChanged(0, uint32_t((size_ - 1) / blockSize_));
            ok = FlushResidency();
        }
    }
    if (open_ && data_) File::Close(data_);
    data_ = nullptr;
    open_ = 0;
    validated_ = 0;
    return ok;
}

void PartialFile::MakeMissingRunsSparse() {
    const File::FileInfo* info = File::GetInfo(data_);
    // Less space allocated than the data size means that the file already has holes.
    if (info->allocatedSize < size_) return;
    char cwd[1024];
    if (!File::GetWorkingDirectory(cwd, sizeof cwd)) return;
    // The volume of the working directory's root.
    const uint64_t root = File::GetRootLength(cwd);
    if (root == 0 || root >= sizeof cwd) return;
    cwd[root] = 0;
    File::OpParams volume = Request(File::kSlotVolumeInformation);
    volume.path = cwd;
    if (!Dispatch(volume) || !volume.sparseSupported) return;
    if (!File::SetSparse(data_, false)) return;
    int64_t at = 0;
    Span run;
    while (uint64_t(at) < size_) {
        if (FindMissingSpan(at, int64_t(size_) - at, run) || run.length == 0) break;
        File::OpParams zero = Request(File::kSlotZeroRange);
        zero.file = data_;
        zero.offset = uint64_t(run.offset);
        zero.length = uint64_t(run.length);
        Dispatch(zero);
        // The block that ended the run is resident, so the next search can start behind it.
        at = run.offset + run.length + blockSize_;
    }
}

// Opens or creates the single-file form and returns null when all attempts fail, the request is
// cancelled or an error of this storage was recorded. The existing length decides what happens:
// exactly the data size is taken as a finished plain file, an accepted trailer brings back its
// bits, and anything else starts with no block resident. The lock passes to the returned object.
PartialFile* OpenPartialFile(const File::Stack& stack, const char* path, uint64_t size, int32_t tag,
                             File::PreallocationRequest* request) {
    if (!path || BlocksOf(size, kPartialBlockSize) > UINT32_MAX) return nullptr;
    if (!File::CreateParentDirectories(path)) return nullptr;
    PartialFileBase::Lock lock = TakeLock(path);
    for (uint32_t attempt = 0; attempt < std::size(kRetryDelays); ++attempt) {
        if (request && request->status == File::kPreallocationCancelled) break;
        File::FileRecord* data = nullptr;
        if (stack.Open(path, kPartialDataOpenMode, &data)) {
            auto* file = new (std::nothrow) PartialFile(size, tag, data, std::move(lock), request);
            if (!file) {
                // The constructor did not run, so the data file and the lock still belong to this
                // function; the lock is released after the loop.
                File::Close(data);
                break;
            }
            const bool sparse = file->request_.sparse != 0;
            if (sparse && !file->IsUnlocked() && File::GetInfo(data)->allocatedSize == 0)
                File::SetSparse(data, true);
            bool ok;
            const uint64_t length = File::GetInfo(data)->size;
            if (length == size) {
                file->bitfield_ = LocalBitfieldFactory::Instance().Create(file->BlockCount());
                ok = file->bitfield_ != nullptr;
                if (ok) {
                    // A plain file of the right size has all its data, so all its blocks are
                    // marked, and the bitfield and trailer are appended.
                    file->SetBlocks(0, file->BlockCount() ? file->BlockCount() - 1 : 0);
                    file->complete_ = 1;
                    ok = file->RebuildHeader();
                    if (ok) Md5Of(file->bitfield_, file->digestAtOpen_);
                }
            } else if (file->AcceptTrailer()) {
                ok = true;
            } else {
                // Starting afresh needs the lock, because another holder may be filling the same
                // file.
                file->blockSize_ = kPartialBlockSize;
                file->bitfield_ = LocalBitfieldFactory::Instance().Create(file->BlockCount());
                ok = file->bitfield_ && !file->IsUnlocked();
                if (ok) {
                    file->request_.size = size + file->BitfieldBytes() + kPartialTrailerSize;
                    if (!sparse) ok = File::Preallocate(data, &file->request_);
                    if (ok) ok = file->RebuildHeader();
                    if (ok) Md5Of(file->bitfield_, file->digestAtOpen_);
                }
            }
            if (ok) {
                file->validated_ = 1;
                if (sparse && !file->IsUnlocked()) file->MakeMissingRunsSparse();
                return file;
            }
            // Passes the outcome back, so a cancelled reservation ends the loop at its next check.
            if (request) request->status = file->request_.status;
            // Takes the lock back before the object is deleted. Clearing its file pointer keeps
            // the destructor from removing a lock that the next attempt still needs.
            lock = std::move(file->lock_);
            file->lock_.file = nullptr;
            file->Close();
            delete file;
            if (ChainHoldsSource(kPartialErrorSource)) break;
        }
        g_sleep(kRetryDelays[attempt]);
    }
    PartialFileBase::Locking::ReleaseLockFile(lock);
    return nullptr;
}

// ---- split form ----

SplitPartialFile::SplitPartialFile(uint64_t size, int32_t tag, File::FileRecord* data,
                                   File::FileRecord* meta, Lock&& lock, const char* path)
    : PartialFileBase(size, tag, std::move(lock), path), data_(data), meta_(meta) {
    auto& factory = LocalBitfieldFactory::Instance();
    // The bitfield may be null when memory runs out; the opener checks for that before it returns
    // the object.
    bitfield_ = factory.Attach(meta_, BlockCount(), factory.Create(BlockCount()));
    uint8_t h[kPartialMetaHeaderSize];
    if (bitfield_ && File::ReadAtExact(meta_, h, 0, sizeof h) &&
        std::memcmp(h, "PARTIAL1", 8) == 0) {
        // The stored size, tag and block size replace the arguments, and the bits follow directly
        // after the header.
        size_ = Le64(h + 8);
        tag_ = int32_t(Le32(h + 16));
        blockSize_ = Le32(h + 20);
        if (bitfield_->byteCount)
            File::ReadAtExact(meta_, bitfield_->data, kPartialMetaHeaderSize, bitfield_->byteCount);
    }
    UpdateComplete();
}

SplitPartialFile::~SplitPartialFile() {
    if (data_) Close();
    LocalBitfieldFactory::Instance().Release(bitfield_);
    bitfield_ = nullptr;
    Locking::ReleaseLockFile(lock_);
}

// Writes header and bitfield as a whole, where the single-file form writes a range. Without the
// lock it writes nothing and reports success.
bool SplitPartialFile::WriteMeta() {
    if (!lock_.file && Locking::IsStale(lock_))
        lock_.file = Locking::CreateLockFile(lock_.path.c_str());
    if (!lock_.file) return true;
    uint8_t h[kPartialMetaHeaderSize];
    std::memcpy(h, "PARTIAL1", 8);
    PutLe64(h + 8, size_);
    PutLe32(h + 16, uint32_t(tag_));
    PutLe32(h + 20, blockSize_);
    bool ok = File::WriteAtBytes(meta_, h, 0, sizeof h);
    const uint32_t bytes = bitfield_ ? bitfield_->byteCount : 0;
    // The earlier result stands last in these conditions, so each step runs even after one has
    // failed. SetSize then cuts off whatever a longer file had behind the bits.
    ok = (bytes == 0 || File::WriteAtBytes(meta_, bitfield_->data, sizeof h, bytes)) && ok;
    ok = File::SetSize(meta_, sizeof h + uint64_t(bytes)) && ok;
    Locking::TouchLockFile(lock_);
    return ok;
}

bool SplitPartialFile::Write(const void* buffer, int64_t offset, int64_t count) {
    if (!ValidWrite(offset, count)) return false;
    if (!File::WriteAtBytes(data_, buffer, uint64_t(offset), uint32_t(count))) return false;
    SetBlocks(BlockOf(offset), BlockOf(offset + count - 1));
    // Saves the bits with every write, unlike the single-file form, which waits for an interval.
    return FlushResidency();
}

bool SplitPartialFile::FlushResidency() {
    UpdateComplete();
    // Data is flushed before the bits that vouch for it are written. WriteMeta stands first in the
    // condition, so it runs even when the flush failed.
    const bool flushed = File::Flush(data_);
    return WriteMeta() && flushed;
}

bool SplitPartialFile::Close() {
    // A second call does nothing, as data_ is null after the first.
    if (!data_) return true;
    const bool ok = FlushResidency();
    File::Close(meta_);
    File::Close(data_);
    meta_ = data_ = nullptr;
    return ok;
}

SplitPartialFile* OpenSplitPartialFile(const File::Stack& stack, const char* path, uint64_t size,
                                       int32_t tag, File::PreallocationRequest* request) {
    // A null path gets the largest block count, so the check below refuses it before the path is
    // used.
    const uint64_t blocks = path ? BlocksOf(size, kPartialBlockSize) : UINT64_MAX;
    if (blocks > UINT32_MAX) return nullptr;
    const uint64_t bytes = (blocks + 7) / 8;
    const std::string metaPath = std::string(path) + ".meta";
    PartialFileBase::Lock lock = TakeLock(path);
    for (uint32_t attempt = 0; attempt < std::size(kRetryDelays); ++attempt) {
        if (request && request->status == File::kPreallocationCancelled) break;
        File::FileRecord* data = nullptr;
        if (stack.Open(path, kPartialDataOpenMode, &data)) {
            bool rebuild = File::GetPathKind(metaPath.c_str()) != File::kPathFile;
            bool ok = true;
            if (File::GetInfo(data)->size != size) {
                // Works on a copy, so the caller's request stays unchanged. SetSize below decides
                // success, not the reservation. A data file of another length makes the old bits
                // meaningless, hence the rebuild.
                File::PreallocationRequest reserve{};
                if (request) reserve = *request;
                reserve.size = size;
                reserve.status = File::kPreallocationRequested;
                reserve.progress = nullptr;
                reserve.chunkSize = File::kPreallocationMinChunk;
                File::Preallocate(data, &reserve);
                ok = File::SetSize(data, size);
                rebuild = true;
            }
            File::FileRecord* meta = nullptr;
            if (ok && stack.Open(metaPath.c_str(), kPartialMetaOpenMode, &meta)) {
                // A header that does not describe this data file is written anew.
                uint8_t h[kPartialMetaHeaderSize] = {};
                const uint64_t metaLength = File::GetInfo(meta)->size;
                const bool described = metaLength == kPartialMetaHeaderSize + bytes &&
                                       File::ReadAtExact(meta, h, 0, sizeof h) &&
                                       std::memcmp(h, "PARTIAL1", 8) == 0 && Le64(h + 8) == size &&
                                       Le32(h + 20) == kPartialBlockSize;
                if (rebuild || !described) {
                    std::vector<uint8_t> fresh(kPartialMetaHeaderSize + bytes, 0);
                    std::memcpy(fresh.data(), "PARTIAL1", 8);
                    PutLe64(fresh.data() + 8, size);
                    PutLe32(fresh.data() + 16, uint32_t(tag));
                    PutLe32(fresh.data() + 20, kPartialBlockSize);
                    // New bits may be written just by the holder of the lock; without it the
                    // attempt fails and is repeated after a wait.
                    ok = lock.file &&
                         File::WriteAtBytes(meta, fresh.data(), 0, uint32_t(fresh.size())) &&
                         File::SetSize(meta, fresh.size());
                }
                if (ok) {
                    auto* file = new (std::nothrow)
                        SplitPartialFile(size, tag, data, meta, std::move(lock), path);
                    if (file && file->bitfield_) return file;
                    if (file) {
                        lock = std::move(file->lock_);
                        file->lock_.file = nullptr;
                        // Detached so that the destructor closes neither file and writes no bits;
                        // both files are closed below.
                        file->meta_ = file->data_ = nullptr;
                        delete file;
                    }
                }
                File::Close(meta);
            }
            File::Close(data);
        }
        g_sleep(kRetryDelays[attempt]);
    }
    PartialFileBase::Locking::ReleaseLockFile(lock);
    return nullptr;
}

}  // namespace Korvalen::Storage
