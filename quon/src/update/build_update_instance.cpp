/*
 * Turns the caller's update parameters into the settled form the update works from and opens what
 * it runs on: a thread pool, an optional second container to copy data from, and the loose-file
 * storage. Initialize drives the private steps in a fixed order, because later ones read what
 * earlier ones left in params: the loose storage, opened last, is given the name and paths that
 * were normalized and copied before it. A bad path, a failed thread pool or a failed loose storage
 * ends the set-up with an error, while trouble with the second container or the drive query does
 * not. The destructor releases the three opened objects.
 */
#include "quon/src/update/build_update_instance.h"

#include <cstring>
#include <new>

#include "core/system/zc_system_info.h"
#include "core/text/utf.h"
#include "core/zc/zc_directory.h"
#include "core/zc/zc_make_absolute_path.h"
#include "core/zc/zc_path.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/memory.h"
#include "quon/src/task_scheduler.h"

namespace {

// True when the text, in UTF-16 with its terminator, needs fewer than `limit` units.
bool FitsUnits(const char* text, uint32_t limit) {
    // The conversion itself is the measurement: the text is written to a scratch buffer of `limit`
    // units and only the return code is kept.
    char16_t* units = static_cast<char16_t*>(
        quonGetTemporaryAllocator()->Allocate(sizeof(char16_t) * limit, alignof(char16_t)));
    // A failed allocation answers the same as text that does not fit, so callers then report the
    // path as too long.
    if (!units) return false;
    const bool fits = Korvalen::String::Utf8ToWide(units, limit, text) == 0;
    quonGetTemporaryAllocator()->Free(units);
    return fits;
}

// The text or null when it is absent or empty.
const char* Given(const char* text) {
    return text && *text ? text : nullptr;
}

}  // namespace

// Folds the kinds of the devices behind one path into a single kind. Network beats everything and
// ends the scan; rotating beats the rest; otherwise the last device's kind stands. So {rotating,
// network} gives network, {rotating, unknown} gives rotating, and no devices at all gives unknown.
uint32_t quonCombineDriveKinds(const zcStorageDeviceInfo* devices, uint32_t count) {
    uint32_t kind = QUON_DRIVE_UNKNOWN;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = devices[i].mediaKind;
        if (k == QUON_DRIVE_NETWORK) return QUON_DRIVE_NETWORK;
        // Skips rather than returns, since a network device further on still has to win.
        if (kind == QUON_DRIVE_ROTATING) continue;  // one rotating disk decides
        kind = k;
    }
    return kind;
}

