/*
 * Takes requested keys out of a dynamic container and shrinks the archives they leave behind.
 * Start sorts the container's keys by archive; the caller then asks NextKey for a key, reads its
 * data and hands it back through ExtractKey, which deletes or shortens it. When the last requested
 * key of an archive comes back, the archive's number goes into a small backup list on disk and the
 * compactor rewrites the archive, so that a later run can repeat an interrupted rewrite.
 * Completions arrive on another thread, lower the shared counters and call the caller back, and
 * Finish waits for them before it rebuilds the free-space table. The extractor's lock may be held
 * while the compactor's lock is taken, but the compactor releases its own before it reports.
 */
#include "vesk/src/maintenance/extractor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <unordered_set>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "vesk/src/archive_file_accessor.h"
#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/dynamic_container.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/log.h"
#include "vesk/src/maintenance/compactor.h"

namespace {

// The size of one archive's offset range: offset & (kArchive - 1) is the position inside the
// archive, and the bits above it are the archive number.
constexpr uint64_t kArchive = uint64_t{1} << kVskArchiveBits;

std::string Hex(const uint8_t* key) {
    static const char digits[] = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 0; i < 16; ++i) {
        s[2 * i] = digits[key[i] >> 4];
        s[2 * i + 1] = digits[key[i] & 15];
    }
    return s;
}

// The lookup form of a key: its first 9 bytes as a binary string, with the length given because a
// byte may be zero. Two keys can share it, so code that needs the exact key compares the 16 bytes
// as well.
std::string Key9(const uint8_t* key) {
    return std::string(reinterpret_cast<const char*>(key), 9);
}

// Codes after which ExtractKey leaves the index alone. Other failures, such as 15, also stop
// NextKey from handing out keys, but keys already handed out are still processed.
bool Fatal(uint32_t code) {
    return code == 1 || code == 7 || code == 9 || code == 11 || code == 13 || code == 14;
}

// Extraction results: the stronger of the two codes.
uint32_t FoldExtract(uint32_t current, uint32_t next) {
    // The listed codes win in this order from either side: 7 and 9 give 9 whichever came first.
    // Next comes 15, and otherwise the newer code replaces the older. A next of 0 would therefore
    // erase a weaker failure, so callers pass failures only.
    for (uint32_t c : {9u, 8u, 7u, 14u, 20u})
        if (current == c || next == c) return c;
    if (current == 15 || next == 15) return 15;
    return next;
}

// Copied bytewise because the numbers in the backup file start at odd offsets (1, 5, 9) and are
// not aligned.
uint32_t Read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Write32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// The extractor whose completion callback runs on this thread.
thread_local const vskExtractor* tCallbackOf = nullptr;

}  // namespace

// "/data/c" and "/data/c/" both lead to "/data/c/.extract_bu", and a backslash at the end is
// turned into a slash. A null or empty directory gets no slash, so the name stays relative.
std::string vskExtractorBackupPath(const char* directory) {
    std::string path(directory ? directory : "");
    if (path.size() > 779) path.resize(779);
    if (!path.empty() && path.back() != '/') {
        if (path.back() == '\\')
            path.back() = '/';
        else
            path += '/';
    }
    path += ".extract_bu";
    std::vector<char> normal(path.size() + 8);
    zcPathNormalize(normal.data(), path.c_str());
    return normal.data();
}

// Looks for the file only; whether it lists any archive is known after Open.
bool vskExtractorBackupExists(const char* directory) {
    return zcFileExists(vskExtractorBackupPath(directory).c_str());
}

// Maps the list into memory. Byte 0 is the version, bytes 1 to 4 the capacity, bytes 5 to 8 the
// count, and the archive numbers follow from byte 9 with 4 bytes each. A failure in any of the
// three steps closes everything again and leaves the list unopened.
vskResult vskExtractorBackupFile::Open(const std::string& path) {
    Close();
    path_ = path;
    // The list is the container's own business: only its owner reads it.
    int32_t error =
        zcFile::Open(&file_, path.c_str(), zcFile::kReadWriteOpenAlways, zcFile::kPrivate);
    const char* failure = "Failed to open extractor backup file %s. Error (%u): %s";
    // The steps run only while error is 0, so failure names the step that was tried last.
    if (error == 0) {
        error = file_.SetSize(kVskExtractBackupSize);
        failure = "Failed to resize extractor backup file %s. Error (%u): %s";
    }
    if (error == 0) {
        error = mapping_.Map(&file_, kVskExtractBackupSize);
        failure = "Failed to bind extractor backup file %s. Error (%u): %s";
    }
    if (error != 0) {
        vskLog(4, failure, path.c_str(), static_cast<uint32_t>(error),
               vskErrorText(static_cast<uint32_t>(error)).c_str());
        Close();
        return vskResult_IOError;
    }
    view_ = static_cast<uint8_t*>(mapping_.view);
    // The file is outside input: a foreign version or a count beyond the
    // list's room resets it, and numbers outside the archive range go.
    if (view_[0] != 1 || Read32(view_ + 5) > kVskExtractBackupCapacity) {
        std::memset(view_, 0, kVskExtractBackupSize);
        view_[0] = 1;
        Write32(view_ + 1, kVskExtractBackupCapacity);
        Write32(view_ + 5, 0);
    }
    // The stored capacity is not read anywhere here; it is simply brought up to date.
    Write32(view_ + 1, kVskExtractBackupCapacity);
    uint32_t count = Read32(view_ + 5);
    for (uint32_t i = 0; i < count;) {
        if (Read32(view_ + 9 + 4 * i) >= kVskMaxArchives) {
            // The last number fills the gap and i stays put, so the number moved in is checked as
            // well: 5, bad, 7 becomes 5, 7 with a count of 2.
            Write32(view_ + 9 + 4 * i, Read32(view_ + 9 + 4 * (count - 1)));
            --count;
        } else {
            ++i;
        }
    }
    Write32(view_ + 5, count);
    open_ = true;
    return vskResult_Success;
}

