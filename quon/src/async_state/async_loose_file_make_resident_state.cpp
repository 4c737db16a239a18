/*
 * Downloads what a loose file still lacks and then lets the storage finish it. The stages look up
 * the file in the CDN index, fetch an encoding header if part of the file is resident, plan the
 * spans, wait for the streams and conclude. Header fetch and streams are operations of their own:
 * their callbacks only note what happened and queue a stage, and Reap evaluates the ended streams.
 * Bad spans of a failed stream are streamed again with its server excluded. Each running child
 * holds a reference to the state, and Finish puts off completion until no child is left.
 */
#include "quon/src/async_state/async_loose_file_make_resident_state.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_file_header_fetch_state.h"
#include "quon/src/async_state/async_span_stream_state.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/span_coalescer.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"

namespace {

// Holds a key as 32 hex digits and a terminator. Used as a temporary it lives to the end of the
// full log statement, so its text must not be kept beyond that.
struct KeyText {
    char text[33];
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
};

// Stream failures that end the file at once, whatever else is tried.
bool IsFinalStreamFailure(quonResult r) {
    // Other failures can be retried for their bad spans, see HandleReport.
    return r == QUON_RESULT_CANCELLED || r == QUON_RESULT_DISK_FULL ||
           r == QUON_RESULT_NEEDS_REPAIR || r == QUON_RESULT_MISSING_ENCRYPTION_KEY ||
           r == QUON_RESULT_CDN_HOSTS_EXHAUSTED || r == QUON_RESULT_CRITICAL_FAILURE;
}

}  // namespace