// Makes the path absolute, strips trailing separators and checks its length, in that order, so the
// stripped separators do not count towards the limit. `out` is written only on success. For
// example, an absolute form of "/games/app//" is stored as "/games/app", while "/" stays as it is
// because the loop stops at length 1.
quonResult quonNormalizeInstallPath(const char* path, zcString* out) {
    char absolute[kZcPathBufferSize];
    if (!zcMakeAbsolutePath(absolute, path)) {
        QUON_LOG(4, "Failed to normalize installation path '%s'", path);
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // One spelling per directory: no trailing separator (the root keeps its own).
    size_t length = std::strlen(absolute);
    while (length > 1 && absolute[length - 1] == '/') absolute[--length] = 0;
    if (!FitsUnits(absolute, quonBuildUpdateInstance::kMaxInstallPathUnits)) {
        QUON_LOG(4, "Installation directory '%s' is too long for update.", absolute);
        return QUON_RESULT_PATH_TOO_LONG;
    }
    out->Assign(absolute);
    return QUON_RESULT_SUCCESS;
}

// The strings use the persistent allocator because params points into them once Initialize has
// copied the caller's text. Whoever assigns one of them again must also take its CStr() again for
// params.
quonBuildUpdateInstance::quonBuildUpdateInstance()
    : name(quonGetPersistentAllocator()),
      installSourceDirectory(quonGetPersistentAllocator()),
      installDirectory(quonGetPersistentAllocator()),
      targetTagQuery(quonGetPersistentAllocator()),
      baseTagQuery(quonGetPersistentAllocator()) {}

// Each pointer is tested first, so a part that was not opened or was already given up is skipped.
// The scheduler goes before the container and the loose storage.
quonBuildUpdateInstance::~quonBuildUpdateInstance() {
    if (scheduler) quonDestroyTaskScheduler(scheduler);
    scheduler = nullptr;
    if (alternateContainer) {
        alternateContainer->Close();
        quonDestroyContainer(alternateContainer);
        alternateContainer = nullptr;
    }
    if (looseStorage) {
        // The storage was built with placement new in a block from the temporary allocator, so it
        // needs an explicit destructor call and a Free on that same allocator.
        looseStorage->~quonLooseFileStorage();
        quonGetTemporaryAllocator()->Free(looseStorage);
        looseStorage = nullptr;
    }
}

bool quonBuildUpdateInstance::HasBaseBuild() const {
    return !params.baseBuildKey.IsZero();
}

// On an error the parts opened so far stay in place for the destructor to release.
quonResult quonBuildUpdateInstance::Initialize(quonInstance* instance,
                                               const quonBuildUpdateParams& parameters) {
    // Copies the pointers, not the text behind them. The steps below replace the name, the install
    // paths and the tag queries with pointers to this object's own copies.
    params = parameters;
    if (params.updateFlags & QUON_UPDATE_DISABLE_PATCH_APPLICATION) {
        QUON_LOG(3, "DisablePatchApplication is deprecated. Assuming BGDL.");
        params.updateFlags &= ~QUON_UPDATE_DISABLE_PATCH_APPLICATION;
        params.updateFlags |= QUON_UPDATE_BACKGROUND_DOWNLOAD;
    }
    // Has to follow the translation above: a caller passing only the deprecated flag ends up with
    // both the background download and the keep-obsolete-files flag.
    if (params.updateFlags & QUON_UPDATE_BACKGROUND_DOWNLOAD)
        params.updateFlags |= QUON_UPDATE_KEEP_OBSOLETE_FILES;

    if (Given(params.name)) {
        name.Assign(params.name);
        params.name = name.CStr();
    } else {
        params.name = nullptr;
    }
    const quonResult paths = CopyPaths();
    if (paths != QUON_RESULT_SUCCESS) return paths;
    CheckPreservationSet(instance);
    CopyTagQueries();
    const quonResult started = StartScheduler();
    if (started != QUON_RESULT_SUCCESS) return started;
    if (Given(params.alternateStorageDirectory))
        OpenAlternateStorage(instance, params.alternateStorageDirectory);
    if (instance->buildConfig.useHardLinks) QUON_LOG(2, "Loose file hardlinks allowed.");
    ApplyDriveType(instance);
    return OpenLooseStorage(instance);
}

// Fills in the two install paths. Without an install directory the source directory is dropped as
// well, even if the caller gave one, and that counts as success.
quonResult quonBuildUpdateInstance::CopyPaths() {
    if (!Given(params.installDirectory)) {
        QUON_LOG(2, "No install directory provided, all files will be placed in container.");
        params.installDirectory = nullptr;
        params.installSourceDirectory = nullptr;
        return QUON_RESULT_SUCCESS;
    }
    quonResult r = quonNormalizeInstallPath(params.installDirectory, &installDirectory);
    if (r != QUON_RESULT_SUCCESS) return r;
    params.installDirectory = installDirectory.CStr();
    if (!Given(params.installSourceDirectory)) {
        params.installSourceDirectory = nullptr;
        return QUON_RESULT_SUCCESS;
    }
    r = quonNormalizeInstallPath(params.installSourceDirectory, &installSourceDirectory);
    if (r != QUON_RESULT_SUCCESS) return r;
    // Both sides are normalized by now, so "/a/b/" and "/a/b" compare equal. The lengths are
    // compared first, which keeps memcmp within both strings; the match is by exact bytes, so case
    // matters.
    if (installSourceDirectory.Length() == installDirectory.Length() &&
        std::memcmp(installSourceDirectory.CStr(), installDirectory.CStr(),
                    installDirectory.Length()) == 0) {
        QUON_LOG(2, "Install source directory matches destination directory, ignoring.");
        installSourceDirectory.Clear();
        params.installSourceDirectory = nullptr;
    } else {
        params.installSourceDirectory = installSourceDirectory.CStr();
    }
    return QUON_RESULT_SUCCESS;
}

// Only warns: the update goes on even when its build is not in the set. A set with no builds gives
// the warning too.
void quonBuildUpdateInstance::CheckPreservationSet(quonInstance* instance) {
    const quonBuildPreservationSet* set = params.preservationSet;
    if (!set) return;
    for (uint32_t i = 0; i < set->buildCount; ++i)
        if (set->buildKeys[i] == instance->buildConfigKey) return;
    QUON_LOG(3,
             "The build being updated is not included in the preservation set. Builds "
             "included: %u",
             set->buildCount);
}

// Unlike the name and the paths, a tag query counts as given when it is merely not null, so an
// empty string is copied and kept.
void quonBuildUpdateInstance::CopyTagQueries() {
    if (!params.targetTagQuery) {
        QUON_LOG(3, "No target tag query provided.");
    } else {
        targetTagQuery.Assign(params.targetTagQuery);
        params.targetTagQuery = targetTagQuery.CStr();
    }
    if (!HasBaseBuild()) return;
    if (!params.baseTagQuery) {
        QUON_LOG(3, "No base tag query provided.");
        // The base build falls back to the target's query. This must come after the target's block
        // above, so that the shared pointer is this object's copy and not the caller's text.
        params.baseTagQuery = params.targetTagQuery;  // null when that is absent too
    } else {
        baseTagQuery.Assign(params.baseTagQuery);
        params.baseTagQuery = baseTagQuery.CStr();
    }
}

// A thread count of 0 means half the logical processors, at most kMaxThreads and at least one: a
// single processor gives 1 / 2 = 0, raised to 1. A count set by the caller is used as it is,
// without that cap.
quonResult quonBuildUpdateInstance::StartScheduler() {
    uint32_t count = params.threadCount;
    if (count == 0) {
        count = zcGetSystemInfo().logicalProcessorCount / 2;
        if (count > kMaxThreads) count = kMaxThreads;
        if (count == 0) count = 1;
    }
    scheduler = quonDefaultTaskScheduler::Create();
    if (!scheduler) return QUON_RESULT_UNKNOWN_FAILURE;
    if (!scheduler->CreateThreadPool(count, params.threadAffinityMask, 3)) {
        quonDestroyTaskScheduler(scheduler);
        // Cleared so that the destructor does not destroy the scheduler a second time.
        scheduler = nullptr;
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    return QUON_RESULT_SUCCESS;
}

// Opens the container in the "data" folder under the given directory as an extra source of copies.
// It returns nothing because the update can do without it: on failure alternateContainer is simply
// not set.
void quonBuildUpdateInstance::OpenAlternateStorage(quonInstance* instance, const char* directory) {
    char path[kZcPathBufferSize];
    if (!zcMakeAbsolutePath(path, directory)) {
        QUON_LOG(4, "Failed to normalize alternate storage path '%s', leeching disabled.",
                 directory);
        return;
    }
    if (!FitsUnits(path, kMaxAlternatePathUnits)) {
        QUON_LOG(4, "Alternate storage directory path '%s' is too long, leeching disabled.", path);
        return;
    }
    size_t length = std::strlen(path);
    // One trailing separator is removed before "/data" is added, so "/alt/" becomes "/alt/data"
    // and the root becomes "/data". The 6 bytes copied are the five characters and the terminator.
    if (length != 0 && (path[length - 1] == '\\' || path[length - 1] == '/')) path[--length] = 0;
    if (length + 6 >= sizeof path) return;
    std::memcpy(path + length, "/data", 6);
    zcPathNormalize(path, path);
    zcPathNormalize(path, path);

    quonDynamicContainerParams open;
    open.mode = QUON_DYNAMIC_READ_WRITE;
    open.directory = path;
    open.ioInstance = static_cast<wyxInstance*>(instance->ioContext);
    open.archiveCacheOption = 200;
    quonDynamicContainer* container = nullptr;
    // A read/write open would make a new, empty container where there is
    // none: only an existing one is a source of copies.
    quonResult r = QUON_RESULT_NOT_FOUND;
    if (zcDirectoryExists(path)) {
        r = instance->ioContext
                ? quonOpenDynamicContainer(instance, &instance->statsSink, open, &container)
                : static_cast<quonResult>(QUON_RESULT_INVALID_PARAMETER);
    }
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4,
                 "Failed to open alternate storage container '%s', leeching disabled. Error (%u): "
                 "%s",
                 directory, r, quonResultTextOr(r, ""));
        quonReportEvent(&instance->statsSink, "alt_src_failure|error_code=%u|", r);
        // A failed open may still have handed back a container, which is not kept and so has to be
        // destroyed here.
        if (container) quonDestroyContainer(container);
        return;
    }
    alternateContainer = container;
}