uint32_t vskExtractorBackupFile::Count() const {
    return open_ ? Read32(view_ + 5) : 0;
}

// Answers the full count even when out is smaller, so the caller has to clamp it before reading
// the array.
uint32_t vskExtractorBackupFile::GetArchives(uint32_t* out, uint32_t capacity) const {
    if (!open_) return 0;
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count && i < capacity; ++i) out[i] = Read32(view_ + 9 + 4 * i);
    return count;
}

// Does nothing when the list is not open, is full or already has the number. The extraction goes
// on in these cases, and an archive missing from the list cannot be recovered after an
// interruption.
void vskExtractorBackupFile::Add(uint32_t archive) {
    if (!open_) return;
    const uint32_t count = Count();
    if (count >= kVskExtractBackupCapacity) return;
    for (uint32_t i = 0; i < count; ++i)
        if (Read32(view_ + 9 + 4 * i) == archive) return;
    // The number is stored before the count that makes it visible; in the other order, an
    // interruption between the two could leave a count that covers an unwritten entry.
    Write32(view_ + 9 + 4 * count, archive);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Write32(view_ + 5, count + 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // On disk before the archive is rewritten; when it cannot be, an
    // interrupted rewrite of this archive is not recovered by the next run.
    const int32_t error = mapping_.Flush(0, 0);
    if (error != 0)
        vskLog(4, "Failed to flush extractor backup file %s. Error (%u): %s", path_.c_str(),
               static_cast<uint32_t>(error), vskErrorText(static_cast<uint32_t>(error)).c_str());
}

// Fills the gap with the last number, so the order of the list is not kept. There is no flush: a
// removed number that reappears after a crash costs at most another compaction of that archive.
void vskExtractorBackupFile::Remove(uint32_t archive) {
    if (!open_) return;
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count; ++i) {
        if (Read32(view_ + 9 + 4 * i) != archive) continue;
        Write32(view_ + 9 + 4 * i, Read32(view_ + 9 + 4 * (count - 1)));
        Write32(view_ + 5, count - 1);
        return;
    }
}

// The view goes before the file it belongs to. The path is kept, because Delete needs it after
// closing.
void vskExtractorBackupFile::Close() {
    mapping_.Unmap();
    view_ = nullptr;
    file_.Close();
    open_ = false;
}

void vskExtractorBackupFile::Delete() {
    Close();
    const uint32_t error = static_cast<uint32_t>(zcDeleteFile(path_.c_str()));
    // A file that is already gone counts as deleted.
    if (error != 0 && zcSystemErrorKindFromWin32(error) != zcSystemErrorKind_NotFound)
        vskLog(4, "Failed to delete extractor backup file %s. Error (%u): %s", path_.c_str(), error,
               vskErrorText(error).c_str());
}

// ---------------------------------------------------------------------------

vskExtractorCompactor::vskExtractorCompactor(vskDynamicContainer* container)
    : container_(container), mover_(container) {}

// Frees the tasks at rest. A task in flight is in neither place, so the last completion must have
// come back before this object is destroyed.
vskExtractorCompactor::~vskExtractorCompactor() {
    delete pending_;
    for (Task* t : pool_) delete t;
}

vskResult vskExtractorCompactor::Initialize(uint64_t memoryLimit, const uint8_t (*keys)[16],
                                            uint32_t keyCount, Finished finished, void* owner) {
    // Keeps the pointer and not a copy: the key array must stay where it is, because spans refer
    // to it by index until the last archive is done.
    keys_ = keys;
    keyCount_ = keyCount;
    finished_ = finished;
    owner_ = owner;
    algorithms_.clear();
    algorithms_.push_back(std::make_unique<vskDefrag>());
    return mover_.Initialize(false, memoryLimit, keys, keyCount);
}

