#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/time/time.h"

// The core library's older buffered log files: each line names a channel and
// a file name; up to 16 files stay open at once, each line is stamped with the
// time of day, a start header is written when a file is first opened, and a
// background thread closes files that have been open or idle too long.
// Independent of the main log.
namespace Korvalen::Log {

// Builds a header text in a new 4096-byte buffer (malloc) that the caller frees.
using HeaderBuilder = char* (*)();

// One channel's settings; an empty field falls back to channel 0's.
struct Channel {
    const char* openMode = nullptr;  // fopen mode, e.g. "a"
    HeaderBuilder startHeader = nullptr;
    HeaderBuilder dateHeader = nullptr;
    bool disabled = false;
    bool noTimePrefix = false;
    uint32_t maxOpenMs = 0;     // 0: channel 0's
    uint32_t maxIdleMs = 0;     // 0: channel 0's
    char* directory = nullptr;  // owned (malloc); null: channel 0's
};

inline constexpr int kFileSlots = 16;

// Writes one line (the caller supplies the line end). False only when the log
// cannot be locked (after shut-down, or a channel out of range); a line for a
// file that cannot be opened is lost.
bool Printf(int channel, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Starts the log on first use, then enters the log lock with the channel
// table grown to hold `channel`. False (lock not held) once shut down, and
// for a channel below 0 or from 1024 on.
bool Lock(int channel);
// Leaves the log lock.
void Unlock();

// Writes a line with the lock held.
void WriteV(int channel, const char* fileName, const char* format, va_list arguments);

// Finds or opens the file for the name (lock held). True with the file and its slot.
bool OpenFile(int channel, const char* fileName, FILE** file, int* slot);

// Closes every open file past its channel's open or idle limit, or, with
// `all`, every open file (lock held).
void CloseIdleFiles(bool all);

// The channel's descriptor (lock held; the table holds at least `index` + 1).
Channel* GetChannel(int index);

// Replaces the channel's own directory (lock held by the caller or not).
bool SetChannelDirectory(int channel, const char* directory);

// The resolved path of the file a slot holds ("" when empty), and whether it
// is open (lock held).
const char* GetSlotPath(int slot);
bool IsSlotOpen(int slot);

// The shut-down of the module "Korvalen::Log": stops the closer thread, closes
// every file and frees the state. Lines written afterwards are refused.
void Shutdown();

// Channel 0's header builders.
char* BuildStartHeader();
char* BuildDateHeader();

// The pieces of a line and a file name, for the log and its tests.
namespace Detail {

// "hh:mm:ss.ffff " of a time (units of 100 microseconds) into `out` (16 bytes).
void FormatTimePrefix(const Time::CalendarTime& time, char out[16]);

// The name part with its '%' sequences expanded ("%T" the start time as
// yymmdd-hhmmss, "%Y" as yymmdd, "%%" a '%', any other pair dropped),
// stopping at 1004 characters. Answers the length.
size_t ExpandName(const char* name, const Time::CalendarTime& start, char* out, size_t size);

}  // namespace Detail

}  // namespace Korvalen::Log
