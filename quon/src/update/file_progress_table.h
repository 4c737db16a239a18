#pragma once

#include <cstdint>

#include "core/zc/zc_hash_map.h"
#include "quon/src/key.h"

struct quonInstance;

// Byte counters of one set of files: the files in flight by encoding key,
// and the totals of the files that are not. A file's sizes leave the totals
// when it is registered and return to them when it completes, so the totals
// plus the in-flight entries always describe every file once. No lock of its
// own: the operation that owns a table changes it under its own lock.
class quonFileProgressTable {
public:
    struct Sizes {
        uint64_t written = 0;  // done so far, never decreasing
        uint64_t toWrite = 0;
        uint64_t downloaded = 0;
        uint64_t toDownload = 0;
    };
    struct Totals {
        uint64_t written = 0;
        uint64_t toWrite = 0;
        uint64_t downloaded = 0;
        uint64_t toDownload = 0;
    };

    quonFileProgressTable() = default;
    quonFileProgressTable(const quonFileProgressTable&) = delete;
    quonFileProgressTable& operator=(const quonFileProgressTable&) = delete;

    // An in-flight file gets the sizes, keeping the written figure it had (at
    // most its new to-write); a new one first has its to-write and to-download
    // taken off the totals.
    void Begin(const quonKey& file, const Sizes& sizes);
    // Stores the download figures; written becomes max(written, to write +
    // downloaded - to download). True when written grew; false for a file
    // that is not in flight.
    bool Update(const quonKey& file, uint64_t downloaded, uint64_t toDownload);
    // Starts a file again with the entry {0, toDownload, 0, toDownload}: the
    // bytes an in-flight file had downloaded count as retried and its written
    // figure is kept, so the figures never go backwards; a file not in flight
    // leaves the totals first.
    void Restart(const quonKey& file, uint64_t toDownload);
    // The general form: a file not in flight takes `toWrite` and `toDownload`
    // off the totals; the entry becomes `entry`.
    void Restart(const quonKey& file, uint64_t toWrite, uint64_t toDownload, const Sizes& entry);
    // Moves an in-flight file's sizes to the completed figures and the totals;
    // an unknown key changes nothing.
    void Complete(const quonKey& file);
    Totals GetTotals() const;

    const Sizes* Find(const quonKey& file) const;
    uint32_t InFlightCount() const { return inFlight_.Count(); }

    uint64_t completedWritten = 0;
    uint64_t totalToWrite = 0;
    uint64_t completedDownloaded = 0;
    uint64_t totalToDownload = 0;
    uint64_t retried = 0;

private:
    zcHashMap<quonKey, Sizes> inFlight_;
};

// One progress row: a priority's table totals as the update reports them.
struct quonProgressRow {
    int32_t priority = 0;
    uint8_t active = 0;
    uint64_t downloaded = 0;
    uint64_t toDownload = 0;
    uint64_t written = 0;
    uint64_t toWrite = 0;
};

// The progress context of a build update: one table per priority (0 to 2)
// and a throttle that turns table changes into at most one notification per
// 600 ms, except when a priority's files are all done.
class quonUpdateProgress {
public:
    static constexpr uint32_t kPriorities = 3;
    static constexpr uint64_t kNotifyIntervalNs = 600000000;

    typedef void (*SummaryCallback)(void* userData, quonInstance* instance,
                                    const quonProgressRow* row);
    typedef void (*NotifyFunction)(void* argument);

    void Begin(uint32_t p, const quonKey& file, const quonFileProgressTable::Sizes& sizes);
    // Notifies only when the written figure grew.
    void Update(uint32_t p, const quonKey& file, uint64_t downloaded, uint64_t toDownload);
    void Restart(uint32_t p, const quonKey& file, uint64_t toDownload);
    void Complete(uint32_t p, const quonKey& file);
    // A loose-file state's figures {done, total, downloaded, to download}:
    // the download figures are stored and written is raised to to write -
    // (total - done) when that is larger.
    void UpdateLoose(uint32_t p, const quonKey& file, uint64_t done, uint64_t total,
                     uint64_t downloaded, uint64_t toDownload);
    // Like Restart; the new entry is {0, size, 0, downloadSize}.
    void RestartLoose(uint32_t p, const quonKey& file, uint64_t toDownload, uint64_t downloadSize,
                      uint64_t size);
    // A loose file classified by the update's initialisation, on priority 0:
    // nothing resident and the whole decoded size to write joins the totals;
    // everything resident counts as written; otherwise the file is in flight
    // with its resident bytes written.
    void AddLooseFile(const quonKey& file, uint64_t decodedSize, uint64_t toDownload, uint64_t size,
                      uint64_t residentBytes);
    quonProgressRow GetRow(uint32_t p) const;
    // Calls the notification function when none was made yet, 600 ms have
    // passed since the last, or table p has no file in flight and all its
    // bytes are written. `now` is the monotonic clock in nanoseconds.
    void Notify(uint32_t p);
    void NotifyAt(uint32_t p, uint64_t now);

    SummaryCallback summaryCallback = nullptr;
    void* summaryUserData = nullptr;
    quonInstance* instance = nullptr;
    NotifyFunction notify = nullptr;
    void* notifyArgument = nullptr;
    uint8_t active = 0;
    quonFileProgressTable tables[kPriorities];
    quonProgressRow baselines[kPriorities];
    uint64_t lastNotifyNs = 0;  // 0 before the first notification

private:
    bool notified_ = false;
};