quonAsyncLooseFileMakeResidentState::quonAsyncLooseFileMakeResidentState(
    quonInstance* instance, quonAsyncCompletionCallback callback, void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

// Destroys just the header adopted from a stream's report; one that came through cachedHeader_
// belongs to its entry.
quonAsyncLooseFileMakeResidentState::~quonAsyncLooseFileMakeResidentState() {
    for (SpanRecord* record : active_) delete record;
    quonEncodingHeaderDestroy(ownedHeader_);
}

// The state works on its own copy of the record, and the streams get a pointer to that copy. Even
// a null storage is reported through a queued finish and not by completing inside this call.
void quonAsyncLooseFileMakeResidentState::Initialize(quonLooseFileStorage* storage,
                                                     const quonLooseFileRecord& record,
                                                     const EntryRef& cachedHeader,
                                                     quonLooseMakeResidentProgressFunc progress,
                                                     void* progressUser) {
    storage_ = storage;
    record_ = record;
    memcpy(eKey_.bytes, record_.info.eKey, sizeof(eKey_.bytes));
    cachedHeader_ = cachedHeader;
    progress_ = progress;
    progressUser_ = progressUser;
    archiveKey_ = quonKey{};
    if (storage_ == nullptr) return QueueFinish(QUON_RESULT_INVALID_PARAMETER);
    QueueStage(kStageLocate);
}

// A file whose spec names something other than a block table can't be fetched in parts, so it
// counts as not resident; an absent or empty spec gets the benefit of the doubt. The query without
// a buffer only counts spans. A fully resident file also yields true, and PlanBlocks then finds
// nothing to load.
bool quonAsyncLooseFileMakeResidentState::IsPartlyResident() {
    const char* eSpec = record_.info.eSpec;
    const bool blocks = eSpec == nullptr || eSpec[0] == '\0' ||
                        quonESpecGetEncodingKind(eSpec, nullptr) == QUON_ENCODING_KIND_BLOCK_TABLE;
    return blocks && storage_->QueryResidentSpans(record_.storageKey, nullptr, 0,
                                                  quonLooseSpan{0, record_.info.contentSize}) > 0;
}

// A stage that sets pending waits for a callback or for a stage queued by the called method. The
// others go on with nextStage, which the methods set themselves.
quonResult quonAsyncLooseFileMakeResidentState::RunStage(uint32_t stage, bool* pending) {
    switch (stage) {
        case kStageLocate:
            return Locate();
        case kStageHeader:
            *pending = true;
            return StartHeaderFetch();
        case kStageHeaderDone:
            return HeaderFetched();
        case kStagePlan:
            *pending = true;
            return Plan();
        case kStageStreams:
            // Reap may start retries, which join active_, so the list is tested only afterwards.
            Reap(true);
            if (active_.empty()) {
                nextStage = kStageConclude;
            } else {
                *pending = true;
            }
            return QUON_RESULT_SUCCESS;
        case kStageConclude:
            return Conclude();
        case kStageDone:
            return QUON_RESULT_SUCCESS;
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

quonResult quonAsyncLooseFileMakeResidentState::Locate() {
    quonCdnIndexLookup lookup;
    // A record without a key length is looked up with the full 16 bytes.
    lookup.keyLength = record_.info.eKeyLength ? record_.info.eKeyLength : 16;
    lookup.patch = 0;
    lookup.key = eKey_;
    lookup.completion = [](quonCdnIndexLookup* request, quonResult r) { request->callerWord = r; };
    // The result is read as soon as Lookup returns. Starting from a failure means that a
    // completion that never ran is not taken for a hit.
    lookup.callerWord = QUON_RESULT_UNKNOWN_FAILURE;
    instance->cdnIndexSet.Lookup(&lookup);
    if (lookup.callerWord != QUON_RESULT_SUCCESS) {
        CloseTriedList();
        return QUON_RESULT_NOT_AVAILABLE;
    }
    archiveKey_ = lookup.archiveKey;
    baseOffset_ = lookup.offset;
    // The header is needed only to work out which parts are missing. With nothing resident the
    // file is loaded whole, and a header passed to Initialize saves the fetch.
    nextStage = IsPartlyResident() && !cachedHeader_ ? kStageHeader : kStagePlan;
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncLooseFileMakeResidentState::StartHeaderFetch() {
    AddRef();  // the fetch's completion comes back here
    zcWriteLockedRef<quonAsyncFileHeaderFetchState> fetch =
        instance->registry.Launch<quonAsyncFileHeaderFetchState>(OnHeaderFetchDone, this);
    // Without a fetch there is no callback, so the reference is given back here and the next stage
    // queued by hand.
    if (!fetch.object) {
        Release();
        nextStage = kStagePlan;  // no e-header: the whole file instead
        QueueStage(kStagePlan);
        return QUON_RESULT_SUCCESS;
    }
    headerOp_ = fetch.object->opId;
    // Cleared before the fetch is initialized, so that the flag set by its completion can't be
    // overwritten.
    headerDone_ = false;
    nextStage = kStageHeaderDone;
    fetch.object->InitializeLooseWrite(storage_, record_.info, &cachedHeader_, record_.eHeaderSize);
    return QUON_RESULT_SUCCESS;
}

// The hold ends before Release, because Release may drop the last reference and destroy the state
// that the hold still uses. Once a finish has been deferred, the callback leads back to Finish and
// not on to the plan.
void quonAsyncLooseFileMakeResidentState::OnHeaderFetchDone(void* user, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncLooseFileMakeResidentState*>(user);
    {
        quonAsyncStateHold held(state);
        state->headerDone_ = true;
        state->QueueStage(state->finishDeferred_ ? kStageFinish : kStageHeaderDone);
    }
    state->Release();
}

quonResult quonAsyncLooseFileMakeResidentState::HeaderFetched() {
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, headerOp_);
    // Zero means that no fetch is outstanding; Reap, Finish and Cancel test for it.
    headerOp_ = 0;
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(2,
                 "Failed to read encoding header while making loose file resident. Falling back "
                 "to full file download. Error(%u): %s",
                 r, quonResultTextOr(r, ""));
        // Dropping the entry makes Header return null unless a stream's header was adopted, and
        // Plan then chooses the whole file.
        cachedHeader_ = EntryRef();
    }
    nextStage = kStagePlan;
    return QUON_RESULT_SUCCESS;
}

// Null means that no block layout is known. Callers then treat the file as one piece.
const quonEncodingHeader* quonAsyncLooseFileMakeResidentState::Header() const {
    if (cachedHeader_ && cachedHeader_->header) return cachedHeader_->header;
    return ownedHeader_;
}

quonResult quonAsyncLooseFileMakeResidentState::Plan() {
    const quonEncodingHeader* header = Header();
    // Nothing resident (also every file of containerless storage, which
    // records no residency): the whole file in one stream.
    if (header == nullptr || !IsPartlyResident()) {
        encodedTotal_ = record_.info.encodedSize;
        decodedTotal_ = record_.info.contentSize;
        ReportProgress();
        nextStage = kStageStreams;
        StartSpanStream(quonSpan{0, record_.info.encodedSize});
        return QUON_RESULT_SUCCESS;
    }
    return PlanBlocks(header);
}

// Turns the gaps in the content into spans of the encoded file that cover whole blocks. With
// 1024-byte blocks, a gap at offset 1500 of size 1000 ends at byte 2499 and so touches blocks 1
// and 2, and both must be loaded.
quonResult quonAsyncLooseFileMakeResidentState::CollectMissingESpans(
    const quonEncodingHeader* header, std::vector<quonSpan>* out) {
    const quonLooseSpan window{0, record_.info.contentSize};
    std::vector<quonLooseSpan> missing(8);
    uint32_t count = storage_->QueryNonResidentSpans(record_.storageKey, missing.data(), 8, window);
    // The query returns the full number even if it exceeds the buffer, so a second call with
    // enough room fetches them all. The clamp below covers a number that has grown between the two
    // calls.
    if (count > 8) {
        missing.resize(count);
        count = storage_->QueryNonResidentSpans(record_.storageKey, missing.data(), count, window);
        count = std::min<uint32_t>(count, static_cast<uint32_t>(missing.size()));
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (missing[i].size == 0) continue;
        uint32_t first = 0, last = 0;
        quonSpan eSpan{}, cSpan{};
        const quonResult r =
            quonEncodingHeaderFindSpan(header, quonSpan{missing[i].offset, missing[i].size}, false,
                                       0, 0, &first, &last, &eSpan, &cSpan);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4,
                     "Failed to translate non-resident loose file span to aligned download span "
                     "when making loose file resident. Error(%u): %s",
                     r, quonResultTextOr(r, ""));
            return r;
        }
        out->push_back(eSpan);
    }
    // The steps after this one get the spans in file order, whatever order the gaps came in.
    std::sort(out->begin(), out->end(),
              [](const quonSpan& a, const quonSpan& b) { return a.offset < b.offset; });
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncLooseFileMakeResidentState::PlanBlocks(const quonEncodingHeader* header) {
    std::vector<quonSpan> eSpans;
    quonResult r = CollectMissingESpans(header, &eSpans);
    std::vector<quonSpan> aligned(8);
    uint32_t count = 0;
    if (r == QUON_RESULT_SUCCESS && !eSpans.empty()) {
        r = quonEncodingHeaderGetAlignedSpans(
            header, eSpans.data(), static_cast<uint32_t>(eSpans.size()), aligned.data(), 8, &count);
        // Same pattern as for the gaps: eight spans are tried first, and the call is repeated if
        // the count says there are more.
        if (r == QUON_RESULT_SUCCESS && count > aligned.size()) {
            aligned.resize(count);
            r = quonEncodingHeaderGetAlignedSpans(header, eSpans.data(),
                                                  static_cast<uint32_t>(eSpans.size()),
                                                  aligned.data(), count, &count);
        }
    }
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to get aligned download spans. Error (%u): %s", r,
                 quonResultTextOr(r, ""));
        return r;
    }
    // Also reached when no gap was found, since count is then still zero. No stream will call
    // back, so the stage is queued here.
    if (count == 0) {
        nextStage = kStageConclude;  // everything is resident
        QueueStage(kStageConclude);
        return QUON_RESULT_SUCCESS;
    }
    // Merging trades a few extra bytes for fewer requests, so blocks that are already resident may
    // be loaded again. The totals therefore count merged spans: if (0, 1000) and (1200, 800)
    // become (0, 2000), encodedTotal_ grows by 2000 and not by 1800.
    quonSpanCoalescer coalescer(kWasteRatio, kGapLimit, kMergedSizeLimit);
    for (uint32_t i = 0; i < count; ++i) coalescer.AddSpan(aligned[i].offset, aligned[i].size);

    std::vector<quonSpan> merged;
    for (const quonSpanCoalescer::Span& span : coalescer.Spans()) {
        const quonSpan eSpan{static_cast<uint32_t>(span.offset), span.size};
        uint32_t first = 0, last = 0;
        quonSpan covered{}, cSpan{};
        // Here the lookup runs the other way, from encoded to content bytes, to get the decoded
        // size of the merged span.
        r = quonEncodingHeaderFindSpan(header, eSpan, true, 0, 0, &first, &last, &covered, &cSpan);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4,
                     "Failed to translate merged download span to its corresponding aligned raw "
                     "span while making loose file resident. Error(%u): %s",
                     r, quonResultTextOr(r, ""));
            return r;
        }
        merged.push_back(eSpan);
        encodedTotal_ += eSpan.size;
        decodedTotal_ += cSpan.size;
    }
    ReportProgress();
    nextStage = kStageStreams;
    // Streams start only after every span has been translated, so a failure above leaves nothing
    // running, and the totals are final before the first stream reports progress.
    for (const quonSpan& eSpan : merged) StartSpanStream(eSpan);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncLooseFileMakeResidentState::StartSpanStream(quonSpan eSpan) {
    auto* record = new SpanRecord;
    record->owner = this;
    record->eSpan = eSpan;
    const quonEncodingHeader* header = Header();
    // The whole content is the right answer both without a header and for a span that covers the
    // entire encoded file. Only a true part needs the lookup.
    record->cSpan = quonSpan{0, record_.info.contentSize};
    if (header != nullptr && !(eSpan.offset == 0 && eSpan.size == record_.info.encodedSize)) {
        uint32_t first = 0, last = 0;
        quonSpan covered{};
        quonEncodingHeaderFindSpan(header, eSpan, true, 0, 0, &first, &last, &covered,
                                   &record->cSpan);
    }
    active_.push_back(record);
    AddRef();  // the stream's completion comes back here
    zcWriteLockedRef<quonAsyncSpanStreamState> stream =
        instance->registry.Launch<quonAsyncSpanStreamState>(OnSpanStreamDone, record);
    if (!stream.object) {
        // The callback will not come, so the reference and the record just pushed are taken back.
        // The failure is kept in streamsResult_, which stops Conclude from finishing the file.
        Release();
        active_.pop_back();
        delete record;
        streamsResult_ = quonMergeResults(streamsResult_, QUON_RESULT_UNKNOWN_FAILURE);
        if (active_.empty()) QueueStage(kStageConclude);
        return;
    }
    record->opId = stream.object->opId;
    // The span record is the user pointer of all the stream's callbacks, so it must stay alive
    // until the stream has ended. Progress is requested only if someone listens, and triedListId_
    // tells a retry which servers to avoid.
    stream.object->InitializeLoose(storage_, &record_, record_.info, archiveKey_, baseOffset_,
                                   eSpan, record->cSpan, const_cast<quonEncodingHeader*>(header),
                                   progress_ ? OnSpanProgress : nullptr, record, OnSpanReport,
                                   record, triedListId_);
}