// For an archive with nothing left but its segment header. The file goes before its keys; a stop
// in between leaves header keys without a file, which the full compaction drops in its scan.
vskResult vskExtractorCompactor::DeleteEmptyArchive(vskCompactionArchive* archive) {
    vskResult r = container_->storage->DeleteArchive(archive->archive);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to delete archive %u. Error(%u) : %s", archive->archive,
               static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    for (const vskArchiveSpan& s : archive->spans) {
        // Segment header keys live one table after their natural bucket.
        r = container_->index.DeleteKeys(keys_ + s.keyIndex, 1, 1);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to delete segment header key. Error(%u) : %s",
                   static_cast<uint32_t>(r), vskResultToString(r));
            // The file is already deleted, so a header key that stays behind no longer matches the
            // disk.
            return vskResult_NeedsRepair;
        }
    }
    return vskResult_NoWork;
}

// Takes an archive whose span list holds the keys that stay, the 16 segment header keys included.
// Success means that the outcome comes through the finished callback, possibly before this call
// returns. NoWork means that everything was done here and no callback follows. Any other answer is
// a failure without a callback.
vskResult vskExtractorCompactor::CompactArchive(vskCompactionArchive* archive) {
    std::unique_lock<std::mutex> hold(lock_);
    if (cancelled_) return vskResult_Canceled;
    vskResult r = container_->storage->GetArchiveSize(archive->archive, &archive->fileSize);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to query file size of segment %u. Error(%u) : %s", archive->archive,
               static_cast<uint32_t>(r), vskResultToString(r));
        return vskResult_IOError;
    }
    if (archive->fileSize < kVskSegmentHeaderSize || archive->spans.size() < 16) {
        vskLog(4, "Archive %u is missing segment header keys.", archive->archive);
        return vskResult_NeedsRepair;
    }
    // Once sorted, comparing neighbours finds an overlap: a span at 480 with 100 bytes ends at
    // 580, so a next one at 560 is an error and one at 580 is not.
    archive->SortSpans();
    for (size_t i = 1; i < archive->spans.size(); ++i) {
        const vskArchiveSpan& a = archive->spans[i - 1];
        const vskArchiveSpan& b = archive->spans[i];
        if (b.offset < a.End()) {
            vskLog(4, "Overlapping spans detected. | '%s':[%u, %u] | '%s':[%u, %u]",
                   Hex(keys_[a.keyIndex]).c_str(), a.offset, a.size, Hex(keys_[b.keyIndex]).c_str(),
                   b.offset, b.size);
            vskLog(4, "Archive %u has invalid spans.", archive->archive);
            return vskResult_NeedsRepair;
        }
    }
    r = vskCheckArchiveTail(container_, false, archive, keys_);
    if (r != vskResult_Success) return r;
    // Counted again because the tail check may have taken keys off the list.
    if (archive->spans.size() < 16) {
        vskLog(4, "Archive %u is missing segment header keys.", archive->archive);
        return vskResult_NeedsRepair;
    }
    // Only the segment header is left, so the whole file can go instead of being truncated.
    if (archive->spans.size() == 16) {
        if (archive->spans[15].End() == kVskSegmentHeaderSize) return DeleteEmptyArchive(archive);
        vskLog(4, "Archive %u has bad segment header.", archive->archive);
        return vskResult_NeedsRepair;
    }
    vskEvaluateCompaction(options, algorithms_, archive);
    if (archive->plan && !archive->plan->batches.empty() && archive->plan->spansMoved > 0) {
        archive->result = 0;
        queue_.push_back(archive);
        // Moves run for the head of the queue only. An archive that joins a longer queue is
        // started when those before it are finished.
        if (queue_.size() == 1) ScheduleMoves();
        // The first move may already have failed, which puts the archive on the finished list;
        // this call reports it and releases the lock.
        ReportFinished(hold);
        return vskResult_Success;
    }
    // Nothing has to move, so cutting the file behind the last data is the whole job.
    const uint64_t end = archive->plan ? archive->plan->newEnd : archive->DataEnd();
    r = container_->storage->SetArchiveSize(archive->archive, end);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to truncate Archive %u. Error(%u) : %s", archive->archive,
               static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    return vskResult_NoWork;
}

void vskExtractorCompactor::FinishHead() {
    finishedList_.push_back(queue_.front());
    queue_.erase(queue_.begin());
}

