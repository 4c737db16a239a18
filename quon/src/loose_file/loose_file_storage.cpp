/*
 * Opens, tracks and finishes the loose files of an install, with a storage mode that selects which
 * container, if any, records their progress. Initialize settles the mode and opens the containers.
 * For each file, OpenHandle then reserves its key and prepares the writing, UpdateResidency
 * records the spans written, and FinishFile checks the result and moves a new file from its
 * temporary onto its path. The per-file methods branch on the mode Initialize ended with, which
 * may differ from the one asked for, so it has to succeed first. Files outside hard-link mode are
 * reached through one shared descriptor of the install directory, which InstallFolder opens on
 * demand and Close releases.
 */
#include "quon/src/loose_file/loose_file_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_remove_directory.h"
#include "core/zc/zc_thread.h"
#include "platform/completion_port.h"
#include "platform/file_ops.h"
#include "platform/open_beneath.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "vesk/src/trie_directory_container.h"

namespace {

// Null without an instance, as before Initialize and after Close.
wyxInstance* Io(const quonLooseFileStorage* storage) {
    return storage->instance ? static_cast<wyxInstance*>(storage->instance->ioContext) : nullptr;
}

// Cuts the open file to `size` when it is longer, then answers whether it
// holds `size` bytes and, unless the writer vouches for them, whether their
// MD5 (read back) begins with the first 9 bytes of `key`. `held`: the file's
// size when it was opened.
bool HoldsContent(int fd, uint64_t held, uint32_t size, const uint8_t* key, bool verifiedWrite) {
    // The cut comes before the size test, so a longer file can still pass. With size 1000, a file
    // of 1500 bytes is cut to 1000 and then hashed, while one of 900 fails at the next line
    // without being read.
    if (held > size && platform::TruncateDescriptor(fd, size) != 0) return false;
    if (held < size) return false;
    // The size has been settled by now, so even a vouched-for write fails when the file is short.
    if (verifiedWrite) return true;
    zcMD5Context md5;
    md5.Init();
    // The buffer is at most 1 MiB, whatever the file's size: 2.5 MiB is read as 1, 1 and 0.5 MiB.
    // For size 0 the buffer is empty, the loop is skipped, and the digest is that of no bytes.
    std::vector<uint8_t> piece(std::min<uint32_t>(size, 1u << 20));
    for (uint64_t at = 0; at < size;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(piece.size(), size - at));
        if (!platform::ReadExactlyAt(fd, piece.data(), n, at)) return false;
        md5.Update(piece.data(), n);
        at += n;
    }
    uint8_t digest[16];
    md5.Final(digest);
    return memcmp(digest, key, 9) == 0;
}

// Creates a directory and its parents; the Win32 code, 0 on success.
uint32_t CreateDirectory(const char* path) {
    return static_cast<uint32_t>(zcCreateDirectoryRecursive(path));
}

// Returns the caller's buffer so that the call can stand as a log argument; the text lasts as long
// as that buffer.
const char* SystemText(char (&buffer)[kQuonSystemErrorTextSize], uint32_t code) {
    quonGetSystemErrorText(buffer, code);
    return buffer;
}

}  // namespace

