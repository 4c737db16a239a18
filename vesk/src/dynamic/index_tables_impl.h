#pragma once

// The template bodies of vskIndexTables, included at the end of
// index_tables.h; included first, it brings the declarations itself.

#include <utility>

#include "core/zc/zc_log.h"
#include "core/zc/zc_system_error.h"
#include "vesk/src/dynamic/index_tables.h"

template <class Table>
vskResult vskIndexTables::Refresh(uint32_t bucket, uint32_t target, Table* table,
                                  uint64_t ownerValue) {
    Entry& entry = At(bucket);
    if (target == entry.sequence) return vskResult_Success;
    if (target < entry.sequence) {
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Invalid refresh sequence number. Current '%u' Target '%u'",
                           entry.sequence, target);
        return vskResult_UnspecifiedError;
    }
    char name[15];
    FormatName(bucket, target, name);
    const std::string path = PathOf(name);
    zcFile file;
    const uint32_t mode =
        openMode_ == 2 ? zcFile::kReadOpenExisting : zcFile::kReadWriteOpenExisting;
    const uint32_t error = static_cast<uint32_t>(zcFile::Open(&file, path.c_str(), mode, 0));
    if (error != 0) {
        char text[256];
        uint32_t code = error;
        zcErrorToString(text, &code);
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Failed to open refresh target table file '%s'. Error (%u): %s",
                           path.c_str(), error, text);
        return vskResultFromWin32(error);
    }
    const vskResult bound = table->Bind(&file, openMode_, bucket & 15, ownerValue);
    if (bound != vskResult_Success) {
        // The entry keeps its number, so the next refresh tries the file
        // again and answers its failure instead of finding nothing to do.
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Cannot bind to new backing file '%s'. Error (%u): %s", path.c_str(),
                           static_cast<uint32_t>(bound), vskResultToString(bound));
        return bound;
    }
    entry.sequence = target;
    entry.file = std::move(file);
    return vskResult_Success;
}

template <class Table, class Write>
vskResult vskIndexTables::Flush(uint32_t bucket, Table* table, uint64_t ownerValue,
                                uint32_t* sequenceSlot, bool deletes, Write write) {
    Entry& entry = At(bucket);
    zcFile temporary;
    std::string path;
    vskResult r = CreateFlushTarget(&temporary, bucket, &path);
    if (r == vskResult_Success) r = write(&temporary);
    uint32_t sequence = 0;
    if (r == vskResult_Success)
        r = CommitFlushTarget(bucket, entry.sequence, path, &temporary, &sequence);
    if (r == vskResult_Success) {
        entry.sequence = sequence;
        entry.file = std::move(temporary);
        r = table->Bind(&entry.file, openMode_, bucket & 15, ownerValue);
        if (r != vskResult_Success)
            zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                               "Failed to bind table %u after flushing. Error (%u): %s", bucket,
                               static_cast<uint32_t>(r), vskResultToString(r));
    }
    if (r != vskResult_Success) {
        temporary.Close();
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           deletes ? "Failed to flush table with deletes '%u'. Error (%u): %s"
                                   : "Failed to flush table '%u'. Error (%u): %s",
                           bucket, static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    // Published only now: other processes go on with the previous file until
    // the new one is complete, durable and bound here.
    __atomic_store_n(sequenceSlot, sequence, __ATOMIC_SEQ_CST);
    return vskResult_Success;
}
