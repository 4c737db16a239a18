/*
 * Serves HTTP and HTTPS on the loopback address, answering from registered routes or from files
 * under a root, and spoils chosen answers on purpose as the registered faults say. An accept
 * thread per listener starts a thread per connection, which reads requests one after another and
 * answers them with blocking calls. Each request is matched against the faults first, then the
 * routes, then the files, and ends as a log line that callers can wait for. A TLS identity has to
 * be set before a TLS listener is added. Stopping closes the listeners before the connections and
 * joins their threads.
 */
#include "tools/platform-server/platform_server.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace platform_server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One object to send: a file under the root or a route's body.
struct Body {
    // A value of -1 means the bytes come from `text`. Otherwise the descriptor belongs to this
    // object and is closed with it.
    int fd = -1;
    std::string text;
    // Length of the whole object, not of the part sent; whoever fills in `text` or `fd` has to set
    // it too.
    uint64_t size = 0;
    ~Body() {
        if (fd >= 0) ::close(fd);
    }
    // Reads `n` bytes at `offset` into `out` (the object is never shorter).
    bool Read(uint64_t offset, char* out, size_t n) const {
        // The text branch does no bounds check, so callers must keep offset + n within `size`.
        if (fd < 0) {
            memcpy(out, text.data() + offset, n);
            return true;
        }
        size_t done = 0;
        // pread may return fewer bytes than asked for, hence the loop. A result of 0 means the
        // file became shorter after it was opened, and counts as a failure.
        while (done < n) {
            const ssize_t got =
                ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }
};

// A single "bytes=first-last", "bytes=first-" or "bytes=-suffix". Anything
// else (several ranges, bad syntax) is no range: the whole object is sent.
struct RangeSpec {
    // Set last, once the whole value has parsed. A rejected value can leave the other fields
    // changed, so test this one first.
    bool present = false;
    bool suffix = false;
    uint64_t first = 0;
    // For a suffix range this holds the number of bytes wanted from the end, not an offset. For
    // "bytes=500-" it keeps the maximum and is cut to the object's size later.
    uint64_t last = UINT64_MAX;
};

// Accepts digits alone, without sign or spaces. The limit of 19 digits rules out overflow, since
// 9999999999999999999 still fits in 64 bits. `out` is left untouched on failure.
bool ParseNumber(const std::string& text, uint64_t* out) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// "bytes=100-199" gives first 100 and last 199; "bytes=-200" sets `suffix` with last 200.
// "bytes=-0" and "bytes=9-5" come back as not present, which leads to a full 200 answer instead of
// a 416.
RangeSpec ParseRange(const std::string& value) {
    RangeSpec r;
    if (value.compare(0, 6, "bytes=") != 0) return r;
    const std::string description = value.substr(6);
    const size_t dash = description.find('-');
    if (dash == std::string::npos || description.find(',') != std::string::npos) return r;
    const std::string a = description.substr(0, dash), b = description.substr(dash + 1);
    if (a.empty()) {
        if (!ParseNumber(b, &r.last) || r.last == 0) return r;
        r.suffix = true;
    } else {
        if (!ParseNumber(a, &r.first)) return r;
        if (!b.empty() && (!ParseNumber(b, &r.last) || r.last < r.first)) return r;
    }
    r.present = true;
    return r;
}

// A registered fault with its own match counter and random generator, so that one fault's draws do
// not disturb another's. PickFault changes both under the mutex.
struct FaultEntry {
    uint32_t id = 0;
    Fault fault;
    uint64_t matched = 0;
    std::mt19937_64 random;
};

}  // namespace

// State shared by the public calls, the accept threads and the connection threads. `mutex` guards
// the setup and the thread lists, `logMutex` the log and the arrival count, so waiting on the log
// does not hold up accepting or fault matching. Neither mutex is recursive, and no thread may be
// joined while `mutex` is held if it could still need it.
struct Server::Impl {
    // Kept behind a unique_ptr because its accept thread holds a reference to it, which must
    // survive growth of the vector.
    struct Listener {
        uint32_t index = 0;
        uint16_t port = 0;
        bool tls = false;
        std::unique_ptr<tcp::acceptor> acceptor;
        std::thread thread;
        bool refusing = false;
    };
    struct Connection {
        // The socket itself lives in the connection's thread; this copy of its descriptor lets
        // Stop shut it down and so wake a blocked read or write.
        int fd = -1;
        std::thread thread;
        // Set by the thread as its last step, so that ReapConnections can join it without waiting
        // for a client.
        std::atomic<bool> done{false};
    };
    struct Route {
        std::string method;
        std::string path;
        RouteHandler handler;
    };

