#pragma once

#include <cstdint>

// Win32 error numbers are the public result codes of the core library and of
// everything built on it. The values are the system's own; errno values from
// the operating system are mapped to them by one table.
namespace platform {

enum Win32Error : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorOutOfMemory = 14,
    kErrorNotSameDevice = 17,
    kErrorNoMoreFiles = 18,
    kErrorWriteProtect = 19,
    kErrorNotReady = 21,
    kErrorCrc = 23,
    kErrorSeek = 25,
    kErrorWriteFault = 29,
    kErrorReadFault = 30,
    kErrorGenFailure = 31,
    kErrorSharingViolation = 32,
    kErrorLockViolation = 33,
    kErrorHandleEof = 38,
    kErrorHandleDiskFull = 39,
    kErrorNotSupported = 50,
    kErrorBadNetPath = 53,
    kErrorNetNameDeleted = 64,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorOpenFailed = 110,
    kErrorBufferOverflow = 111,
    kErrorDiskFull = 112,
    kErrorCallNotImplemented = 120,
    kErrorInsufficientBuffer = 122,
    kErrorInvalidName = 123,
    kErrorNegativeSeek = 131,
    kErrorDirNotEmpty = 145,
    kErrorBadPathname = 161,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorBadExeFormat = 193,
    kErrorFilenameExcedRange = 206,
    kErrorFileTooLarge = 223,
    kErrorPipeBusy = 231,
    kErrorNoData = 232,
    kErrorPipeNotConnected = 233,
    kErrorMoreData = 234,
    kWaitTimeout = 258,
    kErrorNoMoreItems = 259,
    kErrorDirectory = 267,
    kErrorElevationRequired = 740,
    kErrorOperationAborted = 995,
    kErrorIoIncomplete = 996,
    kErrorIoPending = 997,
    kErrorNoAccess = 998,
    kErrorSwapError = 999,
    kErrorIoDevice = 1117,
    kErrorNoAssociation = 1155,
    kErrorCancelled = 1223,
    kErrorConnectionRefused = 1225,
    kErrorNetworkUnreachable = 1231,
    kErrorHostUnreachable = 1232,
    kErrorConnectionAborted = 1236,
    kErrorPrivilegeNotHeld = 1314,
    kErrorFileCorrupt = 1392,
    kErrorNoSystemResources = 1450,
    kErrorTimeout = 1460,
    kErrorResourceTypeNotFound = 1813,
    kErrorCantResolveFilename = 1921,
};

// The Win32 code for an errno value; unknown values give kErrorGenFailure.
uint32_t Win32ErrorFromErrno(int err);

// As above, for an errno raised by an operation on `path` (UTF-8): ENOENT is
// kErrorPathNotFound when the path's parent folder is missing, kErrorFileNotFound otherwise.
uint32_t Win32ErrorFromErrnoForPath(int err, const char* path);

// The system's text for a code (for example 5 -> "Access is denied."), or
// nullptr when the code has no text here.
const char* Win32ErrorText(uint32_t code);

}  // namespace platform
