#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/zc/zc_file.h"
#include "core/zc/zc_file_mapping.h"
#include "vesk/src/maintenance/compaction_algorithms.h"
#include "vesk/src/maintenance/compaction_file_mover.h"
#include "vesk/src/maintenance/compaction_progress.h"
#include "vesk/src/result.h"

struct vskDynamicContainer;

// Size of the extraction backup file and its number capacity.
constexpr uint32_t kVskExtractBackupSize = 4101;
constexpr uint32_t kVskExtractBackupCapacity = 1023;

// The path of the extraction backup file of a container directory.
std::string vskExtractorBackupPath(const char* directory);
// Whether that directory holds a backup file of an interrupted extraction.
bool vskExtractorBackupExists(const char* directory);

// The mapped list of archives being rewritten by an extraction: written
// through to disk before an archive's first rewrite, so that an extraction
// interrupted by a crash is completed by the next one.
class vskExtractorBackupFile {
public:
    ~vskExtractorBackupFile() { Close(); }
    vskResult Open(const std::string& path);
    bool IsOpen() const { return open_; }
    // Copies up to `capacity` numbers; answers the listed count.
    uint32_t GetArchives(uint32_t* out, uint32_t capacity) const;
    void Add(uint32_t archive);
    void Remove(uint32_t archive);
    uint32_t Count() const;
    void Close();
    void Delete();

private:
    bool open_ = false;
    zcFile file_;
    zcFileMapping mapping_;
    uint8_t* view_ = nullptr;
    std::string path_;
};

using vskExtractorCallback = void (*)(void* userData);

class vskExtractor;

// Compacts the emptied archives of an extraction one at a time, the moves of
// one batch in parallel, through its own file mover.
class vskExtractorCompactor {
public:
    using Finished = void (*)(void* owner, vskCompactionArchive* archive);

    explicit vskExtractorCompactor(vskDynamicContainer* container);
    ~vskExtractorCompactor();
    vskResult Initialize(uint64_t memoryLimit, const uint8_t (*keys)[16], uint32_t keyCount,
                         Finished finished, void* owner);
    // 0: queued, the archive is reported later; NoWork: done at once; other
    // codes: failed.
    vskResult CompactArchive(vskCompactionArchive* archive);
    // Queued archives but the head end Canceled; the mover stops.
    void Cancel();

    vskCompactionOptions options;

private:
    struct Task {
        vskExtractorCompactor* owner;
        const vskCompactionMove* move;
    };

    // Both entered with the lock held; ReportFinished releases it.
    void ScheduleMoves();
    void ReportFinished(std::unique_lock<std::mutex>& hold);
    void FinishHead();
    vskResult DeleteEmptyArchive(vskCompactionArchive* archive);
    static void OnMoveComplete(void* userData, vskResult result, uint32_t bytes);

    vskDynamicContainer* container_;
    vskCompactionFileMover mover_;
    std::vector<std::unique_ptr<vskCompactionAlgorithm>> algorithms_;
    const uint8_t (*keys_)[16] = nullptr;
    uint32_t keyCount_ = 0;
    Finished finished_ = nullptr;
    void* owner_ = nullptr;
    std::mutex lock_;
    bool cancelled_ = false;
    std::vector<vskCompactionArchive*> queue_;
    Task* pending_ = nullptr;
    uint32_t inFlight_ = 0;
    std::vector<Task*> pool_;
    std::vector<vskCompactionArchive*> finishedList_;
};

// Moves a set of keys out of a dynamic container opened in the exclusive
// read/write mode: keys are handed out archive by archive, highest archive
// first; once every key of an archive is handled the archive is compacted
// (or deleted when only its segment header is left).
class vskExtractor {
public:
    enum class Next { Key, Wait, Finished };

    explicit vskExtractor(vskDynamicContainer* container);
    ~vskExtractor();
    vskExtractor(const vskExtractor&) = delete;
    vskExtractor& operator=(const vskExtractor&) = delete;

    vskResult Start(const uint8_t (*keys)[16], uint32_t count, uint32_t maxOpenArchives,
                    uint32_t memoryLimit, vskExtractorCallback callback, void* userData);
    Next NextKey(uint8_t* key);
    // retain 0 deletes the key, -1 keeps it whole, n > 0 keeps its first n
    // bytes. False: no compaction started, ask NextKey again.
    bool ExtractKey(const uint8_t* key, int64_t retain);
    vskResult Finish(bool cancel);

private:
    struct Record {
        bool recovery = false;
        uint32_t extractionKeys = 0;
        uint32_t otherKeys = 0;
        bool ok = true;
        std::vector<std::array<uint8_t, 16>> extraction;
        vskCompactionArchive archive;
        std::array<uint8_t, 16> retainedKey{};
        uint64_t retainedOffset = 0;
        uint32_t retainedSize = 0;
    };
    struct Entry {
        std::array<uint8_t, 16> key;
        Record* record = nullptr;
        int64_t keyIndex = -1;
    };

    vskResult CollectKeyMappings();
    void PlanArchives();
    bool DeleteKey(Record* record, const uint8_t* key, vskSpan* old);
    void RetainKey(Record* record, const uint8_t* key, uint32_t keyIndex, uint32_t n);
    bool CompactArchive(Record* record);
    void WriteRetainedHeader(Record* record);
    void Fold(uint32_t code);
    static void OnArchiveCompacted(void* owner, vskCompactionArchive* archive);
    bool LockedHere() const { return lockOwner_ == std::this_thread::get_id(); }

    vskDynamicContainer* container_;
    std::mutex lock_;
    std::thread::id lockOwner_;
    std::condition_variable changed_;
    bool droppedCache_ = false;
    vskExtractorBackupFile backup_;
    uint32_t maxOpen_ = 0;
    uint32_t memoryLimit_ = 0;
    vskExtractorCallback callback_ = nullptr;
    void* userData_ = nullptr;
    bool started_ = false;
    bool finishing_ = false;
    // Keyed by the first 9 bytes (the index's key), compared on all 16.
    std::unordered_map<std::string, Entry> set_;
    std::unordered_map<uint32_t, std::unique_ptr<Record>> byArchive_;
    std::vector<Record*> records_;
    std::vector<std::array<uint8_t, 16>> keys_;
    uint32_t result_ = 0;
    uint32_t open_ = 0;
    size_t current_ = 0;
    size_t position_ = 0;
    uint64_t outstanding_ = 0;
    uint32_t inFlight_ = 0;
    uint32_t callbacksRunning_ = 0;
    // Set while a compaction's report runs on the thread that started it.
    Record* inlineDone_ = nullptr;
    vskExtractorCompactor compactor_;
};

// An extractor for a container open in the exclusive read/write mode:
// InvalidParam without a container, Unsupported (logged) in any other mode.
vskResult vskCreateExtractor(vskDynamicContainer* container, vskExtractor** out);
// Destroys an extractor (nothing for null).
void vskDestroyExtractor(vskExtractor* extractor);
