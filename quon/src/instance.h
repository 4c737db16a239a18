#pragma once

#include <cstdint>

#include "core/zc/zc_string.h"
#include "quon/src/async_state/async_op_registry.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/config/build_config.h"
#include "quon/src/config/patch_config.h"
#include "quon/src/container/container.h"
#include "quon/src/container/read_queue.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/file_manifest/file_manifest_cache.h"
#include "quon/src/instance_params.h"
#include "quon/src/key_getter.h"
#include "quon/src/patch/patch_index.h"
#include "quon/src/patch/patch_manifest.h"
#include "quon/src/recent_read_cache.h"
#include "quon/src/result.h"
#include "quon/src/scratch_buffer.h"
#include "quon/src/stats.h"
#include "quon/src/task_scheduler.h"

// Everything the library keeps for one local installation. Allocated on the
// persistent allocator and constructed with every member empty.
struct quonInstance {
    quonInstance();
    ~quonInstance();
    quonInstance(const quonInstance&) = delete;
    quonInstance& operator=(const quonInstance&) = delete;

    // The registered state, referenced, with a shared hold of its lock; empty
    // when the id is not registered.
    zcReadLockedRef<quonAsyncState> LockAsyncOperation(uint64_t opId);
    // Posts one front-of-queue task that cancels each registered operation of
    // the list whose cancel flag is clear; answers at once.
    void ScheduleCancel(const uint64_t* opIds, uint32_t count);
    // Replace the instance's scheduler (a present one is destroyed first).
    quonResult CreateDefaultScheduler(uint32_t threadCount, uint64_t affinityMask,
                                      uint32_t priorityIndex);
    quonResult CreateUserScheduler(quonTaskPostCallback post, void* postUserData,
                                   quonTaskReleaseCallback release, void* releaseUserData);

    void* ioContext = nullptr;  // the asynchronous file I/O instance
    quonAsyncOpRegistry registry;
    quonKey buildConfigKey{};
    quonBuildConfig buildConfig;
    quonPatchConfig patchConfig;
    quonStatsSink statsSink;
    quonReadQueue readQueue{this};  // every read of the main container
    quonScratchBuffer scratchBuffer;
    quonEncodingHeaderCache encodingHeaderCache;  // shared by every read of the instance
    quonRecentReadCache recentReadCache;          // decoded bytes read beyond a request
    quonEncodingTable encodingTable;              // loaded by initialisation when the build has one
    quonFileManifestCache manifestCache;          // the root manifest once initialisation read it
    // Opened by initialisation; closed and destroyed with the instance.
    quonContainer* mainContainer = nullptr;
    quonTaskScheduler* taskScheduler = nullptr;
    uint32_t decodeFlags = 0;
    quonKeyGetter keyGetter;
    quonDownloadQueue downloadQueue{this, &statsSink};  // every CDN request
    quonCdnIndexSet cdnIndexSet;                        // where files lie in CDN archives
    // The patch sources of files missing locally (empty until initialisation
    // loads them); the file-manifest cache is the instance's own unless a
    // caller points it elsewhere.
    quonPatchIndex patchIndex;
    quonPatchManifest patchManifest;
    quonFileManifestCache* fileManifestCache = nullptr;
    zcString storageDirectory;  // absolute and normalised
    uint8_t containerAccessMode = QUON_ACCESS_READ_WRITE;
    uint8_t initialized = 0;  // set only by a successful initialisation
    uint8_t ownsIoContext = 0;
};

// The longest storage directory, in UTF-16 units with the terminator, under
// which every file of the library can still be opened.
constexpr uint32_t kQuonMaxStorageDirectoryUnits = 212;

// Creates an instance and registers its initialisation; answers that
// operation's id. The handle is always written (null only when the instance
// itself cannot be allocated, with id 0). A creation failure completes the
// operation at once with its result; the caller still destroys the instance.
uint64_t quonCreateInstance(quonInstance** instance, const quonInstanceParams* params);

// Cancels and waits for every registered operation, then tears down.
void quonDestroyInstance(quonInstance* instance);

void quonCancelAsyncOp(quonInstance* instance, uint64_t opId);
// True when the operation has completed or the id is not registered.
bool quonIsAsyncOpComplete(quonInstance* instance, uint64_t opId);
// Waits for the operation, removes it and answers its result; 3 for an id that
// is not registered (the value is then left alone).
quonResult quonGetAsyncOpResult(quonInstance* instance, uint32_t* value, uint64_t opId);
