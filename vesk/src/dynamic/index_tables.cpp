/*
 * Finds, opens and replaces the sixteen table files of an index directory, one per bucket, each
 * named by its bucket and a sequence number. Bind looks at the caller's sequence array: when every
 * number is set it opens exactly those files, otherwise it scans the folder and keeps the highest
 * sequence of each bucket. A flush takes a temporary file from CreateFlushTarget, fills it, and
 * hands it to CommitFlushTarget, which syncs it and renames it to a following number. The open
 * mode limits what may be created, deleted or opened for writing.
 */
#include "vesk/src/dynamic/index_tables.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_printf.h"
#include "core/zc/zc_system_error.h"
#include "platform/directory_sync.h"
#include "platform/file_lock.h"
#include "vesk/src/log.h"

namespace {

constexpr uint32_t kRenameTries = 3;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The loop stops at the end of the shorter string, so the final comparison holds only if both
// ended together.
bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

// A table file name: ten hex digits, ".", then "idx" or "_idx" (any case).
struct TableName {
    uint32_t bucket;
    uint32_t sequence;
    bool stale;  // "_idx"
};
// Reads the ten digits as one 40-bit number with the bucket in the top eight bits:
// "0300000007.idx" gives bucket 3, sequence 7. A short name stops at its terminating zero, which
// is no hex digit, so nothing beyond it is read. The bucket can be as high as 255, and the caller
// has to check its range.
bool ParseName(const char* name, TableName* out) {
    uint64_t digits = 0;
    for (int i = 0; i < 10; ++i) {
        const int v = HexValue(name[i]);
        if (v < 0) return false;
        digits = digits << 4 | static_cast<uint64_t>(v);
    }
    if (name[10] != '.') return false;
    const char* extension = name + 11;
    if (EqualNoCase(extension, "idx")) {
        out->stale = false;
    } else if (EqualNoCase(extension, "_idx")) {
        out->stale = true;
    } else {
        return false;
    }
    out->bucket = static_cast<uint32_t>(digits >> 32);
    out->sequence = static_cast<uint32_t>(digits);
    return true;
}

}  // namespace

// The buffer must hold 15 bytes: ten digits, ".idx" and the terminating zero. Bucket 10 with
// sequence 31 gives "0a0000001f.idx".
void vskIndexTables::FormatName(uint32_t bucket, uint32_t sequence, char* out) {
    zcSNPrintf(out, 15, "0%x%08x.idx", bucket & 15, sequence);
}

std::string vskIndexTables::PathOf(const char* name) const {
    char path[kZcPathBufferSize];
    zcPathJoin(path, directory_.c_str(), name);
    return path;
}

// Closes what the handle held before, so an entry can be reused for another file. Without create
// the file must already exist, and mode 2 opens it for reading only.
vskResult vskIndexTables::Open(zcFile* file, const std::string& path, bool create) {
    file->Close();
    uint32_t error;
    if (create) {
        // Index files are the owner's alone.
        error = platform::OpenPrivateFile(path.c_str(), &file->handle);
    } else {
        error = static_cast<uint32_t>(zcFile::Open(
            file, path.c_str(),
            openMode_ == 2 ? zcFile::kReadOpenExisting : zcFile::kReadWriteOpenExisting, 0));
    }
    if (error == 0) return vskResult_Success;
    zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                       "Failed to open backing table file '%s'. Error (%u): %s", path.c_str(),
                       error, vskErrorText(error).c_str());
    return vskResultFromWin32(error);
}

// A failure is logged but not reported, so a file that cannot be removed does not stop the scan.
// In mode 2 this does nothing, which lets callers skip the mode check.
void vskIndexTables::Delete(const char* name) {
    if (openMode_ == 2) return;
    const std::string path = PathOf(name);
    const uint32_t error = static_cast<uint32_t>(zcDeleteFile(path.c_str()));
    if (error != 0)
        zcLogChannelPrintf("vesk", 3, __FILE__, __LINE__,
                           "Failed to delete table file '%s'. Error (%u): %s", path.c_str(), error,
                           vskErrorText(error).c_str());
}

