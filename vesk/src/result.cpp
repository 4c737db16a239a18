/*
 * Turns result codes into names and maps two foreign sets of error numbers onto vskResult.
 */
#include "vesk/src/result.h"

const char* vskResultToString(uint32_t result) {
    // The position in the table is the enum value, so a new result needs its name at the same
    // index. There are 27 names, for 0 to 26, and 27 already gives "Unknown".
    static const char* const kNames[] = {
        "Success",          "UnspecifiedError", "NotReserved",  "NotResident",
        "InvalidSpan",      "Unsupported",      "NotOpened",    "DiskFull",
        "IOError",          "NeedsRepair",      "InvalidParam", "VeskLocked",
        "FileExists",       "InvalidDriveType", "VeskFull",     "Canceled",
        "ArchiveFull",      "AlreadyOpened",    "NoIndexFound", "PathTooLong",
        "PermissionDenied", "WouldBlock",       "FileTooBig",   "WouldNotPipeline",
        "SharingViolation", "NoWork",           "InPageError",
    };
    return result < sizeof kNames / sizeof kNames[0] ? kNames[result] : "Unknown";
}

vskResult vskResultFromWin32(uint32_t error) {
    switch (error) {
        case 0:
            return vskResult_Success;
        case 5:
            return vskResult_PermissionDenied;
        case 112:
            return vskResult_DiskFull;
        // Codes without a case, such as 2, count as I/O errors here, whereas vskResultFromWyxError
        // turns its unlisted codes into UnspecifiedError.
        default:
            return vskResult_IOError;
    }
}

vskResult vskResultFromWyxError(uint32_t error) {
    switch (error) {
        case 0:
            return vskResult_Success;
        case 1:
            return vskResult_InvalidParam;
        case 2:
            return vskResult_Unsupported;
        case 3:
            return vskResult_Canceled;
        case 5:
            return vskResult_PermissionDenied;
        case 4:
        case 6:
            return vskResult_IOError;
        default:
            return vskResult_UnspecifiedError;
    }
}