// Only stores the report; it is judged in HandleReport after the stream has ended. A header passed
// in becomes this state's to free: it is adopted if none is known, and otherwise destroyed unless
// it is the very one in use. The bad spans are copied.
void quonAsyncLooseFileMakeResidentState::OnSpanReport(void* user, quonResult result,
                                                       uint32_t serverId,
                                                       quonEncodingHeader* header,
                                                       const quonSpan* badSpans,
                                                       uint32_t badSpanCount) {
    auto* record = static_cast<SpanRecord*>(user);
    quonAsyncLooseFileMakeResidentState* state = record->owner;
    quonAsyncStateHold held(state);
    if (header != nullptr && header != state->Header()) {
        if (state->Header() == nullptr) {
            state->ownedHeader_ = header;
        } else {
            quonEncodingHeaderDestroy(header);
        }
    }
    record->reported = true;
    record->streamResult = result;
    record->serverId = serverId;
    record->badSpans.assign(badSpans, badSpans + badSpanCount);
}

void quonAsyncLooseFileMakeResidentState::OnSpanProgress(void* user, uint64_t done, uint64_t,
                                                         uint64_t done2, uint64_t) {
    auto* record = static_cast<SpanRecord*>(user);
    quonAsyncLooseFileMakeResidentState* state = record->owner;
    quonAsyncStateHold held(state);
    // The stream reports running totals, so the values replace the earlier ones and are not added
    // to them.
    record->encodedProgress = done;
    record->decodedProgress = done2;
    state->ReportProgress();
}

