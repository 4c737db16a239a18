/*
 * Reads and writes archive files, synchronously or through a wyx instance, and keeps recently read
 * blocks in a fixed set of aligned buffers. Split cuts an unaligned read into a head and a tail
 * that go through the buffers and a middle of whole blocks that normally goes straight to the
 * destination. An asynchronous request lives as an ArchiveRequest in requests_ until Wait collects
 * it, while OnBlockLoaded, CompleteLoad and OnMiddleRead bring in its parts. The cache lock guards
 * the buffers and their waiters, the map lock guards the request map and the reference counts, and
 * code that needs both takes the cache lock first. Completion callbacks run with both locks
 * released, so that a callback can collect its request.
 */
#include "vesk/src/archive_file_accessor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/zc/zc_log.h"
#include "core/zc/zc_system_error.h"

namespace vsk {

// One block of one archive file. archiveIndex and second name the file, and block is the byte
// offset of the block in it. The cache lock guards the fields, but a running load fills memory
// without it, which is why a loading buffer must not be reused or cleared.
struct AlignedBuffer {
    uint32_t archiveIndex = 0;
    uint32_t second = 0;
    uint64_t block = 0;
    uint8_t* memory = nullptr;
    uint64_t lastUse = 0;
    // Bytes of file data from the start of memory; less than the block size if the file ended
    // inside the block.
    uint32_t valid = 0;
    bool assigned = false;
    // Set when the block was overwritten or dropped during its load. Requests already waiting
    // still get the data, new reads no longer match the buffer, and CompleteLoad clears it.
    bool stale = false;
    bool loading = false;
    // Stays 0 during a synchronous load, which therefore cannot be cancelled or be taken for the
    // load of a wyx handler.
    wyxRequestId loadId = 0;
    zcRefPtr<ArchiveFile> file;  // held while a load runs
    // Ids of asynchronous requests, not pointers: CompleteLoad looks them up in the map and skips
    // those that have gone.
    std::vector<uint64_t> waiting;
    zcSyncEvent idle;    // manual reset; set while no load runs
    uint64_t loads = 0;  // block loads started, for tests and statistics
};

// One cached part of a read (its head or its tail).
struct ArchivePart {
    bool present = false;
    uint8_t* destination = nullptr;
    uint64_t block = 0;
    uint32_t size = 0;
    // File bytes only, without the zeros that Deliver adds after a short load. A value below size
    // keeps the parts behind this one from being counted.
    uint32_t delivered = 0;
    // Set by CachedReadAsync and cleared by Deliver, both under the cache lock. Null means that
    // this part no longer holds up the request.
    AlignedBuffer* waitsFor = nullptr;
    uint32_t position = 0;
    uint8_t loadResult = wyxError_Success;
    // An absent part counts as complete, so a read that starts on a block boundary goes on to its
    // middle at once.
    bool Complete() const { return !present || delivered == size; }
};

// A completion callback to call once the locks are released.
struct ReadyCall {
    ArchiveCompletionCallback callback;
    void* userData;
    uint64_t id;
};

// Record of one asynchronous read or write, or of a result known beforehand. CachedRead also puts
// one on its stack, outside the map, just to hold the three parts.
struct ArchiveRequest {
    uint64_t id = 0;
    ArchiveFileAccessor* accessor = nullptr;
    // Holders of the record, under the map lock: the map (until Wait
    // collects it), the wyx handler still due, and a submission under way.
    // The last to let go frees it.
    uint8_t refs = 1;
    bool collected = false;  // Wait has taken it out of the map
    bool write = false;
    bool completed = false;  // entered by RecordCompleted
    vskResult storedResult = vskResult_Success;
    uint32_t storedBytes = 0;
    wyxRequestId wyxId = 0;  // the middle read, or the write
    zcRefPtr<ArchiveFile> file;
    ArchiveCompletionCallback callback = nullptr;
    void* userData = nullptr;
    ArchivePart head;
    // True unless a middle is set up, so that a request of head and tail alone is done when these
    // two are delivered.
    bool middleDone = true;
    uint64_t middleOffset = 0;
    uint8_t* middleDestination = nullptr;
    uint32_t middleSize = 0;
    ArchivePart tail;
    uint8_t key[16] = {};
    vskSpan span{~uint64_t{0}, 0, 0};  // offset all ones: no key context
    uint64_t writeOffset = 0;
    uint32_t writeSize = 0;
};

namespace {

std::atomic<uint64_t> g_lastId{0};

void LogReadFailure(const char* format, uint64_t a, uint64_t b, uint32_t error) {
    char text[256];
    zcErrorToString(text, &error);
    zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__, format, a, b, error, text);
}

void LogArchiveFailure(const ArchiveFile* file, uint32_t error) {
    char text[256];
    zcErrorToString(text, &error);
    // Packs both halves of the key into one number: second = 1 and archiveIndex = 2 are logged as
    // 4294967298. The cast comes before the shift so that the upper half is not lost.
    const unsigned long long key =
        (static_cast<unsigned long long>(file->key.second) << 32) | file->key.archiveIndex;
    zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__, "Failed to read archive %llu. Error (%u): %s",
                       key, error, text);
}

// Splits a read into its cached head, direct middle and cached tail.
void Split(uint64_t offset, uint32_t size, uint32_t blockSize, uint8_t* destination,
           ArchiveRequest* r) {
    // With blocks of 4096, a read of 10000 bytes at 5000 becomes a head of 3192 bytes at position
    // 904 of block 4096, a middle of 4096 bytes at 8192 and a tail of 2712 bytes at 12288.
    uint64_t at = offset;
    uint32_t left = size;
    uint8_t* dest = destination;
    const uint64_t aligned = offset - offset % blockSize;
    if (offset != aligned && left > 0) {
        r->head.present = true;
        r->head.block = aligned;
        r->head.position = static_cast<uint32_t>(offset - aligned);
        // A read that ends in its first block is all head: 50 bytes at offset 100 leave nothing
        // for the other parts.
        r->head.size = std::min(left, blockSize - r->head.position);
        r->head.destination = dest;
        at = aligned + blockSize;
        left -= r->head.size;
        dest += r->head.size;
    }
    if (left >= blockSize) {
        r->middleOffset = at;
        r->middleSize = left - left % blockSize;
        r->middleDestination = dest;
        r->middleDone = false;
        at += r->middleSize;
        left -= r->middleSize;
        dest += r->middleSize;
    }
    // An aligned read shorter than a block also ends up here, with a tail that begins at the
    // read's own offset.
    if (left > 0) {
        r->tail.present = true;
        r->tail.block = at;
        r->tail.position = 0;
        r->tail.size = left;
        r->tail.destination = dest;
    }
}

