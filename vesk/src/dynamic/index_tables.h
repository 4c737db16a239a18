#pragma once

#include <cstdint>
#include <string>

#include "core/zc/zc_file.h"
#include "vesk/src/result.h"

struct vskShmemMapping;

// The sixteen index table files of an index directory, one key mapping table
// per bucket: "0<bucket hex><sequence as 8 hex>.idx", lower case. A table is
// never rewritten in place: a flush writes "0<bucket>tempfile.idx", makes it
// durable, renames it to the next sequence number and publishes that number
// in the control block, from which the other bound processes refresh.
class vskIndexTables {
public:
    struct Entry {
        uint32_t sequence = 0;  // of the file this process has open; 0 = none
        zcFile file;
    };

    vskIndexTables() = default;
    vskIndexTables(const vskIndexTables&) = delete;
    vskIndexTables& operator=(const vskIndexTables&) = delete;

    // Opens one file per bucket: those the control block names, or after a
    // scan of the directory (the first binder), and leaves the numbers in
    // the control block. `sequences` points at the block's sixteen numbers.
    vskResult Bind(const char* indexDirectory, uint32_t openMode, uint32_t* sequences);

    // Makes this process's table of the bucket current (target = the number
    // in the control block): reopens and rebinds when another process has
    // flushed. A failure to bind the new file is answered.
    template <class Table>
    vskResult Refresh(uint32_t bucket, uint32_t target, Table* table, uint64_t ownerValue);

    // Writes the bucket's table through `write(file)` into the temporary file,
    // makes it durable, renames it to the next free number, rebinds the table
    // and publishes the number in *sequenceSlot. `deletes` picks the failure
    // message of the deletion form.
    template <class Table, class Write>
    vskResult Flush(uint32_t bucket, Table* table, uint64_t ownerValue, uint32_t* sequenceSlot,
                    bool deletes, Write write);

    vskResult CreateFlushTarget(zcFile* file, uint32_t bucket, std::string* path);
    vskResult CommitFlushTarget(uint32_t bucket, uint32_t current, const std::string& temporary,
                                zcFile* file, uint32_t* sequence);

    // "0b0000000s.idx" into 15 bytes.
    static void FormatName(uint32_t bucket, uint32_t sequence, char* out);

    Entry& At(uint32_t bucket) { return entries_[bucket & 15]; }
    uint32_t OpenMode() const { return openMode_; }
    const std::string& Directory() const { return directory_; }
    std::string PathOf(const char* name) const;

private:
    vskResult BindSubsequent(uint32_t* sequences);
    vskResult BindFirst(uint32_t* sequences);
    vskResult Open(zcFile* file, const std::string& path, bool create);
    void Delete(const char* name);

    std::string directory_;
    uint32_t openMode_ = 2;
    Entry entries_[16];
};

#include "vesk/src/dynamic/index_tables_impl.h"
