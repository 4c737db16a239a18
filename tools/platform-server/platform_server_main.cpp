// platform_server: serves a folder tree over HTTP (and HTTPS) on 127.0.0.1
// until SIGINT or SIGTERM.
//
//   platform_server --root DIR [--listen PORT]... [--tls-listen PORT]...
//                   [--cert PEM --key PEM] [--fault FAULT]...
//                   [--ingest STATUS] [--geo ANSWER] [--versions DIR]
//
// PORT 0 lets the system choose. Each listener prints "listener <index> <url>".
// A FAULT is the kind followed by comma-separated key=value items, e.g.
// "status,path=/prod/*,status=503,first=2,header=Retry-After:7"; kinds: status,
// no-content, ignore-range, shift-range, corrupt, close-after, short-body,
// delay, throttle, stall, reset, garbage-status, bad-header; keys: listener, path, first,
// every, probability, seed, status, header, shift, offset, length, bytes,
// delay, rate.
//
// --ingest answers POST /data with STATUS and prints "ingest <package>.<name>
// <bytes>" for each envelope ("ingest undecodable <bytes>" for another body).
// --geo answers GET /geoip with what ANSWER lists: comma-separated items status=N,
// region=R, country=C, redirects=N (302s before the answer) and zero-byte (a
// zero byte inside the region header), e.g. "region=EU,country=DE".
// --versions serves the version service's tables of every product folder
// under DIR (what make-build writes under OUTPUT/version-service) at
// /<product>/versions and /<product>/cdns; the cdns rows name the plain-HTTP
// listeners as hosts and servers.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/telemetry_routes.h"
#include "tools/platform-server/version_service.h"