// Called with the lock held. Issues moves of the head archive until its plan has none to give or
// the mover has no slot; later completions call it again. If the head fails with nothing in
// flight, the loop goes on with the next archive.
void vskExtractorCompactor::ScheduleMoves() {
    while (!queue_.empty()) {
        vskCompactionArchive* head = queue_.front();
        // A move refused earlier comes first, because the plan has already given it out and would
        // not offer it again.
        Task* task = pending_;
        pending_ = nullptr;
        if (!task) {
            bool last = false;
            const vskCompactionMove* move = head->plan->NextMove(&last);
            if (!move) return;
            if (pool_.empty()) {
                task = new Task{this, move};
            } else {
                task = pool_.back();
                pool_.pop_back();
                *task = Task{this, move};
            }
        }
        ++inFlight_;
        // Spans are relative to the archive but the target is a container offset: archive 2 with
        // destination 480 gives 2 * 2^30 + 480 = 2147484128.
        vskResult r = mover_.Move(head->archive, task->move->spans.data(),
                                  static_cast<uint32_t>(task->move->spans.size()),
                                  (uint64_t{head->archive} << 30) + task->move->destination,
                                  OnMoveComplete, task);
        if (r == vskResult_Success) continue;
        --inFlight_;
        // Canceled from a mover that was not cancelled stands for a lack of slots, not for an end.
        if (r == vskResult_Canceled && !mover_.Cancelled()) {
            if (inFlight_ > 0) {
                pending_ = task;  // the next completion frees a slot
                return;
            }
            // No completion would ever retry it.
            r = vskResult_UnspecifiedError;
        }
        vskLog(4, "Failed to compact Archive %u. Error(%u) : %s", head->archive,
               static_cast<uint32_t>(r), vskResultToString(r));
        head->result = FoldExtract(head->result, r);
        pool_.push_back(task);
        // The failed archive has to stay at the head until its other moves are back; the last of
        // them finishes it.
        if (inFlight_ > 0) return;
        FinishHead();
    }
}

// Runs when the mover is done with a move. It returns the task to the pool, records the result for
// the head archive and either finishes it or issues further moves.
void vskExtractorCompactor::OnMoveComplete(void* userData, vskResult result, uint32_t) {
    Task* task = static_cast<Task*>(userData);
    vskExtractorCompactor* self = task->owner;
    std::unique_lock<std::mutex> hold(self->lock_);
    --self->inFlight_;
    self->pool_.push_back(task);
    if (self->queue_.empty()) return;
    vskCompactionArchive* head = self->queue_.front();
    if (result != vskResult_Success) {
        if (result != vskResult_Canceled)
            vskLog(4, "Failed to compact Archive %u. Error(%u) : %s", head->archive,
                   static_cast<uint32_t>(result), vskResultToString(result));
        head->result = FoldExtract(head->result, result);
    } else if (head->result == 0 && self->cancelled_) {
        head->result = vskResult_Canceled;
    }
    if (head->result != 0) {
        // Waits for the remaining moves, so that an archive is not reported while data is still
        // being written to it. No new moves are issued for it meanwhile.
        if (self->inFlight_ > 0) return;
        if (self->pending_) {
            // The move still waiting for a slot belongs to the failed archive and must not be
            // issued for the next one.
            self->pool_.push_back(self->pending_);
            self->pending_ = nullptr;
        }
        self->FinishHead();
    } else if (head->plan->CompleteMove() == vskCompactionPlan::Step::kDone) {
        self->FinishHead();
    }
    if (!self->cancelled_) self->ScheduleMoves();
    self->ReportFinished(hold);
}

// Releases the lock before truncating and reporting, since the receiver takes the extractor's lock
// and may come back with another archive to compact. The list is swapped out first, so each
// archive is reported once.
void vskExtractorCompactor::ReportFinished(std::unique_lock<std::mutex>& hold) {
    std::vector<vskCompactionArchive*> done;
    done.swap(finishedList_);
    hold.unlock();
    for (vskCompactionArchive* archive : done) {
        // Truncated only after a full success: a failed or cancelled plan can leave data beyond
        // newEnd, and cutting there would lose it.
        if (archive->result == 0) {
            const vskResult r =
                container_->storage->SetArchiveSize(archive->archive, archive->plan->newEnd);
            if (r != vskResult_Success) {
                vskLog(4, "Failed to truncate Archive %u. Error(%u) : %s", archive->archive,
                       static_cast<uint32_t>(r), vskResultToString(r));
                archive->result = r;
            }
        }
        finished_(owner_, archive);
    }
}

// Archives that wait behind the head are reported as Canceled at once. A head with moves in flight
// is left to its last completion, and CompactArchive refuses newcomers from here on.
void vskExtractorCompactor::Cancel() {
    std::unique_lock<std::mutex> hold(lock_);
    cancelled_ = true;
    while (queue_.size() > 1) {
        queue_.back()->result = vskResult_Canceled;
        finishedList_.push_back(queue_.back());
        queue_.pop_back();
    }
    // A head whose moves never started (no slot) would wait for nothing.
    if (!queue_.empty() && inFlight_ == 0) {
        if (pending_) {
            pool_.push_back(pending_);
            pending_ = nullptr;
        }
        queue_.front()->result = FoldExtract(queue_.front()->result, vskResult_Canceled);
        FinishHead();
    }
    ReportFinished(hold);
    // The lock is already free here, released by ReportFinished.
    mover_.Cancel();
}

// ---------------------------------------------------------------------------

vskExtractor::vskExtractor(vskDynamicContainer* container)
    : container_(container), compactor_(container) {
    // Remembers whether the read cache was in use, so that the destructor turns it on again only
    // if this object turned it off.
    vsk::AlignedBufferCache* cache =
        container->storage ? container->storage->Accessor().Cache() : nullptr;
    if (cache && !cache->disabled.load()) {
        container->storage->DropReadCache();
        droppedCache_ = true;
    }
}

