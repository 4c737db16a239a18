#include "quon/src/download/batch_download.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/zc/zc_hex.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/file_streamer/container_file_streamer.h"
#include "quon/src/file_streamer/finish_batch.h"
#include "quon/src/file_streamer/loose_file_streamer.h"
#include "quon/src/instance.h"
#include "quon/src/key.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"
#include "quon/src/ostrevin/ostrevin.h"
#include "quon/src/task_scheduler.h"

namespace {

// Pieces a batch keeps for reuse (their buffers stay allocated); the rest
// are freed once streamed.
constexpr size_t kSparePieces = 4;

// Runs a task on the instance's scheduler, or in place when none takes it.
void PostOrRun(quonInstance* instance, quonTaskFunction task, void* data) {
    quonTaskScheduler* scheduler = instance ? instance->taskScheduler : nullptr;
    if (scheduler == nullptr || !scheduler->Post(task, data, 0)) task(data);
}

}  // namespace

quonCdnKeyLocations::quonCdnKeyLocations() : locations(quonGetTemporaryAllocator()) {}

// ---------------------------------------------------------------------------
// Batch lookup

quonCdnIndexBatchLookup::quonCdnIndexBatchLookup()
    : archiveKeys_(quonGetTemporaryAllocator()),
      offsets_(quonGetTemporaryAllocator()),
      order_(quonGetTemporaryAllocator()) {}

void quonCdnIndexBatchLookup::Reset() {
    archiveKeys_.Release();
    offsets_.Release();
    order_.Release();
    keys_ = nullptr;
    count_ = 0;
    request_ = quonCdnIndexBatchRequest();
}

void quonCdnIndexBatchLookup::Start(quonInstance* instance, const uint8_t* const* keys,
                                    uint32_t count, uint8_t patch,
                                    quonCdnBatchLookupCompletion completion, void* user) {
    keys_ = keys;
    count_ = count;
    completion_ = completion;
    user_ = user;
    if (!archiveKeys_.Resize(count) || !offsets_.Resize(count)) {
        GroupByArchive(QUON_RESULT_UNKNOWN_FAILURE);
        return;
    }
    request_ = quonCdnIndexBatchRequest();
    request_.count = count;
    request_.keyLength = 9;
    request_.patch = patch;
    request_.keys = keys;
    request_.archiveKeys = archiveKeys_.Data();
    request_.offsets = offsets_.Data();
    quonResult result = QUON_RESULT_SUCCESS;
    {
        quonCdnIndexSet& set = instance->cdnIndexSet;
        std::lock_guard<std::mutex> hold(set.lock);
        if (set.initialized) {
            result = set.LookupBatch(&request_);
        } else {
            // Without indices every file is kept whole under its own key.
            for (uint32_t i = 0; i < count; ++i) {
                std::memcpy(archiveKeys_[i].bytes, keys[i], 16);
                offsets_[i] = 0;
            }
        }
    }
    GroupByArchive(result);
}

