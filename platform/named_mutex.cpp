#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/errors.h"
#include "platform/known_folders.h"

namespace platform {

namespace {

constexpr uint32_t kReady = 0x4d555458;  // "XTUM": initialised

// A byte of each thread, whose address tells the threads apart.
thread_local const char tThreadTag = 0;

uint64_t Fnv1a64(const std::string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

struct NamedMutex::Shared {
    uint32_t state;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

uint32_t NamedMutex::Open(const std::string& name, std::unique_ptr<NamedMutex>* out) {
    const std::string folder = KnownFolderPath(KnownFolder::Runtime);
    if (uint32_t e = EnsureFolder(folder, true)) return e;
    if (uint32_t e = CheckPrivateFolder(folder, "runtime folder")) return e;
    char file[64];
    std::snprintf(file, sizeof file, "/mutex-%016llx",
                  static_cast<unsigned long long>(Fnv1a64(name)));
    const std::string path = folder + file;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Win32ErrorFromErrnoForPath(errno, path.c_str());
    // The first opener sizes and initialises the file under an exclusive
    // lock; everyone else waits for that lock before looking.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    uint32_t error = kErrorSuccess;
    if (::fstat(fd, &st) != 0) {
        error = Win32ErrorFromErrno(errno);
    } else if (static_cast<size_t>(st.st_size) < sizeof(Shared) &&
               ::ftruncate(fd, sizeof(Shared)) != 0) {
        error = Win32ErrorFromErrno(errno);
    }
    void* view = MAP_FAILED;
    if (error == kErrorSuccess) {
        view = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) error = Win32ErrorFromErrno(errno);
    }
    if (error == kErrorSuccess) {
        auto* shared = static_cast<Shared*>(view);
        if (__atomic_load_n(&shared->state, __ATOMIC_ACQUIRE) != kReady) {
            pthread_mutexattr_t attributes;
            pthread_mutexattr_init(&attributes);
            pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
            pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
            int r = pthread_mutex_init(&shared->mutex, &attributes);
            pthread_mutexattr_destroy(&attributes);
            if (r != 0) {
                error = Win32ErrorFromErrno(r);
            } else {
                __atomic_store_n(&shared->state, kReady, __ATOMIC_RELEASE);
            }
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (error != kErrorSuccess) {
        if (view != MAP_FAILED) ::munmap(view, sizeof(Shared));
        return error;
    }
    std::unique_ptr<NamedMutex> mutex(new NamedMutex);
    mutex->shared_ = static_cast<Shared*>(view);
    mutex->path_ = path;
    *out = std::move(mutex);
    return kErrorSuccess;
}

NamedMutex::~NamedMutex() {
    if (shared_) ::munmap(shared_, sizeof(Shared));
}

NamedMutex::LockOutcome NamedMutex::Lock(uint32_t* error) {
    if (owner_.load(std::memory_order_relaxed) == &tThreadTag) {
        ++depth_;
        return LockOutcome::kOwned;
    }
    pthread_mutex_lock(&gate_);
    LockOutcome outcome = LockOutcome::kOwned;
    const int r = pthread_mutex_lock(&shared_->mutex);
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&shared_->mutex);
        outcome = LockOutcome::kAbandoned;
    } else if (r != 0) {
        pthread_mutex_unlock(&gate_);
        if (error) *error = Win32ErrorFromErrno(r);
        return LockOutcome::kFailed;
    }
    owner_.store(&tThreadTag, std::memory_order_relaxed);
    depth_ = 1;
    return outcome;
}

void NamedMutex::Unlock() {
    if (--depth_ != 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    pthread_mutex_unlock(&shared_->mutex);
    pthread_mutex_unlock(&gate_);
}

}  // namespace platform