vskExtractor::~vskExtractor() {
    if (droppedCache_) {
        if (vsk::AlignedBufferCache* cache = container_->storage->Accessor().Cache())
            cache->disabled = false;
    }
    // Closes without deleting, so an extractor that was not finished leaves its list for the next
    // run.
    backup_.Close();
}

void vskExtractor::Fold(uint32_t code) {
    result_ = FoldExtract(result_, code);
}

// Checks its arguments before it changes anything, then collects the mappings, opens the backup
// list, prepares the compactor and plans. The order matters: planning reads the list and may
// already start compactions.
vskResult vskExtractor::Start(const uint8_t (*keys)[16], uint32_t count, uint32_t maxOpenArchives,
                              uint32_t memoryLimit, vskExtractorCallback callback, void* userData) {
    std::unique_lock<std::mutex> hold(lock_);
    // Marks this thread as the lock's holder, so that a completion reported from inside this call
    // does not lock again. The release object is declared after hold and thus clears the mark
    // while the lock is still held.
    lockOwner_ = std::this_thread::get_id();
    struct Release {
        std::thread::id* owner;
        ~Release() { *owner = std::thread::id(); }
    } release{&lockOwner_};
    if (started_) {
        vskLog(4, "Cannot restart extractor.");
        return vskResult_Unsupported;
    }
    if (maxOpenArchives == 0) {
        vskLog(4, "Maximum duplicate size is too small for extraction.");
        return vskResult_InvalidParam;
    }
    if (memoryLimit < 268435456u) {
        vskLog(4, "Memory limit is too small for extraction.");
        return vskResult_InvalidParam;
    }
    if (count == 0 || !keys) {
        vskLog(4, "Extraction operation requires at least one key.");
        return vskResult_InvalidParam;
    }
    set_.reserve(std::max<uint32_t>(8, count));
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        std::memcpy(e.key.data(), keys[i], 16);
        // A second key with the same 9 bytes is ignored, so a key requested twice is handed out
        // once.
        set_.emplace(Key9(keys[i]), e);
    }
    maxOpen_ = maxOpenArchives;
    memoryLimit_ = memoryLimit;
    callback_ = callback;
    userData_ = userData;
    vskResult r = CollectKeyMappings();
    if (r != vskResult_Success) return r;
    r = backup_.Open(vskExtractorBackupPath(container_->index.Directory().c_str()));
    // Only a warning: the extraction runs without the list, and just the recovery after an
    // interruption is lost.
    if (r != vskResult_Success)
        vskLog(3, "Failed to setup extractor backup file. Error(%u) : %s", static_cast<uint32_t>(r),
               vskResultToString(r));
    r = compactor_.Initialize(memoryLimit_, reinterpret_cast<const uint8_t(*)[16]>(keys_.data()),
                              static_cast<uint32_t>(keys_.size()), OnArchiveCompacted, this);
    if (r != vskResult_Success) return r;
    PlanArchives();
    // Counts the first archive as open; NextKey adds one only when it moves on to another.
    ++open_;
    started_ = true;
    return vskResult_Success;
}

