#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/zc/zc_hash_map.h"
#include "quon/src/container/container.h"
#include "quon/src/install_manifest/install_manifest.h"
#include "quon/src/loose_file/hard_link_container.h"
#include "quon/src/loose_file/loose_file_handle.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/loose_file/loose_file_utils.h"
#include "quon/src/loose_file/residency_container.h"

struct quonInstance;
class quonEncodingTable;

// Update flags the planning reads.
enum : uint32_t {
    QUON_UPDATE_TRUST_DISK = 0x80,            // trust what is on disk and recorded resident
    QUON_UPDATE_BACKGROUND_DOWNLOAD = 0x200,  // plan against the main container
};

// The files of one content: the one record that is produced, and the other
// paths that get a copy (or a hard link) of it at clean-up.
struct quonLooseFileDuplicateSet {
    quonKey contentKey{};
    quonLooseFileRecord* primary = nullptr;
    std::vector<std::string> paths;
};

// The loose files of one install for the length of a build update: where
// their data lives and what records their progress, by mode (containerless:
// nothing; hard-link container: a file per content under
// {storage}/hardlink; residency container: {storage}/{product}), and an
// e-header cache under {storage}/ecache. Its one lock guards the first open
// of the install directory: the per-file states touch only their own record
// and the containers lock their shared indices.
struct quonLooseFileStorage {
    quonLooseFileStorage() = default;
    ~quonLooseFileStorage() { Close(); }
    quonLooseFileStorage(const quonLooseFileStorage&) = delete;
    quonLooseFileStorage& operator=(const quonLooseFileStorage&) = delete;

    // Opens the e-header cache and the container of the mode. The mode
    // falls back from hard links to residency when hard links cannot be
    // made, and from residency to containerless without a product or when
    // its container cannot be opened. Removes the old residency directory.
    quonResult Initialize(quonInstance* instance, const char* product,
                          const char* installSourceDirectory, const char* installDirectory,
                          uint8_t mode, quonLooseFileDeleteCallback deleteCallback,
                          void* deleteUserData);
    // Closes the containers it opened and the install directory, and forgets
    // the instance.
    void Close();

    // The install directory, opened at the first call (and made when it is
    // not there) and kept open until Close, so that the loose files of an
    // install are opened, checked and moved beneath it without looking its
    // path up again for each. -1 with errno set.
    int InstallFolder();
    // True when `folder` (an answer of InstallFolder) has been removed since
    // it was opened: the install directory's path is then made and opened
    // again for the next InstallFolder. The removed folder's descriptor is
    // kept until Close, as other threads may still be using it.
    bool RenewInstallFolder(int folder);

    // Puts the handle of the storage's mode in the holder and opens the file
    // for writing (flags: QUON_LOOSE_OPEN_*); the container modes reserve
    // the storage key with the content size first. 5 for an unknown mode.
    static quonResult OpenHandle(quonLooseFileStorage* storage, quonLooseFileHandleVariant* holder,
                                 const quonLooseFileRecord* record, uint32_t flags);
    // Records a decoded span of the file resident (nothing containerless).
    quonResult UpdateResidency(const quonKey& storageKey, quonLooseSpan span);
    // Records a decoded span of the file as not resident (nothing for
    // containerless storage).
    quonResult MarkNonResident(const quonLooseFileRecord* record, uint64_t offset, uint64_t size);
    // Forgets the file's residency.
    quonResult RemoveFile(const quonKey& storageKey);
    // Called once every byte of a loose file has been written, before the
    // file counts as installed: the file (its temporary beside the path
    // while it is new, else the file at the path) is cut to the content size
    // when longer and must then hold exactly the content (size, and MD5
    // against the first 9 bytes of the content key). A new file is then
    // moved onto its path and, with a residency container, recorded resident
    // whole. A file that does not match is 8 (logged): a temporary is
    // deleted, a file at its path is recorded not resident so that the next
    // run repairs it. Nothing to do in hard-link mode, whose container files
    // are reserved at the content size. A writer that wrote every byte of
    // the content in order, each a stored or inflated copy of encoded bytes
    // it checked against the encoding key, says so with `verifiedWrite`: the
    // size then stands for reading the file back and hashing it. When it
    // also wrote them all into a new file's temporary through one handle
    // (quonLooseFileHandleVariant::WritesNewTemporary), `newTemporary` says
    // that the temporary holds exactly the content: it is moved onto its
    // path without being looked for or opened again.
    quonResult FinishFile(const quonLooseFileRecord* record, bool verifiedWrite = false,
                          bool newTemporary = false);
    // The number of resident (missing) decoded spans in the window, which may
    // exceed the capacity; at most capacity are written. Containerless
    // storage knows of none.
    uint32_t QueryResidentSpans(const quonKey& storageKey, quonLooseSpan* out, uint32_t capacity,
                                quonLooseSpan window);
    uint32_t QueryNonResidentSpans(const quonKey& storageKey, quonLooseSpan* out, uint32_t capacity,
                                   quonLooseSpan window);
    // True when the main container can produce the file: it holds the file's
    // encoded data, or a re-encode base of it (which is then recorded as the
    // record's patch source).
    bool SelectPatchSource(quonLooseFileRecord* record);

