#pragma once

#include "vesk/src/dynamic/key_mapping_table.h"

// The key mapping table of the loose-file containers: revision 8, 16-byte
// keys and 64-bit offsets and sizes.
using vskKeyMappingTableV8 = vskKeyMappingTableT<vskKmtRevision8>;
