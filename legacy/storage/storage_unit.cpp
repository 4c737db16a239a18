/*
 * Answers reads of a streamed file from its partial file and from downloads, and stores the
 * downloaded blocks in the background. FetchData walks the range run by run with FindMissing and
 * passes downloaded blocks in pool slots to QueueWrite; the tracker's Loop then has FlushQueue
 * write them. A queue entry holds its own slot reference, so a fetch can give up its own at once.
 * Code that holds both locks takes trackerLock before unitLock.
 */
#include "legacy/storage/storage_unit.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/file/file_errors.h"
#include "legacy/storage/download_stats.h"
#include "legacy/streaming/manifest.h"

namespace Korvalen::Storage {

namespace {

bool Fail(const char* what, uint64_t offset, uint64_t amount) {
    char text[256];
    std::snprintf(text, sizeof text, "%s - %s: offset %lld amount %lld",
                  "Korvalen::Storage::StorageUnit::FetchData", what, static_cast<long long>(offset),
                  static_cast<long long>(amount));
    Debug::PushError(kFetchErrorCode, text, kFetchErrorSource);
    return false;
}

}  // namespace

// A failure sticks: with two writes pending, a failed first one sets 5 and takes pending from 2 to
// 1; the second, though written, takes it to 0, keeps the 5 and sets the event.
void CompletionRecord::Complete(bool failed) {
    if (failed) status = 5;
    if (pending.fetch_sub(1) == 1) {
        // Written is not enough for status 1: the record's own range must be resident too. If it
        // is not, the status stays as it was, yet the event is set.
        if (status != 5 && unit && unit->IsResident(offset, length)) status = 1;
        event.Set();
    }
}

void CompletionRecord::Release() {
    if (references.fetch_sub(1) != 1) return;
    if (unit) unit->Release();
    delete this;
}

StorageUnit::~StorageUnit() {
    for (const QueuedWrite& write : writeQueue) {
        // Whoever waits on a dropped write is told of a failure instead of being left waiting.
        if (write.completion) write.completion->Complete(true);
        tracker->slotPool.ReleaseSlots(write.slots);
    }
}

void StorageUnit::Release() {
    // The count falls under the lock that GetOrCreateStorageUnit also takes, so that function
    // cannot hand out a unit whose count has reached 0. The lock belongs to the tracker and so
    // outlives the delete below.
    Lock::ScopedLock guard(tracker->trackerLock);
    if (references.fetch_sub(1) != 1) return;
    for (auto it = tracker->units.begin(); it != tracker->units.end(); ++it) {
        if (it->second == this) {
            tracker->units.erase(it);
            break;
        }
    }
    delete this;
}

bool StorageUnit::IsResident(int64_t offset, int64_t count) {
    return partialFile && partialFile->IsResident(offset, count);
}

bool StorageUnit::MarkNotResident(int64_t offset, int64_t count) {
    if (!partialFile) return false;
    // The tracker writes a unit's queue under the unit lock, so once the lock
    // is held no write of the range is under way, and none is left to set
    // its bits again after they are cleared.
    Lock::ScopedLock guard(unitLock);
    for (auto it = writeQueue.begin(); it != writeQueue.end();) {
        if (it->offset < offset + count && offset < it->offset + it->length) {
            if (it->completion) it->completion->Complete(true);
            tracker->slotPool.ReleaseSlots(it->slots);
            it = writeQueue.erase(it);
        } else {
            ++it;
        }
    }
    return partialFile->MarkNotResident(offset, count);
}

size_t StorageUnit::QueuedCount() {
    Lock::ScopedLock guard(unitLock);
    return writeQueue.size();
}

bool StorageUnit::FindMissing(int64_t offset, int64_t count, Span& span) {
    span = Span{offset, count, 0};
    if (!partialFile) return false;
    StorageSource* sources[2] = {partialFile.get(), cacheSource.get()};
    for (StorageSource* source : sources)
        if (source && source->TrimResidentPrefix(span)) break;
    for (StorageSource* source : sources)
        if (source) source->MeasureMissingPrefix(span);
    partialFile->AlignToBlocks(span);
    return span.offset + span.length >= offset + count;
}

bool StorageUnit::FetchData(uint64_t offset, uint64_t& count, void* destination) {
    if (!destination || size < 0 || offset >= static_cast<uint64_t>(size)) return false;
    count = std::min(count, static_cast<uint64_t>(size) - offset);
    if (!partialFile)
        return httpSource && httpSource->Read(destination, int64_t(offset), int64_t(count));

    auto* out = static_cast<uint8_t*>(destination);
    uint64_t delivered = 0;
    uint64_t left = count;
    uint64_t at = offset;
    // This empty run ends at -1, before any offset, so the first pass calls FindMissing.
    Span span{-1, 0, 0};
    SlotPool& pool = tracker->slotPool;
    while (left > 0) {
        if (int64_t(at) >= span.offset + span.length) FindMissing(int64_t(at), int64_t(left), span);
        uint64_t local = 0;
        // A run that starts past the current offset leaves resident bytes before it; an empty run
        // at the offset itself means that all the rest is resident.
        if (span.offset > int64_t(at))
            local = std::min(uint64_t(span.offset) - at, left);
        else if (span.offset == int64_t(at) && span.length == 0)
            local = left;
        if (local) {
            if (!partialFile->Read(out + delivered, int64_t(at), int64_t(local)))
                return Fail("fail to fetch local data", at, local);
            at += local;
            delivered += local;
            left -= local;
            continue;
        }
        const uint64_t want = std::min(left, uint64_t(span.offset + span.length) - at);
        // Part of a block is downloaded as the whole block, so that a whole block can be stored.
        // For offset 100 and count 50 the block is 0 to 16384, and 50 bytes are copied from buffer
        // + 100.
        if (at % blockSize != 0 || want < blockSize) {
            Span block{int64_t(at), 1, 0};
            partialFile->AlignToBlocks(block);
            const uint32_t slot = httpSource ? pool.AllocateBest(1) : 0;
            if (!slot) return Fail("fail to fetch remote unaligned data", at, want);
            uint8_t* buffer = pool.SlotBuffer(SlotPool::First(slot));
            if (!httpSource->Read(buffer, block.offset, block.length)) {
                pool.ReleaseSlots(slot);
                return Fail("fail to fetch remote unaligned data", at, want);
            }
            const uint64_t got = std::min(want, uint64_t(block.offset + block.length) - at);
            std::memcpy(out + delivered, buffer + (at - uint64_t(block.offset)), got);
            GetDownloadStats().Add(uint64_t(block.length));
            QueueWrite(nullptr, block.offset, block.length, slot);
            pool.ReleaseSlots(slot);
            at += got;
            delivered += got;
            left -= got;
            continue;
        }
        // Whole blocks go straight to the reader and the rest takes another pass. With 16384-byte
        // blocks, 40000 gives 32768 here and leaves 7232 for the slot path.
        const uint64_t len = want / blockSize * blockSize;
        if (!httpSource || !httpSource->Read(out + delivered, int64_t(at), int64_t(len)))
            return Fail("fail to fetch remote aligned data", at, len);
        const uint32_t slots = pool.AllocateExact(uint32_t((len + blockSize - 1) / blockSize));
        if (slots) {
            std::memcpy(pool.SlotBuffer(SlotPool::First(slots)), out + delivered, len);
            QueueWrite(nullptr, int64_t(at), int64_t(len), slots);
            pool.ReleaseSlots(slots);
        } else {
            // With no run of slots free, the reader's own thread does the disk write.
            partialFile->Write(out + delivered, int64_t(at), int64_t(len));
        }
        at += len;
        delivered += len;
        left -= len;
    }
    return true;
}

void StorageUnit::QueueWrite(CompletionRecord* completion, int64_t offset, int64_t length,
                             uint32_t slots) {
    const uint32_t descriptor =
        tracker->slotPool.AddRefSlots(SlotPool::First(slots), uint64_t(length));
    // Counted before the entry can be seen: were the write completed first, Complete would take
    // pending from 0 to -1 and not set the event.
    if (completion) completion->pending.fetch_add(1);
    {
        Lock::ScopedLock guard(unitLock);
        writeQueue.push_back(QueuedWrite{completion, descriptor, offset, length});
    }
    tracker->workEvent.Set();
    // The unit lock is released by now. Both calls take trackerLock, which Loop holds while it
    // takes unit locks, so the opposite order here could deadlock.
    if (!tracker->ThreadRunning() && !tracker->stop) tracker->StartThread();
}

bool StorageUnit::FlushQueue() {
    Lock::ScopedLock guard(unitLock);
    int64_t written = 0;
    // Tested before each write, so a turn can pass the limit by one write: after 64 blocks of
    // 16384 bytes, written is exactly 1048576 and a 65th still goes out.
    while (!writeQueue.empty() && written <= kFlushTurnBytes) {
        const QueuedWrite write = writeQueue.front();
        const bool ok =
            partialFile &&
            partialFile->Write(tracker->slotPool.SlotBuffer(SlotPool::First(write.slots)),
                               write.offset, write.length);
        written += write.length;
        if (write.completion) write.completion->Complete(!ok);
        tracker->slotPool.ReleaseSlots(write.slots);
        writeQueue.pop_front();
    }
    return writeQueue.empty();
}

StorageTracker::~StorageTracker() {
    Stop();
    PartialBlockTracker::ClearLeftovers();
    // Deleted whatever their counts, and not through Release, which would erase from the map
    // during this walk. The slot pool still exists here, as members go after this body.
    for (auto& [id, unit] : units) delete unit;
}

void StorageTracker::Stop() {
    Thread::ThreadRecord* record;
    {
        Lock::ScopedLock guard(trackerLock);
        stop = 1;
        workEvent.Set();
        record = thread;
        thread = nullptr;
    }
    if (record) {
        // Joined without the lock: Loop takes trackerLock in its turns and could not reach its end
        // otherwise.
        Thread::Join(record);
        Thread::Release(record);
    }
}

StorageUnit* StorageTracker::GetOrCreateStorageUnit(const char* path) {
    const int32_t id = Streaming::GetManifestInfo()->fileIds.GetId(path);
    Lock::ScopedLock guard(trackerLock);
    StorageUnit*& unit = units[id];
    if (unit)
        unit->AddRef();
    else
        unit = new StorageUnit(this);
    return unit;
}

StorageUnit* GetOrCreateStorageUnit(const char* path) {
    return Streaming::GetManifestInfo()->storageTracker.GetOrCreateStorageUnit(path);
}

bool StorageTracker::ThreadRunning() {
    Lock::ScopedLock guard(trackerLock);
    return thread != nullptr;
}

bool StorageTracker::StartThread() {
    Lock::ScopedLock guard(trackerLock);
    if (thread) return true;
    if (stop) return false;
    thread = Thread::Create("Streaming Storage Thread", &StorageTracker::Loop, this);
    return thread != nullptr;
}

int StorageTracker::Loop(void* self) {
    auto* tracker = static_cast<StorageTracker*>(self);
    while (!tracker->stop) {
        tracker->workEvent.Wait();
        while (!tracker->stop) {
            // Held for a whole turn, the lock keeps Release from destroying the unit being
            // written. It is let go between turns, and the search begins again at the lowest id.
            Lock::ScopedLock guard(tracker->trackerLock);
            bool worked = false;
            for (auto& [id, unit] : tracker->units) {
                if (unit->QueuedCount() == 0) continue;
                unit->FlushQueue();
                worked = true;
                break;
            }
            if (!worked) break;
        }
    }
    return 1;
}

}  // namespace Korvalen::Storage
