// libFuzzer target for the Agent client's body readers: arbitrary text is
// parsed as a reply and handed to every reader. The readers may raise the
// JSON library's type error for a wrongly typed member (the message run ends
// there); anything else (a crash, another exception, a sanitizer report) is
// a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/game_state_bodies.h"
#include "agent/request_bodies.h"

namespace {

template <typename F>
void Contained(F f) {
    try {
        f();
    } catch (const nlohmann::json::type_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Agent::ParsedData reply;
    if (!Agent::ParseJson(text, reply.value)) reply.value = Agent::json::object();
    if (reply.value.is_object())
        for (auto it = reply.value.begin(); it != reply.value.end(); ++it)
            reply.keys.push_back(it.key());

    Contained([&] {
        Agent::GameInfo info;
        Agent::ReadGameInfo(reply.value, info);
        Agent::MergeGameInfo(reply.value, info);
        info.valid = true;
        info.FindGameBinary();
    });
    Contained([&] {
        std::vector<std::pair<std::string, std::string>> ops;
        Agent::ReadOperationsList(reply.value, ops);
    });
    Contained([&] {
        Agent::InstallProgressInfo progress;
        Agent::MergeInstallProgress(reply.value, progress);
    });
    Contained([&] { Agent::ReadGameSessions(reply); });
    Contained([&] { Agent::ReadGamesList(reply); });
    Contained([&] {
        Agent::InstallForm form;
        if (const Agent::json* f = reply.value.is_object() && reply.value.contains("form")
                                       ? &reply.value["form"]
                                       : &reply.value)
            Agent::ReadInstallForm(*f, form);
    });
    Contained([&] {
        Agent::AgentErrorData error;
        Agent::IsErrorReply(200, reply.value);
        Agent::ReadErrorBody(reply.value, true, error);
    });
    std::string body;
    Agent::WriteRegisterBody(body, "", text, true, "uid");
    return 0;
}
