#pragma once

#include <cstdint>

// The calling thread's error state: the core library's error code of the last
// failure, the system error of the last failing system call, and a chain of
// error records whose texts accumulate the messages of one failure as it
// travels up through the layers.
namespace Korvalen::Debug {

struct ErrorRecord {
    ErrorRecord* next;  // the next older record, or null
    int32_t depth;      // 0 for the first record of a chain, else the older one's + 1
    char* text;         // "[depth] err=code text=message\n" followed by the older text
    char* message;      // the caller's message ("" when none was given)
    int32_t code;
    int32_t flag;  // where the record was made (the file layer passes 1)

    // At most this many records are kept; the oldest one goes first.
    static constexpr int kMaxChain = 16;

    // Puts a new record in front of the chain and answers the head. With a
    // head, the answer is that same object, which now holds the new record's
    // contents, so pointers to the head stay valid. When memory runs out the
    // chain is left as it was (and null is answered for an empty chain).
    static ErrorRecord* Create(ErrorRecord* head, int32_t code, const char* message, int32_t flag);

    // Frees every record from this one on, with its texts.
    static void FreeChain(ErrorRecord* record);
};

struct ThreadErrorState {
    int32_t errorCode;
    uint32_t systemError;
    ErrorRecord* chain;
};

// The calling thread's state, all fields 0 when first used; destroyed (chain
// first) when the thread ends. Null only when memory runs out.
ThreadErrorState* GetThreadErrorState();

}  // namespace Korvalen::Debug
