#include "bootstrapper/gui/open_in_browser.h"

#include <cstdlib>
#include <vector>

#include "core/process/launch.h"
#include "platform/ascii_case.h"
#include "platform/program_search.h"

namespace Korvalen::URL {
namespace {

// How long the opener may take to answer. One that still runs by then (a
// browser started in the foreground) has taken the address.
constexpr uint32_t kOpenerAnswerMs = 3000;

enum class Scheme { kNone, kWeb, kFile };

Scheme SchemeOf(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos) return Scheme::kNone;
    const std::string scheme = url.substr(0, colon);
    if (platform::AsciiEqualIgnoringCase(scheme, "http") ||
        platform::AsciiEqualIgnoringCase(scheme, "https"))
        return Scheme::kWeb;
    if (platform::AsciiEqualIgnoringCase(scheme, "file") && url.compare(colon, 3, "://") == 0)
        return Scheme::kFile;
    return Scheme::kNone;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Starts the program found under `name` with the one argument and waits for
// its answer: true when it ended with 0 or still runs after the wait.
bool RunOpener(const std::string& name, const std::string& argument) {
    const std::string program = platform::FindProgramInPath(name);
    if (program.empty()) return false;
    Process::LaunchParams params;
    params.arguments = {argument};
    params.wait = 1;
    params.timeout = kOpenerAnswerMs;
    Process::LaunchResult result;
    result.monitor = 1;
    if (!Process::Launch(program.c_str(), params, &result)) return false;
    if (result.result.load() == Process::LaunchResult_TimedOut) return true;
    if (result.status.load() != Process::LaunchStatus_Ended) return true;
    return result.exitCode.load() == 0;
}

// The browsers of $BROWSER (a list separated by ':'), then the system's.
std::vector<std::string> FallbackBrowsers() {
    std::vector<std::string> names;
    if (const char* browser = std::getenv("BROWSER"); browser != nullptr) {
        const std::string list = browser;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) names.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    names.push_back("x-www-browser");
    return names;
}

}  // namespace

bool DecodeFileUrl(const std::string& url, std::string* out) {
    out->clear();
    out->reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            out->push_back(url[i]);
            continue;
        }
        const int high = i + 1 < url.size() ? HexValue(url[i + 1]) : -1;
        const int low = i + 2 < url.size() ? HexValue(url[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

bool OpenInBrowser(const std::string& url) {
    const Scheme scheme = SchemeOf(url);
    if (scheme == Scheme::kNone) return false;
    if (scheme == Scheme::kFile) {
        std::string decoded;
        return DecodeFileUrl(url, &decoded) && RunOpener("xdg-open", decoded);
    }
    if (RunOpener("xdg-open", url)) return true;
    for (const std::string& browser : FallbackBrowsers())
        if (RunOpener(browser, url)) return true;
    return false;
}

}  // namespace Korvalen::URL
