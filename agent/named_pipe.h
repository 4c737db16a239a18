#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace Transport {
struct Response;
}

// The client side of one conversation on a named pipe: the dispatcher hands
// out the messages to write and takes the replies.
namespace Korvalen::NamedPipe {

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // A chunk of the reply; `complete` is true for the chunk that ends the message.
    virtual void OnData(const uint8_t* bytes, size_t count, bool complete) = 0;
    // The next message to write.
    virtual void NextMessage(std::string* out) = 0;
    // True while the conversation goes on.
    virtual bool IsActive() = 0;
    virtual const char* GetPipeName() = 0;
    // Diagnostics; this version discards them.
    virtual void Log(const char* /*format*/, ...) __attribute__((format(printf, 2, 3))) {}
    // Whether the process at the other end (its id and effective user) may
    // be talked to; this version accepts every peer.
    virtual bool AcceptPeer(int32_t, uint32_t) { return true; }
    // How long the writes and reads of the conversation may take in all, in
    // milliseconds (0: without limit).
    virtual uint32_t TimeoutMs() { return 0; }
    // When it answers a flag, the conversation is given up soon after the
    // flag turns true; this version answers none.
    virtual const std::atomic<bool>* CancelFlag() { return nullptr; }
};

// Runs the conversation: 0 when it ended normally, -1 on any failure.
int RunClient(Dispatcher& dispatcher);

// The longest wait for a free instance of a busy pipe.
constexpr uint32_t kBusyWaitMs = 20000;
// Size of one reply chunk handed to OnData.
constexpr size_t kReadChunk = 16384;

}  // namespace Korvalen::NamedPipe

namespace Transport {

// The dispatcher of one request.
class ClientDispatcher : public Korvalen::NamedPipe::Dispatcher {
public:
    ClientDispatcher(const std::string& message, Response* response, const std::string* pipeName,
                     bool verifyPeer, uint32_t timeoutMs,
                     const std::atomic<bool>* cancel = nullptr);

    void OnData(const uint8_t* bytes, size_t count, bool complete) override;
    void NextMessage(std::string* out) override;
    bool IsActive() override { return active_; }
    const char* GetPipeName() override { return pipeName_->c_str(); }
    bool AcceptPeer(int32_t pid, uint32_t uid) override;
    uint32_t TimeoutMs() override { return timeoutMs_; }
    const std::atomic<bool>* CancelFlag() override { return cancel_; }

    // True once a complete reply with its status word arrived.
    bool Answered() const { return answered_; }

private:
    bool active_ = true;
    std::string reply_;
    std::deque<std::string> outgoing_;
    Response* response_;
    const std::string* pipeName_;
    bool verifyPeer_;
    uint32_t timeoutMs_;
    const std::atomic<bool>* cancel_;
    bool answered_ = false;
};

}  // namespace Transport
