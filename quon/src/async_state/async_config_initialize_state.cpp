/*
 * Loads one build, CDN, patch or keyring config into an object owned by the caller. An Initialize
 * method records the kind and destination, works out the file path and queues the read. The file's
 * bytes are checked against the key and parsed; if it is absent or bad and downloads are allowed,
 * the config is fetched, checked the same way and, if asked for, written back. Start methods
 * launch file or download work and the matching Done methods collect it, with data holding the
 * bytes in between. Callbacks only queue the next stage and drop the reference their request held.
 * Finish then settles which result the caller sees.
 */
#include "quon/src/async_state/async_config_initialize_state.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "platform/open_beneath.h"
#include "quon/src/async_state/async_file_download_state.h"
#include "quon/src/config/build_config.h"
#include "quon/src/config/cdn_config.h"
#include "quon/src/config/keyring_config.h"
#include "quon/src/config/patch_config.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/instance.h"
#include "quon/src/temporary_name.h"
#include "wyx/src/wyx.h"

#define QUON_CONFIG_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

const char* const kTypeNames[] = {"build", "cdn", "patch", "keyring"};

wyxInstance* Io(quonInstance* instance) {
    return static_cast<wyxInstance*>(instance->ioContext);
}

std::string Hex(const quonKey& key) {
    char text[33];
    zcKeyToHexString(text, key.bytes);
    return text;
}

}  // namespace

// Writes the key as two folder levels and a name: a key starting with bytes ab cd gives
// "ab/cd/abcd...". That is 2 + 1 + 2 + 1 + 32 = 38 characters, so the buffer needs 39 with the
// terminator. A smaller one gets an empty string, or nothing at size 0, and 38 is returned either
// way.
uint32_t quonKeyToHashPath(char* out, uint32_t size, const quonKey& key) {
    if (size <= 38) {
        if (size) out[0] = '\0';
        return 38;
    }
    char hex[33];
    zcKeyToHexString(hex, key.bytes);
    snprintf(out, size, "%.2s/%.2s/%s", hex, hex + 2, hex);
    return 38;
}

// The out buffer must hold kQuonConfigPathSize characters. A result of that size or more means the
// path did not fit and out is empty, so callers must compare before using it. The folder "data"
// gives "data/config/" plus the 38 characters of the hash path, 50 in all; a null or empty folder
// gives a relative path.
uint32_t quonConfigFilePath(char* out, const char* configDirectory, const quonKey& key) {
    char hashPath[39];
    quonKeyToHashPath(hashPath, sizeof(hashPath), key);
    std::string joined;
    if (configDirectory && configDirectory[0]) {
        joined = configDirectory;
        if (joined.back() != '/' && joined.back() != '\\') joined += '/';
    }
    joined += "config/";
    joined += hashPath;
    if (joined.size() >= kQuonConfigPathSize) {
        out[0] = '\0';
        return static_cast<uint32_t>(joined.size());
    }
    zcPathNormalize(out, joined.c_str());
    return static_cast<uint32_t>(strlen(out));
}

quonAsyncConfigInitializeState::quonAsyncConfigInitializeState(quonInstance* instance,
                                                               quonAsyncCompletionCallback callback,
                                                               void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId),
      filePath(quonGetPersistentAllocator()),
      temporaryPath_(quonGetPersistentAllocator()) {}

quonAsyncConfigInitializeState::~quonAsyncConfigInitializeState() {
    CloseFile();
}

// Resets the handle to -1, so the destructor can call this again after a stage has already closed
// the file.
void quonAsyncConfigInitializeState::CloseFile() {
    if (fileHandle >= 0) wyxCloseFile(fileHandle);
    fileHandle = -1;
}

// type and destination have to be set as a pair, because VerifyAndParse casts destination
// according to type. The config is written to later, when a stage parses the data, so it must stay
// alive until the operation completes.
void quonAsyncConfigInitializeState::InitializeBuild(const char* dir, const quonKey& key,
                                                     quonBuildConfig* config, bool back,
                                                     uint32_t flags) {
    config->Reset();
    type = QUON_CONFIG_BUILD;
    destination = config;
    BeginConfig(dir, key, back, flags);
}