void quonCdnIndexBatchLookup::GroupByArchive(quonResult result) {
    zcArray<quonCdnKeyLocations> groups(quonGetTemporaryAllocator());
    if (result != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to lookup CDN addresses for file set. Error(%u) : %s", result,
                 quonResultTextOr(result));
        completion_(user_, result, request_.patch, &groups);
        return;
    }
    if (!order_.Resize(count_)) {
        completion_(user_, QUON_RESULT_UNKNOWN_FAILURE, request_.patch, &groups);
        return;
    }
    // By archive, then offset: each sort entry holds its archive key as two
    // words and its offset, so a comparison neither calls out nor reaches
    // into the arrays.
    struct Place {
        quonKeyOrder archive;
        uint64_t offset;
    };
    std::vector<Place> places(count_);
    for (uint32_t i = 0; i < count_; ++i)
        places[i] = Place{quonKeyOrder::Of(archiveKeys_[i].bytes, 16, i), offsets_[i]};
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        if (const int c = CompareKeys(a.archive, b.archive); c != 0) return c < 0;
        if (a.offset != b.offset) return a.offset < b.offset;
        return a.archive.position < b.archive.position;
    });
    for (uint32_t i = 0; i < count_; ++i) order_[i] = places[i].archive.position;
    for (uint32_t i = 0; i < count_; ++i) {
        const uint32_t position = order_[i];
        const quonKey& archive = archiveKeys_[position];
        if (archive.IsZero()) {
            char hex[33];
            zcKeyToHexString(hex, keys_[position]);
            QUON_LOG(4, "Failed to find file %s in CDN Index.", hex);
            groups.Release();
            completion_(user_, QUON_RESULT_INVALID_PARAMETER, request_.patch, &groups);
            return;
        }
        if (groups.Empty() || groups[groups.Count() - 1].archiveKey != archive) {
            quonCdnKeyLocations next;
            next.archiveKey = archive;
            if (!groups.PushBack(std::move(next))) {
                groups.Release();
                completion_(user_, QUON_RESULT_UNKNOWN_FAILURE, request_.patch, &groups);
                return;
            }
        }
        quonCdnLocation location;
        location.position = position;
        location.offset = offsets_[position];
        if (!groups[groups.Count() - 1].locations.PushBack(location)) {
            groups.Release();
            completion_(user_, QUON_RESULT_UNKNOWN_FAILURE, request_.patch, &groups);
            return;
        }
    }
    completion_(user_, QUON_RESULT_SUCCESS, request_.patch, &groups);
}

// ---------------------------------------------------------------------------
// Batch download

quonBatchDownload::~quonBatchDownload() {
    if (request.IsLinked() && instance != nullptr) instance->downloadQueue.Cancel(&request);
    WaitUntilIdle();
    files_.clear();
}

void quonBatchDownload::Initialize(uint32_t batchId, const quonKey& archiveKey, uint8_t patch,
                                   uint32_t fileCount, quonBatchCompletion batchCompletion,
                                   quonBatchFileCompletion fileCompletion,
                                   quonBatchFileProgress progress, void* user) {
    WaitUntilIdle();
    batchId_ = batchId;
    archiveKey_ = archiveKey;
    patch_ = patch;
    batchCompletion_ = batchCompletion;
    fileCompletion_ = fileCompletion;
    progress_ = progress;
    user_ = user;
    for (quonBatchFile& file : files_) file.streamer.Clear();
    files_.resize(fileCount);
    for (quonBatchFile& file : files_) {
        file.batch = this;
        file.record = nullptr;
        file.prepared = QUON_RESULT_UNKNOWN_FAILURE;
        file.parts.clear();
        file.nextPart = 0;
        file.streaming = false;
    }
    fileCount_ = 0;
    cursor_ = 0;
    failed_ = 0;
    pending_ = 0;
    rangeStart_ = rangeEnd_ = 0;
    received_ = 0;
    request = quonDownloadRequest();
    serverId_ = UINT32_MAX;
    downloadResult_ = QUON_RESULT_SUCCESS;
}

quonBatchFile* quonBatchDownload::AddFile(const void* record, const quonKey& key,
                                          uint32_t encodedSize, uint64_t offset) {
    if (fileCount_ >= files_.size()) return nullptr;
    quonBatchFile& file = files_[fileCount_];
    if (fileCount_ == 0) rangeStart_ = offset;
    ++fileCount_;
    pending_.fetch_add(1);
    rangeEnd_ = offset + encodedSize;
    file.batch = this;
    file.record = record;
    file.key = key;
    file.encodedSize = encodedSize;
    file.offset = offset;
    file.prepared = QUON_RESULT_UNKNOWN_FAILURE;
    return &file;
}

