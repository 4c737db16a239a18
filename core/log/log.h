#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

// The logging core: named sources, one Message per line, and the process-wide
// list of sinks that every completed line is handed to.
//
// A line at level L is built only when the source's GetLevel() is not above L;
// TARN_LOG(source, level) << ... is that calling convention. Levels 0..5 are
// written as one letter of "NDIWEF".
namespace tarn::log {

constexpr int kLevelNone = 0;
constexpr int kLevelDebug = 1;
constexpr int kLevelInfo = 2;
constexpr int kLevelWarning = 3;
constexpr int kLevelError = 4;
constexpr int kLevelFatal = 5;

// A named, long-lived log source. The name is not copied.
class Source {
public:
    explicit constexpr Source(const char* name) : name_(name) {}

    const char* GetName() const { return name_; }
    // The threshold level: every source answers 1 (no per-source configuration).
    int GetLevel() const { return 1; }
    int GetDefaultContext() const { return defaultContext_; }

private:
    const char* name_;
    int levelState_ = 0;
    int defaultContext_ = 0;
};

// The program's "Main" source.
Source& GetMainSource();

// One log record.
struct Entry {
    std::string source;
    std::string time;  // UTC, "YYYY-MM-DD HH:MM:SS.uuuuuu"
    int level = 0;
    std::string file;  // empty unless set
    int line = 0;
    std::string message;
    int context = 0;
    std::string thread;  // lower-case hexadecimal thread id, or "{Not-any-thread}"
};

// Builds one line; the destructor completes it and hands it to every sink.
class Message {
public:
    Message(const Source& source, int level);
    Message(const Source& source, int level, const char* file, int line);
    ~Message();

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    template <typename T>
    Message& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }
    Message& operator<<(const char* text) {
        stream_ << (text ? text : "(null)");
        return *this;
    }
    Message& operator<<(char* text) { return *this << static_cast<const char*>(text); }
    Message& operator<<(const int& value) {
        stream_ << value;
        return *this;
    }

private:
    int* contextSlot_;
    Entry entry_;
    std::ostringstream stream_;
};

// Lock interface of the sink list.
class Mutex {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~Mutex() = default;
};

// A non-recursive mutex; Lock throws std::system_error when the mutex fails.
class LogMutex : public Mutex {
public:
    constexpr LogMutex() = default;
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }
    ~LogMutex() override = default;

private:
    std::mutex mutex_;
};

class Sink;

// The registered sinks and the lock that guards them. A sink must not log
// through tarn::log while it handles a line (the lock is not recursive).
class SinkList {
public:
    // Calls Log(entry) on every sink in registration order, under the lock.
    void LogAll(const Entry& entry);

    // Appends a sink (taking ownership) unless that very object is already listed.
    void Add(std::unique_ptr<Sink> sink);
    // Stops and deletes every sink; the list stays, empty.
    void StopAndClear();

private:
    LogMutex mutex_;
    std::vector<std::unique_ptr<Sink>> sinks_;
};

// The sink list, created empty on first use. It is never destroyed, so lines
// completed while the process exits find a valid (possibly empty) list.
SinkList& GetSinkList();

// The calling thread's time-text buffer, freshly filled with the current time
// ("YYYY-MM-DD HH:MM:SS.uuuuuu"), or with the given core-clock time.
const char* GetTimestampText();
const char* GetTimestampText(int64_t time);
// Writes a core-clock time (nanoseconds since 2000-01-01 UTC) as
// "YYYY-MM-DD HH:MM:SS.uuuuuu".
void FormatTime(std::ostream& out, int64_t time);
// The calling thread's context slot.
int* GetThreadSlot();

// Whether Initialize has run (and Shutdown not since).
bool IsInitialized();
// Internal: set by Initialize and cleared by Shutdown.
void SetInitialized(bool on);
// Releases the calling thread's time text, thread text and context slot.
void ReleaseThreadState();

}  // namespace tarn::log

// The calling convention of every program call site: the message is built only
// when the source's level lets the line through.
#define TARN_LOG(source, level)          \
    if ((source).GetLevel() > (level)) { \
    } else                               \
        ::tarn::log::Message((source), (level))
