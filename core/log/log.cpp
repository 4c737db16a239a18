/*
 * Turns a logged line into an Entry and hands it to the registered sinks. A Message fills in
 * thread, source, time and level when it is built, collects text while it lives, and passes the
 * result to the process-wide SinkList from its destructor. The time and thread texts are formatted
 * in thread-local buffers, and the sinks' Log runs on the logging thread under the list's lock.
 */
#include "core/log/log.h"

#include <cstdio>
#include <cstring>
#include <iomanip>

#include "core/log/sinks.h"
#include "core/time/time.h"
#include "platform/thread_id.h"

namespace tarn::log {

namespace {

// Per-thread state. Plain thread-local storage without a destructor, so that a
// line logged while a thread ends (from another thread-local destructor) still
// finds valid buffers; nothing is allocated, so nothing is left behind.
struct ThreadState {
    int context;
    char timeText[27];    // 26 characters and a NUL
    char threadText[65];  // up to 64 characters and a NUL
};

constinit thread_local ThreadState t_state{};

std::atomic<bool> g_initialized{false};

// Serialises the creation of the sink list; constant-initialised, so it exists
// before the first line of any thread.
constinit LogMutex g_creationLock;
std::atomic<SinkList*> g_sinkList{nullptr};

const char* ThreadText() {
    // Id 0 gets the fixed text; 6700, for example, becomes "1a2c".
    const uint32_t id = platform::CurrentThreadId();
    if (id != 0)
        std::snprintf(t_state.threadText, sizeof t_state.threadText, "%x", id);
    else
        std::snprintf(t_state.threadText, sizeof t_state.threadText, "%s", "{Not-any-thread}");
    return t_state.threadText;
}

}  // namespace

Source& GetMainSource() {
    static Source main("Main");
    return main;
}

bool IsInitialized() {
    return g_initialized.load(std::memory_order_acquire);
}
void SetInitialized(bool on) {
    // Pairs with the acquire load in IsInitialized: a thread that reads true also sees what was
    // written before this store.
    g_initialized.store(on, std::memory_order_release);
}

int* GetThreadSlot() {
    return &t_state.context;
}

void ReleaseThreadState() {
    t_state = ThreadState{};
}

void FormatTime(std::ostream& out, int64_t time) {
    Korvalen::Time::CalendarTime cal;
    Korvalen::Time::ToCalendar(time, cal);
    // The fill stays set on a stream, so the caller's is saved and put back; the width lasts for
    // one field and is set again for each number.
    const char fill = out.fill('0');
    out << std::setw(4) << cal.year << '-' << std::setw(2) << cal.month << '-' << std::setw(2)
        << cal.day << ' ' << std::setw(2) << cal.hour << ':' << std::setw(2) << cal.minute << ':'
        << std::setw(2) << cal.second << '.' << std::setw(6) << cal.nanoseconds / 1000;
    out.fill(fill);
}

const char* GetTimestampText() {
    return GetTimestampText(Korvalen::Time::Now());
}

const char* GetTimestampText(int64_t time) {
    Korvalen::Time::CalendarTime cal;
    Korvalen::Time::ToCalendar(time, cal);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", cal.year, cal.month,
                  cal.day, cal.hour, cal.minute, cal.second, cal.nanoseconds / 1000);
    std::memcpy(t_state.timeText, text, 26);
    t_state.timeText[26] = '\0';
    return t_state.timeText;
}

SinkList& GetSinkList() {
    // The acquire load pairs with the release store below, so a non-null pointer leads to a fully
    // built list without locking. The second look under the lock keeps two first callers from
    // creating two lists.
    SinkList* list = g_sinkList.load(std::memory_order_acquire);
    if (list) return *list;
    g_creationLock.Lock();
    list = g_sinkList.load(std::memory_order_relaxed);
    if (!list) {
        list = new SinkList();
        g_sinkList.store(list, std::memory_order_release);
    }
    g_creationLock.Unlock();
    return *list;
}

void SinkList::LogAll(const Entry& entry) {
    mutex_.Lock();
    // Unlocks on leaving the function, also when a sink throws; a lock left held would block the
    // next logged line.
    struct Unlock {
        LogMutex& m;
        ~Unlock() { m.Unlock(); }
    } unlock{mutex_};
    for (auto& sink : sinks_) sink->Log(entry);
}

void SinkList::Add(std::unique_ptr<Sink> sink) {
    mutex_.Lock();
    bool listed = false;
    for (auto& s : sinks_) listed = listed || s.get() == sink.get();
    if (!listed) sinks_.push_back(std::move(sink));
    mutex_.Unlock();
}

void SinkList::StopAndClear() {
    mutex_.Lock();
    for (auto& sink : sinks_) {
        // Stopped while the object is still whole, because a ThreadedSink's writer calls the
        // virtual Write until its queue is drained.
        sink->Stop();
        sink.reset();
    }
    sinks_.clear();
    mutex_.Unlock();
}

// The slot is chosen once, so the destructor writes back where this constructor read, even if
// IsInitialized changes meanwhile.
Message::Message(const Source& source, int level)
    : contextSlot_(IsInitialized() ? GetThreadSlot() : nullptr) {
    entry_.thread = ThreadText();
    entry_.source = source.GetName() ? source.GetName() : "";
    entry_.time = GetTimestampText();
    entry_.level = level;
    entry_.context = contextSlot_ ? *contextSlot_ : source.GetDefaultContext();
}

Message::Message(const Source& source, int level, const char* file, int line)
    : Message(source, level) {
    entry_.file = file ? file : "";
    entry_.line = line;
}

Message::~Message() {
    entry_.message = stream_.str();
    GetSinkList().LogAll(entry_);
    if (contextSlot_) *contextSlot_ = entry_.context;
}

}  // namespace tarn::log
