#pragma once

#include <cstdint>

#include "quon/src/key.h"
#include "quon/src/key_getter.h"
#include "quon/src/stats.h"
#include "quon/src/task_scheduler.h"

struct quonInstance;
struct quonDownloadRequest;

// Initialisation progress and the other kinds of progress reports.
typedef void (*quonProgressCallback)(void* userData, quonInstance* instance, uint32_t kind,
                                     uint64_t completed, uint64_t total);
enum : uint32_t { QUON_PROGRESS_INSTANCE_INITIALIZE = 3 };

// Host resolution by the embedding program: it calls `answer` (answer context,
// address texts, count) during the callback.
typedef bool (*quonHostAnswerFunction)(void* answerContext, const char* const* addresses,
                                       uint32_t count);
typedef void (*quonHostResolveCallback)(void* userData, const char* host, const char* service,
                                        int32_t addressFamily, quonHostAnswerFunction answer,
                                        void* answerContext);

// Downloads done by the embedding program (the proxy downloader).
typedef bool (*quonProxyDataFunction)(quonDownloadRequest* request, const void* data,
                                      uint32_t size);
typedef bool (*quonProxyCompletionFunction)(quonDownloadRequest* request, int32_t status);
typedef bool (*quonProxyStartDownloadCallback)(void* userData, quonInstance* instance,
                                               const char* url, uint64_t offset, uint32_t size,
                                               quonProxyDataFunction data,
                                               quonProxyCompletionFunction completion,
                                               quonDownloadRequest* request);
typedef void (*quonProxyCancelDownloadCallback)(void* userData, quonInstance* instance,
                                                quonDownloadRequest* request);
typedef void (*quonProxyCancelAllCallback)(void* userData, quonInstance* instance);

// Called by the curl downloader after each busy iteration of its worker.
typedef void (*quonDownloaderTickCallback)(void* userData, quonInstance* instance,
                                           uint32_t transfersStarted, uint32_t transfersCompleted,
                                           uint64_t bytesReceived);

// Instance modes: the kind of main container.
enum : uint8_t {
    QUON_INSTANCE_MODE_DYNAMIC = 0,
    QUON_INSTANCE_MODE_MEMORY = 1,
    QUON_INSTANCE_MODE_STATIC = 2,
};

// Container access modes.
enum : uint8_t {
    QUON_ACCESS_READ_WRITE = 0,
    QUON_ACCESS_READ_ONLY = 1,
    QUON_ACCESS_READ_WRITE_EXCLUSIVE = 2,
    QUON_ACCESS_TRUNCATE = 3,
};

// What the embedding program fills before it creates an instance. The
// constructor sets the defaults; the texts are borrowed until creation returns.
struct quonInstanceParams {
    uint8_t instanceMode = QUON_INSTANCE_MODE_DYNAMIC;
    uint8_t useLru = 0;
    uint64_t lruMaintenanceTarget = ~0ull;
    const char* storageDirectory = nullptr;
    quonKey buildConfigKey{};
    const char* buildConfigPath = nullptr;
    quonKey cdnConfigKey{};  // all zero turns downloading off
    const char* cdnPath = nullptr;
    const char* const* cdnServerUrls = nullptr;
    uint32_t cdnServerUrlCount = 0;  // 0 turns downloading off
    const char* ostrevinKeyName = nullptr;
    quonKey keyringKey{};  // zero: no keyring is loaded
    uint32_t archiveCacheOption = 200;
    uint8_t staticContainerOption = 1;
    uint8_t recentReadCacheEnabled = 1;
    uint32_t alignedCachedBufferCount = 16;
    uint32_t alignedCachedBufferSize = 0;  // 0 means 65536
    uint32_t maxConcurrentContainerReads = 16;
    uint32_t maxConcurrentDownloadRequests = 32;  // 0 turns downloading off
    uint32_t reserved20 = 131072;
    uint8_t containerAccessMode = QUON_ACCESS_READ_WRITE;
    void* ioContext = nullptr;  // the caller's asynchronous file I/O instance, or null
    uint32_t reserved23 = 0;
    uint64_t taskThreadAffinityMask = ~0ull;
    uint32_t taskThreadPriorityIndex = 4;
    uint32_t taskThreadCount = 1;  // 0: one per logical processor
    uint64_t downloaderThreadAffinityMask = ~0ull;
    uint32_t downloaderThreadPriorityIndex = 4;
    double cancelCompletionThreshold = 0.75;
    quonHostResolveCallback hostResolveCallback = nullptr;
    void* hostResolveUserData = nullptr;
    uint8_t curlMemoryThroughLibraryAllocator = 1;
    quonProxyStartDownloadCallback proxyStartDownload = nullptr;
    quonProxyCancelDownloadCallback proxyCancelDownload = nullptr;
    quonProxyCancelAllCallback proxyCancelAll = nullptr;
    void* proxyUserData = nullptr;
    quonDownloaderTickCallback downloaderTickCallback = nullptr;
    void* downloaderTickUserData = nullptr;
    uint32_t reserved34[2] = {0, 0};
    quonKeyFallback encryptionKeyFallback = nullptr;
    void* encryptionKeyFallbackUserData = nullptr;
    quonStatsLineCallback statsLineCallback = nullptr;
    void* statsLineUserData = nullptr;
    quonTaskPostCallback taskPostCallback = nullptr;  // non-null: the user scheduler
    void* taskPostUserData = nullptr;
    quonTaskReleaseCallback taskReleaseCallback = nullptr;
    void* taskReleaseUserData = nullptr;
    uint32_t staticContainerOptions[2] = {0, 0};
    uint8_t loadEncodingTableWithRootManifest = 0;
    quonStatsLineCallback eventLineCallback = nullptr;
    void* eventLineUserData = nullptr;
    quonProgressCallback progressCallback = nullptr;
    void* progressUserData = nullptr;
    uint8_t makeAllManifestsResident = 0;
    uint8_t reserved43 = 0;
    uint8_t keepDecodeFlags = 0;
    uint8_t freeSpaceReclamation = 0;
};

