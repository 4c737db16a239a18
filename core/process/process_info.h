#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/process.h"

// Facts about the running process and its neighbours, all as UTF-8 text.
namespace Korvalen::Process {

// The folder of the running executable, up to and including its last '/' or
// '\', into `output` of `size` bytes: the executable's path is first cut to
// the buffer (at a character boundary, terminated), then its folder part is
// answered. False only when size is 0; an unreadable path gives "".
bool GetModuleDirectory(char* output, size_t size);

// The process arguments as UTF-8, each whole, however long.
struct Arguments {
    Arguments();

    size_t Count() const { return values.size(); }
    const char* operator[](size_t i) const { return values[i]; }

    std::vector<const char*> values;  // one per argument, in order, into `text`
    std::vector<char> text;           // every argument, each NUL-terminated
};

// Room GetComputerName needs.
constexpr size_t kComputerNameSize = 256;

// This machine's name into `output` (kComputerNameSize bytes), or
// "<unknown>" when it cannot be read; never empty. Answers the output (null
// for null).
char* GetComputerName(char* output);

// A point-in-time list of the system's processes.
class SnapshotHandle {
public:
    SnapshotHandle() = default;
    ~SnapshotHandle() = default;
    SnapshotHandle(const SnapshotHandle&) = delete;
    SnapshotHandle& operator=(const SnapshotHandle&) = delete;

    bool IsValid() const { return valid_; }

private:
    friend bool FirstProcess(SnapshotHandle&, uint32_t*, char*, size_t);
    friend bool NextProcess(SnapshotHandle&, uint32_t*, char*, size_t);
    bool valid_ = false;
    std::vector<platform::ProcessEntry> entries_;
    size_t next_ = 0;
};

// Takes a snapshot into `snapshot` and reads its first entry: the process id
// and the executable's base name (whole, not the kernel's 15-byte name),
// bounded by `nameSize` and terminated. False when no snapshot could be taken.
bool FirstProcess(SnapshotHandle& snapshot, uint32_t* processId, char* name, size_t nameSize);

// The next entry of the snapshot; false when none remain.
bool NextProcess(SnapshotHandle& snapshot, uint32_t* processId, char* name, size_t nameSize);

}  // namespace Korvalen::Process
