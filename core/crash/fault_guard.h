#pragma once

#include <setjmp.h>

// Reads during a crash may touch memory that is gone. Code that may fault
// sets a jump target for its thread with sigsetjmp; the crash signal handler
// jumps back to it instead of starting a second crash handling. The code
// between the two must not need destructors to run (the process is ending, or
// only plain data is involved). Usage:
//
//     sigjmp_buf jump;
//     sigjmp_buf* previous = FaultGuardTarget();
//     if (sigsetjmp(jump, 1) == 0) {
//         FaultGuardTarget() = &jump;
//         ... work that may fault ...
//     }
//     FaultGuardTarget() = previous;
namespace Korvalen::Debug {

// The calling thread's jump target, or null.
sigjmp_buf*& FaultGuardTarget();

}  // namespace Korvalen::Debug
