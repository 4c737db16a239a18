/*
 * Stores each key's data in a file of its own below the container directory, while an index
 * records which byte ranges are resident. Open checks the folder, empties it if asked, sets the
 * cache's root and binds the index; Close undoes this. Writes go through the descriptor cache and
 * reach the index only after the data is in the file. The hard link functions let an installation
 * share a key's file, and deletion leaves a file alone while such a link exists.
 */
#include "vesk/src/trie_directory_container.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_file.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_remove_directory.h"
#include "core/zc/zc_system_error.h"
#include "platform/hard_links.h"
#include "vesk/src/log.h"
#include "vesk/src/loose/loose_container_files.h"

namespace {

constexpr uint32_t kPathLimit = kZcPathBufferSize;
// Length of the relative path that TrieKeyPath writes, without its terminator.
constexpr uint32_t kKeyPathLength = 38;

std::string Hex(const uint8_t* key) {
    char hex[33];
    zcKeyToHexString(hex, key);
    return hex;
}

// Counts the UTF-16 units that UTF-8 text would need. Continuation bytes count nothing and a
// four-byte character counts two, for its surrogate pair: one letter, one two-byte and one
// four-byte character give 1 + 1 + 2 = 4 units.
size_t Utf16Units(const char* text) {
    size_t units = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if ((*p & 0xC0) != 0x80) ++units;
        if (*p >= 0xF0) ++units;
    }
    return units;
}

vskResult FromKind(uint32_t error) {
    return vskResultFromWin32(error);
}

// Removes every subdirectory, and of the files only those ending in ".idx" or named "shmem" before
// the extension; others, such as the token file, stay. It stops at the first error, with the
// earlier entries already gone.
vskResult Truncate(const char* directory) {
    zcDirectoryIterator listing;
    const int32_t opened = listing.Open(directory);
    if (opened != 0) {
        vskLog(4, "Error opening directory '%s'. (reason: %s)", directory,
               vskErrorText(static_cast<uint32_t>(opened)).c_str());
        return vskResult_IOError;
    }
    struct Entry {
        std::string name;
        bool directory;
    };
    // The names are collected and the listing closed before anything is deleted, so that the
    // iteration does not run over a changing directory.
    std::vector<Entry> entries;
    for (zcDirectoryEntry e; listing.Next(&e);) entries.push_back({e.name, e.isDirectory});
    listing.Close();
    for (const Entry& e : entries) {
        const std::string path = vskLooseJoin(directory, e.name.c_str());
        if (e.directory) {
            // zcRemoveDirectoryRecursive deletes links as links, never their targets.
            int32_t error = zcRemoveDirectoryRecursive(path.c_str());
            // A success that leaves the folder itself in place is followed by removing that folder
            // directly.
            if (error == 0 && zcDirectoryExists(path.c_str()))
                error = zcRemoveDirectory(path.c_str());
            if (error != 0) {
                vskLog(4, "Error removing directory '%s'. (reason: %s)", path.c_str(),
                       vskErrorText(static_cast<uint32_t>(error)).c_str());
                return vskResult_IOError;
            }
            continue;
        }
        const char* extension = zcPathGetExtension(e.name.c_str());
        // Built from the range between the start of the name and its extension, both in the same
        // string. "shmem.x" gives "shmem" and is deleted, "notes.txt" is kept.
        const std::string stem(e.name.c_str(), extension);
        if (std::strcmp(extension, ".idx") != 0 && stem != "shmem") continue;
        const int32_t error = zcDeleteFile(path.c_str());
        if (error != 0) {
            vskLog(4, "Error removing file '%s'. (reason: %s)", path.c_str(),
                   vskErrorText(static_cast<uint32_t>(error)).c_str());
            return vskResult_IOError;
        }
    }
    return vskResult_Success;
}

}  // namespace

