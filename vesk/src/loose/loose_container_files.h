#pragma once

// What the loose-file containers (residency and trie directory) share about
// the folder they live in.

#include <cstdint>
#include <string>

#include "vesk/src/result.h"

// The directory, a separator and the name, normalised.
std::string vskLooseJoin(const std::string& directory, const char* name);

// The checks before a loose-file container opens `path` in `mode`: a path is
// given, its drive can house `kind` containers (mode 2 does not ask), and in
// modes 2 and 3 the folder and its token file `token` exist. Logs and
// answers the refusal, else Success.
vskResult vskCheckLooseContainerFolder(const char* path, uint32_t mode, const char* kind,
                                       const char* token);
