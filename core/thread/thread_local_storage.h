#pragma once

#include <atomic>
#include <cstdint>

// Thread-local slots whose per-thread objects are made on first use by a
// factory and destroyed when the thread ends: by the start routine for threads
// started by Korvalen::Thread, by Korvalen::Thread::Shutdown for the main
// thread, and for any other thread through a table of at most 16 remembered
// values, run when that thread ends or at shut-down.
namespace Korvalen::ThreadLocalStorage {

using Factory = void* (*)();
using Destructor = void (*)(void* value);

// At most this many slots exist in a process; a further one is refused.
constexpr int kMaxSlots = 128;
// At most this many values of threads without a record are remembered.
constexpr int kMaxForeignValues = 16;

// A slot; slots are static objects that start zero-filled ("no index").
struct Slot {
    std::atomic<uint32_t> index{0};  // the key, stored bitwise inverted
    Destructor destructor = nullptr;

    // The calling thread's object, made by the factory on first use (outside
    // any lock). Null when the slot cannot be allocated.
    void* GetOrCreate(Factory factory, Destructor destructorOfValues);

    bool Init();
    bool InitWithDestructor(Destructor destructorOfValues);
    // Stores the calling thread's value.
    void Set(void* value);
    // The calling thread's value, or null.
    void* Get() const;
    bool HasIndex() const { return index.load(std::memory_order_acquire) != 0; }
};

// Runs, for the calling thread, every slot's destructor on its value, in the
// order in which the slots were allocated, and clears each value.
void RunDestructors();

// Runs every remembered value's destructor, whatever thread stored it, and
// empties the table (shut-down).
void RunForeignDestructors();

// Thread end (reason 3) or process end (reason 0): runs and forgets the
// calling thread's remembered values, and clears them from their slots.
void TlsCallback(void* module, uint32_t reason, void* reserved);

}  // namespace Korvalen::ThreadLocalStorage