// stats names this object as the context of its lines, and index receives the address of that
// member, so the container is built directly in its final memory.
vskTrieDirectory::vskTrieDirectory(zcMemoryAllocator* allocator,
                                   const vskTrieDirectoryOpenParams& params)
    : allocator(allocator),
      stats{this, params.counter, params.counterUserData},
      index(allocator, &stats),
      cache(allocator, params.openFileLimit) {}

// Makes the absolute root below which the key files lie, and refuses a directory whose key paths
// would pass the limit, so the error comes at opening and not at the first write. *root is set
// only on success.
vskResult vskTrieDirectoryMakeRootPath(const char* directory, std::string* root) {
    const size_t length = std::strlen(directory);
    const bool separated =
        length > 0 && (directory[length - 1] == '/' || directory[length - 1] == '\\');
    // Counts the terminator, and a separator if the text does not end in one already.
    const size_t w = Utf16Units(directory) + 1 + (separated ? 0 : 1);
    if (w >= kPathLimit) return vskResult_PathTooLong;
    char out[kZcPathBufferSize];
    if (zcPathIsAbsolute(directory)) {
        if (w + kKeyPathLength > kPathLimit) return vskResult_PathTooLong;
        zcPathNormalize(out, directory);
    } else {
        char current[kZcPathBufferSize];
        const int32_t error = zcGetCurrentDirectory(current);
        if (error != 0) {
            vskLog(4, "Failed to get current working directory. Error (%u): %s",
                   static_cast<uint32_t>(error),
                   vskErrorText(static_cast<uint32_t>(error)).c_str());
            return error == 122 ? vskResult_PathTooLong : vskResult_IOError;
        }
        // The added 1 is the separator between the two parts. Current directory "/home" and
        // directory "c" give 3 + 5 + 1 + 38 = 47: "/home/c/" with 8, the key path with 38 and the
        // terminator.
        if (w + Utf16Units(current) + 1 + kKeyPathLength > kPathLimit) return vskResult_PathTooLong;
        zcPathJoin(out, current, directory);
    }
    *root = out;
    return vskResult_Success;
}

// Mode 1 empties an existing container, mode 2 opens read-only, modes 2 and 3 never write the
// token file, and mode 4 is refused. A null params stands for the defaults.
vskResult vskTrieDirectoryOpen(vskTrieDirectory** out, const char* path, uint32_t mode,
                               const vskTrieDirectoryOpenParams* params) {
    *out = nullptr;
    if (mode == 4) return vskResult_Unsupported;
    // Comes before the truncation, so nothing is deleted in a folder that this check turns down.
    const vskResult checked =
        vskCheckLooseContainerFolder(path, mode, "trie-directory", ".trie_directory");
    if (checked != vskResult_Success) return checked;
    const bool existingOnly = mode == 2 || mode == 3;
    const bool exists = zcDirectoryExists(path);
    const std::string token = vskLooseJoin(path, ".trie_directory");
    vskTrieDirectoryOpenParams defaults;
    const vskTrieDirectoryOpenParams& p = params ? *params : defaults;
    zcMemoryAllocator* allocator = p.allocator ? p.allocator : zcGetDefaultAllocator();
    if (exists && mode == 1 && Truncate(path) != vskResult_Success) {
        vskLog(4, "Error truncating existing container at '%s'.", path);
        return vskResult_IOError;
    }
    // Taken from the container's own allocator and filled by placement new; vskTrieDirectoryClose
    // is the counterpart and also serves the failures below.
    void* memory = allocator->Allocate(sizeof(vskTrieDirectory), 8);
    if (!memory) return vskResult_UnspecifiedError;
    auto* c = new (memory) vskTrieDirectory(allocator, p);
    c->directory = path;
    c->openMode = mode;
    c->readOnly = mode == 2;
    vskResult r = vskTrieDirectoryMakeRootPath(path, &c->cache.root);
    if (r != vskResult_Success) {
        vskLog(4, "failed to initialize Container storage at '%s': %d (%s)", path,
               static_cast<int>(r), vskResultToString(r));
        vskTrieDirectoryClose(c);
        return r;
    }
    // Set before the container is handed out, because it decides how the cache opens files and
    // whether it makes folders.
    c->cache.readOnly = c->readOnly;
    r = c->index.Bind(path, mode);
    if (r != vskResult_Success) {
        vskLog(4, "failed to bind Container index at '%s': %d (%s)", path, static_cast<int>(r),
               vskResultToString(r));
        vskTrieDirectoryClose(c);
        return r;
    }
    *out = c;
    // Reached only once the index is bound, so a failed bind leaves no new token behind. A token
    // that exists is not rewritten.
    if (!zcFileExists(token.c_str()) && !existingOnly) {
        zcFile file;
        const int32_t error = zcFile::Open(&file, token.c_str(), zcFile::kWriteCreateAlways, 0);
        if (error != 0) {
            vskLog(
                4,
                "Error creating '.trie_directory' token file for new container at '%s'. Error(%u): "
                "%s",
                path, static_cast<uint32_t>(error),
                vskErrorText(static_cast<uint32_t>(error)).c_str());
            return vskResult_IOError;
        }
    }
    return vskResult_Success;
}

