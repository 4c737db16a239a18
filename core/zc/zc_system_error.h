#pragma once

#include <cstdint>

// Classification and text of the Win32 error codes that the zc library
// returns (0 = success), and two machine queries.

enum zcSystemErrorKind : uint32_t {
    zcSystemErrorKind_None = 0,
    zcSystemErrorKind_Other = 1,
    zcSystemErrorKind_AccessDenied = 2,
    zcSystemErrorKind_AlreadyExists = 3,
    zcSystemErrorKind_DiskFull = 4,
    zcSystemErrorKind_NotFound = 5,
    zcSystemErrorKind_PipeClosing = 6,
};

zcSystemErrorKind zcSystemErrorKindFromWin32(uint32_t error);

// The text of *error into out (256 bytes): a few codes have the library's own
// texts, the others come from zcFormatSystemError. Answers the text length.
uint32_t zcErrorToString(char* out, const uint32_t* error);

// The system's message for the code without its final full stop and line
// break, or "Unknown Error: " and the code as a signed decimal number. Always
// terminated within size bytes; answers the length of the message written, or
// for the unknown text 15 + the digits needed.
uint32_t zcFormatSystemError(char* out, uint32_t size, uint32_t error);

// The computer name as UTF-8 into out (780 bytes): 0, an error, or 122 when
// it does not fit.
int32_t zcGetComputerName(char* out);

// A hardware random number (RDRAND, up to 5 tries); false when the processor
// has no such instruction or every try failed.
bool zcRdRand32(uint32_t* out);