    explicit Impl(std::string root) : root(std::move(root)) {}

    std::string root;
    std::string certPath, keyPath;
    std::unique_ptr<ssl::context> tlsContext;
    // Declared before the listeners so that it is destroyed after the acceptors that use it.
    net::io_context io;  // owns the sockets; nothing runs on it (synchronous use)

    mutable std::mutex mutex;  // listeners, connections, routes, faults
    std::vector<std::unique_ptr<Listener>> listeners;
    std::list<std::unique_ptr<Connection>> connections;
    std::vector<Route> routes;
    std::vector<FaultEntry> faults;
    uint32_t nextFaultId = 1;
    // Read without the mutex by the accept loops, the sending loop and PeerGone, hence atomic.
    std::atomic<bool> stopping{false};

    mutable std::mutex logMutex;
    mutable std::condition_variable logChanged;
    std::vector<LogEntry> log;
    size_t arrivals = 0;  // requests read, answered or not

    // Called with the mutex held, both for a new listener and to reopen one that refused
    // connections. Errors from open, bind or listen are thrown before `l` is changed.
    void OpenAcceptor(Listener& l) {
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), l.port);
        acceptor->open(endpoint.protocol());
        // Lets a reopened listener bind its old port while earlier connections on it are still
        // winding down.
        acceptor->set_option(net::socket_base::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen(64);
        // With port 0 the system picks a free port. Storing the real one makes it known to callers
        // and gives a later reopening the same port.
        l.port = acceptor->local_endpoint().port();
        // Has to be in place before the thread starts, because AcceptLoop fetches the pointer as
        // its first step.
        l.acceptor = std::move(acceptor);
        l.thread = std::thread([this, &l] { AcceptLoop(l); });
    }

    // Needs `hold` locked and returns with it locked, but releases it in between, so callers
    // cannot assume that the guarded state stayed the same. A listener that is already closed is
    // left alone.
    void CloseAcceptor(Listener& l, std::unique_lock<std::mutex>& hold) {
        if (!l.acceptor) return;
        ::shutdown(l.acceptor->native_handle(), SHUT_RDWR);
        std::thread thread = std::move(l.thread);
        // The accept thread may be waiting for this mutex with a connection it has just accepted;
        // joining it with the lock held would deadlock.
        hold.unlock();
        if (thread.joinable()) thread.join();
        hold.lock();
        // Destroyed only after the join, since the thread uses the acceptor through a plain
        // pointer.
        l.acceptor.reset();
    }

    void AcceptLoop(Listener& l) {
        tcp::acceptor* acceptor = l.acceptor.get();
        for (;;) {
            tcp::socket socket(io);
            beast::error_code ec;
            acceptor->accept(socket, ec);
            // The shutdown in CloseAcceptor makes the blocked accept fail, which is how this loop
            // normally ends.
            if (ec || stopping) return;
            // Held until the connection is in the list, so a thread is not started without Stop
            // being able to find it.
            std::lock_guard<std::mutex> hold(mutex);
            // Finished threads are collected here, on the next accept, so ended connections can
            // stay in the list until then or until Stop.
            ReapConnections();
            auto connection = std::make_unique<Connection>();
            Connection* c = connection.get();
            // Taken before the socket moves into the thread; moving it does not change the
            // descriptor.
            c->fd = socket.native_handle();
            const uint32_t index = l.index;
            const bool tls = l.tls;
            c->thread = std::thread([this, c, index, tls, s = std::move(socket)]() mutable {
                Serve(std::move(s), index, tls);
                c->done = true;
            });
            connections.push_back(std::move(connection));
        }
    }

    // Joins the connection threads that ended (mutex held).
    void ReapConnections() {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Runs one connection from start to end on its own thread. ServeStream gets the stream to talk
    // through and also the bare socket, because resets, polling and shutdowns work below TLS.
    void Serve(tcp::socket socket, uint32_t listener, bool tls) {
        socket.set_option(tcp::no_delay(true));
        if (!tls) {
            ServeStream(socket, socket, listener);
            return;
        }
        // Wraps the socket by reference, so the same socket stays usable for those lower-level
        // calls.
        ssl::stream<tcp::socket&> stream(socket, *tlsContext);
        beast::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        ServeStream(stream, socket, listener);
        // Sends the TLS closing message. The error is ignored because the socket may already have
        // been shut down or reset.
        stream.shutdown(ec);
    }

    // Picks the fault for one request, or null.
    bool PickFault(uint32_t listener, const std::string& path, Fault* out) {
        std::lock_guard<std::mutex> hold(mutex);
        // The first fault that fires wins, so the order of registration matters. One that matches
        // but declines passes the request on to those after it, while entries behind a firing
        // fault do not count the request.
        for (FaultEntry& e : faults) {
            const Fault& f = e.fault;
            if (f.listener >= 0 && static_cast<uint32_t>(f.listener) != listener) continue;
            if (fnmatch(f.pathPattern.c_str(), path.c_str(), 0) != 0) continue;
            // Counts requests that fit listener and path, whether or not the fault then fires.
            // With firstN 6 and every 3, the fault is due on matches 3 and 6 and on none after
            // that.
            const uint64_t n = ++e.matched;
            if (f.firstN != 0 && n > f.firstN) continue;
            if (f.every != 0 && n % f.every != 0) continue;
            // Drawn only for requests that passed the counters. As the generator is seeded from
            // the fault, the same sequence of matches gives the same decisions.
            if (f.probability < 1.0 &&
                std::uniform_real_distribution<double>(0.0, 1.0)(e.random) >= f.probability)
                continue;
            *out = f;
            return true;
        }
        return false;
    }

    // Appends a log line and answers its index.
    size_t Record(LogEntry entry) {
        size_t index;
        {
            std::lock_guard<std::mutex> hold(logMutex);
            index = log.size();
            log.push_back(std::move(entry));
        }
        // Notified after the lock is released, so a woken waiter does not at once block on it
        // again.
        logChanged.notify_all();
        return index;
    }

    // Corrects a line recorded before its answer was sent, when sending it
    // failed after all.
    void MarkAborted(size_t index, uint64_t bytesSent) {
        {
            std::lock_guard<std::mutex> hold(logMutex);
            // The log may have been cleared since the line was recorded, which can leave the index
            // past its end.
            if (index < log.size()) {
                log[index].bytesSent = bytesSent;
                log[index].aborted = true;
            }
        }
        logChanged.notify_all();
    }

    // Opens the file a path names under the root; false when there is none or
    // the path leaves the root.
    bool OpenFile(const std::string& path, Body* body) {
        if (root.empty() || path.empty() || path[0] != '/') return false;
        // Walks the path segment by segment, so "/a/../b" is refused at its second segment while a
        // name such as "a..b" passes. Empty segments are let through.
        for (size_t start = 1; start <= path.size();) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            const std::string segment = path.substr(start, end - start);
            if (segment == ".." || segment == "." || segment.find('\\') != std::string::npos)
                return false;
            start = end + 1;
        }
        const std::string full = root + path;
        const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        // Opening a directory for reading succeeds, so the type is checked here; the path "/" ends
        // at this test.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
        // From here on the Body owns the descriptor and closes it.
        body->fd = fd;
        body->size = static_cast<uint64_t>(st.st_size);
        return true;
    }

    // A copy of the handler of the first route that matches, or an empty one.
    RouteHandler FindRoute(const std::string& method, const std::string& path) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const Route& r : routes) {
            if (r.method != method) continue;
            if (!r.path.empty() && r.path.back() == '*') {
                if (path.compare(0, r.path.size() - 1, r.path, 0, r.path.size() - 1) == 0)
                    return r.handler;
            } else if (r.path == path) {
                return r.handler;
            }
        }
        return RouteHandler();
    }

    // Lingering with a timeout of zero makes the later close drop unsent data and send a reset
    // instead of an orderly end.
    static void ResetSocket(tcp::socket& socket) {
        struct linger lg {
            1, 0
        };
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        ::shutdown(socket.native_handle(), SHUT_RDWR);
    }

    // True when the peer closed its side (or the server stops).
    bool PeerGone(tcp::socket& socket) {
        if (stopping) return true;
        pollfd p{socket.native_handle(), POLLIN, 0};
        // The wait of up to 50 ms paces the caller's loop and bounds how long it takes to notice
        // that the server is stopping.
        if (::poll(&p, 1, 50) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP)) return true;
        char c;
        // Peeking leaves any bytes in place; a result of 0 means that the peer ended its sending
        // side in an orderly way.
        return ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // Reads requests until the peer closes, a read fails, a request asks not to be kept alive or
    // an answer spoils the connection.
    template <class Stream>
    void ServeStream(Stream& stream, tcp::socket& socket, uint32_t listener) {
        // Lives across requests because a read may already take in the start of the next one,
        // which would be lost with a fresh buffer.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each request gets a new one.
            http::request_parser<http::string_body> parser;
            // Bodies above 64 MiB fail the read and end the connection.
            parser.body_limit(64ull << 20);
            beast::error_code ec;
            http::read(stream, buffer, parser, ec);
            if (ec) return;
            http::request<http::string_body> message = parser.release();
            Request request;
            request.listener = listener;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            const size_t q = request.target.find('?');
            // Without a question mark, q is npos and the whole target becomes the path; "/a?b=1"
            // splits into "/a" and "b=1".
            request.path = request.target.substr(0, q);
            if (q != std::string::npos) request.query = request.target.substr(q + 1);
            for (const auto& field : message)
                request.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
            request.body = std::move(message.body());
            {
                std::lock_guard<std::mutex> hold(logMutex);
                // Counted before the answer starts, so WaitForArrivals can see a request that a
                // fault is still delaying or stalling.
                ++arrivals;
            }
            logChanged.notify_all();
            if (!Answer(stream, socket, request, message.keep_alive())) return;
            if (!message.keep_alive()) return;
        }
    }

    // Answers one request; false when the connection must end.
    template <class Stream>
    bool Answer(Stream& stream, tcp::socket& socket, const Request& request, bool keepAlive) {
        LogEntry entry;
        entry.time = std::chrono::steady_clock::now();
        entry.listener = request.listener;
        entry.method = request.method;
        entry.path = request.path;
        entry.range = request.Header("Range");
        entry.cacheControl = request.Header("Cache-Control");
        entry.host = request.Header("Host");

        // At most one fault applies to a request. A delay does nothing but wait here; the request
        // is then answered as usual.
        Fault fault;
        const bool faulty = PickFault(request.listener, request.path, &fault);
        if (faulty && fault.kind == FaultKind::Delay) {
            std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        }
        // These early exits send no regular answer, so they log the request as aborted, with its
        // status left unset, and end the connection.
        if (faulty && fault.kind == FaultKind::Reset) {
            entry.aborted = true;
            ResetSocket(socket);
            Record(std::move(entry));
            return false;
        }
        if (faulty &&
            (fault.kind == FaultKind::GarbageStatus || fault.kind == FaultKind::BadHeader)) {
            const std::string garbage = fault.kind == FaultKind::GarbageStatus
                                            ? "HTTP/1.1 2x0 Garbled\r\n\r\nnot an answer"
                                            : "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nx";
            beast::error_code ec;
            // Written as raw bytes, because the response type would not produce a malformed status
            // line or length.
            net::write(stream, net::buffer(garbage), ec);
            entry.aborted = true;
            Record(std::move(entry));
            return false;
        }

        http::response<http::empty_body> head;
        head.version(11);
        head.keep_alive(keepAlive);
        Body body;
        // `first` is an offset into the object and `count` the length announced for it; the faults
        // further down derive their own values and leave these two as they are.
        uint64_t first = 0, count = 0;  // the part of the body sent
        if (faulty && (fault.kind == FaultKind::Status || fault.kind == FaultKind::NoContent)) {
            head.result(fault.kind == FaultKind::NoContent ? 204 : fault.status);
            for (const auto& [name, value] : fault.headers) head.insert(name, value);
            // A fault with status 503 gets the four-byte body "503\n", while NoContent stays
            // without a body.
            if (fault.kind == FaultKind::Status) {
                body.text = std::to_string(fault.status) + "\n";
                body.size = body.text.size();
                count = body.size;
            }
        } else if (RouteHandler route = FindRoute(request.method, request.path)) {
            // The handler runs on the connection's thread, so handlers for different connections
            // can run at the same time.
            Response response = route(request);
            head.result(response.status);
            for (const auto& [name, value] : response.headers) head.insert(name, value);
            body.text = std::move(response.body);
            body.size = body.text.size();
            count = body.size;
        } else if ((request.method == "GET" || request.method == "HEAD") &&
                   OpenFile(request.path, &body)) {
            head.set(http::field::accept_ranges, "bytes");
            RangeSpec range = ParseRange(entry.range);
            if (faulty && fault.kind == FaultKind::IgnoreRange) range.present = false;
            if (range.present && range.suffix) {
                // For an object of 1000 bytes, "bytes=-200" gives first 800 and last 999. A suffix
                // longer than the object is cut to all of it.
                const uint64_t n = std::min(range.last, body.size);
                range.first = body.size - n;
                range.last = body.size - 1;
                if (n == 0) range.first = body.size;  // empty object: unsatisfiable
            }
            if (!range.present) {
                head.result(200);
                count = body.size;
            } else if (range.first >= body.size) {
                // `count` stays 0, so the answer has no body and gives the object's size in its
                // header alone.
                head.result(416);
                head.set(http::field::content_range, "bytes */" + std::to_string(body.size));
                body.size = 0;
            } else {
                // An end past the object is cut back: "bytes=900-2000" of 1000 bytes sends 100
                // bytes as "bytes 900-999/1000".
                const uint64_t last = std::min(range.last, body.size - 1);
                head.result(206);
                head.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                         std::to_string(last) + "/" +
                                                         std::to_string(body.size));
                first = range.first;
                count = last - range.first + 1;
            }
        } else {
            head.result(404);
            body.text = "not found\n";
            body.size = body.text.size();
            count = body.size;
        }
        if (request.method == "HEAD") {
            // Announces the length a GET would have had, then clears the count so that no body
            // follows.
            head.content_length(count);
            count = 0;
        }

        // What the faults do to the bytes.
        uint64_t sendCount = count;
        // The announced length shrinks too, so the answer is well formed and the connection stays
        // usable, but a Content-Range set above still names the full part.
        if (faulty && fault.kind == FaultKind::ShortBody) sendCount = std::min(count, fault.bytes);
        uint64_t readFirst = first;
        if (faulty && fault.kind == FaultKind::ShiftRange && count) {
            // The header keeps the requested range while the bytes come from elsewhere: range
            // 100-199 with a shift of 16 reads from 116. Clamping keeps the read inside the
            // object, so an answer holding all of it cannot shift.
            const int64_t shifted = static_cast<int64_t>(first) + fault.shift;
            readFirst = static_cast<uint64_t>(
                std::clamp<int64_t>(shifted, 0, static_cast<int64_t>(body.size - count)));
        }
        if (request.method != "HEAD") head.content_length(sendCount);
        entry.status = static_cast<int>(head.result_int());

        uint64_t limit = sendCount;
        // Unlike ShortBody, these two leave the announced length alone, so the client goes on
        // expecting bytes that are not sent.
        if (faulty && fault.kind == FaultKind::CloseAfter) limit = std::min(sendCount, fault.bytes);
        if (faulty && fault.kind == FaultKind::Stall) limit = std::min(sendCount, fault.bytes);
        // A complete answer is logged just before its last bytes go out, so a
        // client that has the whole answer always finds it in the log. An
        // error answer is logged before its header: a client may end the
        // transfer on an error status without reading the body.
        const bool complete = limit == sendCount && !(faulty && fault.kind == FaultKind::Stall);
        constexpr size_t kNotRecorded = ~size_t{0};
        size_t recorded = kNotRecorded;

        beast::error_code ec;
        http::response_serializer<http::empty_body> serializer(head);
        // With no body the sending loop does not run, so this is the last chance to log before the
        // client has the whole answer.
        if (complete && (sendCount == 0 || head.result_int() >= 400)) {
            entry.bytesSent = sendCount;
            recorded = Record(entry);
        }
        http::write_header(stream, serializer, ec);
        if (ec) {
            // A line that is already in the log gets corrected instead of being added a second
            // time.
            if (recorded != kNotRecorded) {
                MarkAborted(recorded, 0);
            } else {
                entry.aborted = true;
                Record(std::move(entry));
            }
            return false;
        }

        // Bodies go out in pieces of 64 KiB, each one read, paced and altered
        // as a fault says; an answer no fault touches in pieces of 1 MiB.
        // Either way the last piece waits until the answer is logged.
        constexpr size_t kPiece = 64 * 1024;
        uint64_t sent = 0;
        bool ok = true;
        const auto start = std::chrono::steady_clock::now();
        std::vector<char> chunk(faulty ? kPiece : 16 * kPiece);
        while (sent < limit && ok && !stopping) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - sent));
            if (faulty && fault.kind == FaultKind::Throttle && fault.rate) {
                // A piece is about a fiftieth of a second's worth, at least one byte: 100000 bytes
                // per second goes out in pieces of 2000.
                n = static_cast<size_t>(std::clamp<uint64_t>(fault.rate / 50, 1, n));
                // Pace so that `sent` bytes take sent / rate seconds.
                const auto due =
                    start + std::chrono::nanoseconds(sent * 1000000000ull / fault.rate);
                std::this_thread::sleep_until(due);
            }
            if (!body.Read(readFirst + sent, chunk.data(), n)) {
                // The header has already gone out, so a failed read cannot become an error status;
                // the connection is cut instead.
                ok = false;
                break;
            }
            if (faulty && fault.kind == FaultKind::Corrupt) {
                const uint64_t at = first + sent;  // object offset of chunk[0]
                // Offsets refer to the object, not the answer, so a range request sees the same
                // damaged bytes as a full one. In a full answer with offset 70000 and length 10,
                // the second piece starts at 65536 and its bytes 4464 to 4473 are inverted.
                const uint64_t from = std::max(at, fault.offset);
                const uint64_t to = std::min(at + n, fault.offset + fault.length);
                for (uint64_t i = from; i < to; ++i)
                    chunk[i - at] = static_cast<char>(~chunk[i - at]);
            }
            if (complete && sent + n == limit && recorded == kNotRecorded) {
                entry.bytesSent = sendCount;
                recorded = Record(entry);
            }
            net::write(stream, net::buffer(chunk.data(), n), ec);
            if (ec)
                ok = false;
            else
                sent += n;
        }
        if (faulty && fault.kind == FaultKind::Stall) {
            // Holds the connection open and silent until the client gives up or the server stops.
            while (!PeerGone(socket)) {
            }
        }
        // The connection can carry another request only if the client got every byte announced;
        // otherwise the next answer would be taken for the rest of this body.
        const bool keep = ok && sent == sendCount;
        if (recorded != kNotRecorded) {
            if (!keep) MarkAborted(recorded, sent);
        } else {
            entry.bytesSent = sent;
            entry.aborted = !keep;
            Record(std::move(entry));
        }
        // Ends the wait of a client that still expects bytes.
        if (!keep) ::shutdown(socket.native_handle(), SHUT_RDWR);
        return keep;
    }
};

