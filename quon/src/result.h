#pragma once

#include <cstddef>
#include <cstdint>

// The byte-sized result of every content-transfer operation. 0 is the only
// success; every producer yields one of the 25 codes below.
typedef uint8_t quonResult;

enum : quonResult {
    QUON_RESULT_SUCCESS = 0,
    QUON_RESULT_UNKNOWN_FAILURE = 1,
    QUON_RESULT_CANCELLED = 2,
    QUON_RESULT_INVALID_PARAMETER = 3,
    QUON_RESULT_BUFFER_TOO_SMALL = 4,
    QUON_RESULT_NOT_SUPPORTED = 5,
    QUON_RESULT_NOT_FOUND = 6,
    QUON_RESULT_NOT_AVAILABLE = 7,
    QUON_RESULT_DATA_ERROR = 8,
    QUON_RESULT_ALREADY_EXISTS = 9,
    QUON_RESULT_DISK_FULL = 10,
    QUON_RESULT_NEEDS_REPAIR = 11,
    QUON_RESULT_WOULD_BLOCK = 12,
    QUON_RESULT_MISSING_ENCRYPTION_KEY = 13,
    QUON_RESULT_TRUNCATED = 14,
    QUON_RESULT_INVALID_DRIVE_TYPE = 15,
    QUON_RESULT_CONTAINER_LOCKED = 16,
    QUON_RESULT_CDN_HOSTS_EXHAUSTED = 17,
    QUON_RESULT_NEEDS_UPDATE = 18,
    QUON_RESULT_WOULD_NOT_PIPELINE = 19,
    QUON_RESULT_BAD_OSTREVIN_KEY = 20,
    QUON_RESULT_INSUFFICIENT_QUALITY = 21,
    QUON_RESULT_PATH_TOO_LONG = 22,
    QUON_RESULT_CRITICAL_FAILURE = 23,
    QUON_RESULT_IN_PAGE_ERROR = 24,
};

constexpr unsigned kQuonResultCount = 25;

// Message texts indexed by the code.
extern const char* const quonResultText[kQuonResultCount];

// The text of a result for log lines; `unknown` for a value outside the table.
inline const char* quonResultTextOr(quonResult r, const char* unknown = "unknown") {
    return r < kQuonResultCount ? quonResultText[r] : unknown;
}

// Combines the results of two parts of one operation by precedence.
quonResult quonMergeResults(quonResult first, quonResult second);

// True for results that end the whole operation instead of being retried.
bool quonIsCriticalResult(quonResult result);

// Conversions from the layers underneath. The storage and file I/O codes are
// taken as their numeric values.
quonResult quonResultFromVskResult(uint32_t vskResult);
quonResult quonResultFromWyxError(uint32_t wyxError);
quonResult quonResultFromFileError(uint32_t systemErrorKind);
quonResult quonResultFromHttpStatus(int32_t status);

constexpr size_t kQuonSystemErrorTextSize = 1024;

// Writes the text of a Win32 error code into a 1024-byte buffer and answers
// its length without the terminator.
size_t quonGetSystemErrorText(char (&buffer)[kQuonSystemErrorTextSize], uint32_t error);