// Settles the mode in steps that can follow one another: hard links that are not supported turn
// into residency, and residency without a product or a working container turns into containerless.
// A hard-link request with an empty product on such a file system therefore ends containerless and
// still succeeds.
quonResult quonLooseFileStorage::Initialize(quonInstance* owner, const char* product,
                                            const char* sourceDirectory,
                                            const char* targetDirectory, uint8_t storageMode,
                                            quonLooseFileDeleteCallback callback, void* userData) {
    // Closing first lets a storage be initialized again without leaking its containers. It also
    // precedes the parameter check, so a refused call leaves the storage closed.
    Close();
    if (owner == nullptr || owner->ioContext == nullptr) {
        QUON_LOG(4, "Failed to initialize container. Wyx must be initialized first.");
        return QUON_RESULT_INVALID_PARAMETER;
    }
    installSourceDirectory = sourceDirectory ? sourceDirectory : "";
    installDirectory = targetDirectory ? targetDirectory : "";
    mode = storageMode;
    deleteCallback = callback;
    deleteUserData = userData;
    // Set before the openers below, which take the storage directory, the statistics sink and the
    // I/O context from it.
    instance = owner;
    openMode = 0;
    // Set before anything is opened, so that Close also releases what a failed Initialize leaves
    // behind.
    ownsContainers_ = true;

    if (OpenEHeaderCache() != QUON_RESULT_SUCCESS) QUON_LOG(3, "Continuing without header cache.");
    // Must be tested before the residency mode, because the fallback changes the mode and relies
    // on the next test to open the other container. Failures other than a lack of support end
    // Initialize here, without a fallback.
    if (mode == QUON_LOOSE_HARD_LINK_CONTAINER) {
        const quonResult r = OpenHardLinkContainer();
        if (r == QUON_RESULT_NOT_SUPPORTED) {
            QUON_LOG(3,
                     "Hard link container is not supported. Falling back to a residency "
                     "container.");
            mode = QUON_LOOSE_RESIDENCY_CONTAINER;
        } else if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(3, "Failed to initialize hard link container. Error(%u): %s", r,
                     quonResultText[r]);
            return r;
        }
    }
    if (mode == QUON_LOOSE_RESIDENCY_CONTAINER) {
        if (product == nullptr || product[0] == '\0') {
            QUON_LOG(3, "No product provided, continuing without residency container.");
            mode = QUON_LOOSE_CONTAINERLESS;
        } else if (OpenResidencyContainer(product) != QUON_RESULT_SUCCESS) {
            QUON_LOG(3, "Continuing without residency container for product: %s.", product);
            mode = QUON_LOOSE_CONTAINERLESS;
        }
    }
    RemoveOldResidencyDirectory();
    return QUON_RESULT_SUCCESS;
}