namespace {

using platform_server::Fault;
using platform_server::FaultKind;

// Turns one --fault value into a Fault, and writes only the fields that the text names, so the
// others keep the defaults they had on entry. Stops at the first unknown kind, item without '=',
// unknown key or value that is no number where one is needed; `fault` may then be half filled, and
// the caller drops it. Keys are not checked against the kind. A key given twice keeps its last
// value, except header, which adds one entry each time.
bool ParseFault(const std::string& description, Fault* fault) {
    static const std::map<std::string, FaultKind> kKinds = {
        {"status", FaultKind::Status},
        {"no-content", FaultKind::NoContent},
        {"ignore-range", FaultKind::IgnoreRange},
        {"shift-range", FaultKind::ShiftRange},
        {"corrupt", FaultKind::Corrupt},
        {"close-after", FaultKind::CloseAfter},
        {"short-body", FaultKind::ShortBody},
        {"delay", FaultKind::Delay},
        {"throttle", FaultKind::Throttle},
        {"stall", FaultKind::Stall},
        {"reset", FaultKind::Reset},
        {"garbage-status", FaultKind::GarbageStatus},
        {"bad-header", FaultKind::BadHeader},
    };
    // Commas have no escape, so a value cannot hold one: "status,header=A:1,2" leaves an item "2",
    // which fails below for want of a '='.
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = description.find(',', start);
        // For the last item comma is npos, and the count npos - start still reaches past the end,
        // so substr takes the rest. One item is pushed even for an empty description, which is why
        // items[0] below exists.
        items.push_back(description.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const auto kind = kKinds.find(items[0]);
    if (kind == kKinds.end()) return false;
    fault->kind = kind->second;
    for (size_t i = 1; i < items.size(); ++i) {
        // Splits at the first '=', so a value may hold more of them: "path=/a=b" gives the key
        // "path" and the value "/a=b".
        const size_t eq = items[i].find('=');
        if (eq == std::string::npos) return false;
        const std::string key = items[i].substr(0, eq), value = items[i].substr(eq + 1);
        char* end = nullptr;
        // Tried on each value before the key is known; the text keys (path, header, probability)
        // are matched ahead of the !numeric test and ignore the outcome. The whole value has to be
        // consumed: "7" and "-1" count as numbers, "7x" stops at the 'x' and does not.
        const long long number = std::strtoll(value.c_str(), &end, 10);
        const bool numeric = !value.empty() && *end == '\0';
        if (key == "path")
            fault->pathPattern = value;
        else if (key == "header") {
            // The first colon ends the name and nothing is trimmed: "Retry-After:7" becomes
            // {"Retry-After", "7"}, while a space after the colon would become part of the value.
            const size_t colon = value.find(':');
            if (colon == std::string::npos) return false;
            fault->headers.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else if (key == "probability")
            fault->probability = std::strtod(value.c_str(), nullptr);
        else if (!numeric)
            return false;
        else if (key == "listener")
            fault->listener = static_cast<int>(number);
        else if (key == "first")
            fault->firstN = static_cast<uint32_t>(number);
        else if (key == "every")
            fault->every = static_cast<uint32_t>(number);
        else if (key == "seed")
            fault->seed = static_cast<uint64_t>(number);
        else if (key == "status")
            fault->status = static_cast<int>(number);
        else if (key == "shift")
            fault->shift = number;
        else if (key == "offset")
            fault->offset = static_cast<uint64_t>(number);
        else if (key == "length")
            fault->length = static_cast<uint64_t>(number);
        else if (key == "bytes")
            fault->bytes = static_cast<uint64_t>(number);
        else if (key == "delay")
            fault->delayMs = static_cast<uint32_t>(number);
        else if (key == "rate")
            fault->rate = static_cast<uint64_t>(number);
        else
            return false;
    }
    return true;
}

// Fills `answer` from a --geo value in a single pass, without a list of items. Empty items are
// skipped, but an unknown key, a status or redirects without a value, and a zero-byte that is
// given a value all fail.
bool ParseGeo(const std::string& description, platform_server::GeoAnswer* answer) {
    size_t start = 0;
    // The bound is <= so that an empty description or a trailing comma gives one more, empty item,
    // which is accepted.
    while (start <= description.size()) {
        size_t comma = description.find(',', start);
        // Treating the end as a comma is what ends the loop: for "region=EU,country=DE" (20
        // characters) the second item sets comma to 20 and start to 21.
        if (comma == std::string::npos) comma = description.size();
        const std::string item = description.substr(start, comma - start);
        start = comma + 1;
        const size_t eq = item.find('=');
        // Without a '=' eq is npos, so the key is the whole item; that is how the bare word
        // zero-byte is recognised.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "zero-byte" && eq == std::string::npos)
            answer->zeroByte = true;
        else if (key == "region")
            answer->region = value;
        else if (key == "country")
            answer->country = value;
        else if (key == "status" && !value.empty())
            answer->status = std::atoi(value.c_str());
        else if (key == "redirects" && !value.empty())
            answer->redirects = std::atoi(value.c_str());
        else if (!item.empty())
            return false;
    }
    return true;
}

// Answers the exit status for a bad command line, so that main can return the call itself.
int Usage() {
    std::fprintf(stderr,
                 "usage: platform_server --root DIR [--listen PORT]... [--tls-listen PORT]... "
                 "[--cert PEM --key PEM] [--fault FAULT]... [--ingest STATUS] [--geo ANSWER] "
                 "[--versions DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, cert, key, versions;
    // Port and whether it is HTTPS, in command-line order. The listeners open in that order, which
    // decides the index that a fault's listener= refers to.
    std::vector<std::pair<int, bool>> ports;
    std::vector<Fault> faults;
    // 0 means that --ingest was not given. The option refuses 0 and below, so the number serves as
    // its own flag; a word such as "ok" reads as 0 and ends in the usage text.
    int ingestStatus = 0;
    bool geo = false;
    platform_server::GeoAnswer geoAnswer;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so a last argument standing alone is an error whatever it
        // is.
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--root")
            root = value;
        else if (arg == "--listen" || arg == "--tls-listen")
            ports.emplace_back(std::atoi(value.c_str()), arg == "--tls-listen");
        else if (arg == "--cert")
            cert = value;
        else if (arg == "--key")
            key = value;
        else if (arg == "--versions")
            versions = value;
        else if (arg == "--fault") {
            // A new Fault for each option, so nothing carries over from the one before.
            Fault fault;
            if (!ParseFault(value, &fault)) {
                std::fprintf(stderr, "platform_server: bad fault '%s'\n", value.c_str());
                return 2;
            }
            faults.push_back(fault);
        } else if (arg == "--ingest") {
            ingestStatus = std::atoi(value.c_str());
            if (ingestStatus <= 0) return Usage();
        } else if (arg == "--geo") {
            geo = true;
            if (!ParseGeo(value, &geoAnswer)) {
                std::fprintf(stderr, "platform_server: bad geo answer '%s'\n", value.c_str());
                return 2;
            }
        } else
            return Usage();
    }
    if (root.empty()) return Usage();
    // With no port asked for, one plain HTTP listener opens on a port the system chooses.
    if (ports.empty()) ports.emplace_back(0, false);

    // The signals have to be blocked before the Server exists, because a thread takes its mask
    // from the one that creates it. An unblocked SIGINT would end the process by default instead
    // of reaching sigwait; a blocked one that comes during start-up stays pending until sigwait
    // takes it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

    try {
        platform_server::Server server(root);
        if (!cert.empty()) server.SetTlsIdentity(cert, key);
        // Added in command-line order, which matters because the first fault that selects a
        // request is the one that applies.
        for (const Fault& fault : faults) server.AddFault(fault);
        // Declared outside the if so that the route object lives until the end of the try block;
        // it stays null when the option is absent. The same holds for geoRoute and versionService.
        std::unique_ptr<platform_server::IngestRoute> ingest;
        if (ingestStatus)
            ingest = std::make_unique<platform_server::IngestRoute>(
                server, ingestStatus, [](const platform_server::IngestRoute::Received& r) {
                    if (r.decoded)
                        std::printf("ingest %s.%s %zu\n", r.envelope.message_package().c_str(),
                                    r.envelope.message_name().c_str(), r.request.body.size());
                    else
                        std::printf("ingest undecodable %zu\n", r.request.body.size());
                    // Stdout is fully buffered when it is a pipe, so without the flush a program
                    // reading it would not see the line when the request happens.
                    std::fflush(stdout);
                });
        std::unique_ptr<platform_server::GeoRoute> geoRoute;
        if (geo) geoRoute = std::make_unique<platform_server::GeoRoute>(server, geoAnswer);
        std::unique_ptr<platform_server::VersionService> versionService;
        if (!versions.empty()) {
            versionService = std::make_unique<platform_server::VersionService>(server);
            // A folder without tables ends the run here, before a port has been opened.
            if (versionService->LoadProducts(versions) == 0) {
                std::fprintf(stderr, "platform_server: no product tables under '%s'\n",
                             versions.c_str());
                return 1;
            }
        }
        // The listeners come last, so the identity, faults and routes are in place before the
        // first client can connect.
        for (const auto& [port, tls] : ports) {
            const uint32_t index = server.AddListener(static_cast<uint16_t>(port), tls);
            std::printf("listener %u %s\n", index, server.BaseUrl(index).c_str());
        }
        // The main thread sleeps next, so unflushed listener lines would not reach a reader on a
        // pipe, who needs them to learn the chosen ports.
        std::fflush(stdout);
        int signal = 0;
        sigwait(&signals, &signal);
        // Joins the server's threads while the route objects above still exist.
        server.Stop();
    } catch (const std::exception& e) {
        // Reached for instance when a listener cannot open. Failures at run time exit with 1, a
        // bad command line with 2, and a stop by signal with 0.
        std::fprintf(stderr, "platform_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
