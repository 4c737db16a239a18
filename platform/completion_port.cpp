#include "platform/completion_port.h"

#include <fcntl.h>
#include <liburing.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/system_facts.h"

namespace platform {
namespace {

std::atomic<CompletionBackend> g_backend{CompletionBackend::Automatic};

// How long the dequeuing thread looks for completions before it sleeps.
constexpr auto kWatch = std::chrono::microseconds(1000);
// How long an I/O thread of the thread back end looks for the next request.
constexpr auto kWorkerWatch = std::chrono::microseconds(200);

// Threads that run transfers for one port of the thread back end: one per
// processor, at least 4 (transfers that wait on pipes hold theirs) and at
// most 16. The ring's own workers for buffered transfers: half as many.
uint32_t ThreadCount() {
    const uint32_t n = OnlineProcessorCount();
    return n < 4 ? 4 : (n > 16 ? 16 : n);
}
uint32_t RingWorkerCount() {
    const uint32_t n = (OnlineProcessorCount() + 1) / 2;
    return n < 4 ? 4 : (n > 16 ? 16 : n);
}

constexpr uint32_t kInfinite = 0xffffffffu;

// The status of a finished transfer: a read that moved nothing although bytes
// were asked for met the end of the file.
uint32_t StatusOfTransfer(const IoOperation* op, int64_t result) {
    if (result < 0) return Win32ErrorFromErrno(static_cast<int>(-result));
    if (result == 0 && !op->write && op->length > 0) return kErrorHandleEof;
    return kErrorSuccess;
}

void Finish(IoOperation* op, int64_t result) {
    op->result = StatusOfTransfer(op, result);
    op->resultBytes = result > 0 ? static_cast<uint32_t>(result) : 0;
}

void Describe(IoOperation* op, int fd, void* buffer, uint32_t length, uint64_t offset, uint64_t key,
              bool write) {
    op->fd = fd;
    op->buffer = buffer;
    op->length = length;
    op->offset = offset;
    op->key = key;
    op->write = write;
    op->result = kErrorIoPending;
    op->resultBytes = 0;
    op->cancelRequested.store(false, std::memory_order_relaxed);
    op->published.store(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// io_uring. The dequeuing thread reads the completion ring alone, and it alone
// hands transfers to the kernel: a transfer's completion is deferred work of
// the thread that submitted it, so the kernel may let it gather until that
// thread next enters the kernel (which the dequeuing thread does whenever it
// looks at the ring) instead of interrupting a thread per completion. Other
// threads queue their transfers in a list, which the dequeuing thread looks at
// while it is awake; only when it sleeps in the kernel do they wake it, with a
// no-op entry that completes at once on their own thread. The list's lock is
// never held across a system call, so a thread that queues a transfer does not
// wait for the dequeuing thread's submissions. The user data of an entry tells
// its kind by the low bits: 0 a transfer (the operation), 1 a bare posted key
// (key << 2), 2 a posted operation, 3 a wake-up.
class RingPort final : public CompletionPort {
public:
    ~RingPort() override { io_uring_queue_exit(&ring_); }

    static std::unique_ptr<RingPort> TryCreate() {
        std::unique_ptr<RingPort> port(new RingPort);
        // Kernels before 5.19 refuse cooperative running; the ring then
        // runs without it.
        io_uring_params params{};
        params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
        params.cq_entries = 4096;
        if (io_uring_queue_init_params(256, &port->ring_, &params) != 0) {
            params = io_uring_params{};
            params.flags = IORING_SETUP_CQSIZE;
            params.cq_entries = 4096;
            if (io_uring_queue_init_params(256, &port->ring_, &params) != 0) return nullptr;
        }
        port->initialised_ = true;
        // Buffered transfers run on the ring's worker threads. Past about
        // half the processors more of them only contend for the ring's locks
        // and for processor time with the thread that takes the completions,
        // which every request passes.
        unsigned workers[2] = {RingWorkerCount(), 0};
        io_uring_register_iowq_max_workers(&port->ring_, workers);
        // Cancelling needs the synchronous form (a cancel must be finished
        // before its request can be released and its address reused).
        io_uring_sync_cancel_reg probe{};
        probe.addr = 0x10;  // matches nothing
        probe.timeout.tv_sec = -1;
        probe.timeout.tv_nsec = -1;
        int r = io_uring_register_sync_cancel(&port->ring_, &probe);
        if (r != -ENOENT && r != 0) return nullptr;
        return port;
    }

    CompletionBackend Backend() const override { return CompletionBackend::Ring; }

    uint32_t StartRead(IoOperation* op, int fd, void* buffer, uint32_t length, uint64_t offset,
                       uint64_t key) override {
        Describe(op, fd, buffer, length, offset, key, false);
        return Queue(op);
    }

    uint32_t StartWrite(IoOperation* op, int fd, const void* data, uint32_t length, uint64_t offset,
                        uint64_t key) override {
        Describe(op, fd, const_cast<void*>(data), length, offset, key, true);
        return Queue(op);
    }

    uint32_t Post(uint64_t key, IoOperation* op, uint32_t bytes) override {
        uint64_t data;
        if (op) {
            op->key = key;
            op->resultBytes = bytes;
            op->published.store(2, std::memory_order_release);
            data = reinterpret_cast<uint64_t>(op) | 2;
        } else {
            data = (key << 2) | 1;
        }
        uint32_t r = Submit([&](io_uring_sqe* sqe) {
            io_uring_prep_nop(sqe);
            io_uring_sqe_set_data64(sqe, data);
        });
        return r == kErrorIoPending ? kErrorSuccess : r;
    }

    uint32_t Dequeue(CompletionEntry* entries, uint32_t capacity, uint32_t* count,
                     uint32_t timeoutMs) override {
        *count = 0;
        t_dequeuing = this;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (io_uring_cq_ready(&ring_) == 0) {
                // Transfers queued meanwhile (by completion callbacks, or by
                // other threads) go out together once the ring is drained;
                // then, while requests are under way, the ring is watched
                // for a moment before the thread sleeps: the next completion
                // is often microseconds away, and a sleep and wake-up for
                // each would cost more than the transfer.
                SendPending();
                if (inFlight_.load(std::memory_order_relaxed) > 0 && Watch()) continue;
                // About to sleep: from now on a thread that lists a transfer
                // wakes this one. A transfer listed before that is sent now.
                asleep_.store(true, std::memory_order_seq_cst);
                if (listed_.load(std::memory_order_seq_cst) && io_uring_cq_ready(&ring_) == 0) {
                    asleep_.store(false, std::memory_order_relaxed);
                    continue;
                }
            }
            io_uring_cqe* cqe = nullptr;
            int r;
            do {
                if (timeoutMs == kInfinite) {
                    r = io_uring_wait_cqe(&ring_, &cqe);
                } else {
                    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count();
                    if (left < 0) left = 0;
                    __kernel_timespec ts{left / 1000000000, left % 1000000000};
                    r = io_uring_wait_cqe_timeout(&ring_, &cqe, &ts);
                }
            } while (r == -EINTR);
            asleep_.store(false, std::memory_order_relaxed);
            if (r == -ETIME) return kWaitTimeout;
            if (r < 0) return Win32ErrorFromErrno(-r);
            io_uring_cqe* batch[16];
            unsigned n = io_uring_peek_batch_cqe(&ring_, batch, capacity < 16 ? capacity : 16);
            uint32_t taken = 0;
            for (unsigned i = 0; i < n; ++i) {
                if (io_uring_cqe_get_data64(batch[i]) == kWakeUp) {
                    // The transfers of whoever relied on this wake-up are in
                    // the list by now: the loop sends them.
                    wakePending_.store(false, std::memory_order_seq_cst);
                    continue;
                }
                entries[taken++] = Translate(batch[i]);
            }
            io_uring_cq_advance(&ring_, n);
            inFlight_.fetch_sub(n, std::memory_order_relaxed);
            if (taken == 0) continue;  // only wake-ups: their transfers go out now
            *count = taken;
            return kErrorSuccess;
        }
    }

    void Cancel(IoOperation* op) override {
        {
            // A transfer not handed to the kernel yet leaves the list and
            // completes as cancelled. The ring's lock first: a transfer that
            // the dequeuing thread has taken from the list is in the kernel
            // once that lock is free again.
            std::unique_lock<std::mutex> ring(ringLock_);
            std::unique_lock<std::mutex> hold(listLock_);
            for (IoOperation** link = &pending_; *link; link = &(*link)->queueNext) {
                if (*link != op) continue;
                *link = op->queueNext;
                if (pendingTail_ == op) pendingTail_ = FindPendingTail();
                if (!pending_) listed_.store(false, std::memory_order_relaxed);
                op->queueNext = nullptr;
                inFlight_.fetch_sub(1, std::memory_order_relaxed);
                hold.unlock();
                ring.unlock();
                op->result = kErrorOperationAborted;
                op->resultBytes = 0;
                Post(op->key, op, 0);
                return;
            }
        }
        io_uring_sync_cancel_reg reg{};
        reg.addr = reinterpret_cast<uint64_t>(op);
        reg.timeout.tv_sec = -1;
        reg.timeout.tv_nsec = -1;
        int r;
        do {
            r = io_uring_register_sync_cancel(&ring_, &reg);
        } while (r == -EINTR);
    }

private:
    RingPort() = default;

    // Looks at the completion ring for up to kWatch without a system call,
    // except to run the kernel's deferred completions when it flags some.
    // A page-cache transfer takes microseconds and a disk read a fraction of
    // a millisecond: the watch covers both, and runs only while requests are
    // under way, so an idle port costs nothing. True when transfers were
    // listed meanwhile (they go out before anything else).
    bool Watch() {
        const auto until = std::chrono::steady_clock::now() + kWatch;
        for (unsigned spin = 0;; ++spin) {
            if (io_uring_cq_ready(&ring_) != 0) return false;
            if (listed_.load(std::memory_order_relaxed)) return true;
            if (IO_URING_READ_ONCE(*ring_.sq.kflags) & IORING_SQ_TASKRUN) {
                io_uring_get_events(&ring_);
                continue;
            }
            __builtin_ia32_pause();
            if (spin % 64 == 63 && std::chrono::steady_clock::now() >= until) return false;
        }
    }

    // Unbuffered transfers are asynchronous in the kernel itself; buffered
    // ones would be copied on the submitting thread, one after another, so
    // they go to the ring's worker threads, which copy in parallel.
    static void SetExecution(io_uring_sqe* sqe, const IoOperation* op) {
        if (!op->direct) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
    }

    static constexpr uint64_t kWakeUp = 3;

    IoOperation* FindPendingTail() const {
        IoOperation* tail = pending_;
        while (tail && tail->queueNext) tail = tail->queueNext;
        return tail;
    }

    // A transfer joins the list that the dequeuing thread sends; another
    // thread wakes it only when it sleeps and no wake-up is on its way.
    uint32_t Queue(IoOperation* op) {
        inFlight_.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> hold(listLock_);
            op->queueNext = nullptr;
            if (pendingTail_) {
                pendingTail_->queueNext = op;
            } else {
                pending_ = op;
            }
            pendingTail_ = op;
            listed_.store(true, std::memory_order_seq_cst);
        }
        if (t_dequeuing == this) return kErrorIoPending;
        // Pairs with the dequeuing thread's store of asleep_ and its look at
        // listed_: one of the two sees the other.
        if (!asleep_.load(std::memory_order_seq_cst)) return kErrorIoPending;
        if (wakePending_.exchange(true, std::memory_order_seq_cst)) return kErrorIoPending;
        std::lock_guard<std::mutex> ring(ringLock_);
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (!sqe) {
            SendLocked();
            sqe = io_uring_get_sqe(&ring_);
        }
        if (sqe) {
            io_uring_prep_nop(sqe);
            io_uring_sqe_set_data64(sqe, kWakeUp);
            inFlight_.fetch_add(1, std::memory_order_relaxed);
        } else {
            wakePending_.store(false, std::memory_order_seq_cst);
        }
        SendLocked();
        return kErrorIoPending;
    }

    // Hands the listed transfers to the kernel. On the dequeuing thread only.
    void SendPending() {
        if (!listed_.load(std::memory_order_relaxed) && !held_.load(std::memory_order_relaxed))
            return;
        std::lock_guard<std::mutex> ring(ringLock_);
        IoOperation* batch;
        {
            std::lock_guard<std::mutex> hold(listLock_);
            batch = pending_;
            pending_ = pendingTail_ = nullptr;
            listed_.store(false, std::memory_order_relaxed);
        }
        while (batch) {
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
            if (!sqe) {
                SendLocked();
                sqe = io_uring_get_sqe(&ring_);
                if (!sqe) break;  // the kernel is busy: the rest go next time
            }
            IoOperation* op = batch;
            batch = op->queueNext;
            op->queueNext = nullptr;
            if (op->write) {
                io_uring_prep_write(sqe, op->fd, op->buffer, op->length, op->offset);
            } else {
                io_uring_prep_read(sqe, op->fd, op->buffer, op->length, op->offset);
            }
            SetExecution(sqe, op);
            io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(op));
            held_.store(true, std::memory_order_relaxed);
        }
        if (batch) {
            // Back to the front of the list, before what was listed meanwhile.
            std::lock_guard<std::mutex> hold(listLock_);
            IoOperation* last = batch;
            while (last->queueNext) last = last->queueNext;
            last->queueNext = pending_;
            if (!pending_) pendingTail_ = last;
            pending_ = batch;
            listed_.store(true, std::memory_order_relaxed);
        }
        if (held_.load(std::memory_order_relaxed)) SendLocked();
    }

