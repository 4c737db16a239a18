#pragma once

#include <cstdint>
#include <string>

namespace platform {

// How a file beneath a folder is opened: one access, plus kBeneathTruncate
// to cut the file to nothing.
enum BeneathFlags : unsigned {
    kBeneathRead = 0,
    kBeneathWrite = 1,
    kBeneathReadWrite = 2,
    kBeneathTruncate = 4,
};

// Opens root/relative without ever leaving root: the relative path must be
// plain (not absolute, no empty, "." or ".." components, no ':'; '\\'
// separates like '/') and no component may be a symbolic link. Only a plain
// file is answered: a device, pipe or socket is refused without waiting on
// it. With `create` the missing folders (0755) and the file (0644) are made.
// Answers the descriptor, or -1 with errno set (EINVAL for a refused path or
// a file that is not plain, ELOOP or ENOTDIR for a link on the way).
int OpenBeneath(const char* root, const char* relative, unsigned flags, bool create);

// The same beneath an open folder (`root` stays open and is not moved): one
// openat2 call when the file's folders exist (a file made by it needs no
// check); the folders are walked, and with `create` made, only when that
// call answers that something on the way is not there. With `size` the
// opened file's size is answered too, from the same check.
int OpenBeneathAt(int root, const char* relative, unsigned flags, bool create,
                  uint64_t* size = nullptr);

// Opens a folder for OpenBeneathAt; -1 with errno set.
int OpenFolder(const char* path);

// The folder of root/relative opened the same way (made when missing with
// `create`), with the last component in *name; -1 with errno set.
int OpenParentBeneath(const char* root, const char* relative, bool create, std::string* name);

// True when `name` in the open folder `dir` exists (a link counts, never
// followed).
bool EntryExistsAt(int dir, const char* name);

// Removes `name` (a link itself, never its target) from the open folder
// `dir`: 0 when it is gone or was never there, else the errno.
int RemoveEntryAt(int dir, const char* name);

// The size of the open file; false when it cannot be read.
bool DescriptorSize(int fd, uint64_t* size);

// True when the open folder has been removed from its parent since it was
// opened (nothing can be made in it any more).
bool FolderRemoved(int fd);

// Copies everything left to read from `in` to `out`; false with errno set.
bool CopyDescriptor(int in, int out);

// Closes a descriptor answered by the calls above (errno is kept).
void CloseDescriptor(int fd);

}  // namespace platform