void vskTrieDirectoryClose(vskTrieDirectory* c) {
    if (!c) return;
    c->cache.Clear();
    // Copied out first, since the member is gone once the destructor has run. Null is accepted
    // above and does nothing.
    zcMemoryAllocator* allocator = c->allocator;
    c->~vskTrieDirectory();
    allocator->Free(c);
}

// Writes size bytes at offset within the key's file and then marks that range resident. With size
// 0 it succeeds at once, even on a read-only container, and creates no file.
vskResult vskTrieDirectoryWrite(vskTrieDirectory* c, const uint8_t* key, uint64_t offset,
                                const void* data, uint32_t size, bool skipResidency) {
    if (size == 0) return vskResult_Success;
    vskResult r = vskResult_Success;
    if (c->readOnly) {
        r = vskResult_Unsupported;
    } else {
        // The reference keeps the handle open during the write, which runs outside the cache's
        // lock, even if another thread evicts the file. When the open fails, r already holds the
        // reason.
        zcRefPtr<vsk::TrieDirectoryFile> file = c->cache.OpenForWrite(key, &r);
        if (file) {
            uint32_t written = 0;
            const int32_t error = file->file.WriteAt(data, size, offset, &written);
            // A short write counts as a failure even when no error is reported, or the index would
            // claim bytes that are not there.
            if (error != 0 || written != size) {
                vskLog(4, "Failed to write data for file %s. Error (%u): %s", Hex(key).c_str(),
                       static_cast<uint32_t>(error),
                       vskErrorText(static_cast<uint32_t>(error)).c_str());
                r = vskResult_IOError;
            }
        }
    }
    if (r == vskResult_Success) {
        // The data is stored but the index is left as it was, so recording the residency falls to
        // the caller.
        if (skipResidency) return vskResult_Success;
        // The range is relative to the key: 100 bytes at offset 4096 mark 4096 up to, but not
        // including, 4196.
        r = c->index.UpdateResidency(key, vskSpan64{offset, size}, true);
        if (r != vskResult_Success)
            vskLog(4, "Failed to update residency for key '%s'. Error (%u): %s", Hex(key).c_str(),
                   static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    vskLog(4, "Failed to write file data for key '%s' to storage. Error (%u): %s", Hex(key).c_str(),
           static_cast<uint32_t>(r), vskResultToString(r));
    return r;
}

// Removes one key from the index, the cache and the disk, in that order. An interruption after the
// index step leaves a file without an entry, rather than an entry without its file.
vskResult vskTrieDirectoryDeleteKeys(vskTrieDirectory* c, const uint8_t* key) {
    if (!c || !c->index.IsBound()) return vskResult_NotOpened;
    if (c->readOnly) return vskResult_Unsupported;
    uint64_t links = 0;
    vskResult r = c->cache.GetLinkCount(key, &links);
    if (r != vskResult_Success) {
        vskLog(4,
               "Failed to remove file from trie directory container. Could not determine hard link "
               "count.");
        return r;
    }
    // The key's own file is one link, so 2 or more means another name shares the data. The call
    // then succeeds with index and file untouched. A count of 0, for a missing file, goes on so
    // that the index entry is still removed.
    if (links >= 2) return vskResult_Success;  // still linked from an install
    r = c->index.DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(key), 1);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to delete keys. Error (%u): %s", static_cast<uint32_t>(r),
               vskResultToString(r));
        return r;
    }
    // Both kinds are dropped before the file is deleted. A handle left in the cache would still
    // refer to the deleted file, and a later write for the same key would go there unseen.
    c->cache.Forget(key, 1);
    c->cache.Forget(key, 2);
    const std::string path = c->cache.PathOf(key);
    if (!zcFileExists(path.c_str())) return vskResult_Success;
    const int32_t error = zcDeleteFile(path.c_str());
    switch (zcSystemErrorKindFromWin32(static_cast<uint32_t>(error))) {
        case zcSystemErrorKind_None:
        // Another process may delete the file after the check above; it is gone either way, so
        // this is a success.
        case zcSystemErrorKind_NotFound:
            return vskResult_Success;
        case zcSystemErrorKind_AlreadyExists:
            r = vskResult_FileExists;
            break;
        case zcSystemErrorKind_DiskFull:
            r = vskResult_DiskFull;
            break;
        default:
            r = vskResult_IOError;
            break;
    }
    vskLog(4, "Failed to remove file %s. Error (%u): %s", Hex(key).c_str(),
           static_cast<uint32_t>(error), vskErrorText(static_cast<uint32_t>(error)).c_str());
    return r;
}