// Scans twice, first for the number of keys and then for their contents. Each mapping goes to the
// record of its archive, either as a requested key or as a span that has to survive the
// compaction.
vskResult vskExtractor::CollectKeyMappings() {
    vskContainerIndex& index = container_->index;
    uint32_t n = 0;
    vskResult r = index.ScanKeys(nullptr, nullptr, 0, &n, true);
    std::vector<vskSpan> spans;
    if (r == vskResult_Success) {
        keys_.assign(n, {});
        spans.assign(n, vskSpan{});
        uint32_t filled = 0;
        r = index.ScanKeys(reinterpret_cast<uint8_t(*)[16]>(keys_.data()), spans.data(), n, &filled,
                           true);
        n = std::min(n, filled);
    }
    if (r != vskResult_Success) {
        vskLog(4, "Failed to iterate key mappings for extraction. Error(%u) : %s",
               static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    keys_.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        // An offset of 2 * 2^30 + 480 belongs to archive 2, and its span is stored with the offset
        // 480.
        const uint32_t a = static_cast<uint32_t>(spans[i].offset >> 30);
        std::unique_ptr<Record>& slot = byArchive_[a];
        if (!slot) {
            slot = std::make_unique<Record>();
            slot->archive.archive = a;
            records_.push_back(slot.get());
        }
        auto it = set_.find(Key9(keys_[i].data()));
        // One mapping is taken for each requested key. Another with the same 9 bytes counts as
        // foreign data and is kept.
        if (it != set_.end() && it->second.record == nullptr) {
            it->second.record = slot.get();
            it->second.keyIndex = i;
            ++slot->extractionKeys;
            slot->extraction.push_back(it->second.key);  // the caller's whole key
        } else {
            ++slot->otherKeys;
            slot->archive.spans.push_back(
                {static_cast<uint32_t>(spans[i].offset & (kArchive - 1)), spans[i].size, i});
            slot->archive.usedBytes += spans[i].size;
        }
    }
    // Keys the container does not hold have nothing to hand out.
    for (auto it = set_.begin(); it != set_.end();)
        it = it->second.record ? std::next(it) : set_.erase(it);
    return vskResult_Success;
}

// Keeps the archives with requested keys and those that an earlier run left in the backup list;
// the others are dropped from the plan. Listed archives without requested keys are compacted right
// here.
void vskExtractor::PlanArchives() {
    std::vector<uint32_t> listed(kVskExtractBackupCapacity);
    const uint32_t n = backup_.GetArchives(listed.data(), kVskExtractBackupCapacity);
    const std::unordered_set<uint32_t> L(listed.begin(), listed.begin() + std::min(n, 1023u));
    for (size_t i = 0; i < records_.size();) {
        Record* r = records_[i];
        const bool inList = L.count(r->archive.archive) != 0;
        if (r->extractionKeys > 0) {
            // This archive will be compacted anyway, and ExtractKey lists it again just before
            // that.
            if (inList && backup_.IsOpen()) backup_.Remove(r->archive.archive);
            outstanding_ += r->extractionKeys;
            ++i;
        } else if (inList) {
            r->recovery = true;
            ++i;
        } else {
            // The last record takes the free place, so i must not advance. The sort below sets the
            // final order.
            records_[i] = records_.back();
            records_.pop_back();
        }
    }
    // Recovery archives come first, then the others from the highest archive number down.
    std::sort(records_.begin(), records_.end(), [](const Record* a, const Record* b) {
        if (a->recovery != b->recovery) return a->recovery;
        return a->archive.archive > b->archive.archive;
    });
    size_t recovery = 0;
    while (recovery < records_.size() && records_[recovery]->recovery) ++recovery;
    current_ = recovery;
    position_ = 0;
    for (size_t i = 0; i < recovery; ++i) {
        ++open_;
        // A recovery holds an open place while it runs. If it ended within the call, no completion
        // will give the place back, so it is returned here.
        if (!CompactArchive(records_[i])) --open_;
    }
}

// Hands out the requested keys archive by archive. Wait means ask again after the next completion
// callback or the next ExtractKey; Finished means that nothing more will come.
vskExtractor::Next vskExtractor::NextKey(uint8_t* key) {
    std::unique_lock<std::mutex> hold(lock_);
    // A failed extraction ends only once no compaction is in flight, so
    // that a caller finishing from the completion callback never waits for
    // a completion that must come through its own thread.
    if (result_ != 0 || records_.empty()) return inFlight_ > 0 ? Next::Wait : Next::Finished;
    if (records_.back()->recovery) return inFlight_ > 0 ? Next::Wait : Next::Finished;
    Record* r = current_ < records_.size() ? records_[current_] : nullptr;
    if (r && position_ < r->extraction.size()) {
        std::memcpy(key, r->extraction[position_++].data(), 16);
        return Next::Key;
    }
    // With a limit of 1, the next archive is not begun until the current one has been compacted
    // and its place returned.
    if (open_ >= maxOpen_) return Next::Wait;
    if (current_ + 1 < records_.size()) {
        ++current_;
        ++open_;
        // Index 0 exists, because an archive that is not a recovery is in the plan only if it has
        // at least one requested key.
        std::memcpy(key, records_[current_]->extraction[0].data(), 16);
        position_ = 1;
        return Next::Key;
    }
    return outstanding_ > 0 || inFlight_ > 0 ? Next::Wait : Next::Finished;
}

// A failure marks the record as not ok, and ExtractKey then leaves its archive uncompacted.
bool vskExtractor::DeleteKey(Record* record, const uint8_t* key, vskSpan* old) {
    const vskResult r = container_->index.DeleteKey(key, 0, old);
    if (r == vskResult_Success) return true;
    vskLog(4, "Failed to delete extracted key %s. Error(%u) : %s", Hex(key).c_str(),
           static_cast<uint32_t>(r), vskResultToString(r));
    Fold(r);
    record->ok = false;
    return false;
}

// Keeps the first n content bytes of a key by deleting its mapping and setting a shorter one at
// the same offset. A retain of 100 leaves 100 bytes plus the reconstruction header.
void vskExtractor::RetainKey(Record* record, const uint8_t* key, uint32_t keyIndex, uint32_t n) {
    vskContainerIndex& index = container_->index;
    // Keeping at least all of a key's data keeps it whole.
    vskSpan mapped{};
    if (index.GetKeyMapping(key, 0, &mapped) == vskResult_Success &&
        mapped.size >= kVskReconstructionHeaderSize)
        n = std::min(n, mapped.size - kVskReconstructionHeaderSize);
    if (index.QuerySpanResidency(key, vskSpan{kVskReconstructionHeaderSize, n, 0}) !=
        vskResult_Success) {
        vskLog(3, "Unable to retain non-resident data for key %s.", Hex(key).c_str());
        n = 0;
    }
    vskSpan old{};
    if (!DeleteKey(record, key, &old)) return;
    // With nothing to keep, the deletion above is already the complete result.
    if (n == 0 || old.size == 0 || (old.offset & (kArchive - 1)) <= kVskReconstructionHeaderSize)
        return;
    const uint32_t size = n + kVskReconstructionHeaderSize;
    const vskResult r = index.SetKeyMapping(key, vskSpan{old.offset, size, 0}, true);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to retain extracted key data %s. Error(%u) : %s", Hex(key).c_str(),
               static_cast<uint32_t>(r), vskResultToString(r));
        // After a lesser failure the key is simply gone, and its archive can still be compacted.
        if (Fatal(r)) {
            Fold(r);
            record->ok = false;
        }
        return;
    }
    // The compaction plans from this list alone; without the entry the retained bytes could be
    // overwritten or cut off.
    record->archive.spans.push_back(
        {static_cast<uint32_t>(old.offset & (kArchive - 1)), size, keyIndex});
    record->archive.usedBytes += size;
    // Remembers the retained key with the lowest offset, the one whose header WriteRetainedHeader
    // checks after the compaction.
    if (record->retainedSize == 0 || old.offset < record->retainedOffset) {
        std::memcpy(record->retainedKey.data(), key, 16);
        record->retainedOffset = old.offset;
        record->retainedSize = size;
    }
}