    // Planning, in calling order. The manifest data buffers are filled by the
    // caller first; a buffer that is needed but empty answers 1.
    quonResult ParseInstallManifests(bool readBase, bool readTarget);
    // One record per selected target path (content, sizes, storage key),
    // the base files matched to them, and the base files the target no
    // longer has. Paths that are absolute or climb out are refused (3).
    quonResult BuildLooseFileSet(const char* targetQuery, const quonEncodingTable* targetTable,
                                 const char* baseQuery, const quonEncodingTable* baseTable);
    // Deletes what the base had and the target does not; never fails the
    // update except for a residency removal in hard-link mode.
    quonResult RemoveObsoleteFiles();
    // Patch sources, each file's action, duplicates and the identify list:
    // 0, 22 for a path too long, or the failure met.
    quonResult Prepare(uint32_t updateFlags);
    // After the update: hard links into the install directory, duplicate
    // copies or links, and residency no target file owns.
    quonResult CleanUp();

    // True when the encoding key belongs to a target loose file (the first
    // 9 bytes count).
    bool IsTargetEncodingKey(const uint8_t* eKey) const;

    quonInstance* instance = nullptr;
    std::string installSourceDirectory;  // empty when none
    std::string installDirectory;
    uint8_t openMode = 0;
    quonContainer* eHeaderCache = nullptr;  // keeps e-headers by E-key, or none
    uint8_t mode = QUON_LOOSE_CONTAINERLESS;
    quonResidencyContainer* residencyContainer = nullptr;
    quonHardLinkContainer* hardLinkContainer = nullptr;
    quonLooseFileDeleteCallback deleteCallback = nullptr;
    void* deleteUserData = nullptr;