// Takes the first source that applies: the given path, the default name if the key is zero, or the
// key's place in the config folder. This route reads only what is on disk; it neither downloads
// nor writes back.
void quonAsyncConfigInitializeState::InitializeBuildFromPath(const char* dir, const char* path,
                                                             const quonKey& key,
                                                             quonBuildConfig* config) {
    config->Reset();
    type = QUON_CONFIG_BUILD;
    destination = config;
    writeBack = false;
    downloadAllowed = false;
    if (path && path[0]) {
        // A file named by the caller is not ours to remove, so ReadDone leaves it in place even if
        // its content is invalid.
        deletesInvalidFile_ = false;
        // An absolute path, or a relative one without a folder to join it to, is used exactly as
        // given.
        if (zcPathIsAbsolute(path) || !dir || !dir[0]) {
            filePath.Assign(path);
        } else {
            std::string joined = dir;
            // Ends the folder in exactly one added or converted slash: "data\" and "data" both
            // become "data/" before the path is appended.
            if (joined.back() == '\\')
                joined.back() = '/';
            else if (joined.back() != '/')
                joined += '/';
            joined += path;
            // Cut to fit, the path would name another file.
            if (joined.size() >= kQuonConfigPathSize) return RefuseLongPath(dir);
            char normalised[kQuonConfigPathSize];
            zcPathNormalize(normalised, joined.c_str());
            filePath.Assign(normalised);
        }
    } else if (key.IsZero()) {
        QUON_CONFIG_LOG(2, "No config path or key provided, using default name.");
        deletesInvalidFile_ = false;
        filePath.Assign(".build.config");
    } else {
        char cached[kQuonConfigPathSize];
        // Without a path the file is the one stored under its key, so deletesInvalidFile_ is left
        // alone.
        if (quonConfigFilePath(cached, dir, key) >= kQuonConfigPathSize) return RefuseLongPath(dir);
        filePath.Assign(cached);
    }
    // A nonzero key is kept even when a path was given, so the content of that file must still
    // match it.
    configKey = key;
    QueueStage(kStageRead);
}

void quonAsyncConfigInitializeState::InitializeCdn(const char* dir, const quonKey& key,
                                                   quonCdnConfig* config, uint32_t flags) {
    config->Reset();
    type = QUON_CONFIG_CDN;
    destination = config;
    BeginConfig(dir, key, true, flags);
}

void quonAsyncConfigInitializeState::InitializePatch(const char* dir, const quonKey& key,
                                                     quonPatchConfig* config, uint32_t flags) {
    config->Reset();
    type = QUON_CONFIG_PATCH;
    destination = config;
    BeginConfig(dir, key, true, flags);
}

// The entries are cleared now and filled by the parse. There are no flags to pass, so whether a
// download is allowed depends only on the download queue being enabled.
void quonAsyncConfigInitializeState::InitializeKeyring(const char* dir, const quonKey& key,
                                                       zcArray<quonKeyringEntry>* entries,
                                                       bool back) {
    entries->Clear();
    type = QUON_CONFIG_KEYRING;
    destination = entries;
    BeginConfig(dir, key, back, 0);
}

// Shared start of the loads that find their file by key. Nothing is opened here: after the checks
// it records the path, the key and the two permissions that later stages consult, then queues the
// read.
void quonAsyncConfigInitializeState::BeginConfig(const char* dir, const quonKey& key, bool back,
                                                 uint32_t flags) {
    char path[kQuonConfigPathSize];
    if (quonConfigFilePath(path, dir, key) >= kQuonConfigPathSize) return RefuseLongPath(dir);
    // Refused here because VerifyAndParse skips the hash check for a zero key, and a downloaded
    // config must not get through unchecked.
    if (key.IsZero()) {
        QUON_CONFIG_LOG(4, "Cannot initialize an invalid config key");
        storedResult = QUON_RESULT_INVALID_PARAMETER;
        return QueueStage(kStageFinish);
    }
    filePath.Assign(path);
    configKey = key;
    writeBack = back;
    // Both conditions are needed: a queue that is enabled and a caller that did not pass
    // kQuonConfigNoDownload. The answer is fixed here for the whole operation.
    downloadAllowed = instance->downloadQueue.Enabled() && (flags & kQuonConfigNoDownload) == 0;
    // The mask keeps the index within the four type names.
    QUON_CONFIG_LOG(2, "Initializing %s config with key [%s]", kTypeNames[type & 3],
                    Hex(key).c_str());
    QueueStage(kStageRead);
}

