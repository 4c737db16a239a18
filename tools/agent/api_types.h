#pragma once

#include <string>
#include <utility>
#include <vector>

namespace standin {

// One request of the local API as either carrier delivers it, and its reply.
struct ApiRequest {
    std::string carrier;   // "http" or "pipe"
    std::string pipeName;  // the pipe name it came through
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
};

struct ApiReply {
    int status = 200;
    std::string body;
};

}  // namespace standin