void quonBatchDownload::Start() {
    // Entries that were never added count as not prepared as well.
    files_.resize(fileCount_);
    const uint64_t length = rangeEnd_ - rangeStart_;
    if (rangeEnd_ < rangeStart_ || length > kQuonBatchMaxRangeSize) {
        // A range no 32-bit request can ask for: every file fails instead of
        // a request for the wrong bytes.
        QUON_LOG(4, "Batch range {%llu, %llu} is too long for one request.",
                 static_cast<unsigned long long>(rangeStart_),
                 static_cast<unsigned long long>(rangeEnd_));
        for (quonBatchFile& file : files_) {
            if (file.prepared == QUON_RESULT_SUCCESS) file.streamer.Clear();
            file.prepared = QUON_RESULT_INVALID_PARAMETER;
        }
    }
    for (quonBatchFile& file : files_) {
        if (file.prepared == QUON_RESULT_SUCCESS) continue;
        fileCompletion_(user_, file.record, file.prepared);
        failed_.fetch_add(1);
        pending_.fetch_sub(1);
    }
    if (pending_.load() == 0) {
        PostAllFilesComplete();
        return;
    }
    // The stream workers run the tasks of earlier requests first.
    order_ = instance->downloadQueue.streamWorkers.NextOrder();
    request.cdnKey = archiveKey_;
    request.handler = this;
    request.offset = rangeStart_;
    request.size = static_cast<uint32_t>(length);
    request.kind = patch_ ? QUON_CDN_KIND_PATCH : QUON_CDN_KIND_DATA;
    instance->downloadQueue.Submit(&request);
}

// One received piece, shared by the files it covers: freed (kept for reuse)
// when the last of them took its part and its container writes are stored.
struct quonBatchPiece {
    std::vector<uint8_t> bytes;
    uint64_t start = 0;  // offset in the archive
    uint32_t users = 0;  // files that have yet to take their part
    quonHandleWriteGroup writes;
};

quonBatchPiece* quonBatchDownload::NewPiece() {
    if (sparePieces_.empty()) return new quonBatchPiece();
    quonBatchPiece* piece = sparePieces_.back().release();
    sparePieces_.pop_back();
    return piece;
}

bool quonBatchDownload::OnData(quonDownloadRequest* r, const void* data, uint32_t size) {
    if (r != &request) return false;
    if (size == 0) return true;
    const uint64_t start = request.offset + received_;
    received_ += size;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    quonBatchPiece* piece;
    {
        std::lock_guard<std::mutex> hold(streamLock_);
        piece = NewPiece();
    }
    // The piece is this thread's alone until it is handed out.
    piece->bytes.assign(bytes, bytes + size);
    piece->start = start;
    if (const quonCdnCipherKey* key = instance->downloadQueue.CipherKey())
        quonCdnCipherXor(piece->bytes.data(), size, start, *key, archiveKey_.bytes);
    std::vector<quonBatchFile*> starting;
    {
        std::lock_guard<std::mutex> hold(streamLock_);
        Distribute(piece, &starting);
    }
    for (quonBatchFile* file : starting) StartChain(file);
    // Back-pressure: while the workers are more than the bound behind, the
    // request is held, so that the downloader's thread goes on receiving the
    // other batches' bytes (blocking here would stall every transfer behind
    // the slowest file of this one). Beyond the larger bound, reached with a
    // downloader that cannot hold a transfer, the thread waits. The last
    // kQuonBatchUnheldTailBytes of a sized request are not held: curl then
    // often has the rest of the answer already, and a transfer paused and
    // resumed with its whole body in hand was reported done only at curl's
    // next one-second check (1 install in 8 took 0.85 s longer).
    std::unique_lock<std::mutex> hold(streamLock_);
    const bool ending = request.size != 0 && request.size - received_ <= kQuonBatchUnheldTailBytes;
    if (queuedBytes_ > kQuonBatchMostQueuedBytes && !ending)
        std::atomic_ref<uint8_t>(request.held).store(1, std::memory_order_release);
    streamRoom_.wait(hold, [this] { return queuedBytes_ <= kQuonBatchMostHeldBytes; });
    return true;
}

