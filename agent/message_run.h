#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "agent/agent_server.h"
#include "agent/interfaces.h"
#include "agent/model.h"
#include "agent/transport.h"

// Runs one message to its end, state by state, on the policy thread: builds
// the request, has the Agent server complete it, sends it, classifies the
// reply (401: a new handshake; not delivered: the other carrier and a new
// handshake), parses it and hands it to the message, and raises its events.
// An Agent that answers no round of a message in `maxUnanswered` rounds in a
// row (one that dies on the request each time it is started again, say)
// counts as an Agent that could not be started: the run ends with the error
// of target "agent" and the launcher's status 2, instead of starting it again
// for ever.
namespace Agent {

// Rounds in a row without a usable answer after which a message run gives up.
constexpr uint32_t kMaxUnansweredRounds = 8;

// Waits `ms` milliseconds, or less when `stopping` is set first.
using BackOffPause = std::function<void(uint32_t ms, const std::atomic<bool>& stopping)>;

// The pause of every run: sleeps in short slices and looks at `stopping`
// between them.
void PauseUnlessStopping(uint32_t ms, const std::atomic<bool>& stopping);

class MessageRunner {
public:
    MessageRunner(AgentServer& server, AgentEvents& events, const std::atomic<bool>& stopping,
                  uint32_t maxUnanswered = kMaxUnansweredRounds,
                  BackOffPause pause = PauseUnlessStopping);

    void Run(BaseMessage* message);

private:
    // One step; true when the run ends.
    bool Step(BaseMessage& message);
    void SendAndClassify(BaseMessage& message);
    // Counts a round without a usable answer; past the limit, throws the
    // failure of an Agent that could not be started.
    void CountUnanswered();
    // Counts a round without a usable answer, pauses, and starts a new
    // round with a new handshake.
    void RetryAfterBackOff(BaseMessage& message);
    // Waits before the next round after rounds that brought no usable
    // answer (nothing delivered, or 401 again after a new handshake), a
    // little longer each time (bounded), unless the manager stops.
    void BackOff();

    AgentServer& server_;
    AgentEvents& events_;
    const std::atomic<bool>& stopping_;
    BackOffPause pause_;
    Transport::Request request_;
    Transport::Response response_;
    ParsedData parsed_;
    // Rounds in a row that ended undelivered or with 401.
    uint32_t unanswered_ = 0;
    uint32_t maxUnanswered_;
};

// The longest pause between two rounds without a usable answer.
constexpr uint32_t kMaxBackOffMs = 5000;

}  // namespace Agent