void quonAsyncLooseFileMakeResidentState::OnSpanStreamDone(void* user, quonInstance*, uint64_t) {
    auto* record = static_cast<SpanRecord*>(user);
    // Read before the hold ends: from then on Reap may delete the record, so Release below must go
    // through this local pointer.
    quonAsyncLooseFileMakeResidentState* state = record->owner;
    {
        quonAsyncStateHold held(state);
        record->ended = true;
        state->QueueStage(state->finishDeferred_ ? kStageFinish : kStageStreams);
    }
    state->Release();
}

// Decides whether a stream that ended counts as done, is tried again in part or has failed for
// good. A retry needs a failure that is not final, no cancel and at least one bad span. In the
// other failure cases retried stays false and Reap merges the operation's error into
// streamsResult_.
void quonAsyncLooseFileMakeResidentState::HandleReport(SpanRecord* record) {
    // A stream that ended without a report counts as failed.
    const quonResult result =
        record->reported ? record->streamResult : quonResult{QUON_RESULT_UNKNOWN_FAILURE};
    if (result == QUON_RESULT_SUCCESS) {
        encodedDone_ += record->eSpan.size;
        decodedDone_ += record->cSpan.size;
        return;
    }
    if (result != QUON_RESULT_CANCELLED) {
        QUON_LOG(3,
                 "Failed to make c-span (%u, %u) resident. C-Key: %s E-Key: %s. Server: %u | "
                 "Error (%u): %s",
                 record->cSpan.offset, record->cSpan.size, KeyText(record_.info.cKey).text,
                 KeyText(record_.info.eKey).text, record->serverId, result,
                 quonResultTextOr(result, ""));
    }
    if (IsFinalStreamFailure(result) || cancelFlag) return;
    if (record->badSpans.empty()) {
        QUON_LOG(4, "Failed span stream reported no bad spans. C-Key: %s E-Key: %s.",
                 KeyText(record_.info.cKey).text, KeyText(record_.info.eKey).text);
        return;
    }
    // Keeps Reap from merging this stream's error, since the outcome now depends on the streams
    // started below.
    record->retried = true;
    // Has to come before the new streams, which are handed the exclusion list when they start.
    ExcludeServer(record->serverId);
    uint64_t badEncoded = 0;
    uint64_t badDecoded = 0;
    const quonEncodingHeader* header = Header();
    for (const quonSpan& bad : record->badSpans) {
        badEncoded += bad.size;
        quonSpan cSpan{0, record_.info.contentSize};
        if (header != nullptr && !(bad.offset == 0 && bad.size == record_.info.encodedSize)) {
            uint32_t first = 0, last = 0;
            quonSpan covered{};
            quonEncodingHeaderFindSpan(header, bad, true, 0, 0, &first, &last, &covered, &cSpan);
        }
        badDecoded += cSpan.size;
        StartSpanStream(bad);
    }
    // Credits what the failed stream did deliver. With a span of 4000 bytes and one bad span of
    // 1000, 3000 are done now and the retry adds the rest when it succeeds. The minimum keeps the
    // unsigned subtraction from wrapping if the bad spans add up to more than the span.
    encodedDone_ += record->eSpan.size - std::min<uint64_t>(badEncoded, record->eSpan.size);
    decodedDone_ += record->cSpan.size - std::min<uint64_t>(badDecoded, record->cSpan.size);
}