void quonBatchDownload::Distribute(quonBatchPiece* piece, std::vector<quonBatchFile*>* start) {
    const uint64_t pieceStart = piece->start;
    const uint64_t pieceEnd = piece->start + piece->bytes.size();
    // Files come in ascending offset order and pieces in stream order, so
    // files that end before this piece are behind the cursor for good.
    while (cursor_ < files_.size() &&
           files_[cursor_].offset + files_[cursor_].encodedSize <= pieceStart)
        ++cursor_;
    for (uint32_t i = cursor_; i < files_.size(); ++i) {
        quonBatchFile& file = files_[i];
        if (file.offset >= pieceEnd) break;
        if (file.offset + file.encodedSize <= pieceStart) continue;
        if (file.prepared != QUON_RESULT_SUCCESS || file.streamer.Get() == nullptr) continue;
        const uint64_t from = std::max(file.offset, pieceStart);
        const uint64_t to = std::min(file.offset + file.encodedSize, pieceEnd);
        file.parts.push_back(quonBatchFile::Part{piece, static_cast<uint32_t>(from - pieceStart),
                                                 static_cast<uint32_t>(to - from)});
        ++piece->users;
        if (!file.streaming) {
            file.streaming = true;
            ++tasks_;
            start->push_back(&file);
        }
    }
    if (piece->users == 0) {
        // Bytes between files: nobody takes them.
        ++pieces_;
        queuedBytes_ += piece->bytes.size();
        FreePiece(piece);
        return;
    }
    ++pieces_;
    queuedBytes_ += piece->bytes.size();
}

void quonBatchDownload::StartChain(quonBatchFile* file) {
    if (!instance->downloadQueue.streamWorkers.Post(RunChain, file, order_)) RunChain(file);
}

void quonBatchDownload::RunChain(void* entry) {
    auto* file = static_cast<quonBatchFile*>(entry);
    quonBatchDownload* self = file->batch;
    quonFileStreamerBase* streamer = file->streamer.Get();
    quonContainerFileStreamer* container = file->streamer.Container();
    std::unique_lock<std::mutex> hold(self->streamLock_);
    while (file->nextPart < file->parts.size()) {
        const quonBatchFile::Part part = file->parts[file->nextPart++];
        hold.unlock();
        // Container writes go out with the piece's other writes.
        if (container != nullptr) container->SetWriteGroup(&part.piece->writes);
        streamer->OnData(part.piece->bytes.data() + part.from, part.size);
        if (container != nullptr) container->SetWriteGroup(nullptr);
        hold.lock();
        self->ReleasePiece(part.piece, hold);
    }
    file->parts.clear();
    file->nextPart = 0;
    file->streaming = false;
    --self->tasks_;
    const bool end = self->TakeEnd();
    self->streamRoom_.notify_all();
    hold.unlock();
    // The last file's report may release this batch: nothing of it is
    // touched after FinishFiles.
    if (end) self->FinishFiles();
}

void quonBatchDownload::ReleasePiece(quonBatchPiece* piece, std::unique_lock<std::mutex>& hold) {
    if (--piece->users != 0) return;
    piece->writes.Seal();
    if (!piece->writes.HasSealed()) return FreePiece(piece);
    // A file's handle (its header, its place) changes as its writes are
    // stored: one thread at a time stores the pieces that are ready, all
    // that wait in one gathered call, while the others go on streaming.
    storing_.push_back(piece);
    if (storer_) return;
    storer_ = true;
    std::vector<quonBatchPiece*> pieces;
    std::vector<quonHandleWriteGroup*> groups;
    while (!storing_.empty()) {
        pieces.swap(storing_);
        groups.clear();
        for (quonBatchPiece* p : pieces) groups.push_back(&p->writes);
        hold.unlock();
        quonHandleWriteGroup::WriteSealedTogether(groups.data(), groups.size(),
                                                  instance->mainContainer);
        hold.lock();
        for (quonBatchPiece* p : pieces) {
            p->writes.TakeSealedFailures(&failedWrites_);
            FreePiece(p);
        }
        pieces.clear();
    }
    storer_ = false;
}