// Compares keys rather than pointers, so two ArchiveFile objects with the same key share their
// cached blocks.
bool SameFile(const AlignedBuffer& b, const ArchiveFile* file) {
    return b.archiveIndex == file->key.archiveIndex && b.second == file->key.second;
}

// For buffers whose load is over, since loading and idle are left to the caller. lastUse stays
// too, so an emptied buffer gets no preference over a full one when a victim is chosen.
void ClearBuffer(AlignedBuffer* b) {
    b->assigned = false;
    b->stale = false;
    b->archiveIndex = b->second = 0;
    b->valid = 0;
}

}  // namespace

AlignedBufferCache::AlignedBufferCache(zcMemoryAllocator* allocator, uint32_t count, uint32_t size)
    : allocator_(allocator), count_(count), size_(size) {
    zcSemaphore::Create(&available_);
    buffers_ = new AlignedBuffer[count];
    for (uint32_t i = 0; i < count; ++i) {
        // Unbuffered file reads need an aligned target, and blocks are loaded straight into this
        // memory.
        buffers_[i].memory = static_cast<uint8_t*>(allocator_->Allocate(size, 4096));
        zcSyncEvent::Create(&buffers_[i].idle, true);
        // Starts out set; otherwise the accessor's destructor would wait forever for a buffer that
        // was never loaded.
        buffers_[i].idle.Set();
    }
}

// Expects that no load is running, as a load would write into the memory freed here. The
// accessor's destructor sees to that first.
AlignedBufferCache::~AlignedBufferCache() {
    for (uint32_t i = 0; i < count_; ++i) allocator_->Free(buffers_[i].memory);
    delete[] buffers_;
}

uint64_t AlignedBufferCache::BlockLoads() {
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t n = 0;
    for (uint32_t i = 0; i < count_; ++i) n += buffers_[i].loads;
    return n;
}

void AlignedBufferCache::DropBuffers() {
    std::lock_guard<std::mutex> hold(lock_);
    for (uint32_t i = 0; i < count_; ++i) {
        AlignedBuffer& b = buffers_[i];
        if (!b.assigned) continue;
        // Clearing now would let the buffer be reused while the load still writes into it, so
        // CompleteLoad does it later.
        if (b.loading) {
            b.stale = true;
        } else {
            ClearBuffer(&b);
        }
    }
}

namespace {

struct Found {
    AlignedBuffer* buffer = nullptr;
    bool hit = false;
};

// Under the cache lock: the buffer that holds (or loads) the part's block,
// else the least recently used buffer that is not loading.
Found FindBuffer(AlignedBuffer* buffers, uint32_t count, uint64_t* useCounter,
                 const ArchiveFile* file, const ArchivePart& part, const AlignedBuffer* excluded) {
    // There are three outcomes: a hit, a buffer still loading the block (hit false, loading true),
    // or a victim that the caller has to Claim. The buffer is null when there is no match and the
    // remaining buffers are loading or excluded.
    Found found;
    AlignedBuffer* victim = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        AlignedBuffer& b = buffers[i];
        // A block cut short by the end of the file matches only parts that lie within it: with
        // valid = 1000, 100 bytes from position 900 hit, but 200 bytes would need 1100 and miss. A
        // loading buffer matches in any case, as its length is not known yet.
        if (b.assigned && !b.stale && SameFile(b, file) && b.block == part.block &&
            (b.loading || b.valid >= part.position + part.size)) {
            found.buffer = &b;
            found.hit = !b.loading;
            break;
        }
        // Compares ages: at a counter of 10, a last use of 3 has age 7 and is preferred to a last
        // use of 8 with age 2. On a tie the earlier buffer is kept.
        if (!b.loading && &b != excluded &&
            (!victim || *useCounter - b.lastUse > *useCounter - victim->lastUse))
            victim = &b;
    }
    if (!found.buffer) found.buffer = victim;
    if (found.buffer) found.buffer->lastUse = ++*useCounter;
    return found;
}

// Needs a hit from FindBuffer under the same hold of the cache lock; that lookup has checked that
// valid covers the part, so the copy is complete.
void Serve(AlignedBuffer* b, ArchivePart* part) {
    std::memcpy(part->destination, b->memory + part->position, part->size);
    part->delivered = part->size;
}

// Takes the buffer for a load, under the cache lock. Whoever claims it must finish with
// CompleteLoad or hand it back, because idle stays reset and threads sleep on it until then. The
// reference in file keeps the archive file alive during the load.
void Claim(AlignedBuffer* b, ArchiveFile* file, uint64_t block) {
    b->archiveIndex = file->key.archiveIndex;
    b->second = file->key.second;
    b->block = block;
    b->valid = 0;
    b->assigned = true;
    b->stale = false;
    b->loading = true;
    b->loadId = 0;
    b->file = zcRefPtr<ArchiveFile>(file);
    b->idle.Reset();
}

// Delivers a finished load to a part that waits for it.
void Deliver(const AlignedBuffer* b, uint32_t loaded, uint8_t error, ArchivePart* part) {
    // If 1000 bytes were loaded, a part of 200 bytes at position 900 gets 100 bytes and 100 zeros,
    // and delivered becomes 100. The comparison avoids a wrapped difference when the load stopped
    // before the part.
    const uint32_t available = loaded > part->position ? loaded - part->position : 0;
    const uint32_t n = std::min(available, part->size);
    if (n) std::memcpy(part->destination, b->memory + part->position, n);
    if (n < part->size) std::memset(part->destination + n, 0, part->size - n);
    part->delivered = n;
    part->loadResult = error;
    part->waitsFor = nullptr;
}

}  // namespace

