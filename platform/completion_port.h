#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// The stand-in for an I/O completion port and overlapped file I/O: reads and
// writes started on a port complete into its queue of entries (completion key,
// request, bytes), which one thread takes out with Dequeue; entries can also
// be posted with no I/O behind them. Two back ends keep the same behaviour:
// io_uring, and a small pool of pread/pwrite threads where io_uring is refused
// (an old kernel, a seccomp filter). Results are Win32 codes: a read at or past
// the end of a file completes with 38, a cancelled request with 995.
namespace platform {

// The overlapped record of one request. The port writes `result` and
// `resultBytes` before it queues the request's completion entry.
struct IoOperation {
    uint32_t result = 997;  // Win32 status of the finished I/O
    uint32_t resultBytes = 0;
    uint64_t key = 0;  // completion key the entry carries
    // Filled when the I/O starts.
    int fd = -1;
    void* buffer = nullptr;
    uint32_t length = 0;
    uint64_t offset = 0;
    bool write = false;
    // Set by the caller before the start: the descriptor bypasses the page cache.
    bool direct = false;
    // Stored (release) when the request is handed to the kernel and loaded
    // (acquire) when its completion is taken: the kernel's own ordering of the
    // ring is invisible to the language's memory model and its checkers.
    std::atomic<uint32_t> published{0};
    // Bookkeeping of the thread back end.
    IoOperation* queueNext = nullptr;
    int32_t runningOn = -1;
    std::atomic<bool> cancelRequested{false};
};

struct CompletionEntry {
    uint64_t key = 0;
    IoOperation* operation = nullptr;  // null for a bare posted key
    uint32_t bytes = 0;
};

enum class CompletionBackend { Automatic, Ring, Threads };

// The back end of ports created from now on; Automatic (the default) takes
// io_uring when the kernel allows it. Tests run both.
void SetCompletionBackend(CompletionBackend backend);

class CompletionPort {
public:
    // A new port: 0 and *out, or a Win32 error.
    static uint32_t Create(std::unique_ptr<CompletionPort>* out);
    virtual ~CompletionPort() = default;

    virtual CompletionBackend Backend() const = 0;

    // Start a read or write of `length` bytes at `offset` of `fd`. 997 when
    // the I/O is under way (its entry with `key` comes through Dequeue), else
    // the failure; nothing is queued then.
    virtual uint32_t StartRead(IoOperation* op, int fd, void* buffer, uint32_t length,
                               uint64_t offset, uint64_t key) = 0;
    virtual uint32_t StartWrite(IoOperation* op, int fd, const void* data, uint32_t length,
                                uint64_t offset, uint64_t key) = 0;

    // Queues an entry with no I/O (the operation's own fields are not touched).
    virtual uint32_t Post(uint64_t key, IoOperation* op, uint32_t bytes) = 0;

    // Waits up to `timeoutMs` (0xffffffff: no limit) for entries and takes up
    // to `capacity` of them: 0 with *count >= 1, 258 on a time-out, or another
    // Win32 error. One thread at a time dequeues.
    virtual uint32_t Dequeue(CompletionEntry* entries, uint32_t capacity, uint32_t* count,
                             uint32_t timeoutMs) = 0;

    // Asks a started request to stop early. It completes in any case, with 995
    // when it stopped. Never waits for the completion entry to be dequeued, so
    // the dequeuing thread may call it too.
    virtual void Cancel(IoOperation* op) = 0;
};

// Opening, sizing and closing files for overlapped I/O. Open creation (0 open
// always, 1 open existing, 2 create always) and access bits (1 read, 2 write).
enum OverlappedCreation : uint32_t { kOpenAlways = 0, kOpenExisting = 1, kCreateAlways = 2 };
enum OverlappedAccess : uint32_t { kAccessRead = 1, kAccessWrite = 2 };

// Opens `path` (UTF-8): 0 and *fd, or a Win32 error and *fd = -1. Unbuffered
// opens bypass the page cache (O_DIRECT); a file system that refuses that is
// opened buffered and *directRefused set.
uint32_t OpenOverlappedFile(const char* path, uint32_t creation, uint32_t access, bool unbuffered,
                            int* fd, bool* directRefused);
void CloseOverlappedFile(int fd);
// The file's size, or UINT64_MAX when it cannot be read.
uint64_t OverlappedFileSize(int fd);
uint32_t SetOverlappedFileSize(int fd, uint64_t size);
// Puts the file's written bytes on disk (fsync): 0 or a Win32 error.
uint32_t FlushOverlappedFile(int fd);
// A plain positioned read of the submitting thread (unbuffered writes fill
// their partial sectors with it): 0 with *read bytes (fewer at the end), or a
// Win32 error.
uint32_t ReadOverlappedFileNow(int fd, void* buffer, uint32_t length, uint64_t offset,
                               uint32_t* read);
// One plain positioned write of the submitting thread: 0 with *written bytes
// (fewer when the disk fills up), or a Win32 error.
uint32_t WriteOverlappedFileNow(int fd, const void* buffer, uint32_t length, uint64_t offset,
                                uint32_t* written);
// Asks the system to bring a range of the file into the page cache in the
// background; only a hint: nothing waits and nothing is reported.
void PrefetchOverlappedFileRange(int fd, uint64_t offset, uint64_t length);
// Lets the page cache drop the clean pages that lie wholly inside a range of
// the file (dirty ones stay); only a hint: nothing is reported.
void ReleaseOverlappedFileRange(int fd, uint64_t offset, uint64_t length);

// The futex-backed one-shot signal of a request (a flag that starts at 0):
// SignalFlag wakes every waiter. It touches nothing of the flag's memory after
// its store except the wake-up call on its address, so a waiter may free the
// flag as soon as it sees it set.
void SignalFlag(std::atomic<uint32_t>* flag);
void WaitForFlag(std::atomic<uint32_t>* flag);

}  // namespace platform
