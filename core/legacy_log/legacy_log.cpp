/*
 * Writes stamped lines to log files that stay open in a fixed set of slots. A line takes the lock,
 * which starts the log on first use and grows the channel table, then finds or opens the slot for
 * its file name, writes, flushes and leaves the lock. Everything lives in one heap object guarded
 * by that lock, while an atomic run state and a count of callers inside decide when it may be
 * freed. A background thread enters through the same lock to close files past their limits.
 * Shut-down refuses new callers, ends that thread, waits for the callers inside and only then
 * frees the object.
 */
#include "core/legacy_log/legacy_log.h"

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file/file_system.h"
#include "core/lock/critical_section.h"
#include "core/lock/event.h"
#include "core/module/module_registry.h"
#include "core/process/process_info.h"
#include "core/thread/thread.h"
#include "platform/file_ops.h"

namespace Korvalen::Log {
namespace {

constexpr size_t kHeaderSize = 4096;
constexpr size_t kMaxFileName = 1023;
constexpr size_t kMaxExpanded = 1004;
constexpr size_t kMaxPath = 1024;
constexpr size_t kMinimumChannels = 6;
// The closer wakes at least this often to look at the run state, but goes through the files only
// once kCloserPassMs has gone by.
constexpr uint32_t kCloserSliceMs = 100;
constexpr uint64_t kCloserPassMs = 5001;
constexpr size_t kMessageSize = 1024;
// Channels are constants of the callers; a number beyond this is a mistake, not a table to grow.
constexpr int kMaxChannels = 1024;

// Closing a file clears only the file pointer. The name, path and headerWritten stay, so the same
// name finds its slot again and does not get a second start header.
struct FileSlot {
    std::string name;  // the caller's text; empty: unused
    std::string path;  // resolved
    FILE* file = nullptr;
    int channel = 0;
    uint32_t openedMs = 0;
    uint32_t lastWriteMs = 0;
    bool headerWritten = false;
    bool reopen = false;
};

// Except for the atomic flag and the event, the members that change while the log runs are touched
// with the lock held.
struct LogState {
    int64_t startTime = 0;
    FileSlot slots[kFileSlots];
    std::vector<Channel> channels;
    Lock::CriticalSection lock;
    Lock::Event closerWake;
    Thread::ThreadRecord* closer = nullptr;
    bool closerStarted = false;
    std::atomic<bool> closerFinished{false};
};

// 0 not started, 1 running, -1 shutting down or shut down.
std::atomic<int32_t> g_runState{0};
// Set before the run state becomes 1 and cleared only after the last counted caller has left, so a
// caller that Lock has let in can use it without a null check.
LogState* g_state = nullptr;
// Callers between the run-state check of Lock and their Unlock: shut-down
// frees the state only once none is left.
std::atomic<int32_t> g_writers{0};
// Guards the first use, so two first lines create one state.
std::mutex* StartLock() {
    // A local static is built on the first call, so a line logged during another unit's static
    // initialisation finds a working mutex.
    static std::mutex lock;
    return &lock;
}

// Cut to 32 bits, the value wraps after about 49.7 days. Ages are taken as unsigned differences,
// which stay right across the wrap: now 5 and a last write at 0xFFFFFFFB give 10.
uint32_t NowMs() {
    return static_cast<uint32_t>(Time::MonotonicMilliseconds());
}

// Uses malloc because channel directories are released with free. Null in, or no memory, gives
// null.
char* Duplicate(const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// Needs a table that is not empty, which holds after any successful Lock.
const Channel& Channel0() {
    return g_state->channels[0];
}

// The channel's value, else channel 0's.
template <typename T>
T Pick(const Channel& c, T Channel::*field) {
    // Zero or null counts as unset, so a channel cannot ask for a limit of 0 ms; it gets channel
    // 0's limit instead.
    return c.*field ? c.*field : Channel0().*field;
}

char* ExecutableDirectory() {
    char directory[kMaxPath];
    Process::GetModuleDirectory(directory, sizeof directory);
    for (char* p = directory; *p; ++p)
        if (*p == '\\') *p = '/';
    return Duplicate(directory);
}

// The table only grows, and the defaults are filled in just once, when it is first created.
// Growing may move the entries, so a Channel reference or pointer must not be kept across a Lock
// for a higher channel.
void GrowChannels(size_t count) {
    std::vector<Channel>& table = g_state->channels;
    const bool first = table.empty();
    // The defaults below write to entries 1 to 4, so even Lock(0) must create them.
    if (count < kMinimumChannels && first) count = kMinimumChannels;
    if (table.size() >= count) return;
    table.resize(count);
    if (!first) return;
    Channel& zero = table[0];
    zero.openMode = "a";
    zero.startHeader = BuildStartHeader;
    zero.dateHeader = BuildDateHeader;
    zero.maxOpenMs = 30000;
    zero.maxIdleMs = 15000;
    zero.directory = ExecutableDirectory();
    auto copyOfZero = [&](Channel& c) {
        // The assignment copies the directory pointer too. Each entry needs its own copy, since
        // every directory is freed separately at shut-down and when it is replaced.
        c = zero;
        c.directory = Duplicate(zero.directory);
    };
    copyOfZero(table[1]);
    table[1].maxOpenMs = 1;
    copyOfZero(table[2]);
    table[2].maxOpenMs = 1;
    copyOfZero(table[3]);
    table[3].disabled = true;
    copyOfZero(table[4]);
}

// Harmless on a slot without a file. The share lock is released first, because fileno needs the
// stream still open.
void CloseSlot(FileSlot& slot) {
    if (!slot.file) return;
    platform::UnlockShare(fileno(slot.file));
    std::fclose(slot.file);
    slot.file = nullptr;
}

int CloserThread(void*) {
    uint64_t lastPass = Time::MonotonicMilliseconds();
    LogState* state = g_state;
    while (g_runState.load() > 0) {
        state->closerWake.Wait(kCloserSliceMs);
        if (g_runState.load() <= 0) break;
        const uint64_t now = Time::MonotonicMilliseconds();
        if (now - lastPass < kCloserPassMs) continue;
        lastPass = now;
        // Fails when shut-down began after the check above; the thread then ends without touching
        // the files.
        if (!Lock(0)) break;
        CloseIdleFiles(false);
        Unlock();
    }
    state->closerFinished.store(true);
    return 0;
}

// The slot for the file name: the one that has it, else an unused one, else
// the one idle longest (preferring slots without an open file).
int FindSlot(const char* fileName) {
    FileSlot* slots = g_state->slots;
    // The comparison is on the caller's text, not the resolved path, and ignores the channel: two
    // channels giving the same relative name share one slot and the file opened first.
    for (int i = 0; i < kFileSlots; ++i)
        if (slots[i].name == fileName) return i;
    for (int i = 0; i < kFileSlots; ++i)
        if (slots[i].name.empty()) return i;
    const uint32_t now = NowMs();
    int best = -1;
    for (int i = 0; i < kFileSlots; ++i) {
        if (slots[i].file) continue;
        // The strict comparison keeps the lowest index on a tie. At time 1000, a slot last written
        // at 400 (idle 600) beats one written at 900 (idle 100).
        if (best < 0 || now - slots[i].lastWriteMs > now - slots[best].lastWriteMs) best = i;
    }
    if (best >= 0) return best;
    for (int i = 0; i < kFileSlots; ++i)
        if (best < 0 || now - slots[i].lastWriteMs > now - slots[best].lastWriteMs) best = i;
    // Reached only when all slots have open files. The old name stays in the slot, which is how
    // OpenFile sees that another file takes it over.
    CloseSlot(slots[best]);
    return best;
}

bool EndsWithSlash(const std::string& s) {
    return !s.empty() && s.back() == '/';
}

// The base directory, the file's own directory part and its expanded name.
bool ResolvePath(int channel, const char* fileName, std::string* out) {
    const std::string name =
        platform::SystemPath(std::string(fileName, strnlen(fileName, kMaxFileName)));
    const size_t slash = name.rfind('/');
    const std::string dirPart = slash == std::string::npos ? std::string() : name.substr(0, slash);
    const std::string namePart = slash == std::string::npos ? name : name.substr(slash + 1);

    std::string directory;
    // An absolute directory in the name is used alone; otherwise the channel's folder goes in
    // front.
    if (dirPart.empty() || !File::IsAbsolutePath(dirPart.c_str())) {
        const char* zero = Channel0().directory ? Channel0().directory : "";
        if (channel == 0) {
            directory = zero;
        } else {
            const char* own = g_state->channels[channel].directory;
            if (!own) {
                directory = zero;
            } else if (!File::IsAbsolutePath(own) && File::IsAbsolutePath(zero)) {
                // A relative channel folder is placed inside channel 0's absolute one: with
                // "/var/log" there, "sub" here and the name "Logs/a.log", the file is
                // "/var/log/sub/Logs/a.log".
                directory = std::string(zero);
                if (!EndsWithSlash(directory) && *own) directory += '/';
                directory += own;
            } else {
                directory = own;
            }
        }
        if (!directory.empty() && !EndsWithSlash(directory) && !dirPart.empty()) directory += '/';
    }
    directory += dirPart;
    if (!directory.empty() && !EndsWithSlash(directory)) directory += '/';
    // A failed creation does not matter if the directory is there anyway.
    if (!directory.empty() && !File::CreateDirectory(directory.c_str(), true) &&
        File::GetPathKind(directory.c_str()) != File::kPathDirectory)
        return false;

    Time::CalendarTime start;
    // Names expand with the start time of the log, not the present time, so a file closed and
    // reopened during one run keeps the same path.
    Time::ToCalendar(g_state->startTime, start);
    char expanded[kMaxExpanded + 1];
    Detail::ExpandName(namePart.c_str(), start, expanded, sizeof expanded);
    *out = directory + expanded;
    if (out->size() > kMaxPath) out->resize(kMaxPath);
    return !namePart.empty();
}

// Takes over the builder's buffer and frees it. No builder, or a builder that returns null, means
// no header and is no error.
void WriteHeader(HeaderBuilder builder, FILE* file) {
    if (!builder) return;
    char* text = builder();
    if (!text) return;
    std::fputs(text, file);
    std::free(text);
}

// The format must match the flag: with the time it consumes seven integers and the computer name,
// without it three integers and the name.
char* BuildHeader(const char* format, bool withTime, int64_t time) {
    auto* text = static_cast<char*>(std::malloc(kHeaderSize));
    if (!text) return nullptr;
    Time::CalendarTime t;
    Time::ToCalendar(time, t);
    char computer[Process::kComputerNameSize];
    Process::GetComputerName(computer);
    if (withTime) {
        std::snprintf(text, kHeaderSize, format, t.year, t.month, t.day, t.hour, t.minute, t.second,
                      t.nanoseconds / 100000, computer);
    } else {
        std::snprintf(text, kHeaderSize, format, t.year, t.month, t.day, computer);
    }
    return text;
}

void Start() {
    std::lock_guard<std::mutex> hold(*StartLock());
    // A second caller that waited for the mutex finds the state already made. The value -1 also
    // returns here, so a log that was shut down is not started again.
    if (g_runState.load() != 0) return;
    g_state = new LogState();
    g_state->startTime = Time::Now();
    // Must come before the thread is created: the closer's loop runs only while this is above 0
    // and would otherwise end at once.
    g_runState.store(1);
    // Without the closer thread the files stay open until evicted or shut down.
    g_state->closerStarted = Thread::Create(CloserThread, nullptr, &g_state->closer, "", 65536);
}

Using::ModuleUse g_moduleUse("Korvalen::Log", &Shutdown, {"Korvalen::Time"});

}  // namespace

namespace Detail {

void FormatTimePrefix(const Time::CalendarTime& t, char out[16]) {
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%04d ", t.hour, t.minute, t.second,
                  t.nanoseconds / 100000);
    // A normal prefix has 14 characters. Fields wider than expected are cut at 15, leaving the
    // last byte of out for the terminator.
    const size_t n = std::strlen(text) < 15 ? std::strlen(text) : 15;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

size_t ExpandName(const char* name, const Time::CalendarTime& start, char* out, size_t size) {
    // size must be at least 1, as size - 1 would wrap at 0.
    const size_t limit = size - 1 < kMaxExpanded ? size - 1 : kMaxExpanded;
    std::string text;
    for (const char* p = name; *p && text.size() < limit; ++p) {
        if (*p != '%') {
            text.push_back(*p);
            continue;
        }
        const char code = *++p;
        // A single '%' at the end of the name stops here, before the loop's increment could step
        // past the terminator.
        if (!code) break;
        // Stays empty for an unknown code, which is how such a pair vanishes from the name.
        char piece[32] = "";
        if (code == 'T') {
            std::snprintf(piece, sizeof piece, "%02d%02d%02d-%02d%02d%02d", start.year % 100,
                          start.month, start.day, start.hour, start.minute, start.second);
        } else if (code == 'Y') {
            std::snprintf(piece, sizeof piece, "%02d%02d%02d", start.year % 100, start.month,
                          start.day);
        } else if (code == '%') {
            piece[0] = '%';
            piece[1] = '\0';
        }
        text += piece;
    }
    // The loop checks the length only before each character, so an expansion can overshoot: 1000
    // characters followed by "%T" make 1013 and are cut to 1004.
    if (text.size() > limit) text.resize(limit);
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return text.size();
}

}  // namespace Detail

bool Lock(int channel) {
    // Checked first, so a bad channel number neither starts the log nor grows the table.
    if (channel < 0 || channel >= kMaxChannels) return false;
    if (g_runState.load() == 0) Start();
    // Counted before the state is looked at: shut-down waits for every caller
    // counted before it refused new ones.
    g_writers.fetch_add(1);
    if (g_runState.load() < 0) {
        g_writers.fetch_sub(1);
        return false;
    }
    g_state->lock.Enter();
    GrowChannels(static_cast<size_t>(channel) + 1);
    return true;
}

void Unlock() {
    // The lock is left before the count drops. At a count of zero shut-down may free the state,
    // and the lock is part of it.
    if (g_state) g_state->lock.Leave();
    g_writers.fetch_sub(1);
}

bool Printf(int channel, const char* fileName, const char* format, ...) {
    if (!Lock(channel)) return false;
    // A line dropped because its channel or channel 0 is disabled still counts as taken, and the
    // result is true.
    if (!g_state->channels[channel].disabled && !Channel0().disabled && fileName && format) {
        va_list arguments;
        va_start(arguments, format);
        WriteV(channel, fileName, format, arguments);
        va_end(arguments);
    }
    Unlock();
    return true;
}

void WriteV(int channel, const char* fileName, const char* format, va_list arguments) {
    if (channel == 4) {
        // The message callback's channel: no callback is registered, so the line goes.
        char message[kMessageSize];
        std::vsnprintf(message, sizeof message, format, arguments);
        return;
    }
    FILE* file = nullptr;
    int slot = -1;
    if (!OpenFile(channel, fileName, &file, &slot)) return;
    const Channel& c = g_state->channels[channel];
    // Either flag suppresses the stamp, so a channel cannot bring it back once channel 0 has
    // turned it off.
    if (!c.noTimePrefix && !Channel0().noTimePrefix) {
        Time::CalendarTime now;
        Time::ToCalendar(Time::Now(), now);
        char prefix[16];
        Detail::FormatTimePrefix(now, prefix);
        std::fputs(prefix, file);
    }
    std::vfprintf(file, format, arguments);
    // Hands the line to the system at once, so a reader sees it while the file is still open here.
    std::fflush(file);
    g_state->slots[slot].lastWriteMs = NowMs();
}

bool OpenFile(int channel, const char* fileName, FILE** file, int* slotIndex) {
    *file = nullptr;
    if (!fileName || !*fileName) return false;
    const int index = FindSlot(fileName);
    FileSlot& slot = g_state->slots[index];
    *slotIndex = index;
    if (slot.file && !slot.reopen && slot.name == fileName) {
        *file = slot.file;
        return true;
    }
    if (slot.file) CloseSlot(slot);
    slot.reopen = false;

    std::string path;
    if (!ResolvePath(channel, fileName, &path)) return false;
    // A slot taken over for another file starts that file with its own header.
    if (slot.name != fileName) slot.headerWritten = false;
    // Set before the file is opened. If the open fails, the slot keeps the name without a file,
    // and the next line for it tries again in the same slot.
    slot.name = fileName;
    slot.path = path;
    slot.channel = channel;
    slot.openedMs = slot.lastWriteMs = NowMs();

    const Channel& c = g_state->channels[channel];
    const char* mode = Pick(c, &Channel::openMode);
    if (!mode) mode = "a";
    struct stat st;
    // Must be asked before fopen, which creates a missing file in append mode. Modes not starting
    // with 'a' always count as new.
    const bool existed = mode[0] == 'a' && ::stat(path.c_str(), &st) == 0;

    // Closed on exec: a program started meanwhile must not inherit the log's files.
    const std::string closeOnExecMode = std::string(mode) + 'e';
    FILE* opened = std::fopen(path.c_str(), closeOnExecMode.c_str());
    if (!opened) return false;
    // Others may read the file while it is open here, but not write it.
    if (platform::LockShare(fileno(opened), platform::ShareLock::kExclusive) != 0) {
        std::fclose(opened);
        return false;
    }
    slot.file = opened;
    // The first successful open for a name in this slot writes the start header. A later reopen
    // adds nothing if the file was still there, and the date header if it had been removed or the
    // mode is not an append.
    if (!slot.headerWritten) {
        WriteHeader(Pick(c, &Channel::startHeader), opened);
        slot.headerWritten = true;
    } else if (!existed) {
        WriteHeader(Pick(c, &Channel::dateHeader), opened);
    }
    *file = opened;
    return true;
}

void CloseIdleFiles(bool all) {
    if (!g_state) return;
    const uint32_t now = NowMs();
    for (FileSlot& slot : g_state->slots) {
        if (!slot.file) continue;
        // The limits are those of the channel that opened the file, even if other channels have
        // written to it since.
        const Channel& c = g_state->channels[slot.channel];
        const uint32_t maxOpen = Pick(c, &Channel::maxOpenMs);
        const uint32_t maxIdle = Pick(c, &Channel::maxIdleMs);
        // The limits must be exceeded, not just reached: with a limit of 1 ms a file is closed
        // from an age of 2 ms on.
        if (all || now - slot.openedMs > maxOpen || now - slot.lastWriteMs > maxIdle)
            CloseSlot(slot);
    }
}

// The pointer leads into the table and is good only until the table grows.
Channel* GetChannel(int index) {
    if (!g_state || index < 0 || static_cast<size_t>(index) >= g_state->channels.size())
        return nullptr;
    return &g_state->channels[index];
}

// A null directory clears the channel's own folder, so that channel 0's applies again. Files
// already open stay where they are; the new folder counts from the next open.
bool SetChannelDirectory(int channel, const char* directory) {
    if (!Lock(channel)) return false;
    Channel& c = g_state->channels[channel];
    std::free(c.directory);
    c.directory = Duplicate(directory);
    Unlock();
    return true;
}

// The text belongs to the slot and changes when the slot is opened for another file. It remains
// after the file is closed, so a path does not mean an open file.
const char* GetSlotPath(int slot) {
    if (!g_state || slot < 0 || slot >= kFileSlots) return "";
    return g_state->slots[slot].path.c_str();
}

bool IsSlotOpen(int slot) {
    return g_state && slot >= 0 && slot < kFileSlots && g_state->slots[slot].file;
}

void Shutdown() {
    int32_t running = 1;
    // The exchange succeeds for one caller only, so the state is freed once; a repeated call takes
    // the early return.
    if (!g_runState.compare_exchange_strong(running, -1)) {
        g_runState.store(-1);  // never started: nothing to free, later lines refused
        return;
    }
    LogState* state = g_state;
    if (state->closerStarted) {
        // Ends the closer's wait now instead of at the end of its time slice.
        state->closerWake.Set();
        if (!state->closerFinished.load()) Thread::Join(state->closer);
        Thread::Release(state->closer);
    }
    // Writers still inside finish their lines first; later ones are refused.
    while (g_writers.load() != 0) std::this_thread::yield();
    // No lock is needed here: the closer has ended, the count is zero and new callers are turned
    // away.
    for (FileSlot& slot : state->slots) CloseSlot(slot);
    for (Channel& c : state->channels) std::free(c.directory);
    g_state = nullptr;
    delete state;
}

char* BuildStartHeader() {
    return BuildHeader(
        "\n#-----------------------------------------------------------\n# System started at "
        "%04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: "
        "%s\n#-----------------------------------------------------------\n",
        true, g_state ? g_state->startTime : Time::Now());
}

char* BuildDateHeader() {
    return BuildHeader(
        "\n#-----------------------------------------------------------\n# "
        "%04d-%02d-%02d\n# system: "
        "%s\n#-----------------------------------------------------------\n",
        false, Time::Now());
}

}  // namespace Korvalen::Log
