#pragma once

#include <cstdint>

#include "core/zc/zc_md5.h"
#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/loose_file/loose_file_handle.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/result.h"
#include "wyx/src/wyx.h"

struct quonInstance;
struct quonLooseFileStorage;

// The loose side of one patch: the base file where the record says it lies
// (the target's own path in the install directory, location 0, or the same
// path in the install source directory, location 1; a base of the main
// container is read by the patch state itself) and the target's write
// handle. The target is written into a file beside its path (or the
// storage's container file) and checked against its content key before it
// is moved onto the path, so that the base standing there is only ever
// replaced by a complete, checked target.
class quonLoosePatchTarget {
public:
    quonLoosePatchTarget() = default;
    ~quonLoosePatchTarget() { CloseBase(); }
    quonLoosePatchTarget(const quonLoosePatchTarget&) = delete;
    quonLoosePatchTarget& operator=(const quonLoosePatchTarget&) = delete;

    void Bind(quonLooseFileStorage* storage, const quonLooseFileRecord* record) {
        storage_ = storage;
        record_ = record;
    }
    bool Bound() const { return storage_ != nullptr && record_ != nullptr; }
    uint8_t BaseLocation() const { return record_->baseLocation; }
    bool BaseIsFile() const { return record_->baseLocation != QUON_PATCH_BASE_MAIN_CONTAINER; }
    // The file the record produces, as the patch states describe targets.
    quonFileTarget Target() const;

    // Opens the base read-only beneath its root, never through a link and
    // never outside it: 0, or the failure (logged).
    quonResult OpenBase();
    // Exactly `size` bytes at `offset` of the base: 14 when it ends first.
    quonResult ReadBase(void* out, uint64_t offset, uint32_t size);
    // Queues that read without waiting: `done` (may be null) runs on the I/O
    // thread once it has ended, and BaseReadResult then tells how. 0 when
    // nothing was queued.
    wyxRequestId StartBaseRead(void* out, uint64_t offset, uint32_t size,
                               wyxCompletionCallback done, void* user);
    // Waits for a read StartBaseRead queued and releases it: 0, 14 when
    // fewer than `size` bytes came, or the I/O library's failure.
    static quonResult BaseReadResult(wyxInstance* io, wyxRequestId id, uint32_t size);
    wyxInstance* Io() const;
    void CloseBase();

    // Opens the target's handle (beside its path); 0 or the failure.
    quonResult OpenTarget();
    // Writes decoded bytes; bytes written at the running end are hashed.
    quonResult Write(const void* data, uint64_t offset, uint32_t size);
    // True when what was written, in order, hashes to the content key (its
    // first 9 bytes count).
    bool Matches();
    // Puts the checked target in place of what stands at its path and, for
    // a base at that path, forgets the base's storage key (a warning when
    // that fails).
    quonResult Complete(quonInstance* instance);
    // After a failure: drops what was written and, unless cancelled, removes
    // a base standing at the target's path (the download that follows
    // starts from nothing); with `clearPath`, whatever else stands at the
    // target's path goes too when the base lies elsewhere. Idempotent.
    void Fail(quonResult result, bool clearPath = false);
    // Before the whole file is fetched in place of a patch that failed or
    // never ran: a base standing at the target's own path goes, with its
    // storage key and any residency of the target, so that the download
    // writes a new file and no byte of the base stays behind a shorter
    // target.
    static void ClearForDownload(quonLooseFileStorage* storage, const quonLooseFileRecord* record);

private:
    static void ForgetBase(quonLooseFileStorage* storage, const quonLooseFileRecord* record);

    quonLooseFileStorage* storage_ = nullptr;
    const quonLooseFileRecord* record_ = nullptr;
    int baseFd_ = -1;
    quonLooseFileHandleVariant handle_;
    bool open_ = false, completed_ = false, failed_ = false;
    zcMD5Context md5_{};
    uint64_t hashed_ = 0;
};
