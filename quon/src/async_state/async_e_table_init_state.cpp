/*
 * Loads an encoding table in stages that write straight into the caller's table. Start queues the
 * header read; the parsed header gives the lengths of five regions, five parallel reads fill their
 * buffers, and the contents are checked last. Each read is a child operation that holds one
 * reference on this state, and its completion goes through ReadEnded, which queues the next stage
 * once no read is outstanding. Failures gather in storedResult, and Finish puts off the completion
 * until the last running read has ended.
 */
#include "quon/src/async_state/async_e_table_init_state.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "quon/src/file_descriptor.h"
#include "quon/src/instance.h"

#define QUON_ETABLE_LOG(...)                                                                 \
    zcLogChannelPrintf("quon", 4, "quon/src/async_state/async_e_table_init_state", __LINE__, \
                       __VA_ARGS__)

namespace {}  // namespace

void quonAsyncETableInitState::Start(const quonFileInfo& info, quonEncodingTable* table) {
    info_ = info;
    // The table is kept as a bare pointer and filled in place, so the caller must keep it alive
    // until the state completes.
    table_ = table;
    readOptions = 0;
    if (table_ == nullptr) {
        storedResult = QUON_RESULT_INVALID_PARAMETER;
        return QueueStage(kStageFinish);
    }
    table_->Reset();
    QueueStage(kStageReadHeader);
}

quonFileTarget quonAsyncETableInitState::Target() const {
    return quonTargetOfInfo(info_);
}

// The parameter hides the member of the same name. It is set only while nextStage still names one
// of the two waiting stages, so a read that completed inside the launch leaves it false and the
// queued stage can run. An unknown stage fails.
quonResult quonAsyncETableInitState::RunStage(uint32_t stage, bool* pending) {
    quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    switch (stage) {
        case kStageReadHeader:
            r = ReadHeader();
            break;
        case kStageHeaderRead:
            r = HeaderRead();
            break;
        case kStageReadData:
            r = ReadData();
            break;
        case kStageDataRead:
            r = DataRead();
            break;
        case kStageCheck:
            r = Check();
            break;
        default:
            break;
    }
    // A completion may have run inside the stage already and queued what follows.
    *pending = r == QUON_RESULT_SUCCESS &&
               (nextStage == kStageHeaderReading || nextStage == kStageDataReading);
    return r;
}

