#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <cstring>

#include "core/file/win32_layer.h"

// What the files of the base layer share: paths in system form, the failure
// helpers, file status, and the slots that make up the layer's table.
namespace Korvalen::File::Win32 {

inline bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A path in the system's form: '\' turned into '/'.
class SystemPath {
public:
    // False for a null path or one longer than the layer's buffer.
    bool Set(const char* path) {
        if (!path) return false;
        size_t length = std::strlen(path);
        if (length >= kPathBufferSize) return false;
        for (size_t i = 0; i <= length; ++i) text_[i] = path[i] == '\\' ? '/' : path[i];
        return true;
    }
    const char* c_str() const { return text_; }

private:
    char text_[kPathBufferSize];
};

// The failure of a path that could not be put into system form.
bool FailPath(const char* path, int32_t code);
bool FailErrno(int err, const char* path, int32_t code);
bool ValidFile(const FileRecord* file);
const char* NameOf(const FileRecord* file);
int StatPath(const char* path, struct statx& st);
int StatFd(int fd, struct statx& st);
// Fills everything but the name.
void FillInfo(const struct statx& st, const char* name, FileInfo& info, bool keepSize);
// File systems that cannot keep holes in files.
bool VolumeSupportsSparse(const struct statfs& st);

// The slots of the table, in the files of their topic.
bool OpVolumeInformation(Stack&, OpParams& r);
bool OpSetWorkingDirectory(Stack&, OpParams& r);
bool OpClose(Stack&, OpParams& r);
bool OpReserved(Stack&, OpParams&);
bool OpGetWorkingDirectory(Stack&, OpParams& r);
bool OpEnumerate(Stack&, OpParams& r);
bool OpPathKind(Stack&, OpParams& r);
bool OpFlush(Stack&, OpParams& r);
bool OpInformation(Stack&, OpParams& r);
bool OpFreeSpace(Stack&, OpParams& r);
bool OpPosition(Stack&, OpParams& r);
bool OpRootLength(Stack&, OpParams& r);
bool OpIsAbsolute(Stack&, OpParams& r);
bool OpIsReadOnly(Stack&, OpParams& r);
bool OpAbsolutePath(Stack&, OpParams& r);
bool OpCreateDirectory(Stack&, OpParams& r);
bool OpMove(Stack&, OpParams& r);
bool OpCopy(Stack&, OpParams& r);
bool OpOpen(Stack&, OpParams& r);
bool OpRead(Stack&, OpParams& r);
bool OpReadAt(Stack&, OpParams& r);
bool OpRemoveDirectory(Stack&, OpParams& r);
bool OpReopen(Stack&, OpParams& r);
bool OpSetSize(Stack&, OpParams& r);
bool OpSetInformation(Stack&, OpParams& r);
bool OpSetPosition(Stack&, OpParams& r);
bool OpSetSparse(Stack&, OpParams& r);
bool OpZeroRange(Stack&, OpParams& r);
bool OpDelete(Stack&, OpParams& r);
bool OpWrite(Stack&, OpParams& r);
bool OpWriteAt(Stack&, OpParams& r);
bool OpShutdown(Stack&, OpParams&);

}  // namespace Korvalen::File::Win32
