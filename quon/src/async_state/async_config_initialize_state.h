#pragma once

#include <cstdint>
#include <vector>

#include "core/zc/zc_array.h"
#include "core/zc/zc_string.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/key.h"

struct quonBuildConfig;
struct quonCdnConfig;
struct quonPatchConfig;
struct quonKeyringEntry;

enum quonConfigType : uint32_t {
    QUON_CONFIG_BUILD = 0,
    QUON_CONFIG_CDN = 1,
    QUON_CONFIG_PATCH = 2,
    QUON_CONFIG_KEYRING = 3,
};

// Flag of BeginConfig: never download.
constexpr uint32_t kQuonConfigNoDownload = 0x10;
constexpr uint32_t kQuonConfigPathSize = 780;
// The most bytes a downloaded configuration may have (its size is unknown).
constexpr uint32_t kQuonConfigMaxDownloadSize = 16u << 20;

// "xx/yy/" and the 32 lower-case digits; an empty text when `size` is 38 or less.
uint32_t quonKeyToHashPath(char* out, uint32_t size, const quonKey& key);
// The config directory joined with "config/" and the hash path, normalised,
// into a 780-byte buffer; answers the length needed (780 or more: too long,
// and the buffer holds "").
uint32_t quonConfigFilePath(char* out, const char* configDirectory, const quonKey& key);

// Obtains one configuration file by its MD5 key: from the local config
// directory, else from the CDN (checked against its key before it is
// parsed), written back for next time.
class quonAsyncConfigInitializeState : public quonAsyncStagedState {
public:
    enum : uint32_t {
        kStageRead = 3,
        kStageReadDone = 4,
        kStageDownload = 5,
        kStageDownloadDone = 6,
        kStageWrite = 7,
        kStageWriteDone = 8,
    };

    quonAsyncConfigInitializeState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                   void* userData, uint64_t opId);
    ~quonAsyncConfigInitializeState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_CONFIG_INITIALIZE; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    void InitializeBuild(const char* configDirectory, const quonKey& key, quonBuildConfig* config,
                         bool writeBack, uint32_t flags);
    // A build configuration from disk only, never downloaded nor written
    // back: the explicit path (under the config directory when relative),
    // else the key's file in the config directory, else ".build.config".
    // A zero key skips the check of the data against it.
    void InitializeBuildFromPath(const char* configDirectory, const char* path, const quonKey& key,
                                 quonBuildConfig* config);
    void InitializeCdn(const char* configDirectory, const quonKey& key, quonCdnConfig* config,
                       uint32_t flags);
    void InitializePatch(const char* configDirectory, const quonKey& key, quonPatchConfig* config,
                         uint32_t flags);
    void InitializeKeyring(const char* configDirectory, const quonKey& key,
                           zcArray<quonKeyringEntry>* entries, bool writeBack);
    // Chooses the path, stores key and write back, logs, queues the first stage.
    void BeginConfig(const char* configDirectory, const quonKey& key, bool writeBack,
                     uint32_t flags);

    uint32_t type = QUON_CONFIG_BUILD;
    void* destination = nullptr;
    zcString filePath;
    quonKey configKey{};
    bool writeBack = true;
    bool downloadAllowed = true;
    int fileHandle = -1;
    std::vector<uint8_t> data;
    uint64_t pendingFileRequest = 0;
    uint32_t downloadRetriesLeft = 3;
    uint64_t pendingDownload = 0;
    bool dataErrorSeen = false;
    uint32_t lastHost = 0xFFFFFFFF;

private:
    bool VerifyAndParse();
    quonResult StartRead();
    quonResult ReadDone();
    quonResult StartDownload();
    quonResult DownloadDone();
    quonResult StartWrite();
    quonResult WriteDone();
    void CloseFile();
    void RefuseLongPath(const char* configDirectory);
    static void OnFileComplete(void* self, struct wyxInstance*, uint64_t id);
    static bool OnDownloadData(void* self, uint32_t serverId, const void* data, uint32_t size,
                               uint32_t offset);
    static void OnDownloadComplete(void* self, quonInstance* instance, uint64_t opId);

    bool oversized_ = false;
    // A copy in the config directory that fails its check is deleted; a file
    // the caller named is left as it is.
    bool deletesInvalidFile_ = true;
    zcString temporaryPath_;
};
