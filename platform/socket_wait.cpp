#include "platform/socket_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace platform {

bool WakeSignal::Open() {
    Close();
    descriptor_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return descriptor_ >= 0;
}

void WakeSignal::Close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

int WakeSignal::Set() {
    const uint64_t one = 1;
    if (descriptor_ >= 0 && ::write(descriptor_, &one, sizeof(one)) < 0 && errno != EAGAIN)
        return errno;
    return 0;
}

SocketWaitOutcome WaitForSockets(WakeSignal& wake, SocketWatch* sockets, size_t count,
                                 int timeoutMs, int* error) {
    std::vector<pollfd> fds;
    fds.reserve(count + 1);
    fds.push_back({wake.descriptor_, POLLIN, 0});
    for (size_t i = 0; i < count; ++i) {
        short events = 0;
        if (sockets[i].read) events |= POLLIN;
        if (sockets[i].write) events |= POLLOUT;
        fds.push_back({sockets[i].socket, events, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) {
        if (errno == EINTR) return SocketWaitOutcome::Interrupted;
        if (error) *error = errno;
        return SocketWaitOutcome::Failed;
    }
    if (ready == 0) return SocketWaitOutcome::TimedOut;
    if (fds[0].revents & POLLIN) {
        uint64_t value;
        while (::read(wake.descriptor_, &value, sizeof(value)) > 0) {
        }
        return SocketWaitOutcome::Woken;
    }
    for (size_t i = 0; i < count; ++i) {
        const short revents = fds[i + 1].revents;
        sockets[i].readable = (revents & (POLLIN | POLLHUP)) != 0;
        sockets[i].writable = (revents & POLLOUT) != 0;
        sockets[i].failed = (revents & (POLLERR | POLLNVAL)) != 0;
    }
    return SocketWaitOutcome::Ready;
}

}  // namespace platform
