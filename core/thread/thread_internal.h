#pragma once

#include "core/lock/critical_section.h"
#include "core/thread/thread.h"
#include "core/thread/thread_local_storage.h"

// State shared by the thread layer and its thread-local slots.
namespace Korvalen::Thread::Internal {

// Guards the slot registry, the foreign-value table, first-use slot
// allocation and the destructor runs. Exists once Initialize has run.
Lock::CriticalSection& SlotLock();

// The slot whose per-thread value is the thread's own record.
ThreadLocalStorage::Slot& CurrentThreadSlot();

bool IsInitialized();

}  // namespace Korvalen::Thread::Internal