uint64_t ArchiveFileAccessor::NextId() {
    // One counter serves all accessors, so their ids do not collide until it wraps. The first id
    // is 1, and the mask keeps the top 8 bits clear.
    return (g_lastId.fetch_add(1) + 1) & 0x00FFFFFFFFFFFFFFull;
}

ArchiveFileAccessor::ArchiveFileAccessor(zcMemoryAllocator* allocator, uint32_t bufferCount,
                                         uint32_t bufferSize, bool buffered, wyxInstance* instance,
                                         ArchiveTruncatedReadCallback truncated,
                                         void* truncatedUserData)
    : allocator_(allocator ? allocator : zcGetDefaultAllocator()),
      buffered_(buffered),
      instance_(instance),
      truncated_(truncated),
      truncatedUserData_(truncatedUserData),
      requests_(allocator_) {
    // If either number is 0 there is no cache, and reads go directly to the file.
    if (bufferCount && bufferSize) {
        void* memory =
            allocator_->Allocate(sizeof(AlignedBufferCache), alignof(AlignedBufferCache));
        cache_ = new (memory) AlignedBufferCache(allocator_, bufferCount, bufferSize);
    }
    zcSemaphore::Create(&drained_);
    // An instance passed in is left alone by the destructor; one created here is destroyed there.
    // If creation fails, instance_ stays null, and ReadAsync and WriteAsync return
    // vskResult_NotOpened while synchronous reads still work.
    if (!instance_) {
        wyxInstanceParams params;
        params.buffered = buffered;
        params.allocator = allocator_;
        instance_ = wyxCreate(&params, nullptr);
        ownInstance_ = instance_ != nullptr;
    }
}

ArchiveFileAccessor::~ArchiveFileAccessor() {
    // Block loads come first: they write into the buffers and report to this accessor, so neither
    // may go before they have ended.
    if (cache_) {
        for (uint32_t i = 0; i < cache_->count_; ++i) {
            AlignedBuffer& b = cache_->buffers_[i];
            wyxRequestId load;
            {
                std::lock_guard<std::mutex> hold(cache_->lock_);
                load = b.loading ? b.loadId : 0;
            }
            if (load && !wyxIsComplete(instance_, load)) wyxCancel(instance_, load);
            // A cancelled load also has to pass through CompleteLoad. Looking again under the lock
            // covers a buffer that was claimed anew after idle was set, and lets the thread that
            // set idle leave its locked section.
            for (;;) {
                b.idle.Wait();
                std::lock_guard<std::mutex> hold(cache_->lock_);
                if (!b.loading) break;
            }
        }
    }
    // A wyx callback may still run after its request was collected: the
    // accessor lives until the last of its handlers has returned.
    while (handlersDue_.load() != 0) std::this_thread::yield();
    if (ownInstance_) wyxDestroy(instance_);
    // Records that Wait did not collect still have the map's hold and are freed here.
    for (auto& entry : requests_) FreeRequest(entry.value);
    requests_.Release();
    if (cache_) {
        // Built with placement new in allocator memory, so the destructor is called by hand before
        // the memory goes back.
        cache_->~AlignedBufferCache();
        allocator_->Free(cache_);
    }
}

ArchiveRequest* ArchiveFileAccessor::NewRequest() {
    void* memory = allocator_->Allocate(sizeof(ArchiveRequest), 8);
    ArchiveRequest* r = memory ? new (memory) ArchiveRequest : nullptr;
    if (r) r->accessor = this;
    return r;
}

void ArchiveFileAccessor::FreeRequest(ArchiveRequest* request) {
    request->~ArchiveRequest();
    allocator_->Free(request);
}

// Needs the map lock held exclusively. Taking out the last entry wakes Drain, and clearing
// draining_ first limits that to one release per drain.
void ArchiveFileAccessor::RemoveLocked(uint64_t id) {
    requests_.Erase(id);
    if (draining_ && requests_.Count() == 0) {
        draining_ = false;
        drained_.Release();
    }
}

// ----- synchronous reads -----------------------------------------------------

vskResult ArchiveFileAccessor::Read(ArchiveFile* file, uint64_t offset, uint32_t size,
                                    void* destination, uint32_t* bytes) {
    *bytes = 0;
    // A read whose offset and size are both multiples of the block size has no head or tail, so it
    // goes past the cache.
    if (cache_ && !cache_->disabled.load() &&
        (offset % cache_->size_ != 0 || size % cache_->size_ != 0)) {
        vskResult result = vskResult_Success;
        if (CachedRead(file, offset, size, static_cast<uint8_t*>(destination), bytes, &result) ==
            CacheOutcome::kDone)
            return result;
        *bytes = 0;
    }
    // Also reached after a fallback. It reads the whole range, so parts the cache has already
    // copied are written a second time.
    const int32_t error = file->syncFile.ReadAt(destination, size, offset, bytes);
    if (error != 0) {
        LogReadFailure(
            "Failed to read %u bytes from container archive at offset %llu. Error (%u): %s", size,
            offset, static_cast<uint32_t>(error));
        return vskResult_IOError;
    }
    return vskResult_Success;
}

