#pragma once

#include <cstddef>

namespace Bootstrapper {

// One error catalogue stored in the program's read-only data (the layout is
// read by ErrorCatalog).
struct StoredCatalog {
    const char* name;  // the category: "AGT", "BTS"
    const unsigned char* data;
    size_t size;
};

// The catalogues built from resources/errors/ ("AGT", then "BTS"), ended by
// an entry whose name is null.
extern const StoredCatalog kStoredCatalogs[];

}  // namespace Bootstrapper
