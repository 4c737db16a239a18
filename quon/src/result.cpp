/*
 * Maps foreign error codes onto the one-byte result set, and merges, classifies and names the
 * results. In the four converters a number without a mapping ends as unknown failure, so an
 * unexpected one cannot pass for success. Merging and the critical test expect converted values.
 * Only the system error text takes a raw Win32 code and writes to a caller's buffer.
 */
#include "quon/src/result.h"

#include <cstring>

#include "core/zc/zc_system_error.h"

// The order must follow the enumerators. One text too many does not compile, but one too few
// leaves a null pointer in the last slot, which the range check in quonResultTextOr lets through.
const char* const quonResultText[kQuonResultCount] = {
    "success",
    "unknown failure",
    "operation cancelled",
    "invalid parameter",
    "buffer too small",
    "not supported",
    "not found",
    "not available",
    "data error",
    "already exists",
    "disk full",
    "needs repair",
    "operation would block",
    "missing encryption key",
    "results are truncated",
    "invalid drive type",
    "container locked",
    "cdn hosts exhausted",
    "needs update",
    "would not pipeline",
    "bad ostrevin key",
    "insufficient quality",
    "path too long",
    "critical failure",
    "in page error",
};

// Looks for the listed codes from the top down on both sides, so 10 and 17 give 10 in either
// order. Outside the list the argument order matters: a cancelled first result stays, and
// otherwise the second wins even over a failure, so 8 then 0 gives 0 while 0 then 8 gives 8.
quonResult quonMergeResults(quonResult first, quonResult second) {
    static constexpr quonResult kPrecedence[] = {
        QUON_RESULT_IN_PAGE_ERROR,
        QUON_RESULT_NEEDS_REPAIR,
        QUON_RESULT_DISK_FULL,
        QUON_RESULT_CDN_HOSTS_EXHAUSTED,
        QUON_RESULT_MISSING_ENCRYPTION_KEY,
        QUON_RESULT_CRITICAL_FAILURE,
        QUON_RESULT_UNKNOWN_FAILURE,
    };
    for (quonResult code : kPrecedence) {
        if (first == code || second == code) return code;
    }
    if (first == QUON_RESULT_CANCELLED) return QUON_RESULT_CANCELLED;
    return second;
}

// The set differs from the merge precedence: exhausted CDN hosts (17) and unknown failure (1) rank
// there but are not critical, while container locked (16) is critical and has no rank.
// Cancellation and values above 24 answer false.
bool quonIsCriticalResult(quonResult result) {
    switch (result) {
        case QUON_RESULT_DISK_FULL:
        case QUON_RESULT_NEEDS_REPAIR:
        case QUON_RESULT_MISSING_ENCRYPTION_KEY:
        case QUON_RESULT_INVALID_DRIVE_TYPE:
        case QUON_RESULT_CONTAINER_LOCKED:
        case QUON_RESULT_BAD_OSTREVIN_KEY:
        case QUON_RESULT_PATH_TOO_LONG:
        case QUON_RESULT_CRITICAL_FAILURE:
        case QUON_RESULT_IN_PAGE_ERROR:
            return true;
        default:
            return false;
    }
}

