#include "quon/src/download/batch_download.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/zc/zc_hex.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/file_streamer/container_file_streamer.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"
#include "quon/src/ostrevin/ostrevin.h"
#include "quon/src/task_scheduler.h"

namespace {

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
    for (uint32_t i = 0; i < count_; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
        const int c = std::memcmp(archiveKeys_[a].bytes, archiveKeys_[b].bytes, 16);
        if (c != 0) return c < 0;
        return offsets_[a] < offsets_[b];
    });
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
        if (file.prepared == QUON_RESULT_SUCCESS) {
            // Container writes of a pass go out together at its end.
            if (quonContainerFileStreamer* streamer = file.streamer.Container())
                streamer->SetWriteGroup(&writeGroup_);
            continue;
        }
        fileCompletion_(user_, file.record, file.prepared);
        failed_.fetch_add(1);
        pending_.fetch_sub(1);
    }
    if (pending_.load() == 0) {
        PostAllFilesComplete();
        return;
    }
    request.cdnKey = archiveKey_;
    request.handler = this;
    request.offset = rangeStart_;
    request.size = static_cast<uint32_t>(length);
    request.kind = patch_ ? QUON_CDN_KIND_PATCH : QUON_CDN_KIND_DATA;
    instance->downloadQueue.Submit(&request);
}

bool quonBatchDownload::OnData(quonDownloadRequest* r, const void* data, uint32_t size) {
    if (r != &request) return false;
    if (size == 0) return true;
    const uint64_t start = request.offset + received_;
    received_ += size;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::unique_lock<std::mutex> hold(streamLock_);
    std::vector<uint8_t>& pass = filling_.bytes;
    if (pass.empty()) {
        filling_.start = start;
        if (pass.capacity() < spare_.capacity()) pass.swap(spare_);
        pass.reserve(kQuonBatchMostQueuedBytes + size);
    }
    const size_t at = pass.size();
    pass.insert(pass.end(), bytes, bytes + size);
    if (const quonCdnCipherKey* key = instance->downloadQueue.CipherKey())
        quonCdnCipherXor(pass.data() + at, size, start, *key, archiveKey_.bytes);
    if (!draining_) {
        draining_ = true;
        hold.unlock();
        Schedule();
        hold.lock();
    }
    // Back-pressure: the downloader's thread waits while the workers are
    // more than the bound behind.
    streamRoom_.wait(hold, [this] { return filling_.bytes.size() <= kQuonBatchMostQueuedBytes; });
    return true;
}

void quonBatchDownload::Dispatch(const Pass& pass) {
    const uint64_t chunkStart = pass.start;
    const uint64_t chunkEnd = pass.start + pass.bytes.size();
    // Files come in ascending offset order and passes in stream order, so
    // files that end before this pass are behind the cursor for good.
    while (cursor_ < files_.size() &&
           files_[cursor_].offset + files_[cursor_].encodedSize <= chunkStart)
        ++cursor_;
    dispatchFiles_.clear();
    for (uint32_t i = cursor_; i < files_.size(); ++i) {
        quonBatchFile& file = files_[i];
        if (file.offset >= chunkEnd) break;
        if (file.offset + file.encodedSize <= chunkStart) continue;
        if (file.prepared == QUON_RESULT_SUCCESS && file.streamer.Get() != nullptr)
            dispatchFiles_.push_back(i);
    }
    dispatching_ = &pass;
    // The last pass's writes go out (index 0, taken first) while this pass's
    // files are checked.
    writingSealed_ = writeGroup_.HasSealed();
    const uint32_t count = static_cast<uint32_t>(dispatchFiles_.size()) + (writingSealed_ ? 1 : 0);
    if (count > 1) {
        instance->downloadQueue.streamWorkers.ParallelFor(count, DispatchIndex, this);
    } else if (count == 1) {
        DispatchIndex(this, 0);
    }
    writeGroup_.ReportSealed();
    writeGroup_.Seal();
    dispatching_ = nullptr;
}