// Fills one part from a buffer, loading the block if needed. True means delivered, though perhaps
// short at the end of the file. False means a read error or, with *fallBack set, that buffered_ is
// on and every buffer is busy loading.
bool ArchiveFileAccessor::LoadPartSync(ArchiveFile* file, ArchivePart* part, bool* fallBack) {
    const uint32_t s = cache_->size_;
    for (;;) {
        std::unique_lock<std::mutex> hold(cache_->lock_);
        Found f = FindBuffer(cache_->buffers_, cache_->count_, &cache_->useCounter_, file, *part,
                             nullptr);
        if (f.buffer && f.hit) {
            Serve(f.buffer, part);
            return true;
        }
        if (f.buffer && f.buffer->loading) {
            // Someone loads this block: wait for that load, then look again.
            AlignedBuffer* b = f.buffer;
            hold.unlock();
            // Waits without the lock, because the loader needs it to finish. The lookup is then
            // repeated, as the load may have failed or the buffer may hold another block by now.
            b->idle.Wait();
            continue;
        }
        if (!f.buffer) {
            // A buffered file can be read directly at an arbitrary offset, so the caller need not
            // wait. Otherwise the aligned buffers are required, and this thread sleeps until a
            // load ends.
            if (buffered_) {
                *fallBack = true;
                return false;
            }
            hold.unlock();
            cache_->available_.Wait();
            continue;
        }
        AlignedBuffer* b = f.buffer;
        Claim(b, file, part->block);
        b->loads++;
        // The file is read without the lock. The claim keeps the buffer from becoming a victim
        // meanwhile, and others who want the block wait on idle or join waiting.
        hold.unlock();
        uint32_t loaded = 0;
        const int32_t error = file->syncFile.ReadAt(b->memory, s, part->block, &loaded);
        if (error != 0) LogArchiveFailure(file, static_cast<uint32_t>(error));
        hold.lock();
        // The waiters of an asynchronous read may have attached meanwhile.
        std::vector<ReadyCall> ready;
        {
            std::shared_lock<std::shared_mutex> map(mapLock_);
            CompleteLoad(b, error ? 0 : loaded, error ? wyxError_UnknownFailure : wyxError_Success,
                         &ready);
        }
        bool ok = error == 0;
        // Passes loaded instead of b->valid, which CompleteLoad has reset to 0 if the buffer was
        // stale. The memory is still intact, since nobody can claim the buffer before the cache
        // lock is released.
        if (ok) Deliver(b, loaded, wyxError_Success, part);
        hold.unlock();
        // One permit per finished load wakes a thread that found no buffer. A permit that nobody
        // waits for costs a later waiter just one extra look.
        cache_->available_.Release();
        for (const ReadyCall& call : ready) call.callback(call.userData, owner, call.id);
        return ok;
    }
}

ArchiveFileAccessor::CacheOutcome ArchiveFileAccessor::CachedRead(ArchiveFile* file,
                                                                  uint64_t offset, uint32_t size,
                                                                  uint8_t* dest, uint32_t* bytes,
                                                                  vskResult* result) {
    const uint32_t s = cache_->size_;
    ArchiveRequest r;
    Split(offset, size, s, dest, &r);
    {
        // Copies what is already cached before anything is loaded. Otherwise the load of the head
        // could pick the buffer with the tail's block as its victim.
        std::lock_guard<std::mutex> hold(cache_->lock_);
        // Checked again under the lock, because the flag may have been set since Read looked at
        // it.
        if (cache_->disabled.load()) return CacheOutcome::kFallBack;
        for (ArchivePart* part : {&r.head, &r.tail}) {
            if (!part->present) continue;
            Found f = FindBuffer(cache_->buffers_, cache_->count_, &cache_->useCounter_, file,
                                 *part, nullptr);
            if (f.buffer && f.hit) Serve(f.buffer, part);
        }
    }
    bool fallBack = false;
    if (r.head.present && r.head.delivered == 0 && !LoadPartSync(file, &r.head, &fallBack)) {
        if (fallBack) return CacheOutcome::kFallBack;
        *result = vskResult_IOError;
        return CacheOutcome::kDone;
    }
    uint32_t middleBytes = 0;
    // A short head means that the file ended there, so nothing behind it is read.
    if (r.head.Complete() && r.middleSize) {
        // An unbuffered read also needs an aligned destination. If the caller's is not, the middle
        // is copied through the buffers block by block: 8192 bytes take two rounds with blocks of
        // 4096.
        if (!buffered_ && reinterpret_cast<uintptr_t>(r.middleDestination) % s != 0) {
            for (uint32_t done = 0; done < r.middleSize; done += s) {
                ArchivePart block;
                block.present = true;
                block.block = r.middleOffset + done;
                block.size = s;
                block.destination = r.middleDestination + done;
                if (!LoadPartSync(file, &block, &fallBack)) {
                    if (fallBack) return CacheOutcome::kFallBack;
                    *result = vskResult_IOError;
                    return CacheOutcome::kDone;
                }
                middleBytes += block.delivered;
                // The file ended in this block. middleBytes then stays below middleSize, which
                // also skips the tail.
                if (block.delivered < s) break;
            }
        } else {
            const int32_t error = file->syncFile.ReadAt(r.middleDestination, r.middleSize,
                                                        r.middleOffset, &middleBytes);
            if (error != 0) {
                LogArchiveFailure(file, static_cast<uint32_t>(error));
                *result = vskResult_IOError;
                return CacheOutcome::kDone;
            }
        }
    }
    const bool middleComplete = r.head.Complete() && middleBytes == r.middleSize;
    if (middleComplete && r.tail.present && r.tail.delivered == 0 &&
        !LoadPartSync(file, &r.tail, &fallBack)) {
        if (fallBack) return CacheOutcome::kFallBack;
        *result = vskResult_IOError;
        return CacheOutcome::kDone;
    }
    *bytes = r.head.delivered;
    // Counts up to the first gap. A tail copied from the cache is left out if the middle came up
    // short, although its bytes are in the destination.
    if (r.head.Complete()) *bytes += middleBytes;
    if (middleComplete) *bytes += r.tail.delivered;
    *result = vskResult_Success;
    return CacheOutcome::kDone;
}

