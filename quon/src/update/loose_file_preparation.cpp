/*
 * Turns the action that the storage chose for each install file into progress counts and work-list
 * entries. PrepareLooseFiles runs first and, when files still have to be hashed, hands them to the
 * queue and returns with *pending true. Every finished identification comes back through
 * Identified, which counts down under lock_ and runs the stored continuation at zero.
 * ClassifyLooseFiles must wait for that point, since it reads the records' actions and the merged
 * result; it walks the set once to reserve space and once to fill the lists. Downloads and resumes
 * go to the shared container and span lists in a background run, otherwise to the loose lists.
 */
#include "quon/src/update/loose_file_preparation.h"

#include <cerrno>
#include <cstring>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_system_error.h"
#include "platform/errors.h"
#include "platform/open_beneath.h"
#include "quon/src/container/container.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/loose_file/loose_file_storage.h"

namespace {

// When this bit is set in updateFlags, PrepareLooseFiles does not call RemoveObsoleteFiles.
constexpr uint32_t kKeepObsoleteFiles = 0x4;

quonKey EKeyOf(const quonLooseFileRecord* record) {
    quonKey k;
    std::memcpy(k.bytes, record->info.eKey, 16);
    return k;
}

// Describes the patch file as something to download. The record holds one key for it, which fills
// both the content and the encoded key, while the sizes differ: patchSize is the content size and
// secondPatchSize the encoded one.
quonFileDescriptor PatchFileOf(const quonLooseFileRecord* record) {
    quonFileDescriptor d{};
    std::memcpy(d.cKey, record->patchKey.bytes, 16);
    d.cSize = record->patchSize;
    std::memcpy(d.eKey, record->patchKey.bytes, 16);
    d.eSize = record->secondPatchSize;
    d.eSpec = record->patchESpec;
    // A key size of 0 means that none was recorded, so the full 16 bytes count.
    d.keySize = record->patchKeySize ? record->patchKeySize : 16;
    return d;
}

// True for the two patch sources whose patch file is looked up in the main container. For any
// other source containerAsked stays false, and AddLoosePatch turns the record into a plain
// download.
bool PatchSourceAsksContainer(const quonLooseFileRecord* record) {
    return record->hasPatch && (record->patchSource == QUON_LOOSE_PATCH_RECORD ||
                                record->patchSource == QUON_LOOSE_PATCH_INDEX_KEY_MAP);
}

}  // namespace

quonLooseFilePreparation::quonLooseFilePreparation(const quonPlanningTarget& target,
                                                   const quonLoosePlanningTarget& loose)
    : t_(target), l_(loose) {}

quonLooseFilePreparation::~quonLooseFilePreparation() = default;

quonResult quonLooseFilePreparation::MergedResult() {
    std::lock_guard<std::mutex> hold(lock_);
    return merged_;
}

// ---- stage 9 and 10 ----

quonResult quonLooseFilePreparation::PrepareLooseFiles(bool* pending,
                                                       std::function<void()> identified) {
    *pending = false;
    quonLooseFileStorage* storage = l_.storage;
    // *pending is already false, so each error return from here on tells the caller that no
    // continuation will run.
    if (storage == nullptr) return QUON_RESULT_INVALID_PARAMETER;
    quonResult r = storage->ParseInstallManifests(l_.readBaseInstall, l_.readTargetInstall);
    if (r != QUON_RESULT_SUCCESS) return r;
    // A missing tag query is passed as an empty string, so the storage gets no null query pointer.
    r = storage->BuildLooseFileSet(t_.targetTagQuery ? t_.targetTagQuery : "",
                                   &t_.instance->encodingTable,
                                   t_.baseTagQuery ? t_.baseTagQuery : "", l_.baseEncodingTable);
    if (r != QUON_RESULT_SUCCESS) return r;
    // A background run deletes nothing from the install directory, whatever the flags say.
    if (!t_.background && (l_.updateFlags & kKeepObsoleteFiles) == 0) {
        r = storage->RemoveObsoleteFiles();
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    r = storage->Prepare(l_.updateFlags);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to filter loose file set. Error(%u) : %s", r, quonResultText[r]);
        return r;
    }
    // With nothing to hash, `identified` is neither stored nor called, so the caller must not wait
    // for it.
    if (storage->identifyList.empty()) return QUON_RESULT_SUCCESS;
    {
        // The count and the continuation must be in place before Submit: an identification may
        // report on another thread before Submit returns, and OnLooseFileIdentified ignores a
        // report that finds outstanding_ at 0.
        std::lock_guard<std::mutex> hold(lock_);
        merged_ = QUON_RESULT_SUCCESS;
        outstanding_ = static_cast<uint32_t>(storage->identifyList.size());
        identified_ = std::move(identified);
    }
    *pending = true;
    // The queue keeps `this` as the callback's user pointer, so this object must outlive its
    // identifications.
    queue_.Bind(t_.instance, storage, t_.background, Identified, this, l_.removeCallback,
                l_.removeUserData);
    // A copy: the storage's list is not touched while the identifications run.
    const std::vector<quonLooseFileRecord*> records = storage->identifyList;
    queue_.Submit(records.data(), static_cast<uint32_t>(records.size()));
    return QUON_RESULT_SUCCESS;
}