// Sets found[i] to 1 for each path that is the same file as the key's. Entries that come in
// nonzero are not tested again, and those without a match keep their value.
vskResult vskTrieDirectoryCheckHardLinks(vskTrieDirectory* c, const uint8_t* key,
                                         const char* installRoot, const char* const* paths,
                                         uint8_t* found, uint32_t count) {
    if (!c || !c->index.IsBound()) return vskResult_NotOpened;
    vskResult r = c->index.QueryResidency(key, vskSpan64{0, ~0ull});
    // Both are ordinary answers for a key without data, so they are returned without a log line.
    if (r == vskResult_NotReserved || r == vskResult_NotResident) return r;
    if (r != vskResult_Success) {
        vskLog(4, "Failed to check hard links. Error(%u): %s", static_cast<uint32_t>(r),
               vskResultToString(r));
        return r;
    }
    const std::string file = c->cache.PathOf(key);
    const std::string root = installRoot ? installRoot : "";
    // Another volume cannot hold a link of the file.
    if (!root.empty() && !platform::OnSameVolume(root.c_str(), file.c_str())) {
        // This shortcut clears all entries, including those that were set on entry.
        std::memset(found, 0, count);
        return vskResult_Success;
    }
    const std::string prefix = root.empty() ? std::string() : vskLooseJoin(root, "");
    for (uint32_t i = 0; i < count; ++i) {
        if (found[i]) continue;
        char normal[kZcPathBufferSize];
        zcPathNormalize(normal, paths[i]);
        // Leading slashes are skipped after normalizing, so "/a/b" is looked up as "a/b" below the
        // install root and not from the root of the file system.
        const char* relative = normal;
        while (*relative == '/') ++relative;
        const std::string candidate =
            prefix.empty() ? std::string(relative) : vskLooseJoin(prefix, relative);
        if (platform::IsSameFile(candidate.c_str(), file.c_str())) found[i] = 1;
    }
    return vskResult_Success;
}

