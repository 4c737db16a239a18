#pragma once

// The stand-in for the platform's web services: one server with any number of
// HTTP/1.1 listeners on 127.0.0.1 (one per CDN node), optionally HTTPS, that
// serves a folder tree with byte ranges, answers routes that other stand-ins
// register (version service, ingest, geo), injects faults by listener, path
// and kind, and records every request so that tests can wait for them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform_server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as a route sees it.
struct Request {
    uint32_t listener = 0;  // index answered by AddListener
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // without the query
    std::string query;   // without the '?'
    Headers headers;
    std::string body;

    // The first header of that name (ASCII case ignored), or "".
    std::string Header(const std::string& name) const;
};

// What a route answers. The body is sent as it is (no ranges, no compression).
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
};

using RouteHandler = std::function<Response(const Request&)>;

// Fault kinds. Every fault applies to the requests that match its listener and
// path pattern and that its selection picks.
enum class FaultKind {
    Status,         // answer `status` with `headers` (Retry-After, Location ...) and a short body
    NoContent,      // 204 without a body
    IgnoreRange,    // 200 with the whole object although a range was asked
    ShiftRange,     // 206 with the Content-Range asked for, bytes taken `shift` further on
    Corrupt,        // bytes [offset, offset + length) of the object inverted in every answer
    CloseAfter,     // full headers, then the connection closes after `bytes` body bytes
    ShortBody,      // only `bytes` body bytes, with a Content-Length that matches them
    Delay,          // waits `delayMs` before answering normally
    Throttle,       // sends the body at `rate` bytes per second
    Stall,          // sends the headers and `bytes` body bytes (0: none), then nothing until the
                    // client leaves or the server stops
    Reset,          // resets the connection (RST) instead of answering
    GarbageStatus,  // a status line that is no HTTP
    BadHeader,      // a valid status line followed by a Content-Length that is no number
};

struct Fault {
    FaultKind kind = FaultKind::Status;
    int listener = -1;              // -1: every listener
    std::string pathPattern = "*";  // fnmatch pattern over the request path
    // Selection among the matching requests (all that are set must hold):
    uint32_t firstN = 0;       // only the first N (0: no bound)
    uint32_t every = 0;        // only every k-th (0: each)
    double probability = 1.0;  // with this probability, drawn from `seed`
    uint64_t seed = 1;
    // Parameters of the kinds.
    int status = 503;
    Headers headers;
    int64_t shift = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t bytes = 0;
    uint32_t delayMs = 0;
    uint64_t rate = 0;
};

// One line of the request log.
struct LogEntry {
    std::chrono::steady_clock::time_point time;
    uint32_t listener = 0;
    std::string method;
    std::string path;
    std::string range;
    std::string cacheControl;
    std::string host;
    int status = 0;  // 0: no status was sent (reset, garbage)
    uint64_t bytesSent = 0;
    bool aborted = false;  // the answer was cut short (by a fault or the client)
};

class Server {
public:
    // Serves the files under `root` (which may be empty or change while it runs).
    explicit Server(std::string root);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The certificate chain and key (PEM files) of every HTTPS listener.
    void SetTlsIdentity(std::string certPath, std::string keyPath);

    // Opens a listener on 127.0.0.1 (port 0: one the system chooses) and
    // answers its index; Port(index) tells the port. Throws on failure.
    uint32_t AddListener(uint16_t port = 0, bool tls = false);
    uint16_t Port(uint32_t listener) const;
    uint32_t ListenerCount() const;
    bool IsTls(uint32_t listener) const;
    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    std::string BaseUrl(uint32_t listener) const;

    // While refusing, the listener's port is closed, so connections are refused.
    void SetRefusing(uint32_t listener, bool refusing);

    // A route answers requests of that method whose path is `path`, or starts
    // with it when it ends in '*'. Routes come before the folder tree, in the
    // order they were added.
    void AddRoute(std::string method, std::string path, RouteHandler handler);

    // Adds a fault; faults are looked at in the order added and the first one
    // that selects a request applies. Answers an id for RemoveFault.
    uint32_t AddFault(Fault fault);
    void RemoveFault(uint32_t id);
    void ClearFaults();

    std::vector<LogEntry> Log() const;
    size_t RequestCount() const;
    void ClearLog();
    // Waits until the log holds at least `count` entries; false on time-out.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until at least `count` requests have arrived (logged or not yet
    // answered, as a stalled one); false on time-out.
    bool WaitForArrivals(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until `done` holds for the log; false on time-out.
    bool WaitUntil(const std::function<bool(const std::vector<LogEntry>&)>& done,
                   std::chrono::milliseconds timeout) const;

    // Closes every listener and connection and joins the threads.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform_server
