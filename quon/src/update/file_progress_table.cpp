/*
 * Keeps the byte counts behind an update's progress rows and decides when a change in them is
 * worth a notification. A file's bytes live either in the table's totals or in its in-flight
 * entry: starting a file moves them out of the totals, completing it moves them back, and a row is
 * the sum of both. The update-level methods pick the table by priority, change it and then pass
 * through one throttle shared by all priorities. Written figures of an in-flight file are kept
 * from falling, while download figures are stored as given.
 */
#include "quon/src/update/file_progress_table.h"

#include <algorithm>

#include "core/time/time.h"

namespace {

// Totals only ever lose what was added to them; a caller that takes off a
// file it never added leaves them at zero rather than wrapping.
void TakeOff(uint64_t* total, uint64_t amount) {
    *total = *total >= amount ? *total - amount : 0;
}

// The entry that replaces an in-flight one keeps the written figure already
// shown (within its own size), so a restart or a new estimate never moves the
// row backwards nor past what is to write.
quonFileProgressTable::Sizes KeepWritten(const quonFileProgressTable::Sizes& old,
                                         quonFileProgressTable::Sizes next) {
    // The cap is applied last, so it wins over the old figure: 40 bytes written before and a new
    // size of 4 to write give 4, not 40.
    next.written = std::min(std::max(next.written, old.written), next.toWrite);
    return next;
}

}  // namespace

void quonFileProgressTable::Begin(const quonKey& file, const Sizes& sizes) {
    if (auto* entry = inFlight_.Find(file)) {
        entry->value = KeepWritten(entry->value, sizes);
        return;
    }
    // Only a file new to the table reaches this point. A second Begin for an in-flight file must
    // not take its bytes off the totals again.
    TakeOff(&totalToWrite, sizes.toWrite);
    TakeOff(&totalToDownload, sizes.toDownload);
    inFlight_.Insert(file, sizes);
}

bool quonFileProgressTable::Update(const quonKey& file, uint64_t downloaded, uint64_t toDownload) {
    auto* entry = inFlight_.Find(file);
    if (!entry) return false;
    Sizes& s = entry->value;
    // The download figures are stored even when the result is false, so the downloaded figure can
    // drop while written stays.
    s.downloaded = downloaded;
    s.toDownload = toDownload;
    // What is still to download is still to write: the estimate never goes
    // below zero nor back.
    const uint64_t remaining = toDownload > downloaded ? toDownload - downloaded : 0;
    // Bytes that need no download count as written from the start: with 100 to write and 40 to
    // download, nothing downloaded gives 60. With 10 to write and 40 to download, 20 downloaded
    // gives 0 and 35 gives 5.
    const uint64_t estimate = s.toWrite > remaining ? s.toWrite - remaining : 0;
    if (estimate <= s.written) return false;
    s.written = estimate;
    return true;
}

void quonFileProgressTable::Restart(const quonKey& file, uint64_t toDownload) {
    Restart(file, toDownload, toDownload, Sizes{0, toDownload, 0, toDownload});
}

void quonFileProgressTable::Restart(const quonKey& file, uint64_t toWrite, uint64_t toDownload,
                                    const Sizes& sizes) {
    if (auto* entry = inFlight_.Find(file)) {
        retried += entry->value.downloaded;
        entry->value = KeepWritten(entry->value, sizes);
        return;
    }
    TakeOff(&totalToWrite, toWrite);
    TakeOff(&totalToDownload, toDownload);
    inFlight_.Insert(file, sizes);
}

void quonFileProgressTable::Complete(const quonKey& file) {
    const auto* entry = inFlight_.Find(file);
    if (!entry) return;
    const Sizes s = entry->value;
    // Adds the full size rather than the written estimate, so a file whose estimate lagged still
    // counts as whole.
    completedWritten += s.toWrite;
    totalToWrite += s.toWrite;
    completedDownloaded += s.toDownload;
    totalToDownload += s.toDownload;
    inFlight_.Erase(file);
}

quonFileProgressTable::Totals quonFileProgressTable::GetTotals() const {
    // Retried bytes go on both sides, so the gap between them stays what is left to fetch: 200
    // bytes restarted after 40 show 40 of 240.
    Totals t{completedWritten, totalToWrite, completedDownloaded + retried,
             totalToDownload + retried};
    for (uint32_t i = 0; i < inFlight_.Count(); ++i) {
        const Sizes& s = inFlight_[i].value;
        t.written += s.written;
        t.toWrite += s.toWrite;
        t.downloaded += s.downloaded;
        t.toDownload += s.toDownload;
    }
    return t;
}