// Under the cache lock and the map lock (shared): delivers the load to every
// request waiting for it and notes those that are complete and have a
// callback.
void ArchiveFileAccessor::CompleteLoad(AlignedBuffer* b, uint32_t loaded, uint8_t error,
                                       std::vector<ReadyCall>* ready) {
    for (uint64_t id : b->waiting) {
        auto* entry = requests_.Find(id);
        if (!entry) continue;
        ArchiveRequest* r = entry->value;
        for (ArchivePart* part : {&r->head, &r->tail})
            if (part->waitsFor == b) Deliver(b, loaded, error, part);
        // True for the load that brings the last missing part. OnMiddleRead makes the same check
        // after setting middleDone under the exclusive map lock, so exactly one of them sees the
        // request become complete and calls back.
        if (r->callback && !r->head.waitsFor && !r->tail.waitsFor && r->middleDone)
            ready->push_back({r->callback, r->userData, r->id});
    }
    b->valid = loaded;
    b->waiting.clear();
    b->loading = false;
    b->loadId = 0;
    b->file = zcRefPtr<ArchiveFile>();
    // Comes after the deliveries. A failed or outdated block must not be found by later reads.
    if (b->stale || error != wyxError_Success) ClearBuffer(b);
    // Set when loading is already off, since threads that wake up take the cache lock and check
    // that flag.
    b->idle.Set();
}

void ArchiveFileAccessor::OnBlockLoaded(void* userData, wyxInstance* instance, wyxRequestId id) {
    auto* self = static_cast<ArchiveFileAccessor*>(userData);
    uint32_t loaded = 0;
    wyxError e = wyxWait(instance, id, &loaded);
    // A block that reaches past the end of the file comes back short, which is expected; Deliver
    // works out from loaded what each part gets.
    if (e == wyxError_TruncatedRead) e = wyxError_Success;
    std::vector<ReadyCall> ready;
    {
        std::lock_guard<std::mutex> hold(self->cache_->lock_);
        AlignedBuffer* b = nullptr;
        // The id is found even if the load ends at once, because CachedReadAsync holds the cache
        // lock from before the read is queued until loadId is stored.
        for (uint32_t i = 0; i < self->cache_->count_; ++i)
            if (self->cache_->buffers_[i].loading && self->cache_->buffers_[i].loadId == id)
                b = &self->cache_->buffers_[i];
        if (b) {
            std::shared_lock<std::shared_mutex> map(self->mapLock_);
            self->CompleteLoad(b, e == wyxError_Success ? loaded : 0, e, &ready);
            self->cache_->available_.Release();
        }
    }
    void* owner = self->owner;
    for (const ReadyCall& call : ready) call.callback(call.userData, owner, call.id);
    // Must be the last use of self: when no handlers are due, the destructor goes on and the
    // accessor is gone.
    self->HandlerDone();
}

// The wyx id of a request may reach its record through its handler before the
// submitting thread has stored it; whoever comes first stores it. Under the
// map lock.
void ArchiveFileAccessor::NoteWyxId(ArchiveRequest* r, wyxRequestId id) {
    if (!r->wyxId) r->wyxId = id;
}

// Lets go of one hold on the record: true when it was the last (the caller
// frees the record once the map lock is released). Under the map lock.
bool ArchiveFileAccessor::LetGo(ArchiveRequest* r) {
    return --r->refs == 0;
}

void ArchiveFileAccessor::OnMiddleRead(void* userData, wyxInstance*, wyxRequestId id) {
    auto* r = static_cast<ArchiveRequest*>(userData);
    ArchiveFileAccessor* self = r->accessor;
    // Copied at the start, because the record may be freed as soon as this handler gives up its
    // hold.
    ReadyCall call{r->callback, r->userData, r->id};
    bool ready, last;
    {
        std::unique_lock<std::shared_mutex> map(self->mapLock_);
        self->NoteWyxId(r, id);
        // If a block load is still running, ready stays false below, and CompleteLoad finds this
        // flag set and makes the callback instead.
        r->middleDone = true;
        // Collected already: Wait returned once the head and the tail were
        // delivered, so this was the last part.
        ready = r->collected || (!r->head.waitsFor && !r->tail.waitsFor);
        last = self->LetGo(r);
    }
    if (last) self->FreeRequest(r);
    if (ready && call.callback) call.callback(call.userData, self->owner, call.id);
    self->HandlerDone();
}

void ArchiveFileAccessor::OnWritten(void* userData, wyxInstance*, wyxRequestId id) {
    auto* r = static_cast<ArchiveRequest*>(userData);
    ArchiveFileAccessor* self = r->accessor;
    ReadyCall call{r->callback, r->userData, r->id};
    zcRefPtr<ArchiveFile> file;
    uint64_t offset = 0;
    uint32_t size = 0;
    bool last;
    {
        std::unique_lock<std::shared_mutex> map(self->mapLock_);
        self->NoteWyxId(r, id);
        // Collected already: Wait dropped the range then.
        if (!r->collected) {
            // Taken out of the record while it is held; the extra reference keeps the file alive
            // for InvalidateRange.
            file = r->file;
            offset = r->writeOffset;
            size = r->writeSize;
        }
        last = self->LetGo(r);
    }
    if (last) self->FreeRequest(r);
    // Runs outside the map lock, because it takes the cache lock, and that order could deadlock
    // with a thread that holds the cache lock and wants the map. It precedes the callback, so that
    // a read started there does not hit the overwritten blocks.
    if (file) self->InvalidateRange(file.Get(), offset, size);
    file = zcRefPtr<ArchiveFile>();
    if (call.callback) call.callback(call.userData, self->owner, call.id);
    self->HandlerDone();
}

// ----- asynchronous reads and writes -------------------------------------------

