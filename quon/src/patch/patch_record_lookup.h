#pragma once

#include <cstdint>

#include "quon/src/key.h"
#include "quon/src/patch/patch_manifest.h"
#include "quon/src/patch_record.h"

struct quonInstance;

// The file that a patch is looked for: laid out by the file read state.
struct quonPatchLookupRequest {
    quonKey contentKey;  // the file's C-key: the patch manifest and configuration
    quonKey targetKey;   // the key the patch index knows the file by
    bool fromFileManifest = false;
    // The file's patch list inside one of the cached file manifests (its
    // count byte), when the file comes from a file manifest.
    const uint8_t* manifestPatches = nullptr;
};

// The most candidates one lookup gathers from a source.
constexpr uint32_t kQuonPatchLookupCandidates = 5;

// Finds a patch that can produce the file from a base the main container
// holds: the patch index first, then up to five candidates from the first
// source that has any (the file's manifest, else the patch manifest through
// the scanner or a direct search, else the patch configuration). True with
// `out` written for the first candidate whose base is resident; false, with
// `out` untouched, when none is. `scanner` (may be null, or hold null) is an
// open scanner of the patch manifest that moves forward across calls; it is
// closed when it fails.
bool quonLocatePatchRecord(quonInstance* instance, const quonPatchLookupRequest& request,
                           quonPatchRecord* out, quonPatchManifestScanner** scanner);