// Looks at the devices under the instance's storage directory, not the install directory, and
// lowers the duplicate extraction limit for rotating drives. A failed query counts as an unknown
// drive, which is treated like a rotating one; a limit of 5 GiB then becomes 1.
void quonBuildUpdateInstance::ApplyDriveType(quonInstance* instance) {
    const char* path = instance->storageDirectory.CStr();
    zcArray<zcStorageDeviceInfo> devices(quonGetTemporaryAllocator());
    uint32_t count = 0;
    int32_t error =
        devices.Resize(8) ? zcGetPathStorageDevices(path, devices.Data(), 8, &count) : 8;
    // Eight entries are tried first. If the query reports more, say 11, the array grows to 11 and
    // the query runs again.
    if (error == 0 && count > 8) {
        error = devices.Resize(count) ? zcGetPathStorageDevices(path, devices.Data(), count, &count)
                                      : 8;
    }
    // The number of devices can grow between the two queries, so the count is cut to the entries
    // the array really has before they are read.
    if (error == 0 && count > devices.Count()) count = devices.Count();
    if (error != 0) {
        char text[kQuonSystemErrorTextSize];
        quonGetSystemErrorText(text, static_cast<uint32_t>(error));
        QUON_LOG(3, "Failed to get drive infromation for path %s. Error(%u) : %s", path,
                 static_cast<uint32_t>(error), text);
        driveKind = QUON_DRIVE_UNKNOWN;
    } else {
        driveKind = quonCombineDriveKinds(devices.Data(), count);
    }
    if (driveKind == QUON_DRIVE_ROTATING || driveKind == QUON_DRIVE_UNKNOWN) {
        if (params.maxDuplicateExtractionGiB > 1)
            QUON_LOG(2, "Reducing maximum duplicate extraction size due to drive type.");
        params.maxDuplicateExtractionGiB = 1;
    }
}