vskResult ArchiveFileAccessor::ReadAsync(const uint8_t* key, const vskSpan& span, ArchiveFile* file,
                                         uint64_t offset, uint32_t size, void* destination,
                                         const uint64_t* useId, uint64_t* outId,
                                         ArchiveCompletionCallback callback, void* userData,
                                         uint32_t flags) {
    *outId = 0;
    if (!instance_) return vskResult_NotOpened;
    // An id chosen by the caller must not be in the map already, or the insert fails and the
    // request is refused.
    const uint64_t id = useId ? *useId : NextId();
    if (cache_ && !cache_->disabled.load() && !(flags & kArchiveReadNoCache) &&
        (offset % cache_->size_ != 0 || size % cache_->size_ != 0)) {
        bool fallBack = false;
        vskResult r =
            CachedReadAsync(key, span, file, offset, size, static_cast<uint8_t*>(destination), id,
                            outId, callback, userData, flags, &fallBack);
        if (!fallBack) return r;
    }
    return DirectReadAsync(key, span, file, offset, size, destination, id, outId, callback,
                           userData);
}

vskResult ArchiveFileAccessor::ReadRawAsync(ArchiveFile* file, uint64_t offset, uint32_t size,
                                            void* destination, const uint64_t* useId,
                                            uint64_t* outId, ArchiveCompletionCallback callback,
                                            void* userData, uint32_t flags) {
    static const uint8_t kNoKey[16] = {};
    // The offset of all ones marks a read without a span, for which Wait does not report
    // truncation.
    return ReadAsync(kNoKey, vskSpan{~uint64_t{0}, 0, 0}, file, offset, size, destination, useId,
                     outId, callback, userData, flags);
}

vskResult ArchiveFileAccessor::DirectReadAsync(const uint8_t* key, const vskSpan& span,
                                               ArchiveFile* file, uint64_t offset, uint32_t size,
                                               void* destination, uint64_t id, uint64_t* outId,
                                               ArchiveCompletionCallback callback, void* userData) {
    ArchiveRequest* r = NewRequest();
    if (!r) return vskResult_IOError;
    std::memcpy(r->key, key, 16);
    r->span = span;
    r->id = id;
    r->file = zcRefPtr<ArchiveFile>(file);
    r->callback = callback;
    r->userData = userData;
    // The whole range is entered as the middle, whatever its alignment. Head and tail stay absent,
    // so Wait can count the bytes as it does for a split read.
    r->middleOffset = offset;
    r->middleSize = size;
    r->middleDestination = static_cast<uint8_t*>(destination);
    r->middleDone = false;
    // The record is in the map before the read is queued, so that a
    // completion callback that collects it finds it; the map lock is not held
    // while the read is queued, so the worker's handlers never wait for it.
    r->refs = callback ? 3 : 2;  // the map, this submission and the handler
    {
        std::unique_lock<std::shared_mutex> map(mapLock_);
        if (!requests_.Insert(id, r).entry) {
            map.unlock();
            FreeRequest(r);
            return vskResult_IOError;
        }
    }
    // Counted before the read is queued, because the handler may finish before wyxReadAsync
    // returns. If queuing fails, the count is taken back.
    if (callback) handlersDue_++;
    const wyxRequestId wyxId = wyxReadAsync(instance_, &file->asyncFile, destination, offset, size,
                                            callback ? OnMiddleRead : nullptr, r);
    if (!wyxId && callback) handlersDue_--;
    bool last;
    {
        std::unique_lock<std::shared_mutex> map(mapLock_);
        if (!wyxId) {
            // No handler runs for a read that was not queued, so the record is freed outright
            // without counting down refs.
            RemoveLocked(id);
            map.unlock();
            FreeRequest(r);
            return vskResult_IOError;
        }
        // This submission's own hold has kept the record alive up to here, even if the handler has
        // run and its callback has collected the request.
        NoteWyxId(r, wyxId);
        last = LetGo(r);
    }
    if (last) FreeRequest(r);
    *outId = id;
    return vskResult_Success;
}