void quonLooseFilePreparation::Identified(void* self, quonLooseFileRecord* record,
                                          quonResult result) {
    static_cast<quonLooseFilePreparation*>(self)->OnLooseFileIdentified(record, result);
}

// Several identifications may report at the same time. With three files the count goes from 3 to
// 2, 1 and 0, and only the call that reaches 0 takes the continuation.
void quonLooseFilePreparation::OnLooseFileIdentified(quonLooseFileRecord*, quonResult result) {
    // Called without lock_, so the owner's callback may use MergedResult without a deadlock.
    if (l_.reportProgress) l_.reportProgress(l_.reportProgressUser);
    std::function<void()> done;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Only critical results can change merged_; any other failure leaves ClassifyLooseFiles
        // free to run.
        if (quonIsCriticalResult(result)) merged_ = quonMergeResults(merged_, result);
        // The test for zero comes first, so that a surplus report cannot wrap the unsigned count
        // round.
        if (outstanding_ == 0 || --outstanding_ != 0) return;
        // Moved out under the lock but called after its release: the continuation may call
        // ClassifyLooseFiles, which takes lock_ again through MergedResult.
        done = std::move(identified_);
    }
    if (done) done();
}

// ---- stage 11 ----

void quonLooseFilePreparation::CountMissing(uint64_t bytes) {
    // Either counter may be null. The callers pass encoded bytes in a background run, which
    // fetches encoded files, and content bytes otherwise, for the loose files to be written.
    if (l_.missingFileCount) ++*l_.missingFileCount;
    if (l_.missingBytes) *l_.missingBytes += bytes;
}

void quonLooseFilePreparation::AddLooseResume(quonLooseFileRecord* record) {
    const quonKey key = EKeyOf(record);
    const quonFileInfo& info = record->info;
    if (t_.background) {
        quonCountFileProgress(&t_.progress->tables[0], key, info.encodedSize, 0);
        // The span covers the whole encoded file, from 0 to encodedSize, and carries no e-header.
        t_.spanLists[0].PushBack(
            quonMakeResidentSpan{quonDescriptorOfInfo(info), 0, info.encodedSize, {}});
        CountMissing(info.encodedSize);
    } else {
        t_.progress->AddLooseFile(key, info.contentSize, info.encodedSize, info.contentSize, 0);
        l_.looseResumeList->PushBack(record);
        CountMissing(info.contentSize);
    }
    // Counted in both modes, although only a foreground run fills looseResumeList.
    if (l_.looseResumeCount) ++*l_.looseResumeCount;
}

// Also the way out for patches: AddLoosePatch ends here whenever no patch will produce the file.
void quonLooseFilePreparation::AddLooseDownload(quonLooseFileRecord* record) {
    const quonKey key = EKeyOf(record);
    const quonFileInfo& info = record->info;
    if (t_.background) {
        quonCountFileProgress(&t_.progress->tables[0], key, info.encodedSize, 0);
        t_.containerLists[0].PushBack(quonDescriptorOfInfo(info));
        CountMissing(info.encodedSize);
    } else {
        t_.progress->AddLooseFile(key, info.contentSize, info.encodedSize, info.contentSize, 0);
        l_.looseDownloadList->PushBack(record);
        CountMissing(info.contentSize);
    }
}