// Needs CopyPaths to have run, since it passes on the paths held in params. The storage is kept
// only if its Initialize succeeds; otherwise it is destroyed here and the pointer cleared, so the
// destructor has nothing left to release.
quonResult quonBuildUpdateInstance::OpenLooseStorage(quonInstance* instance) {
    void* block = quonGetTemporaryAllocator()->Allocate(sizeof(quonLooseFileStorage),
                                                        alignof(quonLooseFileStorage));
    if (!block) return QUON_RESULT_UNKNOWN_FAILURE;
    looseStorage = new (block) quonLooseFileStorage();
    const uint8_t mode = instance->buildConfig.useHardLinks ? QUON_LOOSE_HARD_LINK_CONTAINER
                                                            : QUON_LOOSE_RESIDENCY_CONTAINER;
    const quonResult r = looseStorage->Initialize(
        instance, params.name, params.installSourceDirectory, params.installDirectory, mode,
        params.deleteCallback, params.deleteUserData);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to initialize loose file storage during update. Error(%u): %s", r,
                 quonResultTextOr(r, ""));
        looseStorage->~quonLooseFileStorage();
        quonGetTemporaryAllocator()->Free(looseStorage);
        looseStorage = nullptr;
        return r;
    }
    return QUON_RESULT_SUCCESS;
}
