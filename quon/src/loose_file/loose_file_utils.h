#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/open_beneath.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

struct quonInstance;

// Removes the file at a full path on the caller's behalf: (user data,
// instance, UTF-8 full path) → true when the file is gone.
typedef bool (*quonLooseFileDeleteCallback)(void* userData, quonInstance* instance,
                                            const char* path);

// 32-bit FNV-1a over the path with ASCII capitals lowered.
uint32_t quonHashPathNoCase(std::string_view path);

// MD5 of the 16 content-key bytes followed by the path with ASCII capitals
// lowered: two paths of one content get different keys, the same path in
// another letter case the same one.
quonKey quonComputeResidencyKey(const uint8_t* contentKey, const char* path);

// base joined with a relative path from a manifest into a 780-byte buffer;
// false (out empty) for a path that is absolute, climbs above base with
// "..", or would not fit.
bool quonJoinLoosePath(char* out, const char* base, const char* relative);
// Whether quonJoinLoosePath would join the relative path to a base of
// `baseLength` bytes, without joining them.
bool quonIsJoinableLoosePath(size_t baseLength, const char* relative);

// Creates the directory part of the path and every missing parent; true
// (logged) when that fails.
bool quonCreateParentDirectory(const char* path);

// Creates the destination's parent directory and copies over whatever stands
// there; 1 (logged) on failure.
quonResult quonCopyLooseFile(const char* source, const char* destination);

// Deletes a file that exists, through the callback when one is given, else
// with up to three attempts; a file that is already gone counts as deleted.
quonResult quonDeleteLooseFile(const char* path, quonInstance* instance,
                               quonLooseFileDeleteCallback callback, void* userData);

// The file's size: 0, 6 when it does not exist, 1 (logged) otherwise.
quonResult quonGetLooseFileInfo(const char* path, uint32_t* size);

// {dir}/.{name}.0.{pid}.temp for {dir}/{name} into a 780-byte buffer; the
// output is empty when it would not fit. Answers the length needed.
uint32_t quonMakeTemporaryName(const char* path, char* out);

// Replaces the file at installDirectory/path by installDirectory/temporary
// name: what stands at the target is removed (three passes at most), then
// the temporary file is moved onto it (three attempts).
quonResult quonFinalizeTemporaryFile(const char* installDirectory, const char* path,
                                     const char* temporaryName, quonInstance* instance,
                                     quonLooseFileDeleteCallback callback, void* userData);

// Deletes the temporary files an interrupted run left below the directory;
// true when the scan could not be opened or a deletion failed.
bool quonRemoveStaleTemporaryFiles(const char* directory);

// The result of a failed file call on a loose path: a path refused for
// leaving its root (EINVAL, ELOOP, ENOTDIR, EISDIR) is 3, anything else the
// file error's result.
quonResult quonLooseResultFromErrno(int error);

// Opens root/relative without ever leaving root: the relative path must be
// plain (not absolute, no empty, "." or ".." components) and no component
// may be a symbolic link. `flags` are platform::BeneathFlags (kBeneathRead,
// kBeneathReadWrite, kBeneathTruncate ...); with `create` the missing folders
// and the file are made.
// Answers the descriptor, or -1 with errno set (EINVAL for a refused path,
// ELOOP or ENOTDIR for a link on the way).
int quonOpenBeneath(const char* root, const char* relative, unsigned flags, bool create);
// The same beneath the open install directory of quonOpenInstallDirectory;
// with `size` the opened file's size is answered too.
int quonOpenBeneathAt(int root, const char* relative, unsigned flags, bool create,
                      uint64_t* size = nullptr);
// Opens the install directory for quonOpenBeneathAt; it (and its parents) is
// made only when it is not there. -1 with errno set (ENOENT when it cannot be
// made); the descriptor is closed with platform::CloseDescriptor.
int quonOpenInstallDirectory(const char* installDirectory);

// The folder of root/relative opened the same way (made when missing with
// `create`), with the last component in *name; -1 with errno set.
int quonOpenParentBeneath(const char* root, const char* relative, bool create, std::string* name);

// Deletes root/relative without following a link on the way (a link at the
// path itself is removed, never its target): 0 when it is gone or was never
// there; through the callback (given the full path) when there is one, else
// up to three attempts; 3 (logged) for a path that leaves root, 1 on failure.
quonResult quonDeleteLooseFileBeneath(const char* root, const char* relative,
                                      quonInstance* instance, quonLooseFileDeleteCallback callback,
                                      void* userData);

// Copies sourceRoot/source over targetRoot/target (folders made), both
// opened beneath their roots without following links; false with errno set.
bool quonCopyLooseFileBeneath(const char* sourceRoot, const char* source, const char* targetRoot,
                              const char* target);
