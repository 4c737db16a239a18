#include "agent/named_pipe.h"

#include <cstring>

#include "agent/peer_check.h"
#include "agent/transport.h"
#include "core/text/utf.h"
#include "platform/errors.h"
#include "platform/message_pipe.h"

namespace Korvalen::NamedPipe {
namespace {

constexpr uint32_t kPipeNameUnits = 260;

}  // namespace

int RunClient(Dispatcher& dispatcher) {
    const char* name = dispatcher.GetPipeName();
    // The name must fit the system's pipe-name limit as UTF-16.
    char16_t wide[kPipeNameUnits];
    if (Korvalen::String::Utf8ToWide(wide, kPipeNameUnits, name) != 0) {
        dispatcher.Log("Unable to convert pipename (%s) to wide character string.\n", name);
        return -1;
    }
    platform::MessagePipe pipe;
    const uint32_t opened = platform::OpenMessagePipe(name, kBusyWaitMs, &pipe);
    if (opened == platform::kErrorPipeBusy) {
        dispatcher.Log("Could not open pipe (%s): 20 second wait timed out.\n", name);
        return -1;
    }
    if (opened != 0) {
        dispatcher.Log("Could not open pipe (%s). Last error: %d\n", name,
                       static_cast<int>(opened));
        return -1;
    }
    pid_t peer = 0;
    uid_t user = 0;
    if (const uint32_t e = pipe.PeerCredentials(&peer, &user);
        e != 0 || !dispatcher.AcceptPeer(peer, user)) {
        dispatcher.Log("Could not open pipe (%s). Last error: %d\n", name,
                       static_cast<int>(e ? e : platform::kErrorAccessDenied));
        return -1;
    }
    // The time-out counts from here over every write and read of the conversation.
    pipe.SetTimeout(dispatcher.TimeoutMs());
    pipe.SetCancelFlag(dispatcher.CancelFlag());
    std::string message;
    while (dispatcher.IsActive()) {
        dispatcher.NextMessage(&message);
        if (const uint32_t e = pipe.Write(message.data(), message.size())) {
            dispatcher.Log("Write to pipe (%s) failed. Last error: %d\n", name,
                           static_cast<int>(e));
            return -1;
        }
        std::string reply;
        if (const uint32_t e = pipe.Read(&reply)) {
            dispatcher.Log("Read from pipe (%s) failed. Last error: %d\n", name,
                           static_cast<int>(e));
            return -1;
        }
        // The reply reaches the dispatcher in chunks of the size one read takes.
        const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
        size_t done = 0;
        while (reply.size() - done > kReadChunk) {
            dispatcher.OnData(bytes + done, kReadChunk, false);
            done += kReadChunk;
        }
        dispatcher.OnData(bytes + done, reply.size() - done, true);
    }
    return 0;
}

}  // namespace Korvalen::NamedPipe

namespace Transport {

ClientDispatcher::ClientDispatcher(const std::string& message, Response* response,
                                   const std::string* pipeName, bool verifyPeer, uint32_t timeoutMs,
                                   const std::atomic<bool>* cancel)
    : response_(response),
      pipeName_(pipeName),
      verifyPeer_(verifyPeer),
      timeoutMs_(timeoutMs),
      cancel_(cancel) {
    outgoing_.push_back(message);
}

void ClientDispatcher::NextMessage(std::string* out) {
    if (outgoing_.empty()) {
        out->clear();
        return;
    }
    *out = std::move(outgoing_.front());
    outgoing_.pop_front();
}

bool ClientDispatcher::AcceptPeer(int32_t pid, uint32_t uid) {
    return !verifyPeer_ || Agent::IsOwnUsersSignedAgent(pid, uid);
}

void ClientDispatcher::OnData(const uint8_t* bytes, size_t count, bool complete) {
    reply_.append(reinterpret_cast<const char*>(bytes), count);
    if (!complete) return;
    // A reply too short for its status word ends the exchange as a failure.
    active_ = false;
    if (reply_.size() < 4) return;
    int32_t status;
    std::memcpy(&status, reply_.data(), 4);  // little-endian, as written
    size_t size = reply_.size() - 4;
    if (size > 0 && reply_[reply_.size() - 1] == '\0') --size;
    response_->status = status;
    response_->body.Resize(static_cast<uint32_t>(size));
    if (size) std::memcpy(response_->body.Data(), reply_.data() + 4, size);
    answered_ = true;
}

}  // namespace Transport
