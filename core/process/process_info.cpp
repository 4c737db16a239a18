#include "core/process/process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/text/stack_buffer.h"
#include "platform/known_folders.h"
#include "platform/system_facts.h"

namespace Korvalen::Process {

namespace {

// Length of `text` cut to at most `limit` bytes without splitting a character.
size_t CutAtCharacter(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Copies at most size - 1 bytes (whole characters) and terminates.
void CopyBounded(char* output, size_t size, const char* text, size_t length) {
    if (!output || size == 0) return;
    const size_t n = CutAtCharacter(text, length, size - 1);
    std::memcpy(output, text, n);
    output[n] = '\0';
}

std::string ReadWholeFile(const char* path) {
    std::string data;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool ReadEntry(const std::vector<platform::ProcessEntry>& entries, size_t& next,
               uint32_t* processId, char* name, size_t nameSize) {
    if (next >= entries.size()) return false;
    const platform::ProcessEntry& entry = entries[next++];
    if (processId) *processId = entry.pid;
    CopyBounded(name, nameSize, entry.name.data(), entry.name.size());
    return true;
}

}  // namespace

bool GetModuleDirectory(char* output, size_t size) {
    if (!output || size == 0) return false;
    const std::string path = platform::ExecutablePath();
    // The path cut to the caller's size, then its folder part.
    Util::StackBuffer<char, 1024> cut(static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size));
    if (!cut.Data()) {
        output[0] = '\0';
        return true;
    }
    CopyBounded(cut.Data(), cut.Size(), path.data(), path.size());
    const char* text = cut.Data();
    const char* last = nullptr;
    for (const char* p = text; *p; ++p)
        if (*p == '/' || *p == '\\') last = p;
    const size_t length = last ? static_cast<size_t>(last - text) + 1 : 0;
    std::memcpy(output, text, length);
    output[length] = '\0';
    return true;
}

Arguments::Arguments() {
    const std::string data = ReadWholeFile("/proc/self/cmdline");
    text.assign(data.begin(), data.end());
    if (!text.empty() && text.back() != '\0') text.push_back('\0');
    // Pointers are taken only once every text is stored, so they stay valid.
    for (size_t i = 0; i < text.size(); i += std::strlen(text.data() + i) + 1)
        values.push_back(text.data() + i);
}

char* GetComputerName(char* output) {
    if (!output) return nullptr;
    char name[1024] = {};
    if (platform::HostName(name, sizeof name) != 0 || name[0] == '\0') {
        std::strcpy(output, "<unknown>");
        return output;
    }
    CopyBounded(output, kComputerNameSize, name, std::strlen(name));
    if (output[0] == '\0') std::strcpy(output, "<unknown>");
    return output;
}

bool FirstProcess(SnapshotHandle& snapshot, uint32_t* processId, char* name, size_t nameSize) {
    snapshot.valid_ = platform::ListProcesses(&snapshot.entries_) == 0;
    snapshot.next_ = 0;
    if (!snapshot.valid_) return false;
    return ReadEntry(snapshot.entries_, snapshot.next_, processId, name, nameSize);
}

bool NextProcess(SnapshotHandle& snapshot, uint32_t* processId, char* name, size_t nameSize) {
    if (!snapshot.valid_) return false;
    return ReadEntry(snapshot.entries_, snapshot.next_, processId, name, nameSize);
}

}  // namespace Korvalen::Process