// Makes the link, logs a failure and turns it into a result code. A missing path becomes an I/O
// error, and a failure without a case of its own becomes Unsupported.
vskResult vskCreateHardLink(const char* newPath, const char* existing) {
    uint32_t error = 0;
    const platform::LinkFailure failure = platform::CreateHardLink(newPath, existing, &error);
    if (failure == platform::LinkFailure::kNone) return vskResult_Success;
    vskLog(4, "Failed to create hard link. Error(%u): %s.", error, vskErrorText(error).c_str());
    switch (failure) {
        case platform::LinkFailure::kNotFound:
            return vskResult_IOError;
        case platform::LinkFailure::kAccessDenied:
            return vskResult_PermissionDenied;
        case platform::LinkFailure::kDiskFull:
            return vskResult_DiskFull;
        default:
            return vskResult_Unsupported;
    }
}

vskResult vskTrieDirectoryCreateHardLink(vskTrieDirectory* c, const uint8_t* key,
                                         const char* target) {
    const std::string existing = c->cache.PathOf(key);
    // An existing file (or a link planted there) is replaced by the rename
    // of the new link only once it exists: never followed, never lost. The
    // target's folder nearly always exists: the link is tried first, and the
    // folder is made (and the link tried again) only when it is missing.
    uint32_t ignored = 0;
    // The error of this first try is dropped, since a missing folder is expected now and then; the
    // second try below logs its own.
    if (platform::CreateHardLink(target, existing.c_str(), &ignored) ==
        platform::LinkFailure::kNone)
        return vskResult_Success;
    char parent[kZcPathBufferSize];
    zcPathGetDirectory(parent, target);
    // With the folder already there made is 0, so a first try that failed for another reason goes
    // on to the second, which reports it.
    const int32_t made = zcDirectoryExists(parent) ? 0 : zcCreateDirectoryRecursive(parent);
    if (made != 0) {
        zcLogChannelPrintf(
            "quon", 4, __FILE__, __LINE__, "Failed to create directory '%s'. Error (%u): %s",
            parent, static_cast<uint32_t>(made), vskErrorText(static_cast<uint32_t>(made)).c_str());
        return FromKind(static_cast<uint32_t>(made));
    }
    const vskResult r = vskCreateHardLink(target, existing.c_str());
    if (r != vskResult_Success)
        vskLog(4, "Failed to create hard link for path %s. Error(%u): %s", target,
               static_cast<uint32_t>(r), vskResultToString(r));
    return r;
}

// Finds out by trying: it creates a file in the storage directory, links it into the install
// directory and removes both names. The result is that of the link, or of the step that kept the
// test from running.
vskResult vskVerifyHardLinkSupport(const char* installDirectory, const char* storageDirectory) {
    static const char kName[] = "vesk_hard_link_test_file";
    const std::string s = vskLooseJoin(storageDirectory, kName);
    const std::string i = vskLooseJoin(installDirectory, kName);
    // Leftovers of an interrupted run are removed in both places first, as an old file under the
    // link's name could distort the outcome.
    for (const std::string* path : {&s, &i}) {
        if (!zcFileExists(path->c_str())) continue;
        const int32_t error = zcDeleteFile(path->c_str());
        if (error != 0) {
            vskLog(4,
                   "Failed to clean up existing test file. Could not verify hard link support. "
                   "Error(%u): %s",
                   static_cast<uint32_t>(error),
                   vskErrorText(static_cast<uint32_t>(error)).c_str());
            return vskResultFromWin32(static_cast<uint32_t>(error));
        }
    }
    zcFile file;
    const int32_t error = zcFile::Open(&file, s.c_str(), zcFile::kReadWriteOpenAlways, 0);
    if (error != 0) {
        vskLog(4, "Failed to create test file. Could not verify hard link support. Error(%u): %s",
               static_cast<uint32_t>(error), vskErrorText(static_cast<uint32_t>(error)).c_str());
        return vskResultFromWin32(static_cast<uint32_t>(error));
    }
    const vskResult r = vskCreateHardLink(i.c_str(), s.c_str());
    // The link is deleted only if it was made, the test file in either case. Its handle is still
    // open then, which POSIX allows: the name goes at once and the data with the last reference.
    if (r == vskResult_Success) zcDeleteFile(i.c_str());
    zcDeleteFile(s.c_str());
    file.Close();
    return r;
}