void quonBatchDownload::DispatchIndex(void* context, uint32_t index) {
    auto* self = static_cast<quonBatchDownload*>(context);
    if (!self->writingSealed_) return DispatchFile(self, index);
    if (index == 0) return self->writeGroup_.WriteSealed(self->instance->mainContainer);
    DispatchFile(self, index - 1);
}

void quonBatchDownload::DispatchFile(void* context, uint32_t index) {
    auto* self = static_cast<quonBatchDownload*>(context);
    quonBatchFile& file = self->files_[self->dispatchFiles_[index]];
    const Pass& pass = *self->dispatching_;
    const uint64_t passEnd = pass.start + pass.bytes.size();
    const uint64_t from = std::max(file.offset, pass.start);
    const uint64_t to = std::min(file.offset + file.encodedSize, passEnd);
    file.streamer.Get()->OnData(pass.bytes.data() + (from - pass.start),
                                static_cast<uint32_t>(to - from));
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
    // The files finish after the pieces still queued.
    endPending_ = true;
    if (draining_) return;
    draining_ = true;
    hold.unlock();
    Schedule();
}

void quonBatchDownload::Schedule() {
    if (!instance->downloadQueue.streamWorkers.Post(Drain, this)) Drain(this);
}

void quonBatchDownload::Drain(void* data) {
    auto* self = static_cast<quonBatchDownload*>(data);
    std::unique_lock<std::mutex> hold(self->streamLock_);
    for (;;) {
        if (!self->filling_.bytes.empty()) {
            // Everything received so far goes in one pass, while the
            // downloader fills the next one.
            Pass pass = std::move(self->filling_);
            self->filling_.bytes.clear();
            self->streamRoom_.notify_all();
            hold.unlock();
            self->Dispatch(pass);
            hold.lock();
            // The last pass's bytes are stored now; this pass's stay until
            // its writes go out.
            self->Recycle(std::move(self->sealedPass_.bytes));
            self->sealedPass_ = std::move(pass);
            continue;
        }
        if (self->writeGroup_.HasSealed()) {
            // No more bytes for now: the last pass's writes go out alone.
            hold.unlock();
            self->writeGroup_.WriteSealed(self->instance->mainContainer);
            self->writeGroup_.ReportSealed();
            hold.lock();
            self->Recycle(std::move(self->sealedPass_.bytes));
            continue;
        }
        self->draining_ = false;
        self->streamRoom_.notify_all();
        if (!self->endPending_) return;
        self->endPending_ = false;
        hold.unlock();
        // The last file's report may release this batch: nothing of it is
        // touched after FinishFiles.
        self->FinishFiles();
        return;
    }
}

void quonBatchDownload::Recycle(std::vector<uint8_t> bytes) {
    bytes.clear();
    if (bytes.capacity() > spare_.capacity()) spare_ = std::move(bytes);
}

void quonBatchDownload::FinishFiles() {
    // Each finished streamer reports through OnFileComplete on another
    // thread, and the last report releases the entries: the streamers are
    // collected first, and nothing of this batch is touched after the last
    // Finish.
    std::vector<quonFileStreamerBase*> streamers;
    streamers.reserve(files_.size());
    for (quonBatchFile& file : files_) {
        if (file.prepared != QUON_RESULT_SUCCESS) continue;
        if (quonFileStreamerBase* streamer = file.streamer.Get()) streamers.push_back(streamer);
    }
    for (quonFileStreamerBase* streamer : streamers) streamer->Finish();
}

void quonBatchDownload::WaitUntilIdle() {
    std::unique_lock<std::mutex> hold(streamLock_);
    streamRoom_.wait(hold, [this] { return !draining_; });
    filling_.bytes.clear();
    endPending_ = false;
}

void quonBatchDownload::OnFileComplete(void* entry, quonResult result, const quonSpan*, uint32_t,
                                       uint32_t) {
    auto* file = static_cast<quonBatchFile*>(entry);
    file->batch->FileDone(file, result);
}

void quonBatchDownload::FileDone(quonBatchFile* file, quonResult result) {
    if (result != QUON_RESULT_SUCCESS) {
        if (result == QUON_RESULT_DATA_ERROR) {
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
