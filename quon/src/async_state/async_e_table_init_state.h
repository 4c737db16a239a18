#pragma once

#include <cstdint>
#include <vector>

#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/encoding_table/encoding_table.h"

// Loads an encoding table through the read path: the 22-byte header, then
// the five regions of the table read in parallel into the table's buffers,
// then the e-spec strings and the page entries checked. Every read is a file
// read state, so the file is found locally or downloaded, decoded and
// checked like any other. A failed load leaves the table not loaded.
class quonAsyncETableInitState : public quonAsyncStagedState {
public:
    enum : uint32_t {
        kStageReadHeader = 3,
        kStageHeaderReading = 4,
        kStageHeaderRead = 5,
        kStageReadData = 6,
        kStageDataReading = 7,
        kStageDataRead = 8,
        kStageCheck = 9,
    };

    using quonAsyncStagedState::quonAsyncStagedState;
    ~quonAsyncETableInitState() override = default;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_ETABLE_INIT; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Called once, right after the launch, under the lock. The info's e-spec
    // text must outlive the state.
    void Start(const quonFileInfo& info, quonEncodingTable* table);

    uint32_t readOptions = 0;  // handed to every file read

private:
    struct Read {
        quonAsyncETableInitState* owner = nullptr;
        uint64_t opId = 0;
        quonAsyncFileReadState* state = nullptr;  // referenced until started
        bool done = false;
        bool collected = false;
    };

    quonResult ReadHeader();
    quonResult HeaderRead();
    quonResult ReadData();
    quonResult LaunchRead(Read* read, void* buffer, uint32_t offset, uint32_t size, bool start);
    quonResult DataRead();
    quonResult Check();
    quonFileTarget Target() const;
    // The results of the reads that ended and were not collected yet, merged
    // into the stored result.
    void CollectReads();
    bool ReadsOutstanding() const;
    void ReadEnded(Read* read);

    static void OnReadComplete(void* read, quonInstance* instance, uint64_t opId);

    quonFileInfo info_{};
    quonEncodingTable* table_ = nullptr;
    uint8_t header_[kQuonEncodingTableHeaderSize] = {};
    Read headerRead_;
    std::vector<Read> reads_;  // the data reads; sized once, before any launch
    bool finishing_ = false;   // completes once the outstanding reads end
};
