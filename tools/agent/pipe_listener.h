#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/message_pipe.h"
#include "tools/agent/agent_api.h"

namespace standin {

// Reads "method NUL path NUL name:value LF ... NUL body NUL"; false when the
// message does not have that shape.
bool ParsePipeRequest(const std::string& message, ApiRequest* out);

// Serves one pipe name: every client on its own thread, one request and its
// reply ("status" as 4 little-endian bytes, the body, NUL) per message.
class PipeListener {
public:
    explicit PipeListener(AgentApi* api) : api_(api) {}
    ~PipeListener();
    uint32_t Start(const std::string& name);
    void Stop();

private:
    void Serve(platform::MessagePipe pipe);

    AgentApi* api_;
    std::string name_;
    platform::MessagePipeServer server_;
    std::thread acceptor_;
};

}  // namespace standin
