#pragma once

// Test support of the telemetry tests: a raw HTTP server on the loopback
// address that answers canned bytes (or never answers), a CONNECT proxy, a TLS
// ingest server
// that records what it receives, a test certificate authority in the machine's
// trust store, and a capture of the log lines. Only tests include this header.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/log/log.h"
#include "core/log/sinks.h"
#include "core/registry/registry.h"
#include "core/registry/user_text_for_test.h"
#include "platform/test_ca.h"

namespace qpa::testing {

// One request as a server saw it; header names in lower case.
struct SeenRequest {
    std::string method;
    std::string target;
    std::multimap<std::string, std::string> headers;
    std::string body;

    std::vector<std::string> Values(const std::string& lowerName) const {
        std::vector<std::string> values;
        auto [first, last] = headers.equal_range(lowerName);
        for (auto it = first; it != last; ++it) values.push_back(it->second);
        return values;
    }
};

inline std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "HTTP/1.1 <status> X" with the header lines, a Content-Length and
// "Connection: close".
inline std::string CannedResponse(int status, const std::vector<std::string>& headerLines = {},
                                  const std::string& body = "") {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const std::string& line : headerLines) text += line + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return text + body;
}

// Serves one connection at a time on 127.0.0.1 and a port the system chose.
// The handler answers the raw response for a request; an empty answer keeps
// the connection open without a byte until the server stops.
class RawHttpServer {
public:
    using Handler = std::function<std::string(const SeenRequest&)>;

    explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe(stop_) != 0)
            throw std::runtime_error("raw server: no listening socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }

    ~RawHttpServer() {
        const char byte = 0;
        (void)!::write(stop_[1], &byte, 1);
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    int port() const { return port_; }
    std::string Origin() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<SeenRequest> Requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    size_t Connections() const { return connections_; }

private:
    void Serve() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            SeenRequest request;
            if (!ReadRequest(fd, &request)) {
                held_.push_back(fd);  // not HTTP (a TLS hello): never answered
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(request);
            }
            const std::string response = handler_(request);
            if (response.empty()) {
                held_.push_back(fd);
                continue;
            }
            (void)!::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    // Reads the head and a Content-Length body; false when the bytes do not
    // start like an HTTP request or the peer stops first.
    bool ReadRequest(int fd, SeenRequest* request) {
        std::string data;
        char buffer[4096];
        size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return false;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            data.append(buffer, static_cast<size_t>(n));
            if (data.size() > 3 && !std::isupper(static_cast<unsigned char>(data[0]))) return false;
        }
        std::istringstream head(data.substr(0, headEnd));
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        first >> request->method >> request->target;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            request->headers.emplace(Lower(line.substr(0, colon)), value);
        }
        request->body = data.substr(headEnd + 4);
        const auto length = request->headers.find("content-length");
        const size_t want = length == request->headers.end() ? 0 : std::stoul(length->second);
        while (request->body.size() < want) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request->body.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    Handler handler_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;
    mutable std::mutex lock_;
    std::vector<SeenRequest> requests_;
    std::atomic<size_t> connections_{0};
};

// A forwarding proxy on 127.0.0.1 that serves CONNECT only: it opens the
// tunnel to the named port of 127.0.0.1, answers 200 and relays the bytes both
// ways; it records every CONNECT target it was asked for.
class ConnectProxy {
public:
    ~ConnectProxy() {
        stopping_ = true;
        std::vector<std::thread> tunnels;
        {
            std::lock_guard<std::mutex> guard(lock_);
            tunnels.swap(tunnels_);
        }
        for (std::thread& t : tunnels) t.join();
    }
    std::string Origin() const { return listener_.Origin(); }
    std::vector<std::string> Targets() const {
        std::lock_guard<std::mutex> guard(lock_);
        return targets_;
    }
    // Serves the next client (call before the transfer; one tunnel per call).
    void ServeOne() {
        std::lock_guard<std::mutex> guard(lock_);
        tunnels_.emplace_back([this] { Tunnel(); });
    }

private:
    // The raw server's listening socket, used for its accept only.
    struct Listener {
        Listener() {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                ::listen(fd, 16) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                throw std::runtime_error("connect proxy: no listening socket");
            port = ntohs(address.sin_port);
        }
        ~Listener() { ::close(fd); }
        std::string Origin() const { return "127.0.0.1:" + std::to_string(port); }
        int fd = -1;
        int port = 0;
    };

    // Waits for the socket with a short time-out, so that a stop is seen.
    bool Readable(int fd) const {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void Tunnel() {
        if (!Readable(listener_.fd)) return;
        const int client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos && Readable(client)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        std::istringstream line(head.substr(0, head.find("\r\n")));
        std::string method, target;
        line >> method >> target;
        {
            std::lock_guard<std::mutex> guard(lock_);
            targets_.push_back(method + " " + target);
        }
        const size_t colon = target.rfind(':');
        int upstream = -1;
        if (method == "CONNECT" && colon != std::string::npos) {
            upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(upstream);
                upstream = -1;
            }
        }
        const std::string answer = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                                 : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        while (upstream >= 0 && !stopping_) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                if (!fds[i].revents) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                open = n > 0 &&
                       ::send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
            }
            if (!open) break;
        }
        if (upstream >= 0) ::close(upstream);
        ::close(client);
    }

    Listener listener_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<std::thread> tunnels_;
    std::vector<std::string> targets_;
};

// A test certificate authority in the machine's trust store, and a server
// identity for 127.0.0.1 and localhost issued by it.
class TestTls {
public:
    explicit TestTls(const std::string& dir) {
        ca_ = platform::testing::MakeTestCa(dir, "analytics-test-ca");
        server_ = platform::testing::MakeTestServerIdentity(ca_, dir, "analytics-test-server",
                                                            "IP:127.0.0.1,DNS:localhost");
        platform::testing::TrustTestCa(ca_, "analytics-test-ca");
    }
    const std::string& CertPath() const { return server_.cert_path; }
    const std::string& KeyPath() const { return server_.key_path; }

private:
    platform::testing::TestIdentity ca_;
    platform::testing::TestIdentity server_;
};

// The ingest service: records every POST of "/data" and answers a chosen status.
class IngestServer {
public:
    IngestServer(const TestTls& tls, int status = 204)
        : server_(tls.CertPath().c_str(), tls.KeyPath().c_str()), status_(status) {
        server_.Post("/data", [this](const httplib::Request& req, httplib::Response& res) {
            SeenRequest seen;
            seen.method = req.method;
            seen.target = req.path;
            for (const auto& [name, value] : req.headers) seen.headers.emplace(Lower(name), value);
            seen.body = req.body;
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(std::move(seen));
            }
            changed_.notify_all();
            res.status = status_;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("ingest server: no port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~IngestServer() {
        server_.stop();
        thread_.join();
    }

    std::string Origin() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<SeenRequest> Requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    // Waits until `count` requests have arrived; false after `limit`.
    bool WaitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return requests_.size() >= count; });
    }

private:
    httplib::SSLServer server_;
    int status_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<SeenRequest> requests_;
};

// Stores a REG_SZ setting (UTF-16, as the system stores text) under the
// per-user key "Tarnwick".
inline void SetUserText(const std::string& name, const std::string& value) {
    Korvalen::Registry::testing::SetUserText("Tarnwick", name, value);
}

}  // namespace qpa::testing
