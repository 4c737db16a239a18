#include "platform/errors.h"

#include <sys/stat.h>
#include <cerrno>
#include <string>

namespace platform {
namespace {

struct ErrnoMapping {
    int err;
    uint32_t code;
};

constexpr ErrnoMapping kErrnoTable[] = {
    {0, kErrorSuccess},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    {EROFS, kErrorWriteProtect},
    {EEXIST, kErrorAlreadyExists},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {EINVAL, kErrorInvalidParameter},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {EXDEV, kErrorNotSameDevice},
    {EPIPE, kErrorNoData},
    {ECANCELED, kErrorOperationAborted},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EBUSY, kErrorBusy},
    {ETXTBSY, kErrorSharingViolation},
    {EWOULDBLOCK, kErrorSharingViolation},
    {EIO, kErrorIoDevice},
    {ELOOP, kErrorCantResolveFilename},
    {ETIMEDOUT, kErrorTimeout},
    {ENOSYS, kErrorNotSupported},
    {EOPNOTSUPP, kErrorNotSupported},
    {ECONNREFUSED, kErrorConnectionRefused},
    {ECONNRESET, kErrorNetNameDeleted},
    {ECONNABORTED, kErrorConnectionAborted},
    {ENETUNREACH, kErrorNetworkUnreachable},
    {EHOSTUNREACH, kErrorHostUnreachable},
    {ENOTCONN, kErrorPipeNotConnected},
    {ENOEXEC, kErrorBadExeFormat},
    {EFBIG, kErrorFileTooLarge},
    {ESPIPE, kErrorSeek},
    {EFAULT, kErrorNoAccess},
    {E2BIG, kErrorInvalidParameter},
    {EINTR, kErrorOperationAborted},
};

struct CodeText {
    uint32_t code;
    const char* text;
};

constexpr CodeText kTextTable[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorTooManyOpenFiles, "The system cannot open the file."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorOutOfMemory, "Not enough memory resources are available to complete this operation."},
    {kErrorNotSameDevice, "The system cannot move the file to a different disk drive."},
    {kErrorNoMoreFiles, "There are no more files."},
    {kErrorWriteProtect, "The media is write protected."},
    {kErrorNotReady, "The device is not ready."},
    {kErrorCrc, "Data error (cyclic redundancy check)."},
    {kErrorSeek, "The drive cannot locate a specific area or track on the disk."},
    {kErrorWriteFault, "The system cannot write to the specified device."},
    {kErrorReadFault, "The system cannot read from the specified device."},
    {kErrorGenFailure, "A device attached to the system is not functioning."},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {kErrorLockViolation,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {kErrorHandleEof, "Reached the end of the file."},
    {kErrorHandleDiskFull, "The disk is full."},
    {kErrorNotSupported, "The request is not supported."},
    {kErrorBadNetPath, "The network path was not found."},
    {kErrorNetNameDeleted, "The specified network name is no longer available."},
    {kErrorFileExists, "The file exists."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorBrokenPipe, "The pipe has been ended."},
    {kErrorOpenFailed, "The system cannot open the device or file specified."},
    {kErrorBufferOverflow, "The file name is too long."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorCallNotImplemented, "This function is not supported on this system."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorNegativeSeek,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {kErrorDirNotEmpty, "The directory is not empty."},
    {kErrorBadPathname, "The specified path is invalid."},
    {kErrorBusy, "The requested resource is in use."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kErrorBadExeFormat, "%1 is not a valid Win32 application."},
    {kErrorFilenameExcedRange, "The filename or extension is too long."},
    {kErrorFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
    {kErrorPipeBusy, "All pipe instances are busy."},
    {kErrorNoData, "The pipe is being closed."},
    {kErrorPipeNotConnected, "No process is on the other end of the pipe."},
    {kErrorMoreData, "More data is available."},
    {kWaitTimeout, "The wait operation timed out."},
    {kErrorNoMoreItems, "No more data is available."},
    {kErrorDirectory, "The directory name is invalid."},
    {kErrorElevationRequired, "The requested operation requires elevation."},
    {kErrorOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {kErrorIoIncomplete, "Overlapped I/O event is not in a signaled state."},
    {kErrorIoPending, "Overlapped I/O operation is in progress."},
    {kErrorNoAccess, "Invalid access to memory location."},
    {kErrorSwapError, "Error performing inpage operation."},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error."},
    {kErrorNoAssociation,
     "No application is associated with the specified file for this operation."},
    {kErrorCancelled, "The operation was canceled by the user."},
    {kErrorConnectionRefused, "The remote computer refused the network connection."},
    {kErrorNetworkUnreachable, "The network location cannot be reached."},
    {kErrorHostUnreachable, "The network location cannot be reached."},
    {kErrorConnectionAborted, "The network connection was aborted by the local system."},
    {kErrorPrivilegeNotHeld, "A required privilege is not held by the client."},
    {kErrorFileCorrupt, "The file or directory is corrupted and unreadable."},
    {kErrorNoSystemResources,
     "Insufficient system resources exist to complete the requested service."},
    {kErrorTimeout, "This operation returned because the timeout period expired."},
    {kErrorResourceTypeNotFound, "The specified resource type cannot be found in the image file."},
    {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system."},
};

bool ParentExists(const char* path) {
    std::string p(path ? path : "");
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return true;  // relative name in the current folder
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint32_t Win32ErrorFromErrno(int err) {
    for (const auto& m : kErrnoTable)
        if (m.err == err) return m.code;
    return kErrorGenFailure;
}

uint32_t Win32ErrorFromErrnoForPath(int err, const char* path) {
    if (err == ENOENT && !ParentExists(path)) return kErrorPathNotFound;
    return Win32ErrorFromErrno(err);
}

const char* Win32ErrorText(uint32_t code) {
    for (const auto& t : kTextTable)
        if (t.code == code) return t.text;
    return nullptr;
}

}  // namespace platform