quonResult quonResultFromVskResult(uint32_t vskResult) {
    // Indexed by the storage code 0..26; codes without a meaning of their own
    // (and every code above the table) are unknown failures.
    static constexpr quonResult kTable[27] = {
        QUON_RESULT_SUCCESS,             // 0 Success
        QUON_RESULT_UNKNOWN_FAILURE,     // 1
        QUON_RESULT_NOT_FOUND,           // 2 NotReserved
        QUON_RESULT_NOT_AVAILABLE,       // 3 NotResident
        QUON_RESULT_INVALID_PARAMETER,   // 4 InvalidSpan
        QUON_RESULT_NOT_SUPPORTED,       // 5 Unsupported
        QUON_RESULT_UNKNOWN_FAILURE,     // 6
        QUON_RESULT_DISK_FULL,           // 7 DiskFull
        QUON_RESULT_UNKNOWN_FAILURE,     // 8
        QUON_RESULT_NEEDS_REPAIR,        // 9 NeedsRepair
        QUON_RESULT_INVALID_PARAMETER,   // 10 InvalidParam
        QUON_RESULT_CONTAINER_LOCKED,    // 11 VeskLocked
        QUON_RESULT_ALREADY_EXISTS,      // 12 FileExists
        QUON_RESULT_INVALID_DRIVE_TYPE,  // 13 InvalidDriveType
        QUON_RESULT_UNKNOWN_FAILURE,     // 14
        QUON_RESULT_CANCELLED,           // 15 Canceled
        QUON_RESULT_UNKNOWN_FAILURE,     // 16
        QUON_RESULT_UNKNOWN_FAILURE,     // 17
        QUON_RESULT_UNKNOWN_FAILURE,     // 18
        QUON_RESULT_UNKNOWN_FAILURE,     // 19 PathTooLong
        QUON_RESULT_UNKNOWN_FAILURE,     // 20
        QUON_RESULT_WOULD_BLOCK,         // 21 WouldBlock
        QUON_RESULT_UNKNOWN_FAILURE,     // 22
        QUON_RESULT_WOULD_NOT_PIPELINE,  // 23 WouldNotPipeline
        QUON_RESULT_UNKNOWN_FAILURE,     // 24
        QUON_RESULT_UNKNOWN_FAILURE,     // 25
        QUON_RESULT_IN_PAGE_ERROR,       // 26 InPageError
    };
    // The bound equals the table length, so 26 is the last code looked up and 27 already takes the
    // fallback. Extending the table means raising both numbers.
    return vskResult < 27 ? kTable[vskResult] : quonResult{QUON_RESULT_UNKNOWN_FAILURE};
}

// Not found (4) becomes not available (7) here, whereas quonResultFromFileError turns its own not
// found (5) into result 6.
quonResult quonResultFromWyxError(uint32_t wyxError) {
    static constexpr quonResult kTable[10] = {
        QUON_RESULT_SUCCESS,            // 0 success
        QUON_RESULT_INVALID_PARAMETER,  // 1 invalid param
        QUON_RESULT_NOT_SUPPORTED,      // 2 operation not supported
        QUON_RESULT_CANCELLED,          // 3 operation cancelled
        QUON_RESULT_NOT_AVAILABLE,      // 4 not found
        QUON_RESULT_UNKNOWN_FAILURE,    // 5 access denied
        QUON_RESULT_TRUNCATED,          // 6 truncated read
        QUON_RESULT_UNKNOWN_FAILURE,    // 7 unknown failure
        QUON_RESULT_UNKNOWN_FAILURE,    // 8 sharing violation
        QUON_RESULT_DISK_FULL,          // 9 disk full
    };
    return wyxError < 10 ? kTable[wyxError] : quonResult{QUON_RESULT_UNKNOWN_FAILURE};
}

quonResult quonResultFromFileError(uint32_t systemErrorKind) {
    switch (systemErrorKind) {
        case 0:
            return QUON_RESULT_SUCCESS;  // none
        case 3:
            return QUON_RESULT_ALREADY_EXISTS;  // already exists
        case 4:
            return QUON_RESULT_DISK_FULL;  // disk full
        case 5:
            return QUON_RESULT_NOT_FOUND;  // not found
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;  // other, access denied, pipe closing
    }
}

// Zero and the negative numbers are not HTTP statuses but share the parameter with them. Success
// is limited to the three listed statuses; 201 ends as unknown failure, like 403, 500 and -1.
quonResult quonResultFromHttpStatus(int32_t status) {
    switch (status) {
        case 200:
        case 204:
        case 206:
            return QUON_RESULT_SUCCESS;
        case 404:
        case 416:
            return QUON_RESULT_NOT_FOUND;
        case 0:
            return QUON_RESULT_CANCELLED;
        case -2:
            return QUON_RESULT_CDN_HOSTS_EXHAUSTED;
        case -3:
            return QUON_RESULT_CRITICAL_FAILURE;
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

size_t quonGetSystemErrorText(char (&buffer)[kQuonSystemErrorTextSize], uint32_t error) {
    const char* fixed = nullptr;
    switch (error) {
        case 0:
            fixed = "Success";
            break;
        case 1:
            fixed = "Operation not supported";
            break;
        case 87:
            fixed = "Invalid argument";
            break;
        case 122:
            fixed = "Result too large";
            break;
        default:
            break;
    }
    if (fixed != nullptr) {
        size_t length = strlen(fixed);
        // The terminator is copied but not counted: error 0 copies 8 bytes and answers 7.
        memcpy(buffer, fixed, length + 1);
        return length;
    }
    // The parameter is a reference to an array, so sizeof gives the full 1024 bytes and not the
    // size of a pointer.
    return zcFormatSystemError(buffer, sizeof(buffer), error);
}