void quonBatchDownload::FreePiece(quonBatchPiece* piece) {
    queuedBytes_ -= piece->bytes.size();
    --pieces_;
    if (queuedBytes_ <= kQuonBatchMostQueuedBytes &&
        std::atomic_ref<uint8_t>(request.held).load(std::memory_order_relaxed) != 0) {
        std::atomic_ref<uint8_t>(request.held).store(0, std::memory_order_release);
        if (request.queue != nullptr)
            if (quonDownloader* downloader = request.queue->Downloader())
                downloader->Resume(&request);
    }
    if (sparePieces_.size() < kSparePieces) {
        piece->bytes.clear();
        sparePieces_.emplace_back(piece);
    } else {
        delete piece;
    }
    streamRoom_.notify_all();
}

bool quonBatchDownload::TakeEnd() {
    if (!endPending_ || pieces_ != 0 || tasks_ != 0) return false;
    endPending_ = false;
    return true;
}

void quonBatchDownload::OnComplete(quonDownloadRequest* r, int32_t status) {
    if (r != &request) return;
    const quonResult result = quonResultFromHttpStatus(status);
    if (result != QUON_RESULT_SUCCESS && result != QUON_RESULT_CANCELLED) {
        QUON_LOG(4,
                 "Failed to download file data, some files may be truncated. HTTP Response (%d) | "
                 "Error (%u): %s",
                 status, result, quonResultTextOr(result));
    }
    std::unique_lock<std::mutex> hold(streamLock_);
    downloadResult_ = result;
    serverId_ = request.serverId;
    // The files finish after the pieces still queued: the last chain
    // finishes them, or a task of its own when none is left.
    endPending_ = true;
    if (pieces_ != 0 || tasks_ != 0) return;
    ++tasks_;
    hold.unlock();
    if (!instance->downloadQueue.streamWorkers.Post(RunEnd, this, order_)) RunEnd(this);
}

void quonBatchDownload::RunEnd(void* data) {
    auto* self = static_cast<quonBatchDownload*>(data);
    std::unique_lock<std::mutex> hold(self->streamLock_);
    --self->tasks_;
    const bool end = self->TakeEnd();
    self->streamRoom_.notify_all();
    hold.unlock();
    if (end) self->FinishFiles();
}

void quonBatchDownload::FinishFiles() {
    // Each finished streamer reports through OnFileComplete on another
    // thread, and the last report releases the entries: the streamers are
    // collected first, and nothing of this batch is touched after the last
    // Finish. No streamer is fed any more, so the failed container writes
    // reach theirs now.
    std::vector<quonHandleWriteFailure> failures;
    failures.swap(failedWrites_);
    for (const quonHandleWriteFailure& failure : failures) failure.Report();
    std::vector<quonFileStreamerBase*> streamers;
    streamers.reserve(files_.size());
    for (quonBatchFile& file : files_) {
        if (file.prepared != QUON_RESULT_SUCCESS) continue;
        if (quonFileStreamerBase* streamer = file.streamer.Get()) streamers.push_back(streamer);
    }
    // Finishing a loose file checks it and moves it into place: the
    // streamers finish side by side on the stream workers, a few at a time
    // in one finish batch, which records their files resident together and
    // then posts their completions.
    quonStreamWorkers& workers = instance->downloadQueue.streamWorkers;
    for (size_t first = 0; first < streamers.size(); first += kFinishedTogether) {
        const size_t end = std::min(streamers.size(), first + kFinishedTogether);
        auto* group = new std::vector<quonFileStreamerBase*>(streamers.begin() + first,
                                                             streamers.begin() + end);
        if (!workers.Post(FinishStreamers, group, order_)) FinishStreamers(group);
    }
}

void quonBatchDownload::FinishStreamers(void* group) {
    std::unique_ptr<std::vector<quonFileStreamerBase*>> streamers(
        static_cast<std::vector<quonFileStreamerBase*>*>(group));
    quonFinishBatch::StoreHeaders(streamers->data(), streamers->size());
    quonFinishBatch batch;
    for (quonFileStreamerBase* streamer : *streamers) streamer->Finish();
}

