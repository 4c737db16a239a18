#pragma once

#include <cstdint>
#include <new>

#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/result.h"

struct vskResidencyContainer;
struct vskTrieDirectory;

// Where the loose-file storage keeps the files of an install.
enum quonLooseFileMode : uint8_t {
    QUON_LOOSE_CONTAINERLESS = 0,
    QUON_LOOSE_HARD_LINK_CONTAINER = 1,
    QUON_LOOSE_RESIDENCY_CONTAINER = 2,
};

// Writes one loose file, in any order of blocks; destroying it closes it.
class quonLooseFileHandleBase {
public:
    virtual ~quonLooseFileHandleBase() = default;
    virtual quonResult Write(const void* data, uint64_t offset, uint32_t size) = 0;
};

// Writes in place at the record's path below the install directory. The
// path is opened one component at a time beneath the install directory
// without following symbolic links, so no path from a manifest (absolute,
// climbing out with "..", or through a planted link) writes elsewhere.
class quonLooseFileContainerlessHandle : public quonLooseFileHandleBase {
public:
    quonLooseFileContainerlessHandle() = default;
    quonLooseFileContainerlessHandle(quonLooseFileContainerlessHandle&& other) noexcept
        : record_(other.record_), fd_(other.fd_) {
        other.fd_ = -1;
    }
    ~quonLooseFileContainerlessHandle() override;
    quonLooseFileContainerlessHandle(const quonLooseFileContainerlessHandle&) = delete;
    quonLooseFileContainerlessHandle& operator=(const quonLooseFileContainerlessHandle&) = delete;

    // Opens (creating it and its folders when missing) without truncating.
    quonResult Open(const char* installDirectory, const quonLooseFileRecord* record);
    quonResult Write(const void* data, uint64_t offset, uint32_t size) override;

protected:
    const quonLooseFileRecord* record_ = nullptr;
    int fd_ = -1;
};

// In place, recording each written span resident under the storage key.
class quonLooseFileResidencyHandle : public quonLooseFileContainerlessHandle {
public:
    explicit quonLooseFileResidencyHandle(vskResidencyContainer* container)
        : container_(container) {}
    quonLooseFileResidencyHandle(quonLooseFileResidencyHandle&& other) noexcept = default;
    quonResult Write(const void* data, uint64_t offset, uint32_t size) override;

private:
    vskResidencyContainer* container_;
};

// Into the hard-link container's file of the storage key, within its
// reserved extent; each written span is recorded resident.
class quonLooseFileHardlinkHandle : public quonLooseFileHandleBase {
public:
    quonLooseFileHardlinkHandle(vskTrieDirectory* container, const quonLooseFileRecord* record)
        : container_(container), record_(record) {}
    quonResult Write(const void* data, uint64_t offset, uint32_t size) override;

private:
    vskTrieDirectory* container_;
    const quonLooseFileRecord* record_;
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
    uint8_t Mode() const { return mode_; }

private:
    alignas(16) unsigned char storage_[64];
    quonLooseFileHandleBase* handle_ = nullptr;
    uint8_t mode_ = QUON_LOOSE_CONTAINERLESS;
};