// The order matters: the e-header's state is settled first because registerLooseTarget is told
// about it, and nothing is counted until the registration succeeds. A fall-back to
// AddLooseDownload therefore counts the file only once.
void quonLooseFilePreparation::AddLoosePatch(quonLooseFileRecord* record, bool containerAsked,
                                             bool patchFileHeld) {
    if (!containerAsked) return AddLooseDownload(record);
    quonFileProgressTable& table = t_.progress->tables[0];
    const quonKey key = EKeyOf(record);
    // A block diff without a patch file needs the target's e-header first.
    bool headerMissing = false, headerHeld = false;
    if (record->patchSource == QUON_LOOSE_PATCH_INDEX_KEY_MAP && record->patchKey.IsZero()) {
        quonContainer* cache = l_.storage->eHeaderCache;
        // Without a cache the header counts as missing. When no header is needed, headerHeld and
        // headerMissing both stay false and the header step below is skipped.
        headerHeld = cache != nullptr && cache->IsFileResident(&key);
        headerMissing = !headerHeld;
    }
    bool registered = false;
    const bool fetchPatchFile =
        l_.registerLooseTarget != nullptr &&
        l_.registerLooseTarget(t_.patches.user, record, headerMissing, &registered);
    // No patch produces the file: it is downloaded.
    if (!registered) return AddLooseDownload(record);
    if (!t_.background) CountMissing(record->info.contentSize);
    if (headerHeld) {
        // A held header still enters the total, but as done: one of 300 bytes counts 300 of 300,
        // while a missing one counts 0 of 300 and is queued.
        quonCountFileProgress(&table, key, record->eHeaderSize, record->eHeaderSize);
    } else if (headerMissing) {
        quonCountFileProgress(&table, key, record->eHeaderSize, 0);
        l_.looseHeaderList->PushBack(record);
    }
    if (!fetchPatchFile) return;
    const quonFileDescriptor patchFile = PatchFileOf(record);
    // A held patch file is counted as done and, in a foreground run, announced through flagReady
    // at once, because no download is queued for it that could announce it later.
    if (patchFileHeld) {
        quonCountFileProgress(&table, record->patchKey, patchFile.eSize, patchFile.eSize);
        if (!t_.background && t_.patches.flagReady)
            t_.patches.flagReady(t_.patches.user, 0, patchFile.eKey);
    } else {
        quonCountFileProgress(&table, record->patchKey, patchFile.eSize, 0);
        t_.patchFileLists[0].PushBack(patchFile);
    }
}

// The first pass settles the last change of action and counts the entries; the second turns
// actions into entries. A critical identification result ends the method before either pass.
quonResult quonLooseFilePreparation::ClassifyLooseFiles() {
    const quonResult merged = MergedResult();
    if (merged != QUON_RESULT_SUCCESS) return merged;
    quonLooseFileStorage* storage = l_.storage;
    quonContainer* container = t_.instance->mainContainer;

    uint32_t resumes = 0, fromContainer = 0, patches = 0, downloads = 0;
    for (quonLooseFileRecord* record : storage->looseFiles) {
        if (record->info.contentSize == 0) continue;
        switch (record->action) {
            case QUON_LOOSE_ACTION_RESUME:
                // When SelectPatchSource succeeds, the new action is written into the record
                // itself, so the second pass extracts the file instead of resuming it.
                if (!t_.background && storage->SelectPatchSource(record)) {
                    record->action = QUON_LOOSE_ACTION_FROM_CONTAINER;
                    ++fromContainer;
                } else {
                    ++resumes;
                }
                break;
            case QUON_LOOSE_ACTION_FROM_CONTAINER:
                ++fromContainer;
                break;
            case QUON_LOOSE_ACTION_PATCH:
                ++patches;
                break;
            case QUON_LOOSE_ACTION_DOWNLOAD:
                ++downloads;
                break;
            default:
                break;
        }
    }
    if (t_.background) {
        // Reserve is given a total, so the entries already in the list are added: 40 spans and 5
        // resumes reserve 45.
        t_.spanLists[0].Reserve(t_.spanLists[0].Count() + resumes);
        t_.containerLists[0].Reserve(t_.containerLists[0].Count() + downloads);
    } else {
        l_.looseResumeList->Reserve(l_.looseResumeList->Count() + resumes);
        l_.extractList->Reserve(l_.extractList->Count() + fromContainer);
        l_.looseDownloadList->Reserve(l_.looseDownloadList->Count() + downloads);
    }
    // An upper bound, since a patch record may still become a download or need no patch file.
    t_.patchFileLists[0].Reserve(t_.patchFileLists[0].Count() + patches);

    for (quonLooseFileRecord* record : storage->looseFiles) {
        const quonFileInfo& info = record->info;
        // A file without content has nothing to fetch, so it is created on the spot and enters
        // neither the progress nor a list.
        if (info.contentSize == 0) {
            if (!t_.background) {
                const quonResult r = CreateEmptyLooseFile(record);
                // The entries added for earlier records stay in the lists.
                if (r != QUON_RESULT_SUCCESS) return r;
            }
            continue;
        }
        bool containerAsked = false, patchFileHeld = false;
        // Without a main container both flags stay false, and the patch becomes a download.
        if (record->action == QUON_LOOSE_ACTION_PATCH && PatchSourceAsksContainer(record) &&
            container != nullptr) {
            containerAsked = true;
            patchFileHeld = container->IsFileResident(&record->patchKey);
        }
        switch (record->action) {
            case QUON_LOOSE_ACTION_COMPLETE:
                // A complete file has nothing to download and all of its content done: 500 bytes
                // are passed as 500, 0, 500, 500.
                t_.progress->AddLooseFile(EKeyOf(record), info.contentSize, 0, info.contentSize,
                                          info.contentSize);
                break;
            case QUON_LOOSE_ACTION_RESUME:
                AddLooseResume(record);
                break;
            case QUON_LOOSE_ACTION_FROM_CONTAINER:
                if (t_.background) {
                    // A background run queues no extraction; it only counts the encoded size, with
                    // nothing done yet.
                    quonCountFileProgress(&t_.progress->tables[0], EKeyOf(record), info.encodedSize,
                                          0);
                } else {
                    t_.progress->AddLooseFile(EKeyOf(record), info.contentSize, 0, info.contentSize,
                                              0);
                    l_.extractList->PushBack(record);
                    if (l_.extractCount) ++*l_.extractCount;
                    // Extraction counts what is read, the missing bytes what is written: a file of
                    // 60 encoded and 100 content bytes adds 60 here and 100 below.
                    if (l_.extractBytes) *l_.extractBytes += info.encodedSize;
                    CountMissing(info.contentSize);
                }
                break;
            case QUON_LOOSE_ACTION_PATCH:
                AddLoosePatch(record, containerAsked, patchFileHeld);
                break;
            case QUON_LOOSE_ACTION_DOWNLOAD:
                AddLooseDownload(record);
                break;
            default:
                break;  // identification actions stay with the storage
        }
    }
    return QUON_RESULT_SUCCESS;
}

