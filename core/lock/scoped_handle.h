#pragma once

namespace Korvalen {

// Owns one file descriptor (the handles of this platform) and closes it when
// destroyed. -1 is the empty value.
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(int fd) : fd_(fd) {}
    ~ScopedHandle() { Reset(); }

    ScopedHandle(ScopedHandle&& other) noexcept : fd_(other.Release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }

    // Gives up ownership without closing; answers the descriptor.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the held descriptor (when there is one) and holds `fd` instead.
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace Korvalen