// Takes back a key from NextKey. A retain of 0 deletes it, a negative one keeps it whole and a
// positive one keeps that many content bytes. False means that the run has failed or that the
// archive closed without a compaction left running, so the caller must not wait for a callback.
bool vskExtractor::ExtractKey(const uint8_t* key, int64_t retain) {
    std::unique_lock<std::mutex> hold(lock_);
    lockOwner_ = std::this_thread::get_id();
    struct Release {
        std::thread::id* owner;
        ~Release() { *owner = std::thread::id(); }
    } release{&lockOwner_};
    auto it = set_.find(Key9(key));
    if (it == set_.end() || std::memcmp(it->second.key.data(), key, 16) != 0) {
        vskLog(4, "Unknown extraction key %s.", Hex(key).c_str());
        return true;
    }
    Record* record = it->second.record;
    const uint32_t keyIndex = static_cast<uint32_t>(it->second.keyIndex);
    // Erased at once, so a key handed back a second time is unknown and cannot lower the counters
    // twice.
    set_.erase(it);
    --record->extractionKeys;
    if (Fatal(result_)) {
        --outstanding_;
        return false;
    }
    if (retain == 0) {
        DeleteKey(record, key, nullptr);
    } else if (retain < 0) {
        vskSpan span{};
        const vskResult r = container_->index.GetKeyMapping(key, 0, &span);
        if (r == vskResult_Success) {
            record->archive.spans.push_back(
                {static_cast<uint32_t>(span.offset & (kArchive - 1)), span.size, keyIndex});
            record->archive.usedBytes += span.size;
        } else {
            vskLog(4, "Unable to retain data for key %s. Error(%u) :%s", Hex(key).c_str(),
                   static_cast<uint32_t>(r), vskResultToString(r));
            DeleteKey(record, key, nullptr);
        }
    } else {
        RetainKey(record, key, keyIndex,
                  static_cast<uint32_t>(std::min<int64_t>(retain, kVskMaxContentSize)));
    }
    if (record->extractionKeys == 0) {
        // Listed before the rewrite starts. If the record is not ok, the number stays in the list
        // and a later run picks the archive up.
        backup_.Add(record->archive.archive);
        if (!record->ok || !CompactArchive(record)) {
            --open_;
            --outstanding_;
            return false;
        }
    }
    --outstanding_;
    return true;
}

// Called with the lock held. True means that a completion will follow and settle the counters;
// false means that the archive is over, and the caller gives back its open place.
bool vskExtractor::CompactArchive(Record* record) {
    ++inFlight_;
    // Cleared first, so that an earlier archive that ended inline is not taken for this one.
    inlineDone_ = nullptr;
    const vskResult r = compactor_.CompactArchive(&record->archive);
    if (r == vskResult_NoWork) {
        WriteRetainedHeader(record);
        backup_.Remove(record->archive.archive);
        --inFlight_;
        return false;
    }
    if (r == vskResult_Success) {
        if (inlineDone_ != record) return true;
        // It ended while being started: already reported, no callback.
        inlineDone_ = nullptr;
        --inFlight_;
        return false;
    }
    // The number stays in the backup list, so the next run tries this archive again.
    Fold(r);
    --inFlight_;
    return false;
}