// Collects ended children. Finish passes false, so that nothing new is started while the state is
// closing down.
void quonAsyncLooseFileMakeResidentState::Reap(bool retry) {
    if (headerOp_ != 0 && headerDone_) {
        quonGetAsyncOpResult(instance, nullptr, headerOp_);
        headerOp_ = 0;
    }
    // The records of streams that ended; retries started here join the end.
    std::vector<SpanRecord*> ended;
    // Ended records are moved out first, because HandleReport can append to active_ and that would
    // invalidate the iterators of this loop.
    for (auto it = active_.begin(); it != active_.end();) {
        if ((*it)->ended) {
            ended.push_back(*it);
            it = active_.erase(it);
        } else {
            ++it;
        }
    }
    for (SpanRecord* record : ended) {
        if (retry) HandleReport(record);
        // The operation's result is fetched for retried streams too, although it is then ignored.
        const quonResult r = quonGetAsyncOpResult(instance, nullptr, record->opId);
        if (r != QUON_RESULT_SUCCESS && !record->retried)
            streamsResult_ = quonMergeResults(streamsResult_, r);
        record->encodedProgress = 0;
        record->decodedProgress = 0;
        delete record;
        ReportProgress();
    }
}

// Either hands the file to the storage or reduces the merged error to what the caller can act on.
// Four errors pass unchanged; anything else becomes cancelled or not available. Exhausted CDN
// hosts, for example, are reported as not available.
quonResult quonAsyncLooseFileMakeResidentState::Conclude() {
    if (streamsResult_ == QUON_RESULT_SUCCESS) {
        // Every part is there: the file must now be exactly its content.
        nextStage = kStageDone;
        return storage_->FinishFile(&record_);
    }
    quonResult r = streamsResult_;
    if (r != QUON_RESULT_DISK_FULL && r != QUON_RESULT_NEEDS_REPAIR &&
        r != QUON_RESULT_MISSING_ENCRYPTION_KEY && r != QUON_RESULT_CRITICAL_FAILURE) {
        r = cancelFlag ? QUON_RESULT_CANCELLED : QUON_RESULT_NOT_AVAILABLE;
    }
    QUON_LOG(4, "Failed to make loose file resident. C-Key: %s E-Key: %s. Error (%u): %s",
             KeyText(record_.info.cKey).text, KeyText(record_.info.eKey).text, r,
             quonResultTextOr(r, ""));
    return r;
}