void quonAsyncConfigInitializeState::RefuseLongPath(const char* dir) {
    QUON_CONFIG_LOG(4, "Path too long to load config files: %s", dir ? dir : "");
    QueueFinish(QUON_RESULT_INVALID_PARAMETER);
}

quonResult quonAsyncConfigInitializeState::RunStage(uint32_t stage, bool* pending) {
    quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    switch (stage) {
        case kStageRead:
            r = StartRead();
            break;
        case kStageReadDone:
            r = ReadDone();
            break;
        case kStageDownload:
            r = StartDownload();
            break;
        case kStageDownloadDone:
            r = DownloadDone();
            break;
        case kStageWrite:
            r = StartWrite();
            break;
        case kStageWriteDone:
            r = WriteDone();
            break;
        default:
            break;
    }
    // A stage that started a file request or a download waits for its completion.
    *pending = r == QUON_RESULT_SUCCESS &&
               (nextStage == kStageReadDone || nextStage == kStageDownloadDone ||
                nextStage == kStageWriteDone);
    return r;
}

// A file that cannot be opened, or has no usable size, leads to the download stage when that is
// allowed and to an error when it is not. A file that is simply absent is not logged as an error,
// since that is the normal case before a first download.
quonResult quonAsyncConfigInitializeState::StartRead() {
    wyxError error =
        wyxOpenFile(Io(instance), &fileHandle, filePath.CStr(), wyxOpenMode_ReadOpenExisting);
    if (error != wyxError_Success) {
        fileHandle = -1;
        if (error != wyxError_NotFound)
            QUON_CONFIG_LOG(4, "Failed to open config file for reading. Error(%u) : %s", error,
                            wyxErrorToString(error));
        if (downloadAllowed) {
            nextStage = kStageDownload;
            return QUON_RESULT_SUCCESS;
        }
        return quonResultFromWyxError(error);
    }
    uint64_t size = 0;
    // A failed size query is treated as size 0. An empty file and one above the download ceiling
    // take the same way out, so the buffer below is never sized beyond that ceiling.
    if (!platform::DescriptorSize(fileHandle, &size)) size = 0;
    if (size == 0 || size > kQuonConfigMaxDownloadSize) {
        QUON_CONFIG_LOG(3, "Detected empty config file at '%s'.", filePath.CStr());
        CloseFile();
        if (downloadAllowed) {
            nextStage = kStageDownload;
            return QUON_RESULT_SUCCESS;
        }
        return QUON_RESULT_NOT_AVAILABLE;
    }
    // Sized before the request starts, because the read writes straight into this memory; data
    // must not be resized until ReadDone has collected it.
    data.assign(static_cast<size_t>(size), 0);
    nextStage = kStageReadDone;
    AddRef();  // the request's
    pendingFileRequest = wyxReadAsync(Io(instance), &fileHandle, data.data(), 0,
                                      static_cast<uint32_t>(size), OnFileComplete, this);
    if (pendingFileRequest == 0) {
        Release();
        QUON_CONFIG_LOG(4, "Failed to start wyx read.");
        CloseFile();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    return QUON_RESULT_SUCCESS;
}

// Serves reads and writes alike. It queues whatever nextStage holds, so StartRead and StartWrite
// must set their Done stage before they start the request.
void quonAsyncConfigInitializeState::OnFileComplete(void* self, wyxInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncConfigInitializeState*>(self);
    {
        quonAsyncStateHold held(state);
        state->QueueStage(state->nextStage);
    }
    // Outside the hold's scope, because dropping the last reference can destroy the state.
    state->Release();  // the request's
}

quonResult quonAsyncConfigInitializeState::ReadDone() {
    uint32_t bytes = 0;
    const wyxError error = wyxWait(Io(instance), pendingFileRequest, &bytes);
    pendingFileRequest = 0;
    CloseFile();
    if (error != wyxError_Success) {
        QUON_CONFIG_LOG(4, "Failed to read config file. Error(%u) : %s", error,
                        wyxErrorToString(error));
        // A read error is not final while a download may still supply the config; otherwise it is
        // stored and goes to the finish stage.
        if (downloadAllowed) {
            nextStage = kStageDownload;
        } else {
            storedResult = quonResultFromWyxError(error);
            nextStage = kStageFinish;
        }
        return QUON_RESULT_SUCCESS;
    }
    // The file may have given fewer bytes than its size promised. Cutting data to the real count
    // makes the hash cover only bytes that were read.
    data.resize(bytes);
    if (VerifyAndParse()) {
        storedResult = QUON_RESULT_SUCCESS;
        nextStage = kStageFinish;
        return QUON_RESULT_SUCCESS;
    }
    QUON_CONFIG_LOG(4, "Detected invalid config at '%s'.", filePath.CStr());
    // Removing the bad file keeps the next load from reading it again.
    if (deletesInvalidFile_) zcDeleteFile(filePath.CStr());
    if (!downloadAllowed) return QUON_RESULT_NOT_AVAILABLE;
    nextStage = kStageDownload;
    return QUON_RESULT_SUCCESS;
}

// Used for both stored and downloaded bytes. The hash is compared before parsing, so for a nonzero
// key the readers see only content that matches it.
bool quonAsyncConfigInitializeState::VerifyAndParse() {
    // A zero key comes only with a file the caller named: parsed unchecked.
    if (!configKey.IsZero()) {
        quonKey md5;
        zcMD5(md5.bytes, data.data(), static_cast<uint32_t>(data.size()));
        // An answer beyond the ceiling was cut off: it cannot match its key.
        if (oversized_ || !(md5 == configKey)) {
            QUON_CONFIG_LOG(4, "Config with key [%s] failed hash verification.",
                            Hex(configKey).c_str());
            return false;
        }
    }
    const char* text = reinterpret_cast<const char*>(data.data());
    bool parsed = false;
    // Each cast relies on the pairing made by the Initialize methods; a new config type needs its
    // own case here, or it counts as not parsed.
    switch (type) {
        case QUON_CONFIG_BUILD: {
            quonBuildConfigReader reader(static_cast<quonBuildConfig*>(destination));
            parsed = reader.ParseLines(text, data.size());
            break;
        }
        case QUON_CONFIG_CDN: {
            quonCdnConfigReader reader(static_cast<quonCdnConfig*>(destination));
            parsed = reader.ParseLines(text, data.size());
            break;
        }
        case QUON_CONFIG_PATCH: {
            quonPatchConfigReader reader(static_cast<quonPatchConfig*>(destination));
            parsed = reader.ParseLines(text, data.size());
            break;
        }
        case QUON_CONFIG_KEYRING: {
            auto* entries = static_cast<zcArray<quonKeyringEntry>*>(destination);
            quonKeyringConfigReader reader(entries);
            parsed = reader.ParseLines(text, data.size());
            if (parsed) {
                // The key getter is loaded from a separate copy, so the caller's entries stay as
                // they were parsed.
                zcArray<quonKeyringEntry> copy(quonGetPersistentAllocator());
                for (uint32_t i = 0; i < entries->Count(); ++i) copy.PushBack((*entries)[i]);
                quonKeyGetter::Load(&instance->keyGetter, &copy);
            }
            break;
        }
        default:
            break;
    }
    if (!parsed) {
        QUON_CONFIG_LOG(4, "Config with key [%s] failed to initialize.", Hex(configKey).c_str());
        quonEmitStatsCounter(&instance->statsSink, 1.0f, "config_read.invalid_config.download");
        return false;
    }
    return true;
}

// Runs again for every retry, so data and oversized_ are reset; otherwise a new answer would be
// joined to the rejected one.
quonResult quonAsyncConfigInitializeState::StartDownload() {
    nextStage = kStageDownloadDone;
    data.clear();
    oversized_ = false;
    AddRef();  // the download's: its data callback and completion come back here
    zcWriteLockedRef<quonAsyncFileDownloadState> download =
        instance->registry.Launch<quonAsyncFileDownloadState>(OnDownloadComplete, this);
    if (!download.object) {
        // The completion callback will not run for a download that was not launched, so its
        // reference is returned here.
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    pendingDownload = download.object->opId;
    download.object->BeginDownload(configKey, QUON_CDN_KIND_CONFIG, OnDownloadData, this);
    return QUON_RESULT_SUCCESS;
}

// Keeps the sender's id for DownloadDone to report. With 500 bytes held, a chunk at offset 500 is
// appended, while one at 600 would leave a gap and is refused.
bool quonAsyncConfigInitializeState::OnDownloadData(void* self, uint32_t serverId,
                                                    const void* bytes, uint32_t size,
                                                    uint32_t offset) {
    auto* state = static_cast<quonAsyncConfigInitializeState*>(self);
    quonAsyncStateHold held(state);
    state->lastHost = serverId;
    if (offset > state->data.size() ||
        static_cast<uint64_t>(offset) + size > kQuonConfigMaxDownloadSize) {
        state->oversized_ = true;  // never grows past the ceiling
        return false;
    }
    state->data.insert(state->data.begin() + offset, static_cast<const uint8_t*>(bytes),
                       static_cast<const uint8_t*>(bytes) + size);
    return true;
}

void quonAsyncConfigInitializeState::OnDownloadComplete(void* self, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncConfigInitializeState*>(self);
    {
        quonAsyncStateHold held(state);
        state->QueueStage(kStageDownloadDone);
    }
    state->Release();  // the download's
}

// A download counts as good only after its content has passed VerifyAndParse. By then the
// destination is filled, and writing back only saves a later fetch.
quonResult quonAsyncConfigInitializeState::DownloadDone() {
    quonResult r = quonGetAsyncOpResult(instance, nullptr, pendingDownload);
    pendingDownload = 0;
    if (r == QUON_RESULT_SUCCESS) {
        if (VerifyAndParse()) {
            nextStage = writeBack ? kStageWrite : kStageDone;
            return QUON_RESULT_SUCCESS;
        }
        r = QUON_RESULT_DATA_ERROR;
        // Stays set over later retries, so Finish still knows that bad content was seen even if
        // the last attempt failed for another reason.
        dataErrorSeen = true;
    }
    if (r != QUON_RESULT_CANCELLED)
        QUON_CONFIG_LOG(4, "Failed to download missing config. Error(%u) : %s", r,
                        quonResultText[r]);
    // These cases end the attempts: no hosts remain, the operation was cancelled, or the retries
    // are used up.
    if (r == QUON_RESULT_CDN_HOSTS_EXHAUSTED || r == QUON_RESULT_CANCELLED ||
        downloadRetriesLeft == 0)
        return r;
    // The last server to send data is reported before the next attempt, for transfer errors as
    // well as for bad content.
    if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
        resolver->ReportBadData(lastHost, configKey);
    // With 1 left, the count drops to 0 and one more download runs; if that fails too, the test
    // above returns its error.
    --downloadRetriesLeft;
    nextStage = kStageDownload;
    return QUON_RESULT_SUCCESS;
}

// Storing is optional, because the config has already been parsed. A folder or file that cannot be
// created is logged, and the load still ends in success.
quonResult quonAsyncConfigInitializeState::StartWrite() {
    char directory[kQuonConfigPathSize];
    zcPathGetDirectory(directory, filePath.CStr());
    const uint32_t error = static_cast<uint32_t>(zcCreateDirectoryRecursive(directory));
    if (error != 0) {
        char text[256];
        zcErrorToString(text, &error);
        QUON_CONFIG_LOG(3, "Failed to create config directory %s. Error (%u): %s", directory, error,
                        text);
        nextStage = kStageDone;
        return QUON_RESULT_SUCCESS;
    }
    // Written under a temporary name of this write's own and renamed into
    // place, so that an interrupted write never leaves a truncated file under
    // a valid key; what interrupted writers left in the folder goes first.
    quonSweepStaleTemporaries(directory);
    temporaryPath_.Assign(quonMakeTemporaryPath(filePath.CStr()).c_str());
    const wyxError open = wyxOpenFile(Io(instance), &fileHandle, temporaryPath_.CStr(),
                                      wyxOpenMode_ReadWriteCreateAlways);
    if (open != wyxError_Success) {
        fileHandle = -1;
        QUON_CONFIG_LOG(3, "Failed to open config file for writing. Error(%u) : %s", open,
                        wyxErrorToString(open));
        nextStage = kStageDone;
        return QUON_RESULT_SUCCESS;
    }
    // Set before the request starts, because OnFileComplete queues the stage found in nextStage.
    nextStage = kStageWriteDone;
    AddRef();
    pendingFileRequest = wyxWriteAsync(Io(instance), &fileHandle, data.data(), 0,
                                       static_cast<uint32_t>(data.size()), OnFileComplete, this);
    // No callback will come, so the reference, the handle and the temporary file are cleaned up
    // here, and the load goes on to its end without a stored copy.
    if (pendingFileRequest == 0) {
        Release();
        QUON_CONFIG_LOG(4, "Failed to start wyx write.");
        CloseFile();
        zcDeleteFile(temporaryPath_.CStr());
        nextStage = kStageDone;
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncConfigInitializeState::WriteDone() {
    uint32_t bytes = 0;
    wyxError error = wyxWait(Io(instance), pendingFileRequest, &bytes);
    pendingFileRequest = 0;
    // The handle must be closed before the rename, as some platforms do not rename open files.
    CloseFile();
    // If 4,000 of 5,000 bytes were written, the request may still report success. Treating that as
    // an error keeps the partial file from being renamed to the key's path.
    if (error == wyxError_Success && bytes < data.size()) error = wyxError_TruncatedRead;
    if (error == wyxError_Success && std::rename(temporaryPath_.CStr(), filePath.CStr()) != 0)
        error = wyxError_UnknownFailure;
    if (error != wyxError_Success) {
        zcDeleteFile(temporaryPath_.CStr());
        if (error != wyxError_Cancelled)
            QUON_CONFIG_LOG(3, "Failed to write config file. Error(%u) : %s", error,
                            wyxErrorToString(error));
    }
    // Only a cancelled write changes the outcome. After any other error the load still succeeds,
    // and the comma expression sets nextStage on that path alone.
    return error == wyxError_Cancelled ? QUON_RESULT_CANCELLED
                                       : (nextStage = kStageDone, QUON_RESULT_SUCCESS);
}

// Results listed in the cases reach the caller unchanged. The rest are reduced to a few answers a
// caller can act on, using what the earlier stages recorded.
void quonAsyncConfigInitializeState::Finish(quonResult r) {
    switch (r) {
        case 0:
        case 2:
        case 10:
        case 11:
        case 13:
        case 15:
        case 16:
        case 20:
        case 22:
        case 23:
        case 24:
            break;
        default:
            // Tested first, so it takes precedence over the general answer below. It needs a build
            // or CDN config, content that failed its check, and a cipher key set on the download
            // queue.
            if ((type == QUON_CONFIG_BUILD || type == QUON_CONFIG_CDN) && dataErrorSeen &&
                instance->downloadQueue.CipherKey() != nullptr) {
                QUON_CONFIG_LOG(
                    3, "Config [%s] experienced data errors, assuming incorrect ostrevin key.",
                    Hex(configKey).c_str());
                r = QUON_RESULT_BAD_OSTREVIN_KEY;
            } else if (r != QUON_RESULT_INVALID_PARAMETER && downloadAllowed) {
                // Used when downloads were allowed; without them the original error is kept, and
                // so is an invalid parameter in either case.
                r = QUON_RESULT_NOT_AVAILABLE;
            }
            break;
    }
    nextStage = kStageDone;
    Complete(r);
}

// Does nothing once the operation is no longer pending. If nextStage is 0 it finishes right here.
void quonAsyncConfigInitializeState::Cancel() {
    if (!pending) return;
    if (nextStage == 0) {
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    // These calls only ask the running work to stop. The state completes later, when the callback
    // has queued its stage and the Done method has collected the result.
    if (pendingFileRequest) wyxCancel(Io(instance), pendingFileRequest);
    if (pendingDownload) instance->ScheduleCancel(&pendingDownload, 1);
}
