#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/loose_file/loose_file_utils.h"
#include "quon/src/result.h"

class quonHardLinkContainer;
class quonResidencyContainer;
struct wyxInstance;

// Where the loose-file storage keeps the files of an install.
enum quonLooseFileStorageMode : uint8_t {
    QUON_LOOSE_CONTAINERLESS = 0,
    QUON_LOOSE_HARD_LINK_CONTAINER = 1,
    QUON_LOOSE_RESIDENCY_CONTAINER = 2,
};

// Open flags of a loose-file handle.
enum : uint32_t {
    QUON_LOOSE_OPEN_TEMPORARY = 1,  // write beside the target, moved onto it by Finalize
    QUON_LOOSE_OPEN_AFRESH = 2,     // start the file empty
};

// Writes one loose file, in any order of blocks; destroying it closes it.
class quonLooseFileHandleBase {
public:
    virtual ~quonLooseFileHandleBase() = default;
    virtual quonResult Write(const void* data, uint64_t offset, uint32_t size) = 0;
    // Makes the written file the installed one; the callback removes what
    // stands at the install path.
    virtual quonResult Finalize(quonInstance* instance, quonLooseFileDeleteCallback callback,
                                void* userData) = 0;
    // Drops what was written.
    virtual quonResult Discard() = 0;
};

// Writes at the record's path below the install directory, or into a
// temporary file beside it: with flag 1 one of its own, which Finalize
// moves onto the path; with no flag, for a file that is not at its path yet,
// the file's temporary that quonLooseFileStorage::FinishFile moves into
// place once the file is whole. The path is opened beneath the install
// directory without following symbolic links, so no path from a manifest
// (absolute, climbing out with "..", or through a planted link) writes
// elsewhere.
class quonLooseFileContainerlessHandle : public quonLooseFileHandleBase {
public:
    quonLooseFileContainerlessHandle() = default;
    quonLooseFileContainerlessHandle(quonLooseFileContainerlessHandle&& other) noexcept;
    ~quonLooseFileContainerlessHandle() override;
    quonLooseFileContainerlessHandle(const quonLooseFileContainerlessHandle&) = delete;
    quonLooseFileContainerlessHandle& operator=(const quonLooseFileContainerlessHandle&) = delete;

    // `io`: the instance's asynchronous file I/O, through which every write
    // goes. `installFolder`: the install directory already open (kept open
    // by the caller), or -1 to open it here (made when missing).
    quonResult Open(wyxInstance* io, const char* installDirectory,
                    const quonLooseFileRecord* record, uint32_t flags, int installFolder = -1);
    quonResult Write(const void* data, uint64_t offset, uint32_t size) override;
    // 3 unless a temporary file is pending; 1 when its size is not the
    // record's (the file is left for Discard).
    quonResult Finalize(quonInstance* instance, quonLooseFileDeleteCallback callback,
                        void* userData) override;
    quonResult Discard() override;
    // True when it writes a new file's temporary (the file was not at its
    // path) that held no more than the content's bytes when it was opened:
    // once every byte of the content is written, the temporary then holds
    // exactly the content.
    bool WritesNewTemporary() const;

protected:
    bool WritesTemporary() const { return !temporaryName_.empty(); }
    void CloseFile();

    wyxInstance* io_ = nullptr;
    const char* installDirectory_ = nullptr;
    const quonLooseFileRecord* record_ = nullptr;
    std::string temporaryName_;  // relative to the install directory
    bool temporaryPending_ = false;
    // Writes a new file's temporary that the storage moves into place once
    // the file is whole; the handle neither finalizes nor discards it.
    bool growing_ = false;
    uint64_t openedSize_ = 0;  // the file's size when it was opened
    int fd_ = -1;
};

// In place (or beside the target), recording written spans resident under
// the record's storage key; a temporary file is recorded whole by Finalize.
class quonLooseFileResidencyHandle : public quonLooseFileContainerlessHandle {
public:
    explicit quonLooseFileResidencyHandle(quonResidencyContainer* container)
        : container_(container) {}
    quonLooseFileResidencyHandle(quonLooseFileResidencyHandle&& other) noexcept = default;
    quonResult Write(const void* data, uint64_t offset, uint32_t size) override;
    quonResult Finalize(quonInstance* instance, quonLooseFileDeleteCallback callback,
                        void* userData) override;

private:
    quonResidencyContainer* container_;
};

// Into the hard-link container's file of the storage key, within its
// reserved extent; each written span is recorded resident. The install path
// becomes a link to that file at clean-up.
class quonLooseFileHardlinkHandle : public quonLooseFileHandleBase {
public:
    quonLooseFileHardlinkHandle(const char* installDirectory, const quonLooseFileRecord* record,
                                quonHardLinkContainer* container)
        : installDirectory_(installDirectory), record_(record), container_(container) {}
    quonResult Write(const void* data, uint64_t offset, uint32_t size) override;
    // Removes what stands at the install path and records the whole content
    // resident.
    quonResult Finalize(quonInstance* instance, quonLooseFileDeleteCallback callback,
                        void* userData) override;
    // Drops the content from the container.
    quonResult Discard() override;

private:
    const char* installDirectory_;
    const quonLooseFileRecord* record_;
    quonHardLinkContainer* container_;
};

// Holds the handle of one mode in place.
class quonLooseFileHandleVariant {
public:
    quonLooseFileHandleVariant() = default;
    ~quonLooseFileHandleVariant() { Reset(); }
    quonLooseFileHandleVariant(const quonLooseFileHandleVariant&) = delete;
    quonLooseFileHandleVariant& operator=(const quonLooseFileHandleVariant&) = delete;
    // Destroys the held handle, moves the other's handle in by its mode (an
    // open file goes with it) and empties the other.
    quonLooseFileHandleVariant& operator=(quonLooseFileHandleVariant&& other) noexcept;

    template <class Handle, class... Args>
    Handle* Emplace(uint8_t mode, Args&&... args) {
        static_assert(sizeof(Handle) <= sizeof(storage_));
        Reset();
        Handle* handle = new (storage_) Handle(static_cast<Args&&>(args)...);
        handle_ = handle;
        mode_ = mode;
        return handle;
    }
    void Reset();
    quonLooseFileHandleBase* Get() const { return handle_; }
    // The held handle's WritesNewTemporary; false for a hard-link handle.
    bool WritesNewTemporary() const;
    uint8_t Mode() const { return mode_; }

private:
    alignas(16) unsigned char storage_[96];
    quonLooseFileHandleBase* handle_ = nullptr;
    uint8_t mode_ = QUON_LOOSE_CONTAINERLESS;
};
