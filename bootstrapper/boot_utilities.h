#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Utilities of the setup application's states and of the Locator: path
// joining, folder creation with the disk-full error, the permission walk that
// checks and repairs a folder tree, file versions, the newest versioned
// sibling of an executable, and a Base64 encoder.
namespace Bootstrapper {

// The longest path AppendPath produces, in bytes.
constexpr size_t kMaxAppendedPath = 260;

// Joins a folder and a leaf with one separator of the folder's kind (the
// first '/' or '\' in it, '\' when it has none; a trailing separator of the
// other kind is replaced), skipping the leaf's leading separators and making
// every later separator the first one's kind. An empty folder gives the leaf
// alone. The result is cut at kMaxAppendedPath bytes: the answer is false
// when it was, and a caller that creates, removes or starts the path must not
// use a cut one.
bool AppendPath(std::string& out, const std::string& folder, const std::string& leaf);

// The same join without a length limit.
std::string JoinPathWhole(const std::string& folder, const std::string& leaf);

// Creates the folder and its missing parents with the core library's access
// list. True when the folder exists afterwards. When it could not be made and
// `raiseOnDiskFull` is set, a full disk (the core library's error code 11)
// throws BootstrapperException 12; any other failure answers false.
bool EnsureDirectory(const std::string& path, bool raiseOnDiskFull);

// The names of a folder's entries, in the order the file system gives them
// (empty when it cannot be listed).
std::vector<std::string> ListFolderNames(const std::string& path);

// True for files that the permission walk leaves alone: those whose extension
// (after the last '.' of the last component) is "DS_Store" or "log", in any
// letter case.
bool DefaultPermissionSkipFilter(const char* name);

// Checks the access of the path and of its entries down to `depth` levels of
// folders (-1: no limit) and repairs what fails (with `force`, every entry is
// repaired without a check). A folder that had to be repaired is walked whole.
// Read-only files are made writable. Symbolic links are never repaired,
// changed or entered. As root, the walk changes only the program's data
// folders (Tarnwick and Korvalen under the machine's program-data folder) or
// a tree that the invoking user (PKEXEC_UID, SUDO_UID) owns, and in such a
// tree only that user's entries; it never crosses into another file system.
// Any other tree is only checked (and answers false untouched when `force`
// asks for a repair); inside the tree, what it may not change is only
// checked, never entered. An empty `skip` selects DefaultPermissionSkipFilter.
// True when everything is in order or was repaired; the walk never stops
// early, each failure is logged on the "Main" source.
bool CheckAndRepairPermissions(const std::string& path, int depth, bool force,
                               const std::function<bool(const char*)>& skip);

// The file version of an executable as major, minor, build and revision (the
// program's own build is the revision, the fourth number). False, with every
// number -1, for a null record, an empty path, a path that is no file, or a
// file without a readable version record.
bool GetFileVersion(const std::string& path, int version[4]);
bool GetFileVersion(const char* path, int version[4]);

// The four numbers in decimal joined by ".".
std::string FormatVersion(const int version[4]);

// Kinds of versioned siblings: "<base>.<n>", "<base>.beta.<n>", "<base>.ptr.<n>".
constexpr int kSiblingPlain = 1;
constexpr int kSiblingBeta = 2;
constexpr int kSiblingPtr = 4;
constexpr int kSiblingAny = -1;

struct VersionedSiblingSearch {
    std::string baseName;  // the executable's file name without extension (filled by the search)
    int kindMask = kSiblingPlain;  // 0 counts as plain, -1 admits every kind
    int bestNumber = -1;
    std::string bestPath;  // the newest sibling's executable
};

// Looks for folders next to the executable named after its base name and a
// number (Agent.12, Agent.beta.14 ...) that hold an executable of the same
// name, and keeps the one with the highest number whose kind the mask admits.
// When none is admitted, every kind is searched once more.
void FindNewestVersionedSibling(VersionedSiblingSearch& search, const char* executablePath);

// Standard Base64 with "=" padding. False, writing nothing, when `*outLength`
// is below 4 * ceil(length / 3); else writes exactly that many characters (no
// terminator) and sets `*outLength` to the count.
bool Base64Encode(char* out, uint32_t* outLength, const uint8_t* data, uint32_t length);

}  // namespace Bootstrapper