void vskExtractor::OnArchiveCompacted(void* owner, vskCompactionArchive* archive) {
    auto* self = static_cast<vskExtractor*>(owner);
    Record* record = self->byArchive_[archive->archive].get();
    if (self->LockedHere()) {
        // Reported from inside Start or ExtractKey, which hold the lock and
        // settle the counters themselves.
        if (archive->result != 0)
            self->Fold(archive->result);
        else
            self->backup_.Remove(archive->archive);
        self->WriteRetainedHeader(record);
        self->inlineDone_ = record;
        return;
    }
    std::unique_lock<std::mutex> hold(self->lock_);
    // Lowered before the callback, so that NextKey or Finish called from it already sees this
    // archive as done.
    --self->inFlight_;
    --self->open_;
    if (archive->result != 0)
        self->Fold(archive->result);
    else
        self->backup_.Remove(archive->archive);
    self->WriteRetainedHeader(record);
    if (!self->finishing_ && self->callback_) {
        // Counted so that a Finish on another thread waits for the callback to return. The lock is
        // open during the call because the callback may use the extractor, but it must not destroy
        // it: the lock is taken again afterwards.
        ++self->callbacksRunning_;
        hold.unlock();
        // The previous value is put back, so a callback nested in another extractor's callback
        // leaves the outer mark intact.
        const vskExtractor* outer = tCallbackOf;
        tCallbackOf = self;
        self->callback_(self->userData_);
        tCallbackOf = outer;
        hold.lock();
        --self->callbacksRunning_;
    }
    // Notified under the lock: a woken Finish may destroy the extractor.
    self->changed_.notify_all();
}

// Writes the header of the remembered retained key if the key still lies at its old offset,
// because its size has changed since the header on disk was written.
void vskExtractor::WriteRetainedHeader(Record* record) {
    if (record->retainedSize == 0) return;
    const uint8_t* key = record->retainedKey.data();
    vskSpan span{};
    const vskResult r = container_->index.GetKeyMapping(key, 0, &span);
    if (r != vskResult_Success || (span.offset & (kArchive - 1)) <= kVskReconstructionHeaderSize) {
        vskLog(4, "Failed to get allocated span for retained file '%s'. Error(%u) : %s",
               Hex(key).c_str(), static_cast<uint32_t>(r), vskResultToString(r));
        return;
    }
    if (span.offset != record->retainedOffset) return;  // moved: the mover wrote it
    uint8_t header[kVskReconstructionHeaderSize];
    vskWriteReconstructionHeader(header, key, span.offset, record->retainedSize, 0);
    const vskResult w = container_->storage->Write(header, span.offset, sizeof header);
    if (w != vskResult_Success)
        vskLog(4, "Failed to write reconstruction header for retained key '%s'. Error (%u): %s",
               Hex(key).c_str(), static_cast<uint32_t>(w), vskResultToString(w));
}

// Ends the extraction and answers the strongest failure. It waits until no compaction and no
// foreign callback is running, and a second call is refused.
vskResult vskExtractor::Finish(bool cancel) {
    std::unique_lock<std::mutex> hold(lock_);
    const bool inCallback = tCallbackOf == this;
    if (finishing_) return vskResult_InvalidParam;
    if (inCallback && inFlight_ > 0) {
        // Those compactions complete on this very thread.
        vskLog(4, "Cannot finish extraction from its callback while archives are compacting.");
        return vskResult_InvalidParam;
    }
    finishing_ = true;
    // Requested keys that were not handed back make the result Canceled, unless a failure is
    // already known.
    if (outstanding_ > 0 && result_ == 0) result_ = vskResult_Canceled;
    if (cancel) {
        // Cancel reports archives through OnArchiveCompacted, which takes this lock; holding it
        // here would block the thread on itself.
        hold.unlock();
        compactor_.Cancel();
        hold.lock();
    }
    // A Finish from inside the callback must not wait for that callback to return.
    const uint32_t own = inCallback ? 1 : 0;
    changed_.wait(hold, [&] { return inFlight_ == 0 && callbacksRunning_ <= own; });
    // Only now are the spans final; a table built while archives were still being moved would be
    // out of date.
    const vskResult r = container_->index.RebuildFreeSpace();
    if (r != vskResult_Success) {
        vskLog(4, "Failed to refresh FST, container may be corrupt. Eror(%u) : %s",
               static_cast<uint32_t>(r), vskResultToString(r));
        result_ = vskResult_NeedsRepair;
    }
    // A file that could not be opened may still list archives: it stays.
    if (backup_.IsOpen() && backup_.Count() == 0)
        backup_.Delete();
    else
        backup_.Close();
    return static_cast<vskResult>(result_);
}

vskResult vskCreateExtractor(vskDynamicContainer* container, vskExtractor** out) {
    *out = nullptr;
    if (!container) return vskResult_InvalidParam;
    // The extractor deletes keys and rewrites archives, so it asks for a container that nobody
    // else has open.
    if (container->openMode != vskDynamicOpenMode_ReadWriteExclusive) {
        vskLog(4, "Cannot create extractor for non-exclusive container.");
        return vskResult_Unsupported;
    }
    *out = new (std::nothrow) vskExtractor(container);
    return *out ? vskResult_Success : vskResult_UnspecifiedError;
}

// Accepts null. The destructor does not wait for compactions, so Finish has to come first once
// Start has succeeded.
void vskDestroyExtractor(vskExtractor* extractor) {
    delete extractor;
}