// Names compare without regard to case, the first match wins, and a missing header gives the same
// result as an empty one.
std::string Request::Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (EqualNoCase(n, name)) return v;
    }
    return std::string();
}

Server::Server(std::string root) : impl_(std::make_unique<Impl>(std::move(root))) {}

// The threads use the implementation object, so they have to be joined before it is destroyed.
Server::~Server() {
    Stop();
}

void Server::SetTlsIdentity(std::string certPath, std::string keyPath) {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    // The new context is filled completely before it is installed, so a certificate or key that
    // fails to load throws and leaves the earlier identity in place.
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain_file(certPath);
    context->use_private_key_file(keyPath, ssl::context::pem);
    impl_->tlsContext = std::move(context);
    impl_->certPath = std::move(certPath);
    impl_->keyPath = std::move(keyPath);
}

// Returns the listener's position in the list, which stays valid because listeners are not
// removed. Port 0 asks for any free port, which Port then reports.
uint32_t Server::AddListener(uint16_t port, bool tls) {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    if (tls && !impl_->tlsContext) throw std::runtime_error("platform server: no TLS identity");
    auto listener = std::make_unique<Impl::Listener>();
    // Index and TLS flag are set before the acceptor opens, since its thread reads them. If
    // opening throws, nothing has been added to the list.
    listener->index = static_cast<uint32_t>(impl_->listeners.size());
    listener->port = port;
    listener->tls = tls;
    impl_->OpenAcceptor(*listener);
    impl_->listeners.push_back(std::move(listener));
    return impl_->listeners.back()->index;
}

