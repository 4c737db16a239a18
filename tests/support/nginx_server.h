#pragma once

// A real HTTP server beside our own for download tests and benchmarks: nginx
// from Debian, started as an unprivileged child process over a test folder on
// a free loopback port (and, with a certificate, HTTPS on a second one), and
// stopped with SIGTERM. On request it logs every answered request to its work
// folder, where Requests() reads them back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace korvalen_testing {

class NginxServer {
public:
    static constexpr const char* kProgram = "/usr/sbin/nginx";

    static bool Available() { return ::access(kProgram, X_OK) == 0; }

    // One answered request of the request log.
    struct LoggedRequest {
        std::string method;
        std::string path;
        std::string range;  // the Range header as sent, "" for none
        int status = 0;
        uint64_t bytesSent = 0;  // body bytes
        bool complete = false;   // the whole answer went out
        std::string scheme;      // "http" or "https"
    };

    // The certificate chain and key (PEM files) of the HTTPS listener.
    struct Tls {
        std::string certPath;
        std::string keyPath;
    };

    // Serves `root` (readable by everyone) with a work folder `work` for its
    // configuration, logs and temporary files; with `logRequests` each
    // answered request is logged (one line, written when its answer ends).
    // With `tls`, HTTPS is served too, on TlsPort().
    NginxServer(const std::string& root, const std::string& work, bool logRequests = false,
                const Tls* tls = nullptr) {
        std::filesystem::create_directories(work);
        // A free port is only known free when it is looked up: another
        // process can take it before nginx binds it, and nginx then gives up
        // and ends. Such a start is tried again on other ports.
        for (int attempt = 1;; ++attempt) {
            if (Start(root, work, logRequests, tls)) return;
            if (attempt == 3)
                throw std::runtime_error("nginx: ended at start three times (its log: " + work +
                                         "/error.log)");
        }
    }
    ~NginxServer() {
        platform::TerminateProcess(child_, false);
        uint32_t code = 0;
        if (platform::WaitForProcess(&child_, 10000, &code) != platform::WaitOutcome::kExited) {
            platform::TerminateProcess(child_, true);
            platform::WaitForProcess(&child_, -1, &code);
        }
        platform::ReleaseProcess(&child_);
    }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    uint16_t Port() const { return port_; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // 0 without HTTPS.
    uint16_t TlsPort() const { return tlsPort_; }
    std::string TlsBaseUrl() const { return "https://localhost:" + std::to_string(tlsPort_); }

    // The requests logged since the start or the last ClearRequests, in the
    // order their answers ended (none unless the server logs requests).
    std::vector<LoggedRequest> Requests() const {
        std::vector<LoggedRequest> out;
        if (requestLog_.empty()) return out;
        std::ifstream in(requestLog_);
        std::string line;
        while (std::getline(in, line)) {
            // method path "range" status bytes completion ("-" for an empty variable)
            std::istringstream fields(line);
            LoggedRequest r;
            std::string range, completion;
            if (!(fields >> r.method >> r.path >> std::quoted(range) >> r.status >> r.bytesSent >>
                  completion))
                continue;
            r.range = range == "-" ? "" : range;
            r.complete = completion == "OK";
            fields >> r.scheme;
            out.push_back(std::move(r));
        }
        return out;
    }
    // Empties the request log (the server appends to it, so it goes on at its start).
    void ClearRequests() {
        std::error_code ec;
        if (!requestLog_.empty()) std::filesystem::resize_file(requestLog_, 0, ec);
    }

private:
    // One start on freshly looked-up ports; false when nginx ended before it
    // listened (a port was taken in between).
    bool Start(const std::string& root, const std::string& work, bool logRequests, const Tls* tls) {
        port_ = FreePort();
        tlsPort_ = 0;
        std::string tlsLines;
        if (tls != nullptr) {
            do tlsPort_ = FreePort();
            while (tlsPort_ == port_);
            tlsLines = "    listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\n" +
                       "    ssl_certificate " + tls->certPath + ";\n" + "    ssl_certificate_key " +
                       tls->keyPath + ";\n";
        }
        if (logRequests) requestLog_ = work + "/requests.log";
        const std::string conf = work + "/nginx.conf", pidFile = work + "/nginx.pid";
        std::ofstream(conf) << "daemon off;\n"
                            << "worker_processes 2;\n"
                            << "pid " << pidFile << ";\n"
                            << "error_log " << work << "/error.log warn;\n"
                            << "events { worker_connections 256; }\n"
                            << "http {\n"
                            << "  log_format requests '$request_method $uri \"$http_range\" "
                               "$status $body_bytes_sent $request_completion $scheme';\n"
                            << "  access_log "
                            << (requestLog_.empty() ? "off" : requestLog_ + " requests") << ";\n"
                            << "  sendfile on;\n"
                            << "  keepalive_requests 100000;\n"
                            << "  client_body_temp_path " << work << "/body;\n"
                            << "  proxy_temp_path " << work << "/proxy;\n"
                            << "  fastcgi_temp_path " << work << "/fastcgi;\n"
                            << "  uwsgi_temp_path " << work << "/uwsgi;\n"
                            << "  scgi_temp_path " << work << "/scgi;\n"
                            << "  server {\n"
                            << "    listen 127.0.0.1:" << port_ << ";\n"
                            << tlsLines << "    root " << root << ";\n"
                            << "  }\n"
                            << "}\n";
        platform::SpawnOptions options;
        options.arguments = {"-p", work, "-c", conf};
        if (::geteuid() == 0) {
            // Never as root: the whole server runs as "nobody", which owns its work folder.
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr) throw std::runtime_error("nginx: no user nobody");
            options.as_user = true;
            options.uid = nobody->pw_uid;
            options.gid = nobody->pw_gid;
            if (::chown(work.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
                throw std::runtime_error("nginx: cannot hand the work folder over");
        }
        std::error_code ec;
        std::filesystem::remove(pidFile, ec);
        if (platform::SpawnProcess(kProgram, options, &child_) != 0)
            throw std::runtime_error("nginx: cannot start");
        return WaitUntilListening(pidFile);
    }
    static uint16_t FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            ::close(fd);
            throw std::runtime_error("nginx: no free port");
        }
        ::close(fd);
        return ntohs(a.sin_port);
    }
    // nginx tells nobody when it listens: wait for its pid file (written
    // once its ports are bound, so a connection cannot reach another
    // process that holds one of them) and a connection, for at most 10 s;
    // false when it ended first (it gives up on a taken port after about
    // 2.5 s of tries).
    bool WaitUntilListening(const std::string& pidFile) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (std::filesystem::exists(pidFile, ec) && Connects()) return true;
            uint32_t code = 0;
            if (platform::WaitForProcess(&child_, 10, &code) == platform::WaitOutcome::kExited) {
                platform::ReleaseProcess(&child_);
                return false;
            }
        }
        throw std::runtime_error("nginx: does not listen");
    }

    bool Connects() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        return up;
    }

    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0;
    std::string requestLog_;
    platform::ChildProcess child_;
};

}  // namespace korvalen_testing
