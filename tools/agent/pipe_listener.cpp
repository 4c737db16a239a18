/*
 * Carries the API over a named pipe: one thread accepts clients and hands each to a detached
 * thread, which passes its messages to AgentApi::Handle in turn. Stop ends only the accepting
 * thread. The detached ones keep using the listener and the API object, so both must outlive them.
 */
#include "tools/agent/pipe_listener.h"

#include <cstring>

#include "platform/errors.h"

namespace standin {

bool ParsePipeRequest(const std::string& message, ApiRequest* out) {
    const size_t methodEnd = message.find('\0');
    if (methodEnd == std::string::npos) return false;
    const size_t pathEnd = message.find('\0', methodEnd + 1);
    if (pathEnd == std::string::npos) return false;
    const size_t headersEnd = message.find('\0', pathEnd + 1);
    // The last test demands a NUL for the body besides the one ending the headers, and keeps the
    // length below from wrapping: "GET", "/a" and two empty parts make 9 bytes and a body length
    // of 9 - 7 - 2 = 0.
    if (headersEnd == std::string::npos || message.back() != '\0' ||
        headersEnd + 1 > message.size() - 1)
        return false;
    out->carrier = "pipe";
    out->method = message.substr(0, methodEnd);
    out->path = message.substr(methodEnd + 1, pathEnd - methodEnd - 1);
    const std::string headers = message.substr(pathEnd + 1, headersEnd - pathEnd - 1);
    out->headers.clear();
    for (size_t start = 0; start < headers.size();) {
        size_t end = headers.find('\n', start);
        if (end == std::string::npos) return false;
        const std::string line = headers.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        out->headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        start = end + 1;
    }
    out->body = message.substr(headersEnd + 1, message.size() - headersEnd - 2);
    return true;
}

PipeListener::~PipeListener() {
    Stop();
}

uint32_t PipeListener::Start(const std::string& name) {
    if (uint32_t e = server_.Listen(name)) return e;
    // Set before the thread starts, as the serving threads read it without a lock.
    name_ = name;
    acceptor_ = std::thread([this] {
        for (;;) {
            platform::MessagePipe pipe;
            const uint32_t e = server_.Accept(-1, &pipe);
            if (e == platform::kErrorOperationAborted) return;
            if (e != 0) continue;
            std::thread([this, p = std::move(pipe)]() mutable { Serve(std::move(p)); }).detach();
        }
    });
    return 0;
}

void PipeListener::Stop() {
    if (!acceptor_.joinable()) return;
    // Stopping comes before the join, so that a waiting Accept returns and the thread can end.
    server_.Stop();
    acceptor_.join();
    server_.Close();
}

void PipeListener::Serve(platform::MessagePipe pipe) {
    std::string message;
    while (pipe.Read(&message) == 0) {
        ApiRequest request;
        ApiReply reply;
        if (ParsePipeRequest(message, &request)) {
            request.pipeName = name_;
            reply = api_->Handle(request);
        } else {
            reply = {400, "{\"error\": \"bad request\"}"};
        }
        std::string out(4, '\0');
        const int32_t status = reply.status;
        std::memcpy(out.data(), &status, 4);
        out += reply.body;
        out.push_back('\0');
        if (pipe.Write(out.data(), out.size()) != 0) break;
        // Comes after the write, because main ends the process once its wait returns.
        if (api_->ShutdownRequested()) api_->RequestShutdown();
    }
}

}  // namespace standin