struct quonProgressRow;
struct quonLooseFileReportEntry;

// Progress rows of a build update (priority -1: its initialisation).
typedef void (*quonBuildUpdateProgressCallback)(void* userData, quonInstance* instance,
                                                const quonProgressRow* rows, uint32_t count);
// Answers true when the file at the full path is gone.
typedef bool (*quonBuildUpdateDeleteCallback)(void* userData, quonInstance* instance,
                                              const char* path);
// The loose files an update changed, once at the end of its required data.
typedef void (*quonBuildUpdateReportCallback)(void* userData, quonInstance* instance,
                                              const quonLooseFileReportEntry* entries,
                                              uint32_t count);

class quonExtractKeyTable;

// The builds whose data the container keeps: their build keys, and how many,
// and per key how many of them use it (consulted when files leave the
// container for loose files).
struct quonBuildPreservationSet {
    const quonKey* buildKeys = nullptr;
    uint32_t buildCount = 0;
    const quonExtractKeyTable* keyTable = nullptr;
};

// Update flags.
enum : uint32_t {
    QUON_UPDATE_END_AT_REQUIRED_DATA = 0x1,
    QUON_UPDATE_KEEP_OBSOLETE_FILES = 0x4,
    QUON_UPDATE_DISABLE_PATCH_APPLICATION = 0x8,  // deprecated: read as background download
    QUON_UPDATE_OPEN_LRU_TABLES = 0x20,
    QUON_UPDATE_NO_PRE_RESERVE = 0x40,
    // 0x80 and 0x200 (trust the disk, background download): with the
    // loose-file storage, whose planning reads them.
};

// The parameters of one build update; the texts are borrowed until the
// update's Start has copied them.
struct quonBuildUpdateParams {
    uint64_t memoryLimit = 0x40000000;
    uint64_t threadAffinityMask = ~0ull;
    uint32_t threadCount = 0;  // 0: half the logical processors, at most 8
    const char* name = nullptr;
    const char* installDirectory = nullptr;
    const char* installSourceDirectory = nullptr;
    const char* alternateStorageDirectory = nullptr;
    const char* targetTagQuery = nullptr;
    const char* baseTagQuery = nullptr;
    const quonBuildPreservationSet* preservationSet = nullptr;
    quonBuildUpdateProgressCallback progressCallback = nullptr;
    void* progressUserData = nullptr;
    quonBuildUpdateProgressCallback summaryCallback = nullptr;
    void* summaryUserData = nullptr;
    quonBuildUpdateDeleteCallback deleteCallback = nullptr;
    void* deleteUserData = nullptr;
    quonBuildUpdateReportCallback reportCallback = nullptr;
    void* reportUserData = nullptr;
    quonKey baseBuildKey{};  // all zero: no base build
    uint8_t reserved[16] = {};
    uint32_t updateFlags = 0;
    uint32_t maxDuplicateExtractionGiB = 5;
};