// Adds the running streams to what is finished. With 3000 bytes done and two streams at 500 and
// 200, the encoded figure is 3700. A reaped stream is no longer in active_, so its share must have
// been moved to the done counters by then.
void quonAsyncLooseFileMakeResidentState::ReportProgress() {
    if (progress_ == nullptr) return;
    uint64_t encoded = encodedDone_;
    uint64_t decoded = decodedDone_;
    for (const SpanRecord* record : active_) {
        encoded += record->encodedProgress;
        decoded += record->decodedProgress;
    }
    progress_(progressUser_, encoded, encodedTotal_, decoded, decodedTotal_);
}

// The list is opened with the first server that fails and extended after that; id 0 means there is
// none yet. UINT32_MAX stands for no known server, so there is nothing to exclude.
void quonAsyncLooseFileMakeResidentState::ExcludeServer(uint32_t serverId) {
    quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver();
    if (resolver == nullptr || serverId == UINT32_MAX) return;
    if (triedListId_ == 0) {
        triedListId_ = resolver->OpenServerExclusion(serverId);
    } else {
        resolver->ExcludeServer(triedListId_, serverId);
    }
}

// Resetting the id makes repeated calls harmless.
void quonAsyncLooseFileMakeResidentState::CloseTriedList() {
    if (triedListId_ == 0) return;
    if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
        resolver->CloseServerExclusion(triedListId_);
    triedListId_ = 0;
}

// May run several times for one operation. While children are left it only stores the result, and
// each child's callback queues the finish stage again.
void quonAsyncLooseFileMakeResidentState::Finish(quonResult result) {
    // Children still running (a cancel, or a failure while streams are in
    // flight): they are cancelled and the state completes when the last one
    // has ended, keeping a critical failure of a stream.
    Reap(false);
    if (HasChildren()) {
        // The cancel is sent on the first pass only; later passes merely wait for the remaining
        // children.
        if (!finishDeferred_) {
            finishDeferred_ = true;
            std::vector<uint64_t> ids;
            for (const SpanRecord* record : active_) ids.push_back(record->opId);
            if (headerOp_ != 0 && !headerDone_) ids.push_back(headerOp_);
            if (!ids.empty())
                instance->ScheduleCancel(ids.data(), static_cast<uint32_t>(ids.size()));
        }
        storedResult = result;
        return;
    }
    if (result == QUON_RESULT_CANCELLED && quonIsCriticalResult(streamsResult_))
        result = streamsResult_;
    // Closed only now, because the streams were given the list's id and all of them have ended.
    CloseTriedList();
    nextStage = kStageDone;
    Complete(result);
}

// Before any stage is set there is nothing to wait for, so the state completes at once. Later on
// only the children are cancelled, and their completions bring the state to its end.
void quonAsyncLooseFileMakeResidentState::Cancel() {
    if (!pending || nextStage == kStageDone) return;
    if (nextStage == 0) {
        CloseTriedList();
        nextStage = kStageDone;
        Complete(QUON_RESULT_CANCELLED);
        return;
    }
    std::vector<uint64_t> ids;
    for (const SpanRecord* record : active_) ids.push_back(record->opId);
    if (headerOp_ != 0 && !headerDone_) ids.push_back(headerOp_);
    if (!ids.empty()) instance->ScheduleCancel(ids.data(), static_cast<uint32_t>(ids.size()));
}