vskResult vskIndexTables::Bind(const char* indexDirectory, uint32_t openMode, uint32_t* sequences) {
    directory_ = indexDirectory;
    openMode_ = openMode;
    for (Entry& e : entries_) {
        e.file.Close();
        e.sequence = 0;
    }
    bool all = true;
    // A single zero is enough to choose the folder scan, because zero stands for a sequence not
    // yet known.
    for (uint32_t b = 0; b < 16; ++b) all = all && sequences[b] != 0;
    vskResult r = all ? BindSubsequent(sequences) : BindFirst(sequences);
    if (r != vskResult_Success) return r;
    // Stored only after all sixteen files are open, so a failed bind leaves the caller's array as
    // it was.
    for (uint32_t b = 0; b < 16; ++b)
        __atomic_store_n(&sequences[b], entries_[b].sequence, __ATOMIC_SEQ_CST);
    return vskResult_Success;
}

// There is no fallback to a scan: the first file that does not open under its recorded number
// fails the bind.
vskResult vskIndexTables::BindSubsequent(uint32_t* sequences) {
    for (uint32_t b = 0; b < 16; ++b) {
        const uint32_t n = __atomic_load_n(&sequences[b], __ATOMIC_SEQ_CST);
        char name[15];
        FormatName(b, n, name);
        vskResult r = Open(&entries_[b].file, PathOf(name), false);
        if (r != vskResult_Success) {
            zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                               "Subsequent Index failed to open existing table file.");
            return r;
        }
        entries_[b].sequence = n;
    }
    return vskResult_Success;
}

vskResult vskIndexTables::BindFirst(uint32_t* /*sequences*/) {
    zcLogChannelPrintf("vesk", 2, __FILE__, __LINE__, "Scanning for KMT sequence numbers.");
    zcDirectoryIterator listing;
    const int32_t opened = listing.Open(directory_.c_str());
    if (opened != 0) {
        const uint32_t error = static_cast<uint32_t>(opened);
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Failed to open directory '%s'. Error (%u): %s", directory_.c_str(),
                           error, vskErrorText(error).c_str());
        return vskResultFromWin32(error);
    }
    // The whole listing first: the scan renames and deletes in the folder.
    std::vector<std::string> names;
    for (zcDirectoryEntry e; listing.Next(&e);)
        if (!e.isDirectory) names.emplace_back(e.name);
    listing.Close();

    // The name on disk of each bucket's open file, needed to delete it when a higher sequence
    // turns up.
    std::string best[16];
    for (const std::string& original : names) {
        TableName t;
        // Flush temporaries drop out here, since the "t" in "03tempfile.idx" is not a hex digit.
        if (!ParseName(original.c_str(), &t) || t.bucket > 15) continue;
        // The listing order does not matter: sequence 5 met after 7 is deleted here, while 7 met
        // after 5 gets through and replaces it below.
        if (t.stale ||
            (entries_[t.bucket].file.IsOpen() && t.sequence < entries_[t.bucket].sequence)) {
            Delete(original.c_str());
            continue;
        }
        char canonical[15];
        FormatName(t.bucket, t.sequence, canonical);
        std::string name = original;
        // Names are looked up in the lower-case form the flush writes; another
        // spelling is renamed to it (a read-only binder opens it as it is).
        if (name != canonical && openMode_ != 2) {
            if (zcMoveFile(PathOf(original.c_str()).c_str(), PathOf(canonical).c_str()) != 0) {
                zcLogChannelPrintf("vesk", 3, __FILE__, __LINE__,
                                   "Failed to rename table file '%s' to '%s'.", original.c_str(),
                                   canonical);
                continue;
            }
            name = canonical;
        }
        Entry& entry = entries_[t.bucket];
        if (entry.file.IsOpen()) {
            // Two spellings of the same number; the file opened first stays.
            if (t.sequence == entry.sequence) continue;
            entry.file.Close();
            Delete(best[t.bucket].c_str());
        }
        vskResult r = Open(&entry.file, PathOf(name.c_str()), false);
        if (r != vskResult_Success) {
            zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                               "First-To-Bind Index failed to open backing table file.");
            return r;
        }
        entry.sequence = t.sequence;
        best[t.bucket] = name;
    }
    // Counted before any file is created, so new files cannot hide a gap. With 15 tables found and
    // one created, the count stays 15 and the answer is NeedsRepair, unless the mode is 4.
    uint32_t found = 0;
    for (const Entry& e : entries_) found += e.file.IsOpen() ? 1 : 0;
    const bool mayCreate = openMode_ != 2 && openMode_ != 3;
    if (mayCreate) {
        for (uint32_t b = 0; b < 16; ++b) {
            if (entries_[b].file.IsOpen()) continue;
            char name[15];
            // Numbering starts at 1 because Bind reads a zero in the array as unset.
            FormatName(b, 1, name);
            vskResult r = Open(&entries_[b].file, PathOf(name), true);
            if (r != vskResult_Success) {
                zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                                   "First-To-Bind Index failed to create backing table file.");
                return r;
            }
            entries_[b].sequence = 1;
        }
    }
    // Finding nothing is an error only for modes 2 and 3; the others have just created a full new
    // set and succeed.
    if (found == 0 && !mayCreate) return vskResult_NoIndexFound;
    if (found > 0 && found < 16 && openMode_ != 4) return vskResult_NeedsRepair;
    return vskResult_Success;
}

