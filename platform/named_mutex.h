#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// A mutex shared by the processes that open it by the same name: a small file
// under the machine root's runtime folder (named from a hash of the name,
// owner-only) holding a process-shared, robust, recursive mutex. When its
// owner ends while holding it, the next Lock answers kAbandoned and owns it.
// A thread that holds it may lock it again (each Lock needs its Unlock).
//
// The threads of one process that lock the same NamedMutex take turns at a
// gate of its own first, so that the shared mutex has one waiter of the
// process at most: a waiter on the shared mutex sleeps in the kernel at once
// and is woken by a system call, where the gate spins a little before
// sleeping, and most holds are a few microseconds. The gate's owner's holds
// nest there; the shared mutex is taken once per outermost hold.
namespace platform {

class NamedMutex {
public:
    enum class LockOutcome { kOwned, kAbandoned, kFailed };

    // 0 and *out, or a Win32 error.
    static uint32_t Open(const std::string& name, std::unique_ptr<NamedMutex>* out);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits without a time limit. kFailed carries an errno-based Win32 error in
    // *error when given.
    LockOutcome Lock(uint32_t* error = nullptr);
    void Unlock();

    // The file that holds the mutex.
    const std::string& Path() const { return path_; }

private:
    NamedMutex() = default;
    struct Shared;
    Shared* shared_ = nullptr;
    std::string path_;
    pthread_mutex_t gate_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    std::atomic<const void*> owner_{nullptr};  // the owning thread's tag
    uint32_t depth_ = 0;                       // its holds, while it owns
};

}  // namespace platform
