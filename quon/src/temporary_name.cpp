/*
 * Builds temporary names from the process id and a process-wide counter, and reads them back from
 * the right, so dots inside the final name do no harm. The sweep takes each directory entry
 * through the parser, then the staleness check on its joined path, and deletes what passes both.
 */
#include "quon/src/temporary_name.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_path.h"
#include "platform/process.h"

namespace {

std::atomic<uint32_t> gTemporaryCounter{0};

// The decimal number that ends at `end` (exclusive) in name, after a dot;
// false when there is none or it does not fit.
bool DigitsBefore(const char* name, size_t* end, uint64_t* value) {
    size_t begin = *end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
    // Ten digits hold any uint32_t and cannot overflow the 64-bit sum, so the caller's check
    // against UINT32_MAX sees the true number.
    if (begin == *end || *end - begin > 10 || begin == 0 || name[begin - 1] != '.') return false;
    *value = 0;
    for (size_t i = begin; i < *end; ++i)
        *value = *value * 10 + static_cast<uint64_t>(name[i] - '0');
    *end = begin - 1;  // at the dot
    return true;
}

}  // namespace

std::string quonMakeTemporaryPath(const char* path) {
    // Relaxed order is enough: the number has to be unique, it orders no other memory.
    const uint32_t number = gTemporaryCounter.fetch_add(1, std::memory_order_relaxed);
    return std::string(path) + "." + std::to_string(platform::CurrentProcessId()) + "." +
           std::to_string(number) + ".tmp";
}

bool quonParseTemporaryName(const char* name, uint32_t* pid) {
    const size_t length = std::strlen(name);
    if (length < 4 || std::strcmp(name + length - 4, ".tmp") != 0) return false;
    size_t end = length - 4;
    uint64_t counter = 0, id = 0;
    // The counter is read first because `end` moves left: in "x.1.22.tmp" it goes from 6 to 3 past
    // 22, then to 1 past the id 1.
    if (!DigitsBefore(name, &end, &counter) || !DigitsBefore(name, &end, &id)) return false;
    if (end == 0 || id == 0 || id > UINT32_MAX || counter > UINT32_MAX) return false;
    *pid = static_cast<uint32_t>(id);
    return true;
}

bool quonTemporaryIsStale(const char* path, uint32_t pid, int64_t now) {
    zcFileInfo info{};
    // What cannot be examined is not stale, so the sweep leaves it.
    if (zcGetFileInfo(path, &info) != 0 || (info.flags & zcFileInfo::kDirectory)) return false;
    if (!platform::ProcessIsRunning(pid)) return true;
    // The write time is in nanoseconds; one in the future gives a negative age and keeps the file.
    return now - info.lastWriteTime / 1000000000 >= kQuonTemporaryMaxAgeSeconds;
}

uint32_t quonSweepStaleTemporaries(const char* directory) {
    zcDirectoryIterator scan;
    if (scan.Open(directory) != 0) return 0;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    uint32_t deleted = 0;
    zcDirectoryEntry entry;
    while (scan.Next(&entry)) {
        uint32_t pid = 0;
        if (entry.isDirectory || !quonParseTemporaryName(entry.name, &pid)) continue;
        char path[kZcPathBufferSize];
        zcPathJoin(path, directory, entry.name);
        if (quonTemporaryIsStale(path, pid, now) && zcDeleteFile(path) == 0) ++deleted;
    }
    return deleted;
}
