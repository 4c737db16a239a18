#pragma once

// The patch files of make-build and the tables that describe them: the
// patch manifest ("PA"), the patch index, the patch configuration text and
// the block-diff patch file, each in the layout the library's readers read.

#include <cstdint>
#include <string>
#include <vector>

#include "quon/src/key.h"

namespace make_build {

// One bsdiff patch: the base it applies to and the patch file.
struct PatchOfTarget {
    quonKey baseEKey{};
    uint64_t baseCSize = 0;
    quonKey patchKey{};
    uint32_t patchSize = 0;
};

// A target of the patch manifest and its patches (at most 16).
struct PatchManifestTarget {
    quonKey cKey{};
    uint64_t cSize = 0;
    std::vector<PatchOfTarget> patches;
};

// The patch manifest over the targets (sorted by C-key here; a target
// without patches is left out), in blocks of 2^shift bytes at most. `key`
// is the MD5 of its header, the key the manifest is stored under. Empty
// when no target has a patch.
std::vector<uint8_t> WritePatchManifest(std::vector<PatchManifestTarget> targets, quonKey* key,
                                        uint8_t shift = 16);

// A bsdiff patch of the patch index (its target patches).
struct IndexBsDiff {
    quonKey targetEKey{};
    quonKey baseEKey{};
    uint32_t baseCSize = 0;
    std::string baseESpec;
    quonKey patchKey{};
    uint32_t patchSize = 0;  // stored plain: also its encoded size
};

// A block-diff patch of the patch index (its keyed patches).
struct IndexBlockDiff {
    quonKey targetEKey{};
    quonKey baseEKey{};
    uint32_t baseCSize = 0;
    quonKey patchKey{};
    uint32_t patchSize = 0;  // stored plain
    uint32_t targetHeaderSize = 0;
};

// A re-encode patch of the patch index (its patch entries): the same
// content under the base's encoding.
struct IndexReEncode {
    quonKey targetEKey{};
    quonKey baseEKey{};
    uint32_t baseCSize = 0;
    std::string baseESpec;
};

struct PatchIndexContent {
    std::vector<IndexBsDiff> bsDiff;
    std::vector<IndexBlockDiff> blockDiff;
    std::vector<IndexReEncode> reEncode;
};

// The decoded patch index file (little-endian): the e-spec strings (block
// 1), bsdiff patches with base e-specs (block 7), block-diff patches
// (block 6) and re-encode entries (block 3).
std::vector<uint8_t> WritePatchIndex(const PatchIndexContent& content);

// One "patch-entry" line of the patch configuration.
struct PatchConfigEntry {
    std::string keyword = "file";
    quonKey targetCKey{};
    uint32_t targetCSize = 0;
    quonKey targetEKey{};
    uint32_t targetESize = 0;
    std::string targetESpec;
    std::vector<PatchOfTarget> patches;  // at least one
};

// The patch configuration text: the patch manifest's key and size (when
// the key is set) and one "patch-entry" line per entry.
std::string PatchConfigText(const quonKey& manifestKey, uint32_t manifestSize,
                            const std::vector<PatchConfigEntry>& entries);

// A block-diff patch that builds the target's encoded file from the base's
// blocks: the target's e-header, then a table and the bytes of every target
// block that the base lacks (by block hash). Both files must be block
// tables; false when either header does not parse. `patch` is left empty
// when the base holds every block of the target.
bool MakeBlockDiffPatch(const uint8_t* base, uint32_t baseSize, const quonKey& baseEKey,
                        const uint8_t* target, uint32_t targetSize, const quonKey& targetEKey,
                        std::vector<uint8_t>* patch, uint32_t* targetHeaderSize);

}  // namespace make_build
