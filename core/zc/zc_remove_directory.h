#pragma once

#include <cstdint>

// Empties a directory tree depth first: every file below the directory is
// deleted and every subdirectory removed; the directory itself stays. A
// symbolic link is removed itself and never followed. A path that is not a
// directory is left alone (0). Entries that vanish meanwhile are ignored; the
// first other error stops the walk and is answered (what was deleted stays
// deleted). `opaque` is not used.
int32_t zcRemoveDirectoryRecursive(const char* path, void* opaque = nullptr);