vskResult ArchiveFileAccessor::CachedReadAsync(const uint8_t* key, const vskSpan& span,
                                               ArchiveFile* file, uint64_t offset, uint32_t size,
                                               uint8_t* destination, uint64_t id, uint64_t* outId,
                                               ArchiveCompletionCallback callback, void* userData,
                                               uint32_t flags, bool* fallBack) {
    ArchiveRequest* r = NewRequest();
    if (!r) return vskResult_IOError;
    std::memcpy(r->key, key, 16);
    r->span = span;
    r->id = id;
    r->file = zcRefPtr<ArchiveFile>(file);
    r->callback = callback;
    r->userData = userData;
    // Runs again after getting stuck, with a fresh split, as the last round may have served or
    // attached one of the parts.
    for (;;) {
        r->head = ArchivePart{};
        r->tail = ArchivePart{};
        r->middleSize = 0;
        r->middleDone = true;
        Split(offset, size, cache_->size_, destination, r);
        std::unique_lock<std::mutex> hold(cache_->lock_);
        if (cache_->disabled.load()) {
            hold.unlock();
            FreeRequest(r);
            *fallBack = true;
            return vskResult_Success;
        }
        AlignedBuffer* claimed[2] = {nullptr, nullptr};
        bool stuck = false;
        const AlignedBuffer* exclude = nullptr;
        int slot = 0;
        for (ArchivePart* part : {&r->head, &r->tail}) {
            ++slot;
            if (!part->present) continue;
            Found f = FindBuffer(cache_->buffers_, cache_->count_, &cache_->useCounter_, file,
                                 *part, exclude);
            if (!f.buffer) {
                stuck = true;
                break;
            }
            if (f.hit) {
                Serve(f.buffer, part);
                continue;
            }
            // If the block is already being loaded, the request joins the waiters of that load and
            // starts no read of its own.
            if (!f.buffer->loading) {
                Claim(f.buffer, file, part->block);
                claimed[slot - 1] = f.buffer;
            }
            f.buffer->waiting.push_back(id);
            part->waitsFor = f.buffer;
            exclude = f.buffer;
        }
        if (stuck) {
            // Give back what this request took, then wait for a buffer or
            // refuse to.
            for (ArchivePart* part : {&r->head, &r->tail}) {
                if (!part->waitsFor) continue;
                auto& w = part->waitsFor->waiting;
                w.erase(std::remove(w.begin(), w.end(), id), w.end());
            }
            // The cache lock has been held since the claims and no read was queued, so nobody else
            // can be waiting for these buffers. They are handed back directly, without
            // CompleteLoad.
            for (AlignedBuffer* b : claimed) {
                if (!b) continue;
                b->loading = false;
                b->file = zcRefPtr<ArchiveFile>();
                ClearBuffer(b);
                b->idle.Set();
            }
            hold.unlock();
            // With this flag the caller gets vskResult_WouldBlock instead of sleeping until a load
            // ends.
            if (flags & kArchiveReadNoWait) {
                FreeRequest(r);
                return vskResult_WouldBlock;
            }
            cache_->available_.Wait();
            continue;
        }
        // Hits are complete by definition, so the data is already in place. *outId stays 0, which
        // tells the caller that there is nothing to wait for.
        if (!r->head.waitsFor && !r->tail.waitsFor && r->middleSize == 0) {
            hold.unlock();
            FreeRequest(r);
            return vskResult_Success;  // served at once; no callback follows
        }
        std::unique_lock<std::shared_mutex> map(mapLock_);
        if (!requests_.Insert(id, r).entry) {
            map.unlock();
            hold.unlock();
            FreeRequest(r);
            return vskResult_IOError;
        }
        std::vector<ReadyCall> ready;
        for (AlignedBuffer* b : claimed) {
            if (!b) continue;
            b->loads++;
            handlersDue_++;
            b->loadId = wyxReadAsync(instance_, &file->asyncFile, b->memory, b->block,
                                     cache_->size_, OnBlockLoaded, this);
            // A load that could not be queued is ended here with an error: idle is set again, and
            // Wait learns of the failure through the part's loadResult.
            if (!b->loadId) {
                handlersDue_--;
                CompleteLoad(b, 0, wyxError_UnknownFailure, &ready);
            }
        }
        if (r->middleSize) {
            // Queued under both locks: its handler waits for them, and finds
            // the wyx id stored by then.
            if (callback) handlersDue_++;
            r->wyxId =
                wyxReadAsync(instance_, &file->asyncFile, r->middleDestination, r->middleOffset,
                             r->middleSize, callback ? OnMiddleRead : nullptr, r);
            if (!r->wyxId) {
                if (callback) handlersDue_--;
                // The block loads go on for their buffers; this request ends.
                for (ArchivePart* part : {&r->head, &r->tail}) {
                    if (!part->waitsFor) continue;
                    auto& w = part->waitsFor->waiting;
                    w.erase(std::remove(w.begin(), w.end(), id), w.end());
                }
                RemoveLocked(id);
                map.unlock();
                hold.unlock();
                FreeRequest(r);
                return vskResult_IOError;
            }
            // May follow the queuing, because the handler cannot touch refs before the map lock is
            // released.
            if (callback) r->refs++;  // the handler's hold
        }
        *outId = id;
        map.unlock();
        hold.unlock();
        // Has an entry only if a block load could not be queued. The callback then runs on this
        // thread before the function returns, with *outId already set.
        for (const ReadyCall& call : ready) call.callback(call.userData, owner, call.id);
        return vskResult_Success;
    }
}

vskResult ArchiveFileAccessor::WriteAsync(ArchiveFile* file, uint64_t offset, uint32_t size,
                                          const void* source, const uint64_t* useId,
                                          ArchiveCompletionCallback callback, void* userData) {
    if (!instance_) return vskResult_NotOpened;
    ArchiveRequest* r = NewRequest();
    if (!r) return vskResult_IOError;
    // The id is not returned, so a caller who wants to wait passes one in or takes it from the
    // callback.
    r->id = useId ? *useId : NextId();
    r->write = true;
    r->file = zcRefPtr<ArchiveFile>(file);
    r->callback = callback;
    r->userData = userData;
    r->writeOffset = offset;
    r->writeSize = size;
    r->refs = 3;  // the map, this submission and the handler
    {
        std::unique_lock<std::shared_mutex> map(mapLock_);
        if (!requests_.Insert(r->id, r).entry) {
            map.unlock();
            FreeRequest(r);
            return vskResult_IOError;
        }
    }
    // Unlike a direct read, a write has its handler even without a callback, because OnWritten
    // must drop the overwritten blocks from the cache.
    handlersDue_++;
    const wyxRequestId wyxId =
        wyxWriteAsync(instance_, &file->asyncFile, source, offset, size, OnWritten, r);
    if (!wyxId) handlersDue_--;
    bool last;
    {
        std::unique_lock<std::shared_mutex> map(mapLock_);
        if (!wyxId) {
            RemoveLocked(r->id);
            map.unlock();
            FreeRequest(r);
            return vskResult_IOError;
        }
        NoteWyxId(r, wyxId);
        last = LetGo(r);
    }
    if (last) FreeRequest(r);
    return vskResult_Success;
}

