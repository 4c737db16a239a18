#pragma once

#include <cstdint>

// The result of every operation of the storage library.
enum vskResult : uint32_t {
    vskResult_Success = 0,
    vskResult_UnspecifiedError = 1,
    vskResult_NotReserved = 2,
    vskResult_NotResident = 3,
    vskResult_InvalidSpan = 4,
    vskResult_Unsupported = 5,
    vskResult_NotOpened = 6,
    vskResult_DiskFull = 7,
    vskResult_IOError = 8,
    vskResult_NeedsRepair = 9,
    vskResult_InvalidParam = 10,
    vskResult_VeskLocked = 11,
    vskResult_FileExists = 12,
    vskResult_InvalidDriveType = 13,
    vskResult_VeskFull = 14,
    vskResult_Canceled = 15,
    vskResult_ArchiveFull = 16,
    vskResult_AlreadyOpened = 17,
    vskResult_NoIndexFound = 18,
    vskResult_PathTooLong = 19,
    vskResult_PermissionDenied = 20,
    vskResult_WouldBlock = 21,
    vskResult_FileTooBig = 22,
    vskResult_WouldNotPipeline = 23,
    vskResult_SharingViolation = 24,
    vskResult_NoWork = 25,
    vskResult_InPageError = 26,
};

// The result's name ("IOError"); "Unknown" above 26.
const char* vskResultToString(uint32_t result);

// A Win32 error of a file operation: 5 PermissionDenied, 112 DiskFull, any
// other IOError (0 Success).
vskResult vskResultFromWin32(uint32_t error);

// A wyxError: 0 Success, 1 InvalidParam, 2 Unsupported, 3 Canceled,
// 5 PermissionDenied, 4 and 6 IOError, 7 and above UnspecifiedError.
vskResult vskResultFromWyxError(uint32_t error);