    template <class Prepare>
    uint32_t Submit(Prepare prepare) {
        std::lock_guard<std::mutex> ring(ringLock_);
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (!sqe) {
            io_uring_submit(&ring_);
            sqe = io_uring_get_sqe(&ring_);
            if (!sqe) return kErrorNoSystemResources;
        }
        prepare(sqe);
        inFlight_.fetch_add(1, std::memory_order_relaxed);
        // The dequeuing thread (completion callbacks) holds its entries back
        // and sends them together before it next waits. Other threads send
        // only no-ops, which complete on their own thread at once.
        if (t_dequeuing == this) {
            held_.store(true, std::memory_order_relaxed);
        } else {
            SendLocked();
        }
        return kErrorIoPending;
    }

    // An entry in the ring is sent by this submit or, when the kernel asks to
    // come back later, by the next one: it completes through Dequeue either way.
    void SendLocked() {
        held_.store(false, std::memory_order_relaxed);
        for (int tries = 0; tries < 1000; ++tries) {
            int r = io_uring_submit(&ring_);
            if (r >= 0 || (r != -EINTR && r != -EAGAIN && r != -EBUSY)) break;
            std::this_thread::yield();
        }
    }

    static CompletionEntry Translate(const io_uring_cqe* cqe) {
        uint64_t data = io_uring_cqe_get_data64(cqe);
        CompletionEntry e;
        switch (data & 3) {
            case 1:
                e.key = data >> 2;
                break;
            case 2:
                e.operation = reinterpret_cast<IoOperation*>(data & ~uint64_t{3});
                e.operation->published.load(std::memory_order_acquire);
                e.key = e.operation->key;
                e.bytes = e.operation->resultBytes;
                break;
            default:
                e.operation = reinterpret_cast<IoOperation*>(data);
                e.operation->published.load(std::memory_order_acquire);
                Finish(e.operation, cqe->res);
                e.key = e.operation->key;
                e.bytes = e.operation->resultBytes;
                break;
        }
        return e;
    }