const quonFileProgressTable::Sizes* quonFileProgressTable::Find(const quonKey& file) const {
    const auto* entry = inFlight_.Find(file);
    return entry ? &entry->value : nullptr;
}

void quonUpdateProgress::Begin(uint32_t p, const quonKey& file,
                               const quonFileProgressTable::Sizes& sizes) {
    tables[p].Begin(file, sizes);
    Notify(p);
}

void quonUpdateProgress::Update(uint32_t p, const quonKey& file, uint64_t downloaded,
                                uint64_t toDownload) {
    if (tables[p].Update(file, downloaded, toDownload)) Notify(p);
}

void quonUpdateProgress::Restart(uint32_t p, const quonKey& file, uint64_t toDownload) {
    tables[p].Restart(file, toDownload);
    Notify(p);
}

void quonUpdateProgress::Complete(uint32_t p, const quonKey& file) {
    tables[p].Complete(file);
    Notify(p);
}

void quonUpdateProgress::UpdateLoose(uint32_t p, const quonKey& file, uint64_t done, uint64_t total,
                                     uint64_t downloaded, uint64_t toDownload) {
    const quonFileProgressTable::Sizes* found = tables[p].Find(file);
    if (found) {
        quonFileProgressTable::Sizes s = *found;
        s.downloaded = downloaded;
        s.toDownload = toDownload;
        // With 700 of 800 done, 100 are left, so a file with 800 to write shows at least 700
        // written.
        const uint64_t left = total > done ? total - done : 0;
        if (s.toWrite > left) s.written = std::max(s.written, s.toWrite - left);
        // The file is in flight, so Begin only replaces the entry: it caps written at the size to
        // write and leaves the totals alone.
        tables[p].Begin(file, s);
    }
    Notify(p);
}

void quonUpdateProgress::RestartLoose(uint32_t p, const quonKey& file, uint64_t toDownload,
                                      uint64_t downloadSize, uint64_t size) {
    tables[p].Restart(file, size, toDownload, {0, size, 0, downloadSize});
    Notify(p);
}

void quonUpdateProgress::AddLooseFile(const quonKey& file, uint64_t decodedSize,
                                      uint64_t toDownload, uint64_t size, uint64_t residentBytes) {
    quonFileProgressTable& t = tables[0];
    if (residentBytes == 0 && size == decodedSize) {
        t.totalToWrite += size;
        t.totalToDownload += toDownload;
    } else if (residentBytes == size) {
        t.completedWritten += size;
        t.totalToWrite += size;
    } else {
        // In flight from the start: Begin takes nothing off the totals for
        // it, since they never held it.
        t.totalToWrite += decodedSize;
        // Begin subtracts these same amounts for a new file, so the totals end where they were:
        // 1500 to write becomes 2300 with an 800-byte file, then 1500 again, and the entry alone
        // carries the 800.
        t.totalToDownload += toDownload;
        t.Begin(file, {residentBytes, decodedSize, 0, toDownload});
    }
}

quonProgressRow quonUpdateProgress::GetRow(uint32_t p) const {
    const quonFileProgressTable::Totals t = tables[p].GetTotals();
    return {static_cast<int32_t>(p), active, t.downloaded, t.toDownload, t.written, t.toWrite};
}

void quonUpdateProgress::Notify(uint32_t p) {
    if (!notify) return;
    NotifyAt(p, Korvalen::Time::MonotonicNanoseconds());
}

void quonUpdateProgress::NotifyAt(uint32_t p, uint64_t now) {
    if (!notify) return;
    const quonFileProgressTable& t = tables[p];
    // A table with no files at all also counts as done, so its notifications are not throttled.
    const bool tableDone = t.InFlightCount() == 0 && t.completedWritten == t.totalToWrite;
    if (notified_ && now - lastNotifyNs < kNotifyIntervalNs && !tableDone) return;
    notified_ = true;
    // The time is stamped before the call, so a notification raised from inside the callback is
    // measured against this one.
    lastNotifyNs = now;
    notify(notifyArgument);
}