// Blocks until the request is done, removes it from the map and reports the bytes moved; bytes and
// found may be null. An id can be collected once and by one thread, since the record is used after
// the map lock is dropped and let go of at the end. For an unknown id, *found is false.
vskResult ArchiveFileAccessor::Wait(uint32_t* bytes, bool* found, uint64_t id) {
    if (bytes) *bytes = 0;
    ArchiveRequest* r;
    wyxRequestId wyxId;
    {
        std::shared_lock<std::shared_mutex> map(mapLock_);
        auto* entry = requests_.Find(id);
        if (!entry) {
            if (found) *found = false;
            return vskResult_InvalidParam;
        }
        r = entry->value;
        wyxId = r->wyxId;
    }
    if (found) *found = true;
    vskResult result = vskResult_Success;
    uint32_t moved = 0;
    // Entered by RecordCompleted, so there is no transfer to wait for.
    if (r->completed) {
        result = r->storedResult;
        moved = r->storedBytes;
    } else if (r->write) {
        if (wyxId) {
            const wyxError e = wyxWait(instance_, wyxId, &moved);
            if (e != wyxError_Success && e != wyxError_TruncatedRead)
                result = vskResultFromWyxError(e);
            // Done here as well as in OnWritten, so that old blocks are gone when Wait returns
            // even if the handler has yet to run.
            InvalidateRange(r->file.Get(), r->writeOffset, r->writeSize);
        }
    } else {
        for (ArchivePart* part : {&r->head, &r->tail}) {
            // idle alone is not enough, because the buffer may be claimed again right after it was
            // set. waitsFor, cleared under the cache lock, tells when this part was delivered.
            for (; cache_;) {
                AlignedBuffer* b;
                {
                    std::lock_guard<std::mutex> hold(cache_->lock_);
                    b = part->waitsFor;
                }
                if (!b) break;
                b->idle.Wait();
            }
        }
        uint32_t middle = 0;
        bool cancelled = false;
        if (wyxId) {
            const wyxError e = wyxWait(instance_, wyxId, &middle);
            // A truncated read is a success with fewer bytes.
            if (e != wyxError_Success && e != wyxError_TruncatedRead) {
                result = vskResultFromWyxError(e);
                cancelled = result == vskResult_Canceled;
            }
        }
        if (!cancelled) {
            if (r->head.loadResult == wyxError_Cancelled ||
                r->tail.loadResult == wyxError_Cancelled) {
                result = vskResult_Canceled;
            } else if (r->head.present && r->head.loadResult != wyxError_Success) {
                result = vskResult_IOError;
            } else {
                // A head of 3192, a middle that stopped at 1000 of 4096 and a full tail of 2712
                // report 4192 bytes, because the tail does not join up with the rest.
                const bool middleComplete = r->head.Complete() && middle == r->middleSize;
                moved = r->head.delivered + (r->head.Complete() ? middle : 0) +
                        (middleComplete ? r->tail.delivered : 0);
                // A failed tail load matters only if everything before it arrived.
                if (middleComplete && r->tail.present && r->tail.loadResult != wyxError_Success)
                    result = vskResult_IOError;
                // Measured against the size of the span, not the size that was requested.
                if (truncated_ && r->span.offset != ~uint64_t{0} && moved < r->span.size)
                    truncated_(truncatedUserData_, r->key, &r->span, moved);
            }
        }
    }
    bool last;
    {
        std::unique_lock<std::shared_mutex> map(mapLock_);
        RemoveLocked(id);
        // Tells a handler still to come that head and tail were delivered or, for a write, that
        // the range was already dropped from the cache.
        r->collected = true;
        last = LetGo(r);
    }
    if (last) FreeRequest(r);
    if (bytes) *bytes = moved;
    return result;
}

// Asks wyx to stop the transfers and returns without waiting. The request stays in the map and
// still has to be collected with Wait.
vskResult ArchiveFileAccessor::Cancel(uint64_t id) {
    if (!instance_) return vskResult_InvalidParam;
    wyxRequestId loads[2] = {0, 0};
    wyxRequestId own = 0;
    {
        std::unique_lock<std::mutex> hold;
        // waitsFor and the waiting lists need the cache lock; without a cache there are no block
        // loads to look at.
        if (cache_) hold = std::unique_lock<std::mutex>(cache_->lock_);
        std::shared_lock<std::shared_mutex> map(mapLock_);
        auto* entry = requests_.Find(id);
        if (!entry) return vskResult_InvalidParam;
        ArchiveRequest* r = entry->value;
        int i = 0;
        for (ArchivePart* part : {&r->head, &r->tail}) {
            AlignedBuffer* b = part->waitsFor;
            // Cancels a block load only if no other request waits for it, as those that share the
            // block still need the data.
            if (b && b->waiting.size() == 1 && b->waiting[0] == id) loads[i] = b->loadId;
            ++i;
        }
        own = r->completed ? 0 : r->wyxId;
    }
    // The locks are released by now, so the handlers of a cancelled transfer are free to take
    // them.
    for (wyxRequestId load : loads)
        if (load) wyxCancel(instance_, load);
    if (own) wyxCancel(instance_, own);
    return vskResult_Success;
}

void ArchiveFileAccessor::InvalidateRange(ArchiveFile* file, uint64_t offset, uint32_t size) {
    if (!cache_ || !file) return;
    std::lock_guard<std::mutex> hold(cache_->lock_);
    for (uint32_t i = 0; i < cache_->count_; ++i) {
        AlignedBuffer& b = cache_->buffers_[i];
        if (!b.assigned || !SameFile(b, file)) continue;
        // Skips blocks that do not overlap the range. With blocks of 4096, a write of 100 bytes at
        // 5000 drops block 4096 and keeps block 8192, which starts behind its end at 5100.
        if (b.block >= offset + size || b.block + cache_->size_ <= offset) continue;
        if (b.loading) {
            b.stale = true;
        } else {
            ClearBuffer(&b);
        }
    }
}

// Stores a result that needs no transfer, so that Wait can return it under the given id. The
// callback is recorded but not called here. If the insert fails, the record is freed and the
// result is not kept.
void ArchiveFileAccessor::RecordCompleted(vskResult result, uint32_t bytes,
                                          ArchiveCompletionCallback callback, void* userData,
                                          uint64_t id) {
    ArchiveRequest* r = NewRequest();
    if (!r) return;
    r->id = id;
    r->completed = true;
    r->storedResult = result;
    r->storedBytes = bytes;
    r->callback = callback;
    r->userData = userData;
    std::unique_lock<std::shared_mutex> map(mapLock_);
    if (!requests_.Insert(id, r).entry) {
        map.unlock();
        FreeRequest(r);
    }
}

// Blocks until the map is empty. Entries leave it through Wait or a failed submission, so another
// thread has to collect the requests, including those from RecordCompleted. draining_ is set under
// the exclusive map lock, so the removal of the last entry cannot slip by unnoticed.
void ArchiveFileAccessor::Drain() {
    std::unique_lock<std::shared_mutex> map(mapLock_);
    if (requests_.Count() == 0) return;
    draining_ = true;
    map.unlock();
    drained_.Wait();
}

}  // namespace vsk
