// Agent.exe, the stand-in: serves the Agent's local API over HTTP on
// 127.0.0.1 and over its named pipes, writes its port into the file ".dat"
// beside itself, and records how it was started and every request it got
// (beside itself, "standin-started.log" and "standin-requests.log"), so that
// tests can drive it and read what the client sent.
//
// Settings (JSON, beside the executable as "standin.json", read at start):
//   "port"               port to listen on; 0 asks the system (default 1120)
//   "port_file_port"     port written into the port file instead of the own one
//   "port_file_delay_ms" the port file is written this much later
//   "pipes"              "both" (default), "with_port", "without_port", "none"
//   "http"               false: no HTTP listener
// and the fault switches of tools/agent/agent_api.h, which can also be changed
// while it runs with "POST /standin/settings".

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/pipe_name.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "tools/agent/agent_api.h"
#include "tools/agent/game_launch.h"
#include "tools/agent/pipe_listener.h"

namespace {

std::string OwnPath() {
    return platform::ExecutablePath();
}

std::string RandomToken() {
    std::random_device rd;
    static const char kHex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 32; ++i) t.push_back(kHex[rd() % 16]);
    return t;
}

std::string ArgumentValue(int argc, char** argv, const std::string& prefix) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
    }
    return "";
}

void WriteAtomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(temp, path);
}

void RecordStart(const std::string& folder, int argc, char** argv) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::ofstream out(folder + "/standin-started.log", std::ios::app);
    out << nlohmann::json{{"pid", platform::CurrentProcessId()}, {"args", args}}.dump() << '\n';
}

standin::ApiRequest FromHttp(const httplib::Request& r) {
    standin::ApiRequest a;
    a.carrier = "http";
    a.method = r.method;
    a.path = r.target.empty() ? r.path : r.target;
    for (const auto& [name, value] : r.headers) {
        // The server library adds the connection's addresses as headers of its own.
        if (name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
            name == "REMOTE_PORT")
            continue;
        a.headers.emplace_back(name, value);
    }
    a.body = r.body;
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = OwnPath();
    const std::string folder = std::filesystem::path(self).parent_path().string();
    RecordStart(folder, argc, argv);

    nlohmann::json settings = nlohmann::json::object();
    if (std::ifstream in(folder + "/standin.json"); in) {
        settings = nlohmann::json::parse(in, nullptr, false);
        if (!settings.is_object()) {
            std::fprintf(stderr, "Agent.exe: standin.json is not a JSON object\n");
            return 2;
        }
    }
    standin::AgentApi api(RandomToken(), ArgumentValue(argc, argv, "--session="),
                          folder + "/standin-requests.log");
    standin::RealInstalls installs(folder);
    api.SetRealInstalls(&installs);
    api.MergeSettings(settings);

    httplib::Server http;
    // A kept-alive connection carries any number of requests, and each reply
    // is sent at once, not held back until the client acknowledges the
    // previous segment.
    http.set_tcp_nodelay(true);
    http.set_keep_alive_max_count(100000);
    auto handler = [&api](const httplib::Request& req, httplib::Response& res) {
        const standin::ApiReply reply = api.Handle(FromHttp(req));
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
        if (api.ShutdownRequested()) api.RequestShutdown();
    };
    // A request without Content-Length has no body: read one only when the
    // request announces it (the server library would otherwise wait for the
    // connection to close).
    auto withBody = [&api](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
        httplib::Request full = req;
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
            reader([&full](const char* data, size_t n) {
                full.body.append(data, n);
                return true;
            });
        }
        const standin::ApiReply reply = api.Handle(FromHttp(full));
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
        if (api.ShutdownRequested()) api.RequestShutdown();
    };
    http.Get(".*", handler);
    http.Post(".*", withBody);
    http.Put(".*", withBody);
    http.Delete(".*", withBody);
    http.Patch(".*", withBody);

    const int wanted = settings.value("port", 1120);
    int port = wanted;
    const bool withHttp = settings.value("http", true);
    if (withHttp) {
        if (wanted == 0) {
            port = http.bind_to_any_port("127.0.0.1");
        } else if (!http.bind_to_port("127.0.0.1", wanted)) {
            port = -1;
        }
        if (port <= 0) {
            std::fprintf(stderr, "Agent.exe: cannot listen on port %d\n", wanted);
            return 3;
        }
    }
    std::thread httpThread;
    if (withHttp) httpThread = std::thread([&http] { http.listen_after_bind(); });

    const std::string pipes = settings.value("pipes", std::string("both"));
    standin::PipeListener withPort(&api), withoutPort(&api);
    if (pipes == "both" || pipes == "with_port")
        withPort.Start(Agent::MakePipeName(self.c_str(), static_cast<uint16_t>(port), true));
    if (pipes == "both" || pipes == "without_port")
        withoutPort.Start(Agent::MakePipeName(self.c_str(), 0, false));

    const std::string portFile = self.substr(0, self.rfind('.')) + ".dat";
    const int delay = settings.value("port_file_delay_ms", 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    int written = settings.value("port_file_port", 0);
    if (written == 0) written = port;
    WriteAtomically(portFile, std::to_string(written));

    api.WaitForShutdown();
    http.stop();
    if (httpThread.joinable()) httpThread.join();
    withPort.Stop();
    withoutPort.Stop();
    standin::WaitForLaunchedPrograms(std::chrono::seconds(5));
    // Connection threads may still be waiting on their clients.
    std::fflush(nullptr);
    std::_Exit(0);
}