    // The install manifests (data owned here) and what the planning built.
    std::vector<uint8_t> targetManifestData;
    std::vector<uint8_t> baseManifestData;
    std::unique_ptr<quonInstallManifest> targetManifest;
    std::unique_ptr<quonInstallManifest> baseManifest;
    uint32_t keyCompareSize = 16;
    quonResult setResult = QUON_RESULT_SUCCESS;
    bool baseBuild = false;
    std::vector<std::string> obsoletePaths;
    std::vector<quonKey> obsoleteKeys;
    std::vector<quonLooseFileRecord*> looseFiles;
    std::vector<quonLooseFileRecord*> baseMatched;
    std::vector<quonLooseFileRecord*> identifyList;
    std::map<std::string, quonLooseFileDuplicateSet> duplicates;  // by content key bytes

private:
    // The path map's keys compare with ASCII case folded.
    struct PathHash {
        size_t operator()(std::string_view path) const { return quonHashPathNoCase(path); }
    };
    struct PathEqual {
        bool operator()(std::string_view a, std::string_view b) const;
    };
    // Adds the target manifest's selected entries in their order, up to the
    // first that fails (setResult then holds why).
    void AddTargetEntries(const std::vector<quonInstallManifest::Record>& entries);
    // Fills the record of a target entry (everything but its place in the
    // set); safe to run for several records at once.
    void FillTargetRecord(const quonInstallManifest::Record& entry, const quonFileInfo& info,
                          quonLooseFileRecord* record) const;
    bool AddTargetEntry(const quonInstallManifest::Record& entry, quonLooseFileRecord* record,
                        quonResult lookedUp);
    static bool AddBaseEntry(void* self, const quonInstallManifest::Record& entry);
    quonKey StorageKeyOf(const uint8_t* contentKey, const char* path) const;
    void FindPatchSources();
    // Whether `path` is there beneath the folder opened once for every look-up
    // (`folder`, or -1 with the error of its open in `folderError`).
    quonResult LookUp(int folder, int folderError, const std::string& path, bool* present,
                      uint32_t* size);
    void DecideAction(quonLooseFileRecord* record, bool present, uint32_t size, bool inSource,
                      uint32_t sourceSize, uint32_t flags);
    void DecideHardLinkAction(quonLooseFileRecord* record);
    void DecideBackground(quonLooseFileRecord* record, bool present, uint32_t size);
    bool CheckResidencyPrefix(const quonKey& key, uint32_t size, const std::string& path,
                              uint32_t sizeOnDisk);
    bool MainHasBase(const quonLooseFileRecord* record);
    uint32_t MainResidentSpans(const quonLooseFileRecord* record, quonSpan* first);
    void Untrack(const quonLooseFileRecord* record, const quonKey& key);
    void CollectDuplicates();
    void ResetPlanning();
    // One duplicate to copy at clean-up: from its primary's path to `path`,
    // tracked under `key` in residency mode.
    struct DuplicateCopy {
        const quonLooseFileRecord* primary;
        const std::string* path;
        quonKey key;
    };
    bool CopyDuplicates(const std::vector<DuplicateCopy>& copies, bool residency);
    bool CopyDuplicate(const DuplicateCopy& copy, bool residency);

    const quonEncodingTable* targetTable_ = nullptr;
    const quonEncodingTable* baseTable_ = nullptr;
    // The target's paths while the set is built: the keys are views of the
    // target manifest's data. The map's nodes and buckets come from one arena
    // that goes with the map once the set is built, instead of an allocation
    // for each path.
    using PathMap =
        std::pmr::unordered_map<std::string_view, quonLooseFileRecord*, PathHash, PathEqual>;
    std::pmr::monotonic_buffer_resource pathArena_;
    std::optional<PathMap> pathMap_;
    void ReleasePathMap();
    zcHashSet<quonKey> targetEncodingKeys_;  // the first 9 bytes of each, the rest zero
    // The records, made kRecordsPerChunk at a time (they stay where they are
    // made: the planning's lists point at them).
    static constexpr size_t kRecordsPerChunk = 256;
    std::vector<std::unique_ptr<quonLooseFileRecord[]>> recordChunks_;

    // Opens the handle's file beneath the install directory held open.
    quonResult OpenBeneathInstallFolder(quonLooseFileContainerlessHandle* handle,
                                        const quonLooseFileRecord* record, uint32_t flags);
    // Moves a whole new file's temporary onto its path and, with a residency
    // container, records it resident; a temporary that cannot be moved is
    // removed.
    quonResult MoveIntoPlace(const quonLooseFileRecord* record, const char* temporary);
    quonResult OpenEHeaderCache();
    quonResult OpenHardLinkContainer();
    quonResult OpenResidencyContainer(const char* product);
    void RemoveOldResidencyDirectory();

    bool ownsContainers_ = false;  // opened by Initialize, closed by Close
    std::mutex installFolderLock_;
    std::atomic<int> installFolder_{-1};
    std::vector<int> removedInstallFolders_;  // guarded by installFolderLock_
};