// Leaves a zero-length file at the record's path. One that is already there is truncated, so a
// repeated call ends the same way.
quonResult quonLooseFilePreparation::CreateEmptyLooseFile(const quonLooseFileRecord* record) {
    const char* root = l_.storage->installDirectory.c_str();
    const char* path = record->path.c_str();
    // A fresh install may not have its install directory yet: it is made
    // first, with its parents, as the write handles make it.
    const int32_t made = zcCreateDirectoryRecursive(root);
    if (made != 0) {
        const uint32_t code = static_cast<uint32_t>(made);
        char text[kQuonSystemErrorTextSize];
        quonGetSystemErrorText(text, code);
        QUON_LOG(4, "Failed to create sub directory: '%s'. Error (%u): %s", root, code, text);
        return quonResultFromFileError(zcSystemErrorKindFromWin32(code));
    }
    // Opened beneath the install directory: a path that is absolute, climbs
    // out or passes a symbolic link is refused; missing folders are made.
    const int fd =
        quonOpenBeneath(root, path, platform::kBeneathWrite | platform::kBeneathTruncate, true);
    if (fd >= 0) {
        platform::CloseDescriptor(fd);
        return QUON_RESULT_SUCCESS;
    }
    // Saved first, because the calls below may overwrite errno.
    const int err = errno;
    // The log shows Win32 codes. EINVAL, which marks a refused path, gets its code here and does
    // not go through the general mapping.
    const uint32_t code = err == EINVAL ? 87u : platform::Win32ErrorFromErrno(err);
    char text[kQuonSystemErrorTextSize];
    quonGetSystemErrorText(text, code);
    QUON_LOG(4, "Failed to write empty file: '%s'. Error (%u): %s", path, code, text);
    // Chosen by the saved errno, not by the translated code. An exhausted quota counts as a full
    // disk.
    switch (err) {
        case EEXIST:
            return QUON_RESULT_ALREADY_EXISTS;
        case ENOSPC:
        case EDQUOT:
            return QUON_RESULT_DISK_FULL;
        case ENOENT:
            return QUON_RESULT_NOT_FOUND;
        case EINVAL:
            return QUON_RESULT_INVALID_PARAMETER;  // refused path
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}
