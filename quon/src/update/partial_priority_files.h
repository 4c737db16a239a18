#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "quon/src/async_state/async_batch_download_container_state.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/key.h"
#include "quon/src/result.h"
#include "quon/src/update/download_manifest_tracking.h"

struct quonInstance;

// One partial-priority file: its description and container state, how many
// leading decoded bytes are wanted early, and, once known, its e-header and
// the encoded span that covers those bytes.
struct quonPartialPriorityFile {
    quonInitArtifact artifact{};
    uint32_t partialSize = 0;
    uint32_t seen = 0;      // listed by the download manifest above priority 0
    uint32_t priority = 3;  // 3 until seen, then 1 or 2
    quonEncodingHeaderCache::EntryRef header;
    uint32_t eOffset = UINT32_MAX;
    uint32_t eLength = UINT32_MAX;
};

// The partial-priority files of an update, by the first 9 bytes of their
// E-key.
class quonPartialPriorityMap {
public:
    static constexpr uint32_t kKeyBytes = 9;

    quonPartialPriorityFile* Find(const uint8_t* eKey);
    // Replaces an entry of the same key.
    quonPartialPriorityFile* Put(const quonPartialPriorityFile& file);
    void Remove(const uint8_t* eKey);
    // Removes every entry that tracking did not see.
    void RemoveUnseen();
    uint32_t Count() const { return static_cast<uint32_t>(files_.size()); }
    bool Empty() const { return files_.empty(); }
    std::map<quonKey, quonPartialPriorityFile, bool (*)(const quonKey&, const quonKey&)>& Files() {
        return files_;
    }

private:
    static quonKey KeyOf(const uint8_t* eKey);
    static bool Less(const quonKey& a, const quonKey& b);
    std::map<quonKey, quonPartialPriorityFile, bool (*)(const quonKey&, const quonKey&)> files_{
        Less};
};

// Chooses the build's partial-priority files, fetches their e-headers and
// splits each into an early span at priority 0 and the rest at the priority
// of its download-manifest entry. A file that cannot be split is fetched
// whole at priority 0.
class quonPartialPriorityFiles {
public:
    explicit quonPartialPriorityFiles(const quonPlanningTarget& target) : t_(target) {}
    ~quonPartialPriorityFiles();

    quonPartialPriorityMap& Map() { return map_; }

    quonResult SelectPartialPriorityFiles();
    // Launches one e-header fetch per file; `done` runs once, after the last
    // fetch has completed and the files are split (at once when the map is
    // empty), on the thread of that completion.
    void FetchPartialHeaders(std::function<void()> done);
    void SplitPartialFiles();
    // Cancels the fetches that still run; their completions still count down.
    void Cancel();
    uint32_t Outstanding();

private:
    struct HeaderRequest {
        quonPartialPriorityFiles* owner;
        quonPartialPriorityFile* file;
        uint64_t opId;
    };
    static void OnPartialHeaderFetched(void* request, quonInstance* instance, uint64_t opId);
    void SplitOne(quonPartialPriorityFile& file);
    void Fallback(quonPartialPriorityFile& file);

    quonPlanningTarget t_;
    quonPartialPriorityMap map_;
    std::mutex lock_;
    std::vector<HeaderRequest*> requests_;
    uint32_t outstanding_ = 0;
    std::function<void()> done_;
};
