#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A mutex shared by the processes that open it by the same name: a small file
// under the machine root's runtime folder (named from a hash of the name,
// owner-only) holding a process-shared, robust, recursive mutex. When its
// owner ends while holding it, the next Lock answers kAbandoned and owns it.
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
};

}  // namespace platform
