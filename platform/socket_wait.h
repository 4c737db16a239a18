#pragma once

#include <cstddef>

namespace platform {

// A socket to watch and, after the wait, what it became ready for. A hang-up
// counts as readable, so that the reader sees the end.
struct SocketWatch {
    int socket = -1;
    bool read = false;
    bool write = false;
    bool readable = false;
    bool writable = false;
    bool failed = false;
};

enum class SocketWaitOutcome { Ready, Woken, TimedOut, Interrupted, Failed };

class WakeSignal;

// Waits up to `timeoutMs` milliseconds for the signal or for a watched
// socket. Woken clears the signal and reports no socket; Failed stores the
// errno in *error.
SocketWaitOutcome WaitForSockets(WakeSignal& wake, SocketWatch* sockets, size_t count,
                                 int timeoutMs, int* error);

// A signal that wakes a thread waiting on sockets: set from any thread and
// seen by WaitForSockets beside the sockets it watches. It opens no port.
class WakeSignal {
public:
    WakeSignal() = default;
    ~WakeSignal() { Close(); }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // False when the system refuses one.
    bool Open();
    void Close();
    bool IsOpen() const { return descriptor_ >= 0; }
    // Sets the signal: 0, or the errno of a failure (setting it twice is none).
    int Set();

private:
    friend SocketWaitOutcome WaitForSockets(WakeSignal&, SocketWatch*, size_t, int, int*);
    int descriptor_ = -1;
};

}  // namespace platform
