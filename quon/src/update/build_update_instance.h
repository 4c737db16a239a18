#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "core/zc/zc_storage_device.h"
#include "core/zc/zc_string.h"
#include "quon/src/config/build_config.h"
#include "quon/src/file_descriptor.h"
#include "quon/src/instance_params.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/queue/make_resident_queue.h"
#include "quon/src/result.h"
#include "quon/src/update/build_update_patcher.h"

struct quonInstance;
struct quonLooseFileStorage;
struct quonLooseFileRecord;
class quonContainer;
class quonDefaultTaskScheduler;

// The kind of drive under the storage directory.
enum : uint32_t {
    QUON_DRIVE_ROTATING = 0,
    QUON_DRIVE_SOLID_STATE = 1,
    QUON_DRIVE_NETWORK = 2,
    QUON_DRIVE_UNKNOWN = 3,
};

// One kind for the disks of a volume: a network drive decides at once, one
// rotating disk makes the whole volume rotating, otherwise the last disk's
// kind counts; no disk at all is unknown.
uint32_t quonCombineDriveKinds(const zcStorageDeviceInfo* devices, uint32_t count);

// Makes an install path absolute and normalised into `out`; 1 when that
// fails, 22 when it has 260 UTF-16 units or more with its terminator.
quonResult quonNormalizeInstallPath(const char* path, zcString* out);

// The working set of one build update: its own copy of the parameters with
// normalised paths and flags, its task scheduler, the loose-file storage of
// the install directory, the alternate ("data") container, the plan lists
// that the initialisation fills and the update works through, and the
// counters of the summary line.
struct quonBuildUpdateInstance {
    static constexpr uint32_t kPriorities = 3;
    static constexpr uint32_t kMaxThreads = 8;
    static constexpr uint32_t kMaxInstallPathUnits = 260;
    static constexpr uint32_t kMaxAlternatePathUnits = 213;

    quonBuildUpdateInstance();
    ~quonBuildUpdateInstance();
    quonBuildUpdateInstance(const quonBuildUpdateInstance&) = delete;
    quonBuildUpdateInstance& operator=(const quonBuildUpdateInstance&) = delete;

    quonResult Initialize(quonInstance* instance, const quonBuildUpdateParams& parameters);
    // Opens the alternate container or leaves it null (logged, and reported
    // as "alt_src_failure").
    void OpenAlternateStorage(quonInstance* instance, const char* directory);
    // The drive kind under the instance's storage directory; rotating and
    // unknown drives lower the duplicate-extraction size to 1 GiB.
    void ApplyDriveType(quonInstance* instance);

    bool Background() const { return (params.updateFlags & QUON_UPDATE_BACKGROUND_DOWNLOAD) != 0; }
    bool HasBaseBuild() const;
    // Patches registered for priority p.
    uint32_t PatchCount(uint32_t p) const { return patchers[p].RegisteredCount(); }

    quonBuildUpdateParams params;
    quonDefaultTaskScheduler* scheduler = nullptr;
    quonLooseFileStorage* looseStorage = nullptr;
    uint32_t driveKind = QUON_DRIVE_UNKNOWN;
    quonBuildConfig baseBuildConfig;
    uint8_t downloadManifestKeySize = 0;

    // Priority 0 only.
    zcArray<quonLooseFileRecord*> looseDownloadList;
    zcArray<quonLooseFileRecord*> extractList;
    zcArray<quonLooseFileRecord*> looseResumeList;
    zcArray<quonLooseFileRecord*> looseHeaderList;
    // Per priority.
    zcArray<quonFileDescriptor> containerLists[kPriorities];
    zcArray<quonMakeResidentSpan> spanLists[kPriorities];
    zcArray<quonMakeResidentSpan> headerLists[kPriorities];
    zcArray<quonFileDescriptor> patchFileLists[kPriorities];
    zcArray<quonFileDescriptor> alternateCopyLists[kPriorities];
    quonBuildUpdatePatcher patchers[kPriorities];

    uint32_t loosePatchCount = 0;
    uint64_t loosePatchBytes = 0;
    // Loose files planned for extraction from the main container, and their
    // encoded bytes.
    uint32_t extractCount = 0;
    uint64_t extractBytes = 0;
    uint32_t extractionFallbacks = 0;
    uint32_t looseResumeCount = 0;
    quonContainer* alternateContainer = nullptr;
    uint32_t alternateCopyCount = 0;
    uint64_t alternateCopyBytes = 0;
    uint32_t alternateCopyFailures = 0;
    uint32_t planningCounter = 0;
    uint64_t residentArtifactBytes = 0;
    uint64_t missingBytes = 0;
    uint32_t missingFiles = 0;
    uint64_t downloadedBytes = 0;  // received from the CDN for this update
    uint32_t retriedFiles = 0;
    uint32_t failedPatchFileDownloads = 0;
    uint32_t patchableFiles = 0;
    uint32_t appliedPatches = 0;
    uint32_t failedPatches = 0;

    zcString name;
    zcString installSourceDirectory;
    zcString installDirectory;
    zcString targetTagQuery;
    zcString baseTagQuery;

private:
    quonResult CopyPaths();
    void CheckPreservationSet(quonInstance* instance);
    void CopyTagQueries();
    quonResult StartScheduler();
    quonResult OpenLooseStorage(quonInstance* instance);
};
