#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The one recursive removal walk of the core library, used by the file layer
// and by zc. It works on open directory descriptors: every entry is examined,
// opened and removed relative to the descriptor of the directory it was found
// in, never by its path text, and a directory is opened without following a
// link. A directory that someone swaps for a link while the walk runs is
// therefore never entered; the link itself is removed.
namespace Korvalen::File {

struct TreeRemovalOptions {
    // Stop at the first error that is not a vanished entry; otherwise go on
    // with the other entries and answer the first error at the end.
    bool stopAtFirstError = true;
    // A file whose deletion is refused is made writable for its owner (its
    // read-only state cleared) and deleted once more.
    bool clearReadOnly = false;
    // A child whose path text reaches this many bytes is refused (206)
    // instead of being cut; 0 for no limit.
    size_t pathLimit = 0;
};

// Opens `path` as a directory for EmptyDirectoryTree without following a link
// at its end. -1 with errno on failure (ENOTDIR or ELOOP for a link or a file).
int OpenDirectoryNoFollow(const char* path);

// Empties the directory open as `fd` (this function closes it): deletes every
// entry below it, depth first; the directory itself stays. `path` is the
// directory's text, used only for the length limit and for classifying errors.
// Entries that vanish meanwhile are ignored. 0 or a Win32 code.
uint32_t EmptyDirectoryTree(int fd, const std::string& path, const TreeRemovalOptions& options);

}  // namespace Korvalen::File