// Publishes the cache in eHeaderCache after it has opened, so a null field means there is none.
// The caller goes on without it after a failure.
quonResult quonLooseFileStorage::OpenEHeaderCache() {
    char path[kZcPathBufferSize];
    zcPathJoin(path, instance->storageDirectory.CStr(), "ecache");
    // With open mode 1 the directory is not created and has to exist already. Initialize sets mode
    // 0, so there it is made.
    if (openMode != 1) {
        const uint32_t error = CreateDirectory(path);
        if (error != 0) {
            char text[kQuonSystemErrorTextSize];
            QUON_LOG(4, "Failed to create e-header storage directory. Error (%u): %s", error,
                     SystemText(text, error));
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
    }
    quonDynamicContainer* cache = quonDynamicContainer::Create(instance, &instance->statsSink);
    if (cache == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    quonDynamicContainerParams params;
    params.mode = openMode;
    params.directory = path;
    params.ioInstance = static_cast<wyxInstance*>(instance->ioContext);
    params.lruMaintenanceTarget = ~uint64_t{0};
    params.archiveCacheOption = 200;
    params.alignedCachedBufferCount = 16;
    params.alignedCachedBufferSize = 0;
    params.reclaimFreeSpace = 0;
    const quonResult r = cache->Open(params);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to create e-header vesk. Error (%u): %s", r, quonResultText[r]);
        // The field has not been set yet, so Close could not find this object; it has to be
        // destroyed here.
        quonDestroyContainer(cache);
        return r;
    }
    eHeaderCache = cache;
    return QUON_RESULT_SUCCESS;
}

// Answers NOT_SUPPORTED when the two directories cannot share links, the one result that makes
// Initialize fall back. A directory that cannot be created gives UNKNOWN_FAILURE instead, which
// fails Initialize.
quonResult quonLooseFileStorage::OpenHardLinkContainer() {
    char path[kZcPathBufferSize];
    zcPathJoin(path, instance->storageDirectory.CStr(), "hardlink");
    if (openMode != 1) {
        char text[kQuonSystemErrorTextSize];
        uint32_t error = CreateDirectory(path);
        if (error != 0) {
            QUON_LOG(4, "Failed to create hard link storage directory '%s'. Error(%u): %s", path,
                     error, SystemText(text, error));
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        // The install directory is needed now, not at the first file, because the support check
        // below is given both directories.
        error = CreateDirectory(installDirectory.c_str());
        if (error != 0) {
            QUON_LOG(4, "Failed to create install directory '%s'. Error(%u): %s",
                     installDirectory.c_str(), error, SystemText(text, error));
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
    }
    // Goes straight into the field, so the object outlives the early returns of the support check
    // and is destroyed by Close. After a fallback the field can thus be set while the mode is
    // residency, which is why users test the mode as well as the pointer.
    hardLinkContainer = quonHardLinkContainer::Create(&instance->statsSink);
    if (hardLinkContainer == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    const vskResult support = vskVerifyHardLinkSupport(installDirectory.c_str(), path);
    const quonResult supported = quonResultFromVskResult(support);
    if (supported == QUON_RESULT_NOT_SUPPORTED) {
        QUON_LOG(4,
                 "Hard links are not supported between the storage directory '%s' and install "
                 "directory '%s'.",
                 path, installDirectory.c_str());
        return supported;
    }
    if (supported != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to verify hard link support. Error(%u): %s", supported,
                 quonResultText[supported]);
        return supported;
    }
    const quonResult r = hardLinkContainer->Initialize(openMode, path, instance->ioContext);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to create hard link container. Error (%u): %s", r, quonResultText[r]);
        // Cleared after a failed open so that the null tests elsewhere see no container.
        quonHardLinkContainer::Destroy(hardLinkContainer);
        hardLinkContainer = nullptr;
    }
    return r;
}

// The product names the directory beneath the storage directory, so products sharing a storage
// directory keep separate residency records. Any failure here makes Initialize continue
// containerless.
quonResult quonLooseFileStorage::OpenResidencyContainer(const char* product) {
    char path[kZcPathBufferSize];
    if (!quonJoinLoosePath(path, instance->storageDirectory.CStr(), product)) {
        QUON_LOG(4, "Failed to create residency storage directory. Error (%u): %s", 87u,
                 "The parameter is incorrect.");
        return QUON_RESULT_INVALID_PARAMETER;
    }
    if (openMode != 1) {
        const uint32_t error = CreateDirectory(path);
        if (error != 0) {
            char text[kQuonSystemErrorTextSize];
            QUON_LOG(4, "Failed to create residency storage directory. Error (%u): %s", error,
                     SystemText(text, error));
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
    }
    residencyContainer = quonResidencyContainer::Create(&instance->statsSink);
    if (residencyContainer == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    const quonResult r = residencyContainer->Initialize(path, openMode);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to create residency container. Error (%u): %s", r, quonResultText[r]);
        quonResidencyContainer::Destroy(residencyContainer);
        residencyContainer = nullptr;
    }
    return r;
}

// Best effort: failures are logged and do not reach Initialize. If emptying the directory fails,
// the removal of the directory itself is not tried, so one problem is logged once.
void quonLooseFileStorage::RemoveOldResidencyDirectory() {
    char path[kZcPathBufferSize];
    zcPathJoin(path, instance->storageDirectory.CStr(), "residency");
    if (!zcDirectoryExists(path)) return;
    int32_t error = zcRemoveDirectoryRecursive(path);
    if (error != 0) {
        QUON_LOG(4, "Failed to delete old residency contents. Error(%u)",
                 static_cast<uint32_t>(error));
        return;
    }
    // The recursive removal may leave the directory itself in place.
    if (zcDirectoryExists(path) && (error = zcRemoveDirectory(path)) != 0)
        QUON_LOG(4, "Failed to delete old residency directory. Error(%u)",
                 static_cast<uint32_t>(error));
}

namespace {

// Gives quonDestroyContainer the void pointer signature that zcRunAside calls.
void DestroyContainerProcedure(void* container) {
    quonDestroyContainer(static_cast<quonContainer*>(container));
}

}  // namespace

// May be called repeatedly: the ownership flag, the descriptor and the list are reset, so a second
// call finds nothing to release. The descriptors handed out by InstallFolder end here, so no other
// thread may still be using the storage.
void quonLooseFileStorage::Close() {
    if (ownsContainers_) {
        // Each container writes its tables out and commits them as it
        // closes, on threads of its own; the e-header cache and the residency
        // container are independent, so they close side by side.
        std::optional<zcRunAside> closer;
        if (eHeaderCache != nullptr) closer.emplace(DestroyContainerProcedure, eHeaderCache);
        quonResidencyContainer::Destroy(residencyContainer);
        closer.reset();
        quonHardLinkContainer::Destroy(hardLinkContainer);
        eHeaderCache = nullptr;
        residencyContainer = nullptr;
        hardLinkContainer = nullptr;
    }
    ownsContainers_ = false;
    // The exchange takes the descriptor out of the field as it reads it, so it cannot be closed
    // twice.
    const int folder = installFolder_.exchange(-1);
    if (folder >= 0) platform::CloseDescriptor(folder);
    for (const int removed : removedInstallFolders_) platform::CloseDescriptor(removed);
    removedInstallFolders_.clear();
    ResetPlanning();
    instance = nullptr;
}

// The first load spares the common case the lock; the second, under the lock, catches a folder
// that another thread opened while this one waited. The release store pairs with the acquire load.
// A failed open is not stored, so the next call tries again.
int quonLooseFileStorage::InstallFolder() {
    int folder = installFolder_.load(std::memory_order_acquire);
    if (folder >= 0) return folder;
    std::lock_guard<std::mutex> lock(installFolderLock_);
    folder = installFolder_.load(std::memory_order_relaxed);
    if (folder >= 0) return folder;
    folder = quonOpenInstallDirectory(installDirectory.c_str());
    if (folder >= 0) installFolder_.store(folder, std::memory_order_release);
    return folder;
}

// Several threads may find the same folder removed. If two hold descriptor 7, the first swaps it
// for -1 and lists it for Close; the second finds -1, or the newer descriptor, and leaves it
// alone. Both get true and both may retry.
bool quonLooseFileStorage::RenewInstallFolder(int folder) {
    if (folder < 0 || !platform::FolderRemoved(folder)) return false;
    std::lock_guard<std::mutex> lock(installFolderLock_);
    // The comparison is reliable because the removed descriptor stays open: the system cannot give
    // its number to the folder opened next.
    int expected = folder;
    if (installFolder_.compare_exchange_strong(expected, -1))
        removedInstallFolders_.push_back(folder);
    return true;
}

// Serves the containerless and the residency handle. The check for a removed folder is made after
// a failure, so successful opens do not pay for it, and there is a single retry. If the folder
// could not be opened or is still there, the first result stands.
quonResult quonLooseFileStorage::OpenBeneathInstallFolder(quonLooseFileContainerlessHandle* handle,
                                                          const quonLooseFileRecord* record,
                                                          uint32_t flags) {
    const int folder = InstallFolder();
    const quonResult r = handle->Open(Io(this), installDirectory.c_str(), record, flags, folder);
    // An install directory removed since it was opened is made again.
    if (r == QUON_RESULT_SUCCESS || !RenewInstallFolder(folder)) return r;
    return handle->Open(Io(this), installDirectory.c_str(), record, flags, InstallFolder());
}

quonResult quonLooseFileStorage::OpenHandle(quonLooseFileStorage* storage,
                                            quonLooseFileHandleVariant* holder,
                                            const quonLooseFileRecord* record, uint32_t flags) {
    // Dropped first, so the early returns below leave an empty holder and not the handle of a
    // previous file.
    holder->Reset();
    const uint32_t size = record->info.contentSize;
    const char* install = storage->installDirectory.c_str();
    quonResult result = QUON_RESULT_SUCCESS;
    switch (storage->mode) {
        case QUON_LOOSE_CONTAINERLESS: {
            auto* handle = holder->Emplace<quonLooseFileContainerlessHandle>(storage->mode);
            result = storage->OpenBeneathInstallFolder(handle, record, flags);
            break;
        }
        case QUON_LOOSE_HARD_LINK_CONTAINER: {
            quonHardLinkContainer* container = storage->hardLinkContainer;
            if (container == nullptr) return QUON_RESULT_NOT_FOUND;
            holder->Emplace<quonLooseFileHardlinkHandle>(storage->mode, install, record, container);
            // Hard-link mode reserves the key and opens nothing here; the handle was given the
            // container and the record to work with.
            result = container->Reserve(record->storageKey, size, 0);
            break;
        }
        case QUON_LOOSE_RESIDENCY_CONTAINER: {
            quonResidencyContainer* container = storage->residencyContainer;
            if (container == nullptr) return QUON_RESULT_NOT_FOUND;
            auto* handle = holder->Emplace<quonLooseFileResidencyHandle>(storage->mode, container);
            // The reservation comes before the file is touched, so that the key has an entry for
            // the spans recorded later. The last argument is false because nothing has been
            // written yet; MoveIntoPlace passes true.
            result = container->Reserve(record->storageKey, size, 0, false);
            if (result != QUON_RESULT_SUCCESS) break;
            // Spans recorded by an earlier run describe bytes that are about to be replaced. Left
            // resident, they would count as done after an interruption. An empty file has no span
            // to clear, and a failure here is logged without stopping the open.
            if ((flags & QUON_LOOSE_OPEN_AFRESH) != 0 && size != 0) {
                const quonResult cleared =
                    container->UpdateResidency(record->storageKey, 0, size, false);
                if (cleared != QUON_RESULT_SUCCESS)
                    QUON_LOG(3, "Failed to truncate residency for file %s. Error(%u) : %s",
                             record->path.c_str(), cleared, quonResultText[cleared]);
            }
            result = storage->OpenBeneathInstallFolder(handle, record, flags);
            break;
        }
        default:
            return QUON_RESULT_NOT_SUPPORTED;
    }
    // A handle whose reservation or open failed is not left for the caller to write through.
    if (result != QUON_RESULT_SUCCESS) holder->Reset();
    return result;
}

// Containerless storage has no records and reports success, while a container mode without its
// container gives NOT_FOUND, so lost progress does not pass unnoticed.
quonResult quonLooseFileStorage::UpdateResidency(const quonKey& storageKey, quonLooseSpan span) {
    switch (mode) {
        case QUON_LOOSE_CONTAINERLESS:
            return QUON_RESULT_SUCCESS;
        case QUON_LOOSE_HARD_LINK_CONTAINER:
            return hardLinkContainer ? hardLinkContainer->UpdateResidency(storageKey, span)
                                     : quonResult{QUON_RESULT_NOT_FOUND};
        case QUON_LOOSE_RESIDENCY_CONTAINER:
            return residencyContainer ? residencyContainer->UpdateResidency(storageKey, span.offset,
                                                                            span.size, true)
                                      : quonResult{QUON_RESULT_NOT_FOUND};
        default:
            return QUON_RESULT_NOT_SUPPORTED;
    }
}

// First finds out where the bytes are, then checks them, then moves them if they are in a
// temporary. An empty temporary name means that none could be named, and the file at the path is
// then the sole candidate.
quonResult quonLooseFileStorage::FinishFile(const quonLooseFileRecord* record, bool verifiedWrite,
                                            bool newTemporary) {
    if (mode == QUON_LOOSE_HARD_LINK_CONTAINER) return QUON_RESULT_SUCCESS;
    const char* root = installDirectory.c_str();
    const char* path = record->path.c_str();
    char temporary[kZcPathBufferSize];
    quonMakeTemporaryName(path, temporary);
    // The quick way needs both promises. With verifiedWrite alone, the file still has to be found
    // and its size checked; with newTemporary alone, it is also read back and hashed.
    if (verifiedWrite && newTemporary && temporary[0] != '\0')
        return MoveIntoPlace(record, temporary);
    // A new file's bytes are in its temporary, whatever has come to stand at
    // its path since. Else a file at its path was written in place (a
    // temporary of the same name is then a leftover of an earlier, cancelled
    // run), and without one the new file's bytes are in its temporary.
    const int top = InstallFolder();
    uint64_t held = 0;
    int fd = top < 0 || newTemporary
                 ? -1
                 : quonOpenBeneathAt(top, path, platform::kBeneathReadWrite, false, &held);
    // Three cases: a file opened at the path was written in place, so fresh is false; nothing
    // opened there makes fresh true and the temporary is tried; newTemporary skips the path
    // altogether, which also makes fresh true.
    const bool fresh = fd < 0 && temporary[0] != '\0';
    if (fresh && top >= 0)
        fd = quonOpenBeneathAt(top, temporary, platform::kBeneathReadWrite, false, &held);
    if (!fresh && temporary[0] != '\0') {
        quonDeleteLooseFileBeneath(root, temporary, nullptr, nullptr, nullptr);
    }
    // Not flushed to the device, as the in-place writes are not either: the
    // page cache outlives a stopped or killed run, which so leaves whole
    // files or none at the install paths, and a commit per file would bound
    // the install by the device's commit rate (a few thousand files a second
    // at best).
    const bool holds = fd >= 0 && HoldsContent(fd, held, record->info.contentSize,
                                               record->info.cKey, verifiedWrite);
    if (fd >= 0) platform::CloseDescriptor(fd);
    // Also reached when neither file could be opened, since the descriptor is then -1 and the
    // content was not checked.
    if (!holds) {
        QUON_LOG(4, "Loose file %s does not hold its content after it was written.", path);
        if (fresh) {
            quonDeleteLooseFileBeneath(root, temporary, nullptr, nullptr, nullptr);
        } else {
            // The file at the path stays, with its whole range recorded missing. The temporary
            // above needs no such call, as it is deleted.
            MarkNonResident(record, 0, record->info.contentSize);
        }
        return QUON_RESULT_DATA_ERROR;
    }
    if (!fresh) return QUON_RESULT_SUCCESS;
    return MoveIntoPlace(record, temporary);
}

// Shared by both ways through FinishFile, which vouch for the content beforehand; nothing is
// checked here.
quonResult quonLooseFileStorage::MoveIntoPlace(const quonLooseFileRecord* record,
                                               const char* temporary) {
    const char* root = installDirectory.c_str();
    const quonResult moved = quonFinalizeTemporaryFile(root, record->path.c_str(), temporary,
                                                       instance, deleteCallback, deleteUserData);
    if (moved != QUON_RESULT_SUCCESS) {
        quonDeleteLooseFileBeneath(root, temporary, nullptr, nullptr, nullptr);
        return moved;
    }
    // Recorded after the move, so that a run stopped between the two leaves a file without a
    // record and not a record of a file that is missing. If the reservation fails, its result is
    // returned although the file is already in place.
    if (mode == QUON_LOOSE_RESIDENCY_CONTAINER && residencyContainer)
        return residencyContainer->Reserve(record->storageKey, record->info.contentSize, 0, true);
    return QUON_RESULT_SUCCESS;
}

// The reverse of UpdateResidency, but more lenient: a mode without an open container counts as
// success, because there is no record that could wrongly claim the span.
quonResult quonLooseFileStorage::MarkNonResident(const quonLooseFileRecord* record, uint64_t offset,
                                                 uint64_t size) {
    if (size == 0) return QUON_RESULT_SUCCESS;
    vskLooseContainerIndex* index = nullptr;
    if (mode == QUON_LOOSE_RESIDENCY_CONTAINER && residencyContainer) {
        return residencyContainer->UpdateResidency(record->storageKey, offset, size, false);
    }
    if (mode == QUON_LOOSE_HARD_LINK_CONTAINER && hardLinkContainer &&
        hardLinkContainer->Handle() != nullptr) {
        index = &hardLinkContainer->Handle()->index;
    }
    if (index == nullptr) return QUON_RESULT_SUCCESS;
    const vskResult r =
        index->UpdateResidency(record->storageKey.bytes, vskSpan64{offset, size}, false);
    // A key that is not reserved or a span that is not resident is already in the state asked for,
    // so both count as success.
    if (r == vskResult_Success || r == vskResult_NotReserved || r == vskResult_NotResident) {
        return QUON_RESULT_SUCCESS;
    }
    QUON_LOG(4, "Failed to update loose file residency. Error (%u): %s", static_cast<uint32_t>(r),
             vskResultToString(r));
    return quonResultFromVskResult(r);
}

// Containerless storage has nothing to forget, which counts as success.
quonResult quonLooseFileStorage::RemoveFile(const quonKey& storageKey) {
    switch (mode) {
        case QUON_LOOSE_CONTAINERLESS:
            return QUON_RESULT_SUCCESS;
        case QUON_LOOSE_HARD_LINK_CONTAINER:
            return hardLinkContainer ? hardLinkContainer->Remove(storageKey)
                                     : quonResult{QUON_RESULT_NOT_FOUND};
        case QUON_LOOSE_RESIDENCY_CONTAINER:
            return residencyContainer ? residencyContainer->Remove(storageKey)
                                      : quonResult{QUON_RESULT_NOT_FOUND};
        default:
            return QUON_RESULT_NOT_SUPPORTED;
    }
}

// The mode is tested together with the pointer, since a hard-link container can remain allocated
// after the fallback to residency.
uint32_t quonLooseFileStorage::QueryResidentSpans(const quonKey& storageKey, quonLooseSpan* out,
                                                  uint32_t capacity, quonLooseSpan window) {
    if (mode == QUON_LOOSE_HARD_LINK_CONTAINER && hardLinkContainer)
        return hardLinkContainer->QueryResidentSpans(storageKey, out, capacity, window);
    if (mode == QUON_LOOSE_RESIDENCY_CONTAINER && residencyContainer)
        return residencyContainer->QueryResidentSpans(storageKey, out, capacity, window);
    return 0;
}

// Zero does not prove the file complete: containerless storage answers zero here and in
// QueryResidentSpans alike, so callers have to take the mode into account.
uint32_t quonLooseFileStorage::QueryNonResidentSpans(const quonKey& storageKey, quonLooseSpan* out,
                                                     uint32_t capacity, quonLooseSpan window) {
    if (mode == QUON_LOOSE_HARD_LINK_CONTAINER && hardLinkContainer)
        return hardLinkContainer->QueryNonResidentSpans(storageKey, out, capacity, window);
    if (mode == QUON_LOOSE_RESIDENCY_CONTAINER && residencyContainer)
        return residencyContainer->QueryNonResidentSpans(storageKey, out, capacity, window);
    return 0;
}

// Tries the file's own encoded data first and a re-encode base second. The record is changed after
// the last check has passed, so an answer of false leaves it as it was; true with hasPatch
// untouched means that the file's own data was found.
bool quonLooseFileStorage::SelectPatchSource(quonLooseFileRecord* record) {
    quonContainer* main = instance ? instance->mainContainer : nullptr;
    if (main == nullptr) return false;
    quonKey eKey;
    memcpy(eKey.bytes, record->info.eKey, sizeof(eKey.bytes));
    // With no output and capacity 0, the call just counts. Any resident span within the encoded
    // size is enough, so a count of 2 for data in two pieces answers true as 1 does.
    if (main->GetResidentSpans(&eKey, nullptr, 0, quonSpan{0, record->info.encodedSize}) != 0)
        return true;
    const quonPatchEntry* entry = instance->patchIndex.FindEntryByKey(record->info.eKey);
    if (entry == nullptr) return false;
    quonKey baseKey;
    memcpy(baseKey.bytes, entry->baseKey, sizeof(baseKey.bytes));
    uint32_t storedSize = 0;
    if (main->GetFileSize(&baseKey, &storedSize) != QUON_RESULT_SUCCESS) return false;
    // value2 is the size of the base's e-header, so the base must hold something beyond it. With
    // an e-header of 300 bytes, a stored size of 300 is refused and 301 is accepted.
    if (storedSize <= entry->value2) return false;
    record->hasPatch = true;
    record->patchSource = QUON_LOOSE_PATCH_REENCODE;
    // Zero means unknown, so the entry's sizes fill gaps and do not replace a size the record
    // already has.
    if (record->eHeaderSize == 0) record->eHeaderSize = entry->value3;
    if (record->baseEHeaderSize == 0) record->baseEHeaderSize = entry->value2;
    // The base has the file's own content key and size and differs in its encoding: a re-encode
    // changes how the content is stored, not the content itself.
    memcpy(record->base.cKey, record->info.cKey, sizeof(record->base.cKey));
    record->base.contentSize = record->info.contentSize;
    memcpy(record->base.eKey, entry->baseKey, sizeof(record->base.eKey));
    // The base key counts by its first 9 bytes, the same length that IsTargetEncodingKey compares.
    record->base.eKeyLength = 9;
    record->base.encodedSize = storedSize;
    record->base.eSpec = entry->eSpec;
    record->baseLocation = QUON_PATCH_BASE_MAIN_CONTAINER;
    return true;
}