    io_uring ring_{};
    bool initialised_ = false;
    // Guards the submission ring: getting, filling and sending entries.
    std::mutex ringLock_;
    // Entries in the ring not sent yet; changed under ringLock_.
    std::atomic<bool> held_{false};
    // Transfers for the dequeuing thread to send, under listLock_ (taken
    // inside ringLock_ when both are held); listed_ tells whether there are
    // any without the lock.
    std::mutex listLock_;
    IoOperation* pending_ = nullptr;
    IoOperation* pendingTail_ = nullptr;
    std::atomic<bool> listed_{false};
    // The dequeuing thread waits in the kernel (or is about to), and a
    // wake-up entry for it is on its way.
    std::atomic<bool> asleep_{false};
    std::atomic<bool> wakePending_{false};
    // Completion entries to come: transfers listed or sent, and no-ops.
    std::atomic<uint32_t> inFlight_{0};
    static thread_local RingPort* t_dequeuing;
};

thread_local RingPort* RingPort::t_dequeuing = nullptr;

// ---------------------------------------------------------------------------
// The lock of the thread back end's two lists. Each holder only moves a few
// pointers (a cancel walks the waiting requests), so a thread that finds it
// taken looks again instead of sleeping in the kernel: with a sleeping lock,
// the dequeuing thread and the submitters waited for wake-ups behind the I/O
// threads' list moves. It yields the processor now and then, so that a
// holder that lost its processor gets it back.
class ListLock {
public:
    void lock() {
        for (unsigned look = 0;; ++look) {
            if (!taken_.load(std::memory_order_relaxed) &&
                !taken_.exchange(true, std::memory_order_acquire))
                return;
            __builtin_ia32_pause();
            if (look % 128 == 127) std::this_thread::yield();
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// Threads: requests wait in a list for one of a few I/O threads, which run
// them with pread/pwrite and queue the completion entries. A request on a
// descriptor that can block without end (a pipe, a socket) is polled together
// with its thread's wake-up descriptor, so that a cancel can stop it.
class ThreadPort final : public CompletionPort {
public:
    explicit ThreadPort(uint32_t threads) {
        wake_.resize(threads, -1);
        for (uint32_t i = 0; i < threads; ++i) {
            wake_[i] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        for (uint32_t i = 0; i < threads; ++i) workers_.emplace_back([this, i] { Run(i); });
    }
    ~ThreadPort() override {
        {
            std::lock_guard<ListLock> hold(lock_);
            stopping_ = true;
            for (int fd : wake_) Poke(fd);
        }
        work_.notify_all();
        for (std::thread& t : workers_) t.join();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    CompletionBackend Backend() const override { return CompletionBackend::Threads; }

    uint32_t StartRead(IoOperation* op, int fd, void* buffer, uint32_t length, uint64_t offset,
                       uint64_t key) override {
        Describe(op, fd, buffer, length, offset, key, false);
        return Queue(op);
    }
    uint32_t StartWrite(IoOperation* op, int fd, const void* data, uint32_t length, uint64_t offset,
                        uint64_t key) override {
        Describe(op, fd, const_cast<void*>(data), length, offset, key, true);
        return Queue(op);
    }

    uint32_t Post(uint64_t key, IoOperation* op, uint32_t bytes) override {
        bool wake;
        {
            std::lock_guard<ListLock> hold(doneLock_);
            done_.push_back({key, op, bytes});
            doneCount_.store(static_cast<uint32_t>(done_.size()), std::memory_order_release);
            wake = dequeuerSleeps_;
        }
        if (wake) doneReady_.notify_one();
        return kErrorSuccess;
    }

    uint32_t Dequeue(CompletionEntry* entries, uint32_t capacity, uint32_t* count,
                     uint32_t timeoutMs) override {
        *count = 0;
        // While transfers are under way, their completions are looked for
        // for a moment before the thread sleeps (as on the ring).
        if (doneCount_.load(std::memory_order_acquire) == 0 &&
            underWay_.load(std::memory_order_relaxed) > 0) {
            const auto until = std::chrono::steady_clock::now() + kWatch;
            for (unsigned spin = 0; doneCount_.load(std::memory_order_acquire) == 0; ++spin) {
                __builtin_ia32_pause();
                if (spin % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
            }
        }
        std::unique_lock<ListLock> hold(doneLock_);
        auto ready = [this] { return !done_.empty(); };
        if (!ready()) {
            dequeuerSleeps_ = true;
            bool got = true;
            if (timeoutMs == kInfinite) {
                doneReady_.wait(hold, ready);
            } else {
                got = doneReady_.wait_for(hold, std::chrono::milliseconds(timeoutMs), ready);
            }
            dequeuerSleeps_ = false;
            if (!got) return kWaitTimeout;
        }
        uint32_t n = 0;
        while (n < capacity && !done_.empty()) {
            entries[n++] = done_.front();
            done_.pop_front();
        }
        doneCount_.store(static_cast<uint32_t>(done_.size()), std::memory_order_release);
        *count = n;
        return kErrorSuccess;
    }

    void Cancel(IoOperation* op) override {
        std::unique_lock<ListLock> hold(lock_);
        for (IoOperation** link = &queued_; *link; link = &(*link)->queueNext) {
            if (*link != op) continue;
            *link = op->queueNext;
            if (queuedTail_ == op) queuedTail_ = FindTail();
            queuedCount_.fetch_sub(1, std::memory_order_relaxed);
            op->queueNext = nullptr;
            hold.unlock();
            underWay_.fetch_sub(1, std::memory_order_relaxed);
            op->result = kErrorOperationAborted;
            op->resultBytes = 0;
            Post(op->key, op, 0);
            return;
        }
        if (op->runningOn >= 0) {
            op->cancelRequested.store(true, std::memory_order_release);
            Poke(wake_[op->runningOn]);
        }
    }

private:
    static void Poke(int fd) {
        if (fd < 0) return;
        uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
    }

    IoOperation* FindTail() const {
        IoOperation* tail = queued_;
        while (tail && tail->queueNext) tail = tail->queueNext;
        return tail;
    }

    // A sleeping thread is woken only when no thread is awake to take the
    // request: a wake-up costs the submitting thread (often the dequeuing
    // one) more than a page-cache transfer.
    uint32_t Queue(IoOperation* op) {
        underWay_.fetch_add(1, std::memory_order_relaxed);
        bool wake;
        {
            std::lock_guard<ListLock> hold(lock_);
            op->queueNext = nullptr;
            op->runningOn = -1;
            if (queuedTail_) {
                queuedTail_->queueNext = op;
            } else {
                queued_ = op;
            }
            queuedTail_ = op;
            queuedCount_.fetch_add(1, std::memory_order_release);
            wake = sleepers_ > 0 && awake_ == 0;
        }
        if (wake) work_.notify_one();
        return kErrorIoPending;
    }

    // Waits for a request under the lock: while requests are under way it
    // looks for one for a moment before it sleeps (as the dequeuing thread
    // does for completions). False when the port stops.
    bool AwaitWork(std::unique_lock<ListLock>& hold) {
        if (queued_ || stopping_) return !stopping_;
        if (underWay_.load(std::memory_order_relaxed) > 0) {
            ++awake_;
            hold.unlock();
            // The watch yields the processor at each look: there are as many
            // I/O threads as processors, and the dequeuing thread and the
            // threads that are copying must not wait behind a watcher.
            const auto until = std::chrono::steady_clock::now() + kWorkerWatch;
            for (unsigned spin = 0; queuedCount_.load(std::memory_order_acquire) == 0; ++spin) {
                std::this_thread::yield();
                if (spin % 8 == 7 && std::chrono::steady_clock::now() >= until) break;
            }
            hold.lock();
            --awake_;
        }
        ++sleepers_;
        work_.wait(hold, [this] { return stopping_ || queued_; });
        --sleepers_;
        return !stopping_;
    }

    void Run(uint32_t index) {
        for (;;) {
            IoOperation* op;
            {
                std::unique_lock<ListLock> hold(lock_);
                if (!AwaitWork(hold)) return;
                op = queued_;
                queued_ = op->queueNext;
                if (!queued_) queuedTail_ = nullptr;
                queuedCount_.fetch_sub(1, std::memory_order_relaxed);
                op->queueNext = nullptr;
                op->runningOn = static_cast<int32_t>(index);
                // More left and nobody awake to take them: one more thread.
                if (queued_ && sleepers_ > 0 && awake_ == 0) work_.notify_one();
            }
            int64_t result = Transfer(op, wake_[index]);
            {
                std::lock_guard<ListLock> hold(lock_);
                op->runningOn = -1;
            }
            Finish(op, result);
            underWay_.fetch_sub(1, std::memory_order_relaxed);
            Post(op->key, op, op->resultBytes);
        }
    }

    // The bytes moved, or -errno.
    static int64_t Transfer(IoOperation* op, int wake) {
        struct stat st {};
        bool regular = ::fstat(op->fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
        if (!regular) return TransferPolled(op, wake);
        uint32_t done = 0;
        char* p = static_cast<char*>(op->buffer);
        while (done < op->length) {
            ssize_t n = op->write ? ::pwrite(op->fd, p + done, op->length - done,
                                             static_cast<off_t>(op->offset + done))
                                  : ::pread(op->fd, p + done, op->length - done,
                                            static_cast<off_t>(op->offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return done ? int64_t{done} : -int64_t{errno};
            }
            if (n == 0) break;
            done += static_cast<uint32_t>(n);
        }
        return done;
    }

    static int64_t TransferPolled(IoOperation* op, int wake) {
        for (;;) {
            if (op->cancelRequested.load(std::memory_order_acquire)) return -ECANCELED;
            pollfd fds[2] = {{op->fd, static_cast<short>(op->write ? POLLOUT : POLLIN), 0},
                             {wake, POLLIN, 0}};
            int r = ::poll(fds, wake >= 0 ? 2 : 1, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return -int64_t{errno};
            }
            if (fds[1].revents & POLLIN) {
                uint64_t drained;
                ssize_t ignored = ::read(wake, &drained, sizeof drained);
                (void)ignored;
                continue;  // the flag decides
            }
            ssize_t n = op->write ? ::write(op->fd, op->buffer, op->length)
                                  : ::read(op->fd, op->buffer, op->length);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return -int64_t{errno};
            }
            return n;
        }
    }

    ListLock lock_;
    std::condition_variable_any work_;
    IoOperation* queued_ = nullptr;
    IoOperation* queuedTail_ = nullptr;
    std::atomic<uint32_t> queuedCount_{0};  // requests in the list, read without the lock
    uint32_t sleepers_ = 0;                 // threads waiting on work_, under lock_
    uint32_t awake_ = 0;  // threads looking for work before they sleep, under lock_
    bool stopping_ = false;
    std::vector<int> wake_;
    std::vector<std::thread> workers_;

    ListLock doneLock_;
    std::condition_variable_any doneReady_;
    std::deque<CompletionEntry> done_;
    std::atomic<uint32_t> doneCount_{0};  // done_.size(), read without the lock
    bool dequeuerSleeps_ = false;
    std::atomic<uint32_t> underWay_{0};  // requests queued or running
};

}  // namespace

void SetCompletionBackend(CompletionBackend backend) {
    g_backend.store(backend);
}

uint32_t CompletionPort::Create(std::unique_ptr<CompletionPort>* out) {
    CompletionBackend wanted = g_backend.load();
    if (wanted != CompletionBackend::Threads) {
        if (std::unique_ptr<RingPort> ring = RingPort::TryCreate()) {
            *out = std::move(ring);
            return kErrorSuccess;
        }
        if (wanted == CompletionBackend::Ring) return kErrorNotSupported;
    }
    try {
        *out = std::make_unique<ThreadPort>(ThreadCount());
    } catch (const std::system_error&) {
        return kErrorNoSystemResources;
    }
    return kErrorSuccess;
}

uint32_t OpenOverlappedFile(const char* path, uint32_t creation, uint32_t access, bool unbuffered,
                            int* fd, bool* directRefused) {
    *fd = -1;
    if (directRefused) *directRefused = false;
    int flags = O_CLOEXEC;
    if ((access & kAccessRead) && (access & kAccessWrite)) {
        flags |= O_RDWR;
    } else if (access & kAccessWrite) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (creation == kOpenAlways) flags |= O_CREAT;
    if (creation == kCreateAlways) flags |= O_CREAT | O_TRUNC;
    int opened = ::open(path, flags | (unbuffered ? O_DIRECT : 0), 0666);
    if (opened < 0 && unbuffered && errno == EINVAL) {
        opened = ::open(path, flags, 0666);
        if (opened >= 0 && directRefused) *directRefused = true;
    }
    if (opened < 0) return Win32ErrorFromErrnoForPath(errno, path);
    struct stat st {};
    if (::fstat(opened, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(opened);
        return kErrorAccessDenied;
    }
    *fd = opened;
    return kErrorSuccess;
}

void PrefetchOverlappedFileRange(int fd, uint64_t offset, uint64_t length) {
    if (fd >= 0 && length > 0)
        ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
}

void ReleaseOverlappedFileRange(int fd, uint64_t offset, uint64_t length) {
    if (fd >= 0 && length > 0)
        ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_DONTNEED);
}

void CloseOverlappedFile(int fd) {
    if (fd >= 0) ::close(fd);
}

uint64_t OverlappedFileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(st.st_size);
}

uint32_t SetOverlappedFileSize(int fd, uint64_t size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Win32ErrorFromErrno(errno);
    return kErrorSuccess;
}

uint32_t FlushOverlappedFile(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return Win32ErrorFromErrno(errno);
    }
    return kErrorSuccess;
}

uint32_t ReadOverlappedFileNow(int fd, void* buffer, uint32_t length, uint64_t offset,
                               uint32_t* read) {
    *read = 0;
    char* p = static_cast<char*>(buffer);
    while (*read < length) {
        ssize_t n = ::pread(fd, p + *read, length - *read, static_cast<off_t>(offset + *read));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Win32ErrorFromErrno(errno);
        }
        if (n == 0) break;
        *read += static_cast<uint32_t>(n);
    }
    return kErrorSuccess;
}

uint32_t WriteOverlappedFileNow(int fd, const void* buffer, uint32_t length, uint64_t offset,
                                uint32_t* written) {
    *written = 0;
    for (;;) {
        ssize_t n = ::pwrite(fd, buffer, length, static_cast<off_t>(offset));
        if (n >= 0) {
            *written = static_cast<uint32_t>(n);
            return kErrorSuccess;
        }
        if (errno != EINTR) return Win32ErrorFromErrno(errno);
    }
}

// Flag values: 0 not set, 1 set, 2 not set and a waiter sleeps on it. The
// setter makes the wake-up call only when someone sleeps.
void SignalFlag(std::atomic<uint32_t>* flag) {
    if (flag->exchange(1, std::memory_order_acq_rel) == 2)
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(flag), FUTEX_WAKE_PRIVATE, INT_MAX,
                  nullptr, nullptr, 0);
}

void WaitForFlag(std::atomic<uint32_t>* flag) {
    // A completion is often a few microseconds away: look for a while first.
    for (int spin = 0; spin < 2000; ++spin) {
        if (flag->load(std::memory_order_acquire) == 1) return;
        __builtin_ia32_pause();
    }
    uint32_t value = flag->load(std::memory_order_acquire);
    while (value != 1) {
        if (value == 0 && !flag->compare_exchange_weak(value, 2, std::memory_order_acq_rel))
            continue;
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(flag), FUTEX_WAIT_PRIVATE, 2, nullptr,
                  nullptr, 0);
        value = flag->load(std::memory_order_acquire);
    }
}

}  // namespace platform
