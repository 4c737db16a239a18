#pragma once

#include <cstdint>
#include <vector>

#include "core/zc/zc_md5.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/loose_file/loose_file_utils.h"

struct quonLooseFileRecord;
struct quonLooseFileStorage;
struct wyxInstance;

// Decides what an existing file of the install directory is worth before a
// build update writes loose files: hashes it against the record's content
// key (and its alternative content); failing that, with an e-header that
// lists a content hash per block, keeps the verified blocks, records them
// resident and cuts off what follows the last of them. The record's action
// byte is the outcome (0 identified, 1 partly identified, 2 from the main
// container, 5 the alternative content, 6 not identified); files left at 6
// or 2 are deleted. Paths from the manifest never leave the install (or
// install source) directory: absolute or climbing paths and paths through a
// symbolic link are refused and logged, never opened.
class quonAsyncLooseFileIdentifyState : public quonAsyncStagedState {
public:
    enum : uint32_t { kStageOpen = 3, kStageRead = 4, kStageHash = 5 };
    static constexpr uint32_t kMaxPieceSize = 67108864;

    quonAsyncLooseFileIdentifyState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                    void* userData, uint64_t opId);
    ~quonAsyncLooseFileIdentifyState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_LOOSE_FILE_IDENTIFY; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // The storage and the record outlive the state; with readOnly nothing
    // is reset, copied, recorded, truncated or deleted. Called once, right
    // after the launch, under the lock.
    void Initialize(quonLooseFileStorage* storage, quonLooseFileRecord* record, bool readOnly,
                    quonLooseFileDeleteCallback deleteCallback, void* deleteUserData);

private:
    quonResult Open();
    quonResult ResetResidency();
    quonResult CopyDuplicate();
    quonResult ReadEncodingHeader();
    quonResult StartRead();
    quonResult Hash();
    quonResult Conclude();
    quonResult RecordGoodRuns(uint64_t* goodEnd, bool* anyGood);
    quonResult Truncate(uint64_t size);
    void CloseFile();
    void FreeBuffer();
    wyxInstance* Io() const;

    static void OnReadComplete(void* user, wyxInstance* io, uint64_t id);

    quonLooseFileStorage* storage_ = nullptr;
    quonLooseFileRecord* record_ = nullptr;
    bool readOnly_ = false;
    quonLooseFileDeleteCallback deleteCallback_ = nullptr;
    void* deleteUserData_ = nullptr;
    quonEncodingHeader* header_ = nullptr;  // with per-block content hashes, or none
    int file_ = -1;
    uint64_t readId_ = 0;
    quonResult readResult_ = QUON_RESULT_SUCCESS;
    uint32_t fileSize_ = 0;
    uint32_t pieceSize_ = 0;
    uint8_t* buffer_ = nullptr;
    uint32_t requested_ = 0;
    zcMD5Context fileMd5_{};
    uint32_t bytesRead_ = 0;
    zcMD5Context blockMd5_{};
    uint32_t blockIndex_ = 0;
    uint32_t blockBytes_ = 0;
    std::vector<uint8_t> goodBlocks_;
    bool refused_ = false;  // the path would leave its directory: never touched
};