// Takes a reference for the completion before launching, and drops it again when the launch fails,
// since no completion will come. A failed read keeps opId 0, so it counts neither as outstanding
// nor as a result to collect. With start false the read is only prepared, and ReadData sets it
// going later.
quonResult quonAsyncETableInitState::LaunchRead(Read* read, void* buffer, uint32_t offset,
                                                uint32_t size, bool start) {
    read->owner = this;
    AddRef();  // the read's completion
    auto launched = instance->registry.Launch<quonAsyncFileReadState>(OnReadComplete, read);
    if (!launched.object) {
        Release();
        read->done = read->collected = true;
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    read->opId = launched.object->opId;
    if (!start) {
        read->state = launched.object;
        read->state->AddRef();  // held until the read is started
    }
    launched.object->Setup(Target(), buffer, offset, size, readOptions, !start);
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncETableInitState::ReadHeader() {
    if (info_.contentSize == 0) return QUON_RESULT_INVALID_PARAMETER;
    // Set before the launch, because the read may complete inside it and queue the next stage;
    // setting it afterwards would overwrite that.
    nextStage = kStageHeaderReading;
    return LaunchRead(&headerRead_, header_, 0, kQuonEncodingTableHeaderSize, true);
}

quonResult quonAsyncETableInitState::HeaderRead() {
    uint32_t bytes = 0;
    const quonResult r = quonGetAsyncOpResult(instance, &bytes, headerRead_.opId);
    headerRead_.collected = true;
    headerRead_.opId = 0;
    // A file shorter than the header reads as truncated: that is the byte
    // count's failure, not the read's.
    if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_TRUNCATED) {
        if (r != QUON_RESULT_CANCELLED)
            QUON_ETABLE_LOG("Failed to read encoding table header. Error (%u): %s", unsigned(r),
                            quonResultTextOr(r));
        return quonMergeResults(storedResult, r);
    }
    // A 15-byte file arrives here with bytes at 15 instead of 22 and is reported as truncated.
    if (bytes != kQuonEncodingTableHeaderSize) {
        QUON_ETABLE_LOG("Truncated read for encoding table header.");
        return quonMergeResults(storedResult, QUON_RESULT_TRUNCATED);
    }
    const quonResult parsed = table_->ParseHeader(header_);
    if (parsed != QUON_RESULT_SUCCESS) {
        QUON_ETABLE_LOG("Failed to parse encoding table header. Error (%u): %s", unsigned(parsed),
                        quonResultTextOr(parsed));
        return quonMergeResults(storedResult, QUON_RESULT_TRUNCATED);
    }
    nextStage = kStageReadData;
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncETableInitState::ReadData() {
    uint64_t lengths[5];
    table_->RegionLengths(lengths);
    // The regions must lie inside the file: a header that claims more than
    // the file holds is refused before anything is allocated for it.
    uint64_t total = kQuonEncodingTableHeaderSize;
    for (uint64_t l : lengths) total += l;
    if (total > info_.contentSize) {
        QUON_ETABLE_LOG("Encoding table is truncated. Expected %llu bytes, but got %u.",
                        static_cast<unsigned long long>(total), info_.contentSize);
        return quonMergeResults(storedResult, QUON_RESULT_TRUNCATED);
    }
    std::vector<uint8_t>* regions[5] = {&table_->eSpecBlock, &table_->cePageIndex, &table_->cePages,
                                        &table_->esPageIndex, &table_->esPages};
    // Each launched read keeps a pointer to its element as callback data, so the vector must not
    // grow or move while reads run.
    reads_.assign(5, Read());
    // The regions follow the header without gaps: lengths of 100, 32 and 500 start at offsets 22,
    // 122 and 154.
    uint32_t offset = kQuonEncodingTableHeaderSize;
    quonResult r = QUON_RESULT_SUCCESS;
    for (int i = 0; i < 5; ++i) {
        const uint32_t length = static_cast<uint32_t>(lengths[i]);
        // The buffer gets its final size before its address is handed to the read; resizing it
        // later would leave the read writing to freed memory.
        regions[i]->assign(length, 0);
        if (r == QUON_RESULT_SUCCESS)
            r = LaunchRead(&reads_[i], regions[i]->data(), offset, length, false);
        offset += length;
    }
    nextStage = kStageDataReading;
    // The reads enter the read queue together.
    instance->readQueue.BeginBatch();
    for (Read& read : reads_) {
        quonAsyncFileReadState* state = read.state;
        if (state == nullptr) continue;
        // Cleared before the read is finished or started, since either may run its completion at
        // once; the local pointer still owns the reference released below.
        read.state = nullptr;
        {
            quonAsyncStateHold held(state);
            if (state->preparedResult != QUON_RESULT_SUCCESS) {
                state->Finish(state->preparedResult);
            } else if (r != QUON_RESULT_SUCCESS) {
                state->Finish(QUON_RESULT_CANCELLED);  // a sibling could not be launched
            } else {
                state->PlanRead();
            }
        }
        state->Release();  // held until started
    }
    instance->readQueue.EndBatch();
    if (r != QUON_RESULT_SUCCESS) {
        storedResult = quonMergeResults(storedResult, r);
        // Finish settles the outcome itself, at once or when the last read ends, so the stage then
        // reports success instead of failing a second time.
        Finish(storedResult);
    }
    return QUON_RESULT_SUCCESS;
}

void quonAsyncETableInitState::OnReadComplete(void* user, quonInstance*, uint64_t) {
    Read* read = static_cast<Read*>(user);
    quonAsyncETableInitState* self = read->owner;
    {
        quonAsyncStateHold held(self);
        self->ReadEnded(read);
    }
    self->Release();  // the read's completion
}

// Called once for each read that ends. While a sibling still runs it only marks the read; the last
// one picks the next stage: the finish if one is waiting, the header's parsing, or the collection
// of the data reads.
void quonAsyncETableInitState::ReadEnded(Read* read) {
    read->done = true;
    if (!pending) return;
    if (ReadsOutstanding()) return;
    if (finishing_) return QueueStage(kStageFinish);
    if (read == &headerRead_) return QueueStage(kStageHeaderRead);
    QueueStage(kStageDataRead);
}

bool quonAsyncETableInitState::ReadsOutstanding() const {
    if (headerRead_.opId && !headerRead_.done) return true;
    for (const Read& read : reads_)
        if (read.opId && !read.done) return true;
    return false;
}

// Clearing opId after a result is fetched keeps each result from being fetched twice, as both
// DataRead and Finish come through here.
void quonAsyncETableInitState::CollectReads() {
    if (headerRead_.opId && headerRead_.done && !headerRead_.collected) {
        const quonResult r = quonGetAsyncOpResult(instance, nullptr, headerRead_.opId);
        headerRead_.collected = true;
        headerRead_.opId = 0;
        if (r != QUON_RESULT_SUCCESS) storedResult = quonMergeResults(storedResult, r);
    }
    for (Read& read : reads_) {
        if (!read.opId || !read.done || read.collected) continue;
        const quonResult r = quonGetAsyncOpResult(instance, nullptr, read.opId);
        read.collected = true;
        read.opId = 0;
        if (r == QUON_RESULT_SUCCESS) continue;
        QUON_ETABLE_LOG("Failed to read encoding table data. Error(%u) : %s", unsigned(r),
                        quonResultTextOr(r));
        storedResult = quonMergeResults(storedResult, r);
    }
}

quonResult quonAsyncETableInitState::DataRead() {
    CollectReads();
    if (storedResult != QUON_RESULT_SUCCESS) return storedResult;
    nextStage = kStageCheck;
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncETableInitState::Check() {
    quonResult r = table_->ParseESpecTable();
    if (r == QUON_RESULT_SUCCESS) r = table_->CheckPageEntries();
    if (r != QUON_RESULT_SUCCESS) return quonMergeResults(storedResult, QUON_RESULT_DATA_ERROR);
    nextStage = kStageDone;
    return QUON_RESULT_SUCCESS;
}

// May run twice. With reads still running it records the result, asks them to stop and returns;
// the last ReadEnded then queues the finish stage, and the second pass finds nothing outstanding
// and completes.
void quonAsyncETableInitState::Finish(quonResult r) {
    if (!pending) return;
    CollectReads();
    if (r != QUON_RESULT_SUCCESS) storedResult = quonMergeResults(storedResult, r);
    if (ReadsOutstanding()) {
        // Cancelled or failed while reads run: they are asked to stop, and
        // the last one to end completes the state.
        finishing_ = true;
        // Room for the header read and the five data reads.
        uint64_t list[6];
        uint32_t n = 0;
        if (headerRead_.opId && !headerRead_.done) list[n++] = headerRead_.opId;
        for (const Read& read : reads_)
            if (read.opId && !read.done) list[n++] = read.opId;
        instance->ScheduleCancel(list, n);
        return;
    }
    nextStage = kStageDone;
    // The regions may be partly filled by now, so a failed load empties the table before the
    // caller is told.
    if (storedResult != QUON_RESULT_SUCCESS && table_) table_->Reset();
    Complete(storedResult);
}

void quonAsyncETableInitState::Cancel() {
    if (!pending) return;
    Finish(QUON_RESULT_CANCELLED);
}
