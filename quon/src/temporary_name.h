#pragma once

#include <cstdint>
#include <string>

// Files that the library writes whole (configuration copies, CDN index
// files) are written under a temporary name in their folder and renamed into
// place: the final path, a dot, the writing process's id, a dot, a number
// that grows with every name the process makes, and ".tmp". Two writers of
// the same file never share a temporary, and a temporary that a writer left
// behind (it ended before the rename) is removed when its folder is swept.

// How long a temporary may stay unchanged before it counts as left behind
// even though a process of its id runs (the id may have been reused).
constexpr int64_t kQuonTemporaryMaxAgeSeconds = 24 * 60 * 60;

// A new temporary path for a write of `path`.
std::string quonMakeTemporaryPath(const char* path);

// Whether a name in a folder is a temporary of this pattern; its process id
// in `pid` when so.
bool quonParseTemporaryName(const char* name, uint32_t* pid);

// Whether the temporary at `path` (a name of the pattern, process `pid`) is
// left behind: no process of that id runs, or it has not changed for
// kQuonTemporaryMaxAgeSeconds. `now` is the time in seconds since 1970.
bool quonTemporaryIsStale(const char* path, uint32_t pid, int64_t now);

// Deletes the left-behind temporaries directly in `directory`; a live
// writer's temporary stays. Answers how many were deleted.
uint32_t quonSweepStaleTemporaries(const char* directory);
