#include "agent/message_run.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "agent/messages.h"
#include "agent/request_bodies.h"
#include "core/log/log.h"

namespace Agent {
namespace {

constexpr uint32_t kBadRequestError = 2300;
// The launcher's status of an Agent whose handshake or exchange failed.
constexpr int32_t kNoAnswerStatus = 2;
constexpr uint32_t kFirstBackOffMs = 100;
constexpr auto kBackOffSlice = std::chrono::milliseconds(20);

}  // namespace

void PauseUnlessStopping(uint32_t ms, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kBackOffSlice);
}

MessageRunner::MessageRunner(AgentServer& server, AgentEvents& events,
                             const std::atomic<bool>& stopping, uint32_t maxUnanswered,
                             BackOffPause pause)
    : server_(server),
      events_(events),
      stopping_(stopping),
      pause_(std::move(pause)),
      maxUnanswered_(maxUnanswered) {}

void MessageRunner::Run(BaseMessage* message) {
    Scoped<BaseMessage> hold(message);
    try {
        while (!stopping_) {
            if (Step(*message)) break;
        }
    } catch (const AgentLaunchException& e) {
        AgentErrorData error;
        error.target = "agent";
        error.code = static_cast<uint32_t>(e.error());
        error.details["filename"] = e.what();
        events_.OnError(error);
        if (message->HandleLaunchFailure()) message->DispatchEvents(events_);
    } catch (const json::exception& e) {
        // A reply member of the wrong type ends this run; the thread goes on.
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Agent reply could not be read: " << e.what();
        message->state = MESSAGE_DONE;
    }
}

bool MessageRunner::Step(BaseMessage& m) {
    switch (m.state) {
        case MESSAGE_START:
            m.Start();
            return false;
        case MESSAGE_BUILD:
            request_.Reset();
            m.BuildRequest(request_);
            server_.PrepareRequest(request_);
            // A stop gives up the exchange under way instead of waiting it out.
            request_.cancel = &stopping_;
            m.state = MESSAGE_SEND;
            return false;
        case MESSAGE_SEND:
            SendAndClassify(m);
            return false;
        case MESSAGE_PARSE: {
            parsed_ = ParsedData();
            if (response_.body.Size() > 0) {
                const std::string text(reinterpret_cast<const char*>(response_.body.Data()),
                                       response_.body.Size());
                if (ParseJson(text, parsed_.value)) {
                    if (parsed_.value.is_object()) {
                        for (auto it = parsed_.value.begin(); it != parsed_.value.end(); ++it)
                            parsed_.keys.push_back(it.key());
                    } else if (parsed_.value.is_array()) {
                        for (size_t i = 0; i < parsed_.value.size(); ++i)
                            parsed_.keys.push_back(std::to_string(i));
                    } else {
                        parsed_.keys.emplace_back();
                    }
                }
            }
            m.state = MESSAGE_HANDLE;
            return false;
        }
        case MESSAGE_HANDLE:
            if (IsErrorReply(response_.status, parsed_.value)) {
                m.HandleError(events_, parsed_);
                m.state = MESSAGE_DONE;
            } else {
                m.HandleResponse(response_.status, parsed_);
            }
            return false;
        case MESSAGE_DISPATCH:
            if (m.GetEventKind() == MESSAGE_EVENTS_GAMES_LIST) {
                if (auto* list = dynamic_cast<GameListMessage*>(&m))
                    events_.OnGamesList(list->GetGameUids());
            } else if (m.GetEventKind() == MESSAGE_EVENTS_DISPATCH) {
                m.DispatchEvents(events_);
            }
            m.state = MESSAGE_DONE;
            return false;
        case MESSAGE_DONE:
            if (m.IsComplete()) m.OnComplete();
            return true;
        case MESSAGE_FAILED:
        default:
            m.state = MESSAGE_DONE;
            return false;
    }
}

void MessageRunner::SendAndClassify(BaseMessage& m) {
    response_.status = 0;
    response_.body.Resize(0);
    if (Transport::Send(request_, response_) != 1) {
        // An exchange given up for a stop starts no new round.
        if (stopping_) return;
        const bool toCurl = server_.GetTransportMode() == Transport::MODE_NAMEDPIPE;
        server_.SetTransportMode(toCurl ? Transport::MODE_CURL : Transport::MODE_NAMEDPIPE);
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelWarning)
            << (toCurl ? "Transport changed to CURL" : "Transport changed to NAMEDPIPE");
        RetryAfterBackOff(m);
        return;
    }
    const int status = response_.status;
    if (status == 401) {
        // A stale token costs one new handshake at once; an Agent that keeps
        // refusing the new token is asked again only after a pause.
        RetryAfterBackOff(m);
        return;
    }
    unanswered_ = 0;
    if (status >= 200 && status <= 299) {
        m.state = MESSAGE_PARSE;
    } else if (status == 404) {
        m.HandleNotFound();
    } else if (status == 400 || status == 405) {
        if (m.ShouldRetry()) {
            m.state = MESSAGE_BUILD;
        } else {
            AgentErrorData error;
            error.target = "agent";
            error.code = kBadRequestError;
            events_.OnError(error);
            m.state = MESSAGE_DONE;
        }
    } else {
        m.state = MESSAGE_FAILED;
    }
}

void MessageRunner::CountUnanswered() {
    if (++unanswered_ < maxUnanswered_) return;
    unanswered_ = 0;
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
        << "Agent did not answer in " << maxUnanswered_ << " rounds, giving up the request";
    server_.SetConnected(false);
    throw AgentLaunchException(server_.GetAgentPath(), kNoAnswerStatus);
}

void MessageRunner::RetryAfterBackOff(BaseMessage& m) {
    CountUnanswered();
    BackOff();
    // A stop within the pause ends the run without a new handshake.
    if (stopping_) return;
    server_.SetConnected(false);
    server_.EnsureRunning();
    m.state = MESSAGE_BUILD;
}

void MessageRunner::BackOff() {
    // The first failed round is followed at once; later ones wait.
    if (unanswered_ < 2) return;
    const uint32_t shift = std::min<uint32_t>(unanswered_ - 2, 6);
    pause_(std::min(kFirstBackOffMs << shift, kMaxBackOffMs), stopping_);
}

}  // namespace Agent