// An unknown listener index throws std::out_of_range, here and in the other calls that take one.
uint16_t Server::Port(uint32_t listener) const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return impl_->listeners.at(listener)->port;
}

uint32_t Server::ListenerCount() const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return static_cast<uint32_t>(impl_->listeners.size());
}

bool Server::IsTls(uint32_t listener) const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return impl_->listeners.at(listener)->tls;
}

std::string Server::BaseUrl(uint32_t listener) const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    const Impl::Listener& l = *impl_->listeners.at(listener);
    return std::string(l.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(l.port);
}

// Refusing closes the listening socket, so new connection attempts fail, while connections already
// open go on being served. Turning it off binds the same port again; repeating the current setting
// does nothing.
void Server::SetRefusing(uint32_t listener, bool refusing) {
    std::unique_lock<std::mutex> hold(impl_->mutex);
    Impl::Listener& l = *impl_->listeners.at(listener);
    if (l.refusing == refusing) return;
    l.refusing = refusing;
    if (refusing)
        impl_->CloseAcceptor(l, hold);
    else
        impl_->OpenAcceptor(l);
}

// An earlier route wins over a later one that also matches, so a specific path has to be added
// before a wildcard that covers it.
void Server::AddRoute(std::string method, std::string path, RouteHandler handler) {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

uint32_t Server::AddFault(Fault fault) {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    FaultEntry entry;
    // Ids count up from 1 and are not reused when a fault is removed.
    entry.id = impl_->nextFaultId++;
    entry.random.seed(fault.seed);
    entry.fault = std::move(fault);
    impl_->faults.push_back(std::move(entry));
    return impl_->faults.back().id;
}

// An id that is not registered is ignored.
void Server::RemoveFault(uint32_t id) {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    std::erase_if(impl_->faults, [id](const FaultEntry& e) { return e.id == id; });
}

void Server::ClearFaults() {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->faults.clear();
}

std::vector<LogEntry> Server::Log() const {
    std::lock_guard<std::mutex> hold(impl_->logMutex);
    return impl_->log;
}

// Counts log lines, so a request still being answered may be missing; ClearLog sets the count back
// to zero.
size_t Server::RequestCount() const {
    std::lock_guard<std::mutex> hold(impl_->logMutex);
    return impl_->log.size();
}

// The arrival count is left alone, so WaitForArrivals goes on counting from the server's creation.
void Server::ClearLog() {
    std::lock_guard<std::mutex> hold(impl_->logMutex);
    impl_->log.clear();
}

bool Server::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return WaitUntil([count](const std::vector<LogEntry>& log) { return log.size() >= count; },
                     timeout);
}

