/*
 * Makes a span of a file resident in the main container by downloading what is missing. Setup
 * checks the request, then the stages find the CDN object, read the e-header from local storage if
 * that can help, and plan the ranges. Each range becomes a span stream with its own Piece, through
 * which the stream's callbacks report progress, result and end. Bad spans are started again as new
 * pieces that avoid the failed servers. When the last piece is gone, Conclude turns the merged
 * error into the final result. Each child operation holds a reference to this state until its
 * completion callback.
 */
#include "quon/src/async_state/async_file_make_resident_state.h"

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

namespace {

// Hex text of a 16-byte key for log lines, 32 digits and the terminator. The text is valid only as
// long as the object, so use it within one log call.
struct Hex {
    explicit Hex(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

quonKey KeyOf(const uint8_t* bytes) {
    quonKey key;
    std::memcpy(key.bytes, bytes, sizeof(key.bytes));
    return key;
}

// Setup treats a location of zero bytes like a null pointer and looks the file up instead.
bool IsZeroKey(const uint8_t* key) {
    for (int i = 0; i < 16; ++i)
        if (key[i] != 0) return false;
    return true;
}

// Results after which the bad spans of a stream are not fetched again.
bool EndsRetries(quonResult r) {
    return r == QUON_RESULT_DISK_FULL || r == QUON_RESULT_NEEDS_REPAIR ||
           r == QUON_RESULT_CDN_HOSTS_EXHAUSTED || r == QUON_RESULT_CANCELLED ||
           r == QUON_RESULT_MISSING_ENCRYPTION_KEY || r == QUON_RESULT_CRITICAL_FAILURE;
}

// Results that Conclude hands to the caller unchanged; other failures become NOT_AVAILABLE.
// Exhausted CDN hosts, for one, end the retries but do not pass through.
bool PassesThrough(quonResult r) {
    return r == QUON_RESULT_DISK_FULL || r == QUON_RESULT_NEEDS_REPAIR ||
           r == QUON_RESULT_MISSING_ENCRYPTION_KEY || r == QUON_RESULT_CRITICAL_FAILURE;
}

// Download spans of one make-resident: a waste ratio of 5 %, gaps of at most
// 4096 bytes, merged ranges of at most 128 MiB.
constexpr float kMaxWasteRatio = 0.05f;
constexpr uint64_t kMaxGap = 4096;

}  // namespace

quonAsyncFileMakeResidentState::quonAsyncFileMakeResidentState(quonInstance* instance,
                                                               quonAsyncCompletionCallback callback,
                                                               void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

quonAsyncFileMakeResidentState::~quonAsyncFileMakeResidentState() {
    for (Piece* p : pieces_) delete p;
    // Only the learned header is owned directly and has to be destroyed here; header_ is a cache
    // reference that looks after itself.
    quonEncodingHeaderDestroy(learnedHeader_);
}

// Describes the target for the child operations. The e-spec pointer is passed on, not its text, so
// that text has to outlive the children as well.
quonFileInfo quonAsyncFileMakeResidentState::Info() const {
    quonFileInfo info{};
    std::memcpy(info.cKey, target_.cKey, 16);
    std::memcpy(info.eKey, target_.eKey, 16);
    info.contentSize = target_.cSize;
    info.encodedSize = target_.eSize;
    info.eSpec = target_.eSpec;
    info.eKeyLength = 16;
    return info;
}

// The header in use: the cache entry if there is one, else the header a stream has parsed, else
// null. Both kinds may arrive while the state runs, so callers ask again instead of keeping an old
// answer.
const quonEncodingHeader* quonAsyncFileMakeResidentState::Header() const {
    if (header_) return header_->header;
    return learnedHeader_;
}

// Encoded length of the known header, or 0 without one; no range can then count as touching the
// header.
uint32_t quonAsyncFileMakeResidentState::HeaderBytes() const {
    const quonEncodingHeader* h = Header();
    return h ? quonEncodingHeaderSize(h->blockCount, h->contentHashes != nullptr) : 0;
}

// Checks the request and stores it only when all checks have passed; a refused request goes
// straight to Finish. The kept span is either the whole file or the requested part as the header
// lookup returns it.
void quonAsyncFileMakeResidentState::Setup(const quonFileTarget& target,
                                           const quonEncodingHeaderCache::EntryRef& header,
                                           uint32_t eOffset, uint32_t size,
                                           quonMakeResidentProgress progress, void* progressUser,
                                           const uint8_t* cdnLocation) {
    if (!instance->downloadQueue.Enabled()) {
        QUON_LOG(4, "Make-resident functionality is not supported when downloading is disabled.");
        return Finish(QUON_RESULT_NOT_SUPPORTED);
    }
    if (instance->mainContainer == nullptr || !instance->mainContainer->IsWritable()) {
        QUON_LOG(4, "Make-resident needs a writable main container.");
        return Finish(QUON_RESULT_NOT_SUPPORTED);
    }
    const bool hasESpec = target.eSpec != nullptr && target.eSpec[0] != '\0';
    if (!hasESpec && !header)
        QUON_LOG(2, "Missing e-spec for make resident, assuming block encoding.");
    // Size 0 means up to the end of the file: offset 200 of 1000 gives 800. An offset past the
    // end, such as 1200, gets size 1, so that the bounds check below refuses it.
    if (size == 0) size = eOffset <= target.eSize ? target.eSize - eOffset : 1;
    // The sum is made in 64 bits, because in 32 bits an offset of 4000000000 plus 500000000 would
    // wrap and pass as a small number.
    if (uint64_t(eOffset) + size > UINT32_MAX || uint64_t(eOffset) + size > target.eSize) {
        QUON_LOG(4, "Requested make resident span lies outside the bounds of the file.");
        return Finish(QUON_RESULT_INVALID_PARAMETER);
    }
    // The whole file can be fetched without knowing its blocks. A part needs the header, which
    // tells where the blocks around it begin and end.
    if (eOffset == 0 && size == target.eSize) {
        eSpan_ = {0, target.eSize};
    } else if (header) {
        uint32_t first = 0, last = 0;
        quonSpan c{};
        if (quonEncodingHeaderFindSpan(header->header, {eOffset, size}, true, 0, 0, &first, &last,
                                       &eSpan_, &c) != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Invalid e-span requested for residency.");
            return Finish(QUON_RESULT_INVALID_PARAMETER);
        }
    } else {
        QUON_LOG(4, "Cannot make span resident without an encoding header.");
        return Finish(QUON_RESULT_INVALID_PARAMETER);
    }
    target_ = target;
    header_ = header;
    progress_ = progress;
    progressUser_ = progressUser;
    bytesDone_ = 0;
    // A location given by the caller saves the index lookup. The file is then taken to begin at
    // offset 0 of that CDN object.
    if (cdnLocation == nullptr || IsZeroKey(cdnLocation)) return QueueStage(kStageLocate);
    location_ = quonCdnIndexLookup();
    location_.patch = requestType != 0;
    std::memcpy(location_.archiveKey.bytes, cdnLocation, 16);
    location_.offset = 0;
    AfterLocation();
}

// Tells whether reading the header from the container is worth a stage. It is not if a header is
// known or the e-spec names an encoding without a block table. A file up to kHeaderProbeSize is
// probed only when part of the span is resident; with nothing stored, there is nothing to read and
// all of it must be downloaded.
bool quonAsyncFileMakeResidentState::HeaderNeeded() {
    if (Header() != nullptr) return false;
    if (target_.eSpec != nullptr && target_.eSpec[0] != '\0' &&
        quonESpecGetEncodingKind(target_.eSpec, target_.eSpec + std::strlen(target_.eSpec)) !=
            QUON_ENCODING_KIND_BLOCK_TABLE)
        return false;
    if (target_.eSize > kHeaderProbeSize) return true;
    const quonKey key = KeyOf(target_.eKey);
    quonSpan first{};
    // One place is offered because only the count matters.
    return instance->mainContainer->GetResidentSpans(&key, &first, 1, eSpan_) > 0;
}

// Both ways of learning the location, from Setup and from OnLookup, meet here.
void quonAsyncFileMakeResidentState::AfterLocation() {
    QueueStage(HeaderNeeded() ? kStageHeader : kStagePlan);
}

// Reports pending for each stage: the stages here end the state by calling Finish themselves, so a
// success returned from one is no sign of the end.
quonResult quonAsyncFileMakeResidentState::RunStage(uint32_t stage, bool* pending) {
    *pending = true;
    switch (stage) {
        case kStageLocate:
            return Locate();
        case kStageHeader:
            return FetchHeader();
        case kStageHeaderFetched:
            return HeaderFetched();
        case kStagePlan:
            return Plan();
        case kStageConclude:
            return Conclude();
        default:  // a waiting stage, or one this state does not have
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

// ---- where the file lies ----

quonResult quonAsyncFileMakeResidentState::Locate() {
    nextStage = kStageLocating;
    // The lookup object stays in the state after the callback, because StartStream takes the
    // archive key, the offset and the patch flag from it.
    location_ = quonCdnIndexLookup();
    location_.keyLength = 16;
    location_.patch = requestType != 0;
    location_.key = KeyOf(target_.eKey);
    location_.completion = OnLookup;
    location_.userData = this;
    instance->cdnIndexSet.Lookup(&location_);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileMakeResidentState::OnLookup(quonCdnIndexLookup* lookup, quonResult result) {
    auto* self = static_cast<quonAsyncFileMakeResidentState*>(lookup->userData);
    quonAsyncStateHold held(self);
    if (!self->pending) return;
    // The kind of lookup error is not passed on; the caller sees NOT_AVAILABLE.
    if (result != QUON_RESULT_SUCCESS) return self->QueueFinish(QUON_RESULT_NOT_AVAILABLE);
    self->AfterLocation();
}

// ---- the header, from the container only ----

quonResult quonAsyncFileMakeResidentState::FetchHeader() {
    // Set before the child starts, since a cache hit completes the child inside Initialize, and
    // its callback must not have its queued stage overwritten.
    nextStage = kStageFetchingHeader;
    AddRef();  // the child's completion
    auto child =
        instance->registry.Launch<quonAsyncFileHeaderFetchState>(OnHeaderFetchComplete, this);
    if (!child.object) {
        // No child means no completion callback, so the reference taken for it is given back here.
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // The id is stored before Initialize, as the child may be complete when that call returns and
    // HeaderFetched needs the id to collect the result.
    headerFetch_ = child.object->opId;
    // The child writes into header_, which the extra reference keeps alive. Downloads are refused
    // because a missing header can come with the file's own stream.
    child.object->Initialize(Info(), &header_, false, 2, 0, nullptr);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileMakeResidentState::OnHeaderFetchComplete(void* user, quonInstance*, uint64_t) {
    auto* self = static_cast<quonAsyncFileMakeResidentState*>(user);
    {
        quonAsyncStateHold held(self);
        if (self->pending) self->QueueStage(kStageHeaderFetched);
    }
    // Released outside the inner scope: this may be the last reference, and the hold must be gone
    // before the state is.
    self->Release();
}

quonResult quonAsyncFileMakeResidentState::HeaderFetched() {
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, headerFetch_);
    // Zero marks the result as collected, so that Finish does not ask for it again.
    headerFetch_ = 0;
    if (r != QUON_RESULT_SUCCESS || !header_) {
        QUON_LOG(2,
                 "Failed to read encoding header in file make resident. Falling back to full file "
                 "download. Error (%u): %s",
                 unsigned(r), quonResultTextOr(r));
        // A failed read is no failure of the operation. Without a header, Plan asks for the whole
        // file in one range.
        header_ = quonEncodingHeaderCache::EntryRef();
    }
    QueueStage(kStagePlan);
    return QUON_RESULT_SUCCESS;
}

// ---- planning ----

// The missing bytes of the E-span, widened to whole blocks and merged. Bytes
// of the header itself that are missing make the first range start at 0:
// the stream of that range parses and stores the header too.
quonResult quonAsyncFileMakeResidentState::PlanSpans(std::vector<quonSpan>* out) {
    const quonEncodingHeader* header = Header();
    const uint32_t headerBytes = HeaderBytes();
    const quonKey key = KeyOf(target_.eKey);
    std::vector<quonSpan> missing(8);
    uint32_t count = instance->mainContainer->GetMissingSpans(&key, missing.data(), 8, eSpan_);
    // The count may be larger than the eight places offered; the second call then gets enough
    // room, and the min guards against a count that has grown in between.
    if (count > 8) {
        missing.resize(count);
        count = std::min(
            count, instance->mainContainer->GetMissingSpans(&key, missing.data(), count, eSpan_));
    }
    missing.resize(count);
    std::sort(missing.begin(), missing.end(),
              [](const quonSpan& a, const quonSpan& b) { return a.offset < b.offset; });
    bool headerMissing = false;
    std::vector<quonSpan> body;
    for (quonSpan m : missing) {
        if (m.size == 0) continue;
        // Cuts the header's part off a missing span, because only the rest can be aligned to
        // blocks. With a header of 300 bytes, (100, 500) sets headerMissing and leaves (300, 300),
        // while (100, 150) leaves nothing for the body.
        if (m.offset < headerBytes) {
            headerMissing = true;
            const uint64_t end = uint64_t(m.offset) + m.size;
            if (end <= headerBytes) continue;
            m = {headerBytes, static_cast<uint32_t>(end - headerBytes)};
        }
        body.push_back(m);
    }
    std::vector<quonSpan> aligned(8);
    uint32_t alignedCount = 0;
    // Repeats until the list holds all the aligned spans. A needed count of 20 takes the room from
    // 8 over 16 to 32, and the call is made again because the first answer did not fit.
    for (;;) {
        const quonResult r = quonEncodingHeaderGetAlignedSpans(
            header, body.data(), static_cast<uint32_t>(body.size()), aligned.data(),
            static_cast<uint32_t>(aligned.size()), &alignedCount);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to get aligned download spans. Error (%u): %s", unsigned(r),
                     quonResultTextOr(r));
            return r;
        }
        if (alignedCount <= aligned.size()) break;
        size_t room = aligned.size();
        while (room < alignedCount) room *= 2;
        aligned.resize(room);
    }
    quonSpanCoalescer coalescer(kMaxWasteRatio, kMaxGap, kHeaderProbeSize);
    // The header is asked for as a whole even if only some of its bytes are missing, as a stream
    // can parse it only from its first byte.
    if (headerMissing) coalescer.AddSpan(0, headerBytes);
    for (uint32_t i = 0; i < alignedCount; ++i)
        coalescer.AddSpan(aligned[i].offset, aligned[i].size);
    for (const auto& s : coalescer.Spans())
        out->push_back({static_cast<uint32_t>(s.offset), s.size});
    return QUON_RESULT_SUCCESS;
}

// Turns the span into streams. With a header only the missing blocks are fetched, and an empty
// plan ends the operation with success. Without one, eSpan_ is the whole file, since Setup refuses
// parts in that case.
quonResult quonAsyncFileMakeResidentState::Plan() {
    std::vector<quonSpan> spans;
    if (Header() != nullptr) {
        const quonResult r = PlanSpans(&spans);
        if (r != QUON_RESULT_SUCCESS) return r;
        if (spans.empty()) {
            Finish(QUON_RESULT_SUCCESS);  // everything asked is resident
            return QUON_RESULT_SUCCESS;
        }
    } else {
        spans.push_back(eSpan_);
    }
    // The total is fixed before the first stream starts, so progress is measured against the full
    // plan from the first report on.
    bytesPlanned_ = 0;
    for (const quonSpan& s : spans) bytesPlanned_ += s.size;
    // Set before the streams start, because the completion of the last one queues kStageConclude
    // and must not be overwritten.
    nextStage = kStageDownloading;
    ReportProgress();
    for (const quonSpan& s : spans) {
        const quonResult r = StartStream(s);
        if (r == QUON_RESULT_SUCCESS) continue;
        // With no stream running, nothing would lead to Conclude, so the error is returned
        // directly. Otherwise it is merged and waits until the running streams have ended.
        if (pieces_.empty()) return r;
        downloadError_ = quonMergeResults(downloadError_, r);
        break;
    }
    return QUON_RESULT_SUCCESS;
}

// ---- span streams ----

quonResult quonAsyncFileMakeResidentState::StartStream(quonSpan eSpan) {
    quonEncodingHeader* header = const_cast<quonEncodingHeader*>(Header());
    const uint32_t headerBytes = HeaderBytes();
    quonSpan cSpan{0, target_.cSize};
    quonEncodingHeader* given = nullptr;
    if (header != nullptr) {
        uint32_t first = 0, end = 0;
        if (eSpan.offset < headerBytes) {
            // A range that holds header bytes starts at 0 and goes without
            // the header: its stream parses the header from the bytes.
            eSpan = {0, eSpan.offset + eSpan.size};
            // For a header of 300 bytes, the range (0, 1300) maps only (300, 1000) to content. A
            // range that ends within the header keeps an empty content span.
            cSpan = {0, 0};
            if (eSpan.size > headerBytes &&
                quonEncodingHeaderMapESpan(header, {headerBytes, eSpan.size - headerBytes}, &first,
                                           &end, &cSpan) != QUON_RESULT_SUCCESS)
                return QUON_RESULT_UNKNOWN_FAILURE;
        } else {
            if (quonEncodingHeaderMapESpan(header, eSpan, &first, &end, &cSpan) !=
                QUON_RESULT_SUCCESS)
                return QUON_RESULT_UNKNOWN_FAILURE;
            // The stream borrows this header and does not own it; OnStreamReport compares against
            // it to tell a borrowed header from one the stream has parsed.
            given = header;
        }
    }
    // The Piece is the user pointer of the stream's callbacks and lives until OnStreamComplete
    // deletes it, or until the launch fails below.
    Piece* piece = new Piece{this, eSpan, cSpan, 0, false, 0, QUON_RESULT_SUCCESS, given};
    AddRef();  // the stream's completion
    auto stream = instance->registry.Launch<quonAsyncSpanStreamState>(OnStreamComplete, piece);
    if (!stream.object) {
        Release();
        delete piece;
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    piece->opId = stream.object->opId;
    // Id and piece are registered before Initialize, so that callbacks find the piece in the list
    // and Cancel can reach the stream.
    pieces_.push_back(piece);
    stream.object->noVerification = skipVerification != 0;
    stream.object->requestKind = location_.patch ? QUON_CDN_KIND_PATCH : QUON_CDN_KIND_DATA;
    stream.object->Initialize(Info(), location_.archiveKey, location_.offset, eSpan, cSpan, given,
                              progress_ ? OnStreamProgress : nullptr, piece, OnStreamReport, piece,
                              exclusionListId_, nullptr);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileMakeResidentState::OnStreamProgress(void* user, uint64_t done, uint64_t, uint64_t,
                                                      uint64_t) {
    Piece* piece = static_cast<Piece*>(user);
    quonAsyncStateHold held(piece->state);
    // The stream reports a running total, so the value is replaced, not added.
    piece->streamed = done;
    piece->state->ReportProgress();
}

// Takes a stream's result, keeps its header and starts retries for bad spans. It has to come
// before OnStreamComplete, which deletes the piece. The retries join pieces_ while the failed
// piece is still listed, so the list does not run empty and Conclude is not queued too early.
void quonAsyncFileMakeResidentState::OnStreamReport(void* user, quonResult r, uint32_t serverId,
                                                    quonEncodingHeader* header,
                                                    const quonSpan* badSpans,
                                                    uint32_t badSpanCount) {
    Piece* piece = static_cast<Piece*>(user);
    quonAsyncFileMakeResidentState* self = piece->state;
    quonAsyncStateHold held(self);
    piece->result = r;
    // The piece's bytes move to bytesDone_ below or are fetched again; left here as well, they
    // would be counted twice.
    piece->streamed = 0;
    if (header != nullptr && header != piece->given) {
        // The stream parsed the header itself: it is the state's now.
        if (self->Header() == nullptr) {
            // The first parsed header is kept and owned by this state. Later ones are duplicates,
            // and since they were handed over, they are destroyed.
            self->learnedHeader_ = header;
        } else {
            quonEncodingHeaderDestroy(header);
        }
    }
    if (r == QUON_RESULT_SUCCESS) {
        self->bytesDone_ += piece->eSpan.size;
        return;
    }
    if (r != QUON_RESULT_CANCELLED)
        QUON_LOG(3,
                 "Failed to make e-span (%u, %u) resident. C-Key: %s E-Key: %s. Server: %u | "
                 "Error (%u): %s",
                 piece->eSpan.offset, piece->eSpan.size, Hex(self->target_.cKey).text,
                 Hex(self->target_.eKey).text, serverId, unsigned(r), quonResultTextOr(r));
    if (EndsRetries(r) || self->cancelFlag || !self->pending) return;
    if (badSpanCount == 0) {
        QUON_LOG(4, "Failed span stream reported no bad spans. C-Key: %s E-Key: %s.",
                 Hex(self->target_.cKey).text, Hex(self->target_.eKey).text);
        return;
    }
    // Marks the failure as replaced by new streams, so OnStreamComplete does not merge it into
    // downloadError_.
    piece->retried = true;
    if (quonCdnKeyResolver* resolver = self->instance->downloadQueue.Resolver()) {
        // One exclusion list serves the whole operation: the first failure opens it, later ones
        // add to it, and streams started afterwards receive its id.
        if (self->exclusionListId_ == 0) {
            self->exclusionListId_ = resolver->OpenServerExclusion(serverId);
        } else {
            resolver->ExcludeServer(self->exclusionListId_, serverId);
        }
    }
    uint64_t bad = 0;
    for (uint32_t i = 0; i < badSpanCount; ++i) {
        bad += badSpans[i].size;
        // A span that cannot be fetched again leaves the failure standing.
        if (self->StartStream(badSpans[i]) != QUON_RESULT_SUCCESS) piece->retried = false;
    }
    // The good part of a failed piece counts as done: 1000 bytes with 200 bad add 800, and the
    // retry adds its own size when it succeeds.
    if (bad < piece->eSpan.size) self->bytesDone_ += piece->eSpan.size - bad;
}

void quonAsyncFileMakeResidentState::OnStreamComplete(void* user, quonInstance*, uint64_t) {
    Piece* piece = static_cast<Piece*>(user);
    quonAsyncFileMakeResidentState* self = piece->state;
    {
        quonAsyncStateHold held(self);
        // Only the id is noted here; the operation's result is collected later by Conclude or
        // Finish, not within the child's own callback.
        self->finishedChildren_.push_back(piece->opId);
        if (!piece->retried && piece->result != QUON_RESULT_SUCCESS)
            self->downloadError_ = quonMergeResults(self->downloadError_, piece->result);
        self->pieces_.erase(std::find(self->pieces_.begin(), self->pieces_.end(), piece));
        delete piece;
        // Reported after the piece has left the list, so its bytes come from bytesDone_ alone.
        self->ReportProgress();
        if (self->pieces_.empty() && self->pending) self->QueueStage(kStageConclude);
    }
    // Comes last and outside the hold, because it may destroy the state.
    self->Release();
}

// Adds the running streams to the finished bytes: 4000 done with streams at 500 and 250 gives
// 4750. The sum can drop when a stream fails, as its streamed count returns to 0.
void quonAsyncFileMakeResidentState::ReportProgress() {
    if (progress_ == nullptr) return;
    uint64_t done = bytesDone_;
    for (const Piece* p : pieces_) done += p->streamed;
    progress_(progressUser_, instance, done, bytesPlanned_);
}

// The returned results are ignored, since the pieces have already reported theirs. Clearing the
// list lets both Conclude and Finish call this.
void quonAsyncFileMakeResidentState::CollectChildren() {
    for (uint64_t op : finishedChildren_) quonGetAsyncOpResult(instance, nullptr, op);
    finishedChildren_.clear();
}

// ---- the end ----

quonResult quonAsyncFileMakeResidentState::Conclude() {
    CollectChildren();
    const quonResult e = downloadError_;
    if (e == QUON_RESULT_SUCCESS) {
        Finish(QUON_RESULT_SUCCESS);
        return QUON_RESULT_SUCCESS;
    }
    const quonResult r = PassesThrough(e) ? e : quonResult{QUON_RESULT_NOT_AVAILABLE};
    QUON_LOG(4, "Failed to make file resident. C-Key: %s E-Key: %s. Error (%u): %s",
             Hex(target_.cKey).text, Hex(target_.eKey).text, unsigned(r), quonResultTextOr(r));
    Finish(r);
    // Success here means only that the stage ran; Finish has already delivered the operation's
    // result, even a failed one.
    return QUON_RESULT_SUCCESS;
}

// Id 0 means no open list, so a repeated call does nothing.
void quonAsyncFileMakeResidentState::CloseExclusion() {
    if (exclusionListId_ == 0) return;
    if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
        resolver->CloseServerExclusion(exclusionListId_);
    exclusionListId_ = 0;
}

void quonAsyncFileMakeResidentState::Finish(quonResult r) {
    // The state completes once; a later call finds pending cleared and leaves the result alone.
    if (!pending) return;
    CollectChildren();
    // In kStageFetchingHeader the child may still be running, so its result is not asked for.
    if (headerFetch_ != 0 && nextStage != kStageFetchingHeader) {
        // A cancelled header fetch that ended before it was collected.
        quonGetAsyncOpResult(instance, nullptr, headerFetch_);
        headerFetch_ = 0;
    }
    CloseExclusion();
    nextStage = kStageFinished;
    Complete(r);
}

// A state that has not started ends at once. Otherwise the running children are asked to stop and
// the state stays pending, because their completion callbacks still use it and lead it to its end.
void quonAsyncFileMakeResidentState::Cancel() {
    if (!pending || nextStage == kStageFinished) return;
    if (nextStage == kStageNew) return Finish(QUON_RESULT_CANCELLED);
    std::vector<uint64_t> ops;
    // The ids are copied into a list of their own, so the request does not depend on pieces_,
    // which shrinks as streams complete.
    for (const Piece* p : pieces_) ops.push_back(p->opId);
    if (headerFetch_ != 0) ops.push_back(headerFetch_);
    if (!ops.empty()) instance->ScheduleCancel(ops.data(), static_cast<uint32_t>(ops.size()));
}
