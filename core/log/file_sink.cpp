#include "core/log/file_sink.h"

#include "core/crash/minidump_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

namespace tarn::log {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSameSecondRuns = 1000;
constexpr size_t kKeptPerPrefix = 15;
constexpr int64_t kTicksPerSecond = 10'000'000;  // 100-ns units
constexpr int64_t kMaxAgeTicks = 2 * 604'800 * kTicksPerSecond;

std::mutex g_pathLock;
std::string g_logFilePath;

// Inserts `suffix` before the last "." of the file-name part, or appends it.
std::string WithSuffix(const std::string& path, const std::string& suffix) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

// Creates the file exclusively under the given path, or the first free
// numbered variant of it. Answers the path to open; when creation fails for
// another reason than an existing file, the path itself (opening it fails too).
std::string ReserveNewFile(const std::string& path) {
    for (int n = 0; n <= kMaxSameSecondRuns; ++n) {
        const std::string candidate = n == 0 ? path : WithSuffix(path, "-" + std::to_string(n));
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return candidate;
    }
    return path;
}

bool EndsWithLogExtension(const std::string& name) {
    if (name.size() < 4) return false;
    const char* ext = name.c_str() + name.size() - 4;
    return ext[0] == '.' && std::tolower(static_cast<unsigned char>(ext[1])) == 'l' &&
           std::tolower(static_cast<unsigned char>(ext[2])) == 'o' &&
           std::tolower(static_cast<unsigned char>(ext[3])) == 'g';
}

bool StartsWithNoCase(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

struct LogFile {
    int64_t written;  // 100-ns units since 1970
    std::string name;
};

}  // namespace

FileSink::FileSink(const std::string& path) {
    file_.open(path, std::ios::out | std::ios::trunc);
    if (!file_.is_open()) {
        try {
            file_.clear();
            file_.open(path, std::ios::out | std::ios::trunc);
        } catch (...) {
        }
    }
    if (file_.is_open())
        inner_ = std::make_unique<StreamSink>(&file_);
    else
        inner_ = std::make_unique<NullSink>();
}

FileSink::~FileSink() {
    inner_->Flush();
    inner_.reset();
    file_.close();
}

std::string MakeTimestampedFileName(const std::string& path, std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return path + "-" + stamp;
    return path.substr(0, dot) + "-" + stamp + path.substr(dot);
}

std::string MakeTimestampedFileName(const std::string& path) {
    return MakeTimestampedFileName(path, std::time(nullptr));
}

std::string GetLogFilePath() {
    std::lock_guard<std::mutex> lock(g_pathLock);
    return g_logFilePath;
}

void Initialize(const std::string& directory, const std::string& fileName) {
    SetInitialized(true);
    std::string path = (fs::path(directory) / fileName).string();
    path = ReserveNewFile(MakeTimestampedFileName(path));
    auto sink = std::make_unique<FileSink>(path);
    {
        std::lock_guard<std::mutex> lock(g_pathLock);
        g_logFilePath = path;
    }
    sink->Start();
    GetSinkList().Add(std::move(sink));
    // A crash report started from now on carries this run's log.
    Korvalen::Debug::AddCrashAttachment(path);
}

void Shutdown() {
    if (IsInitialized()) {
        SetInitialized(false);
        GetSinkList().StopAndClear();
    }
    ReleaseThreadState();
}

void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& prefixes) {
    try {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
        const int64_t limit = now - kMaxAgeTicks;

        std::vector<std::vector<LogFile>> kept(prefixes.size());
        std::vector<std::string> removals;
        std::error_code ec;
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!EndsWithLogExtension(name)) continue;
            size_t prefix = 0;
            while (prefix < prefixes.size() && !StartsWithNoCase(name, prefixes[prefix])) ++prefix;
            if (prefix == prefixes.size()) continue;
            std::error_code fileEc;
            // Only files: a folder that happens to be named like a log is not a log.
            if (!it->is_regular_file(fileEc) || fileEc) continue;
            const auto time = it->last_write_time(fileEc);
            if (fileEc) continue;
            const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::file_clock::to_sys(time).time_since_epoch())
                                        .count();
            const int64_t written = seconds * kTicksPerSecond;
            if (written >= limit)
                kept[prefix].push_back({written, name});
            else
                removals.push_back(name);
        }

        for (auto& files : kept) {
            if (files.size() <= kKeptPerPrefix) continue;
            std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
                return a.written != b.written ? a.written < b.written : a.name < b.name;
            });
            for (size_t i = 0; i + kKeptPerPrefix < files.size(); ++i)
                removals.push_back(files[i].name);
        }

        for (const std::string& name : removals) {
            TARN_LOG(GetMainSource(), kLevelDebug) << "Removing old/extra log file: " << name;
            std::error_code removeEc;
            fs::remove(fs::path(directory) / name, removeEc);
        }
    } catch (...) {
    }
}

}  // namespace tarn::log