// The name is fixed for each bucket, so two flushes of one bucket must not overlap. On success the
// file is left open for the caller to write.
vskResult vskIndexTables::CreateFlushTarget(zcFile* file, uint32_t bucket, std::string* path) {
    char name[16];
    zcSNPrintf(name, sizeof name, "0%xtempfile.idx", bucket & 15);
    *path = PathOf(name);
    uint32_t error = platform::OpenPrivateFile(path->c_str(), &file->handle);
    // Drops what an interrupted flush may have left under this name; old bytes could otherwise
    // remain behind a shorter new table.
    if (error == 0) error = static_cast<uint32_t>(file->SetSize(0));
    if (error == 0) return vskResult_Success;
    file->Close();
    zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                       "Failed to create flush target table file '%s'. Error (%u): %s",
                       path->c_str(), error, vskErrorText(error).c_str());
    return vskResultFromWin32(error);
}

// Expects the finished table in the open file under its temporary name. Each failed rename moves
// on to the next number: with current 7 the tries are 8, 9 and 10. The sequence output is written
// before each try, so it is set even when the call fails and the result must be checked first.
vskResult vskIndexTables::CommitFlushTarget(uint32_t bucket, uint32_t current,
                                            const std::string& temporary, zcFile* file,
                                            uint32_t* sequence) {
    // The contents must reach the disk before the rename, or a power cut could leave the final
    // name on an incomplete table.
    uint32_t error = static_cast<uint32_t>(file->Flush());
    if (error != 0) {
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Failed to sync file '%s' to disk. Error (%u): %s", temporary.c_str(),
                           error, vskErrorText(error).c_str());
        return vskResultFromWin32(error);
    }
    vskResult result = vskResult_IOError;
    uint32_t n = current + 1;
    for (uint32_t attempt = 0; attempt < kRenameTries; ++attempt, ++n) {
        *sequence = n;
        char name[15];
        FormatName(bucket, n, name);
        const std::string target = PathOf(name);
        error = static_cast<uint32_t>(zcMoveFile(temporary.c_str(), target.c_str()));
        if (error == 0) {
            // The rename itself must survive a power cut, or the old number
            // would come back with the new file lost.
            error = platform::SyncDirectory(directory_.c_str());
            // The file already bears its new name here, so another round could not find the
            // temporary one; the error is returned at once.
            if (error != 0) {
                zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                                   "Failed to sync file '%s' to disk. Error (%u): %s",
                                   directory_.c_str(), error, vskErrorText(error).c_str());
                return vskResultFromWin32(error);
            }
            return vskResult_Success;
        }
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Failed to rename flush target from '%s' to '%s'. Error (%u): %s",
                           temporary.c_str(), target.c_str(), error, vskErrorText(error).c_str());
        // If all tries fail, the caller gets the error of the last one.
        result = vskResultFromWin32(error);
    }
    zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                       "Exhausted flush retry attempts for table '%u'.", bucket);
    return result;
}