void quonBatchDownload::WaitUntilIdle() {
    std::unique_lock<std::mutex> hold(streamLock_);
    streamRoom_.wait(hold, [this] { return pieces_ == 0 && tasks_ == 0; });
    endPending_ = false;
    failedWrites_.clear();
}

void quonBatchDownload::OnFileComplete(void* entry, quonResult result, const quonSpan*, uint32_t,
                                       uint32_t) {
    auto* file = static_cast<quonBatchFile*>(entry);
    file->batch->FileDone(file, result);
}

void quonBatchDownload::FileDone(quonBatchFile* file, quonResult result) {
    if (result != QUON_RESULT_SUCCESS) {
        // A file that came whole and good but could not be finished here is
        // no fault of the server's.
        const quonLooseFileStreamer* loose = file->streamer.Loose();
        if (result == QUON_RESULT_DATA_ERROR && !(loose && loose->FileFinishFailed())) {
            if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
                resolver->ReportBadData(serverId_, file->key);
        }
        result = quonMergeResults(downloadResult_, result);
        failed_.fetch_add(1);
    }
    fileCompletion_(user_, file->record, result);
    if (pending_.fetch_sub(1) == 1) PostAllFilesComplete();
}

void quonBatchDownload::OnFileProgress(void* entry, uint64_t done, uint64_t total, uint64_t done2,
                                       uint64_t total2) {
    auto* file = static_cast<quonBatchFile*>(entry);
    quonBatchDownload* self = file->batch;
    if (self->progress_ == nullptr) return;
    std::lock_guard<std::mutex> hold(self->progressLock_);
    quonBatchProgress progress;
    progress.done = done;
    progress.total = total;
    progress.done2 = done2;
    progress.total2 = total2;
    self->progress_(self->user_, file->record, &progress);
}

void quonBatchDownload::PostAllFilesComplete() {
    PostOrRun(instance, OnAllFilesComplete, this);
}

void quonBatchDownload::OnAllFilesComplete(void* data) {
    auto* self = static_cast<quonBatchDownload*>(data);
    const uint32_t files = static_cast<uint32_t>(self->files_.size());
    for (quonBatchFile& file : self->files_) file.streamer.Clear();
    self->files_.clear();
    self->fileCount_ = 0;
    self->batchCompletion_(self->user_, self->batchId_, self->failed_.load(), files);
}

// ---------------------------------------------------------------------------
// Slot arrays

namespace {

struct alignas(alignof(quonBatchDownload)) ArrayPrefix {
    uint32_t count;
};

}  // namespace

quonBatchDownload* quonNewBatchDownloadArray(quonInstance* instance, uint32_t count) {
    const size_t size = sizeof(ArrayPrefix) + size_t{count} * sizeof(quonBatchDownload);
    void* block = quonGetTemporaryAllocator()->Allocate(size, alignof(ArrayPrefix));
    if (block == nullptr) return nullptr;
    auto* prefix = new (block) ArrayPrefix{count};
    auto* array = reinterpret_cast<quonBatchDownload*>(prefix + 1);
    for (uint32_t i = 0; i < count; ++i) {
        new (&array[i]) quonBatchDownload();
        array[i].instance = instance;
    }
    return array;
}

uint32_t quonBatchDownloadArrayCount(const quonBatchDownload* array) {
    if (array == nullptr) return 0;
    return (reinterpret_cast<const ArrayPrefix*>(array) - 1)->count;
}

void quonDeleteBatchDownloadArray(quonBatchDownload* array) {
    if (array == nullptr) return;
    auto* prefix = reinterpret_cast<ArrayPrefix*>(array) - 1;
    for (uint32_t i = 0; i < prefix->count; ++i) array[i].~quonBatchDownload();
    quonGetTemporaryAllocator()->Free(prefix);
}