bool Server::WaitForArrivals(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(impl_->logMutex);
    return impl_->logChanged.wait_for(hold, timeout, [&] { return impl_->arrivals >= count; });
}

// `done` runs with the log locked, first at once and again after each change, so it must not call
// Log or another method that takes that lock. The result is false if the timeout passes first.
bool Server::WaitUntil(const std::function<bool(const std::vector<LogEntry>&)>& done,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(impl_->logMutex);
    return impl_->logChanged.wait_for(hold, timeout, [&] { return done(impl_->log); });
}

void Server::Stop() {
    // The exchange lets one call do the work; later ones, such as the destructor's after an
    // explicit Stop, return at once.
    if (!impl_ || impl_->stopping.exchange(true)) return;
    std::unique_lock<std::mutex> hold(impl_->mutex);
    // Listeners go first: once their threads are joined, no connection can be added behind the
    // loop that follows.
    for (auto& l : impl_->listeners) impl_->CloseAcceptor(*l, hold);
    for (auto& c : impl_->connections) ::shutdown(c->fd, SHUT_RDWR);
    // Moved out so that the joins can run without the mutex, which connection threads still need
    // to look up faults and routes.
    std::list<std::unique_ptr<Impl::Connection>> connections = std::move(impl_->connections);
    hold.unlock();
    for (auto& c : connections) c->thread.join();
}

}  // namespace platform_server
