#include "platform/minidump.h"

#include <cpuid.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crash_signals.h"
#include "platform/system_facts.h"

namespace platform::minidump {
namespace {

struct Location {
    uint32_t size;
    uint32_t rva;
};

// Places pieces of the file one after the other and writes them at their
// offsets; the first failing write makes the whole dump fail.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}

    uint32_t Reserve(uint32_t size) {
        const uint32_t rva = next_;
        next_ += (size + 7u) & ~7u;  // keep every piece 8-byte aligned
        return rva;
    }
    void At(uint32_t rva, const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        off_t offset = rva;
        while (ok_ && size > 0) {
            const ssize_t n = ::pwrite(fd_, p, size, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok_ = false;
                break;
            }
            p += n;
            offset += n;
            size -= static_cast<size_t>(n);
        }
    }
    template <typename T>
    void At(uint32_t rva, const T& value) {
        At(rva, &value, sizeof value);
    }
    // A placed copy of `size` bytes of this process's memory.
    Location Memory(uint64_t start, uint32_t size) {
        const uint32_t rva = Reserve(size);
        char chunk[4096];
        for (uint32_t done = 0; done < size;) {
            const uint32_t n = size - done < sizeof chunk ? size - done : sizeof chunk;
            if (!ReadProcessMemory(start + done, chunk, n)) std::memset(chunk, 0, n);
            At(rva + done, chunk, n);
            done += n;
        }
        return {size, rva};
    }
    // A placed MINIDUMP_STRING: byte length, UTF-16 text, terminator.
    uint32_t String(const char* utf8) {
        char16_t units[1024];
        size_t count = 0;
        const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8 ? utf8 : "");
        while (*s && count + 2 < sizeof units / sizeof units[0]) {
            uint32_t cp = 0xFFFD;
            int extra = 0;
            if (*s < 0x80) {
                cp = *s;
            } else if ((*s & 0xE0) == 0xC0) {
                cp = *s & 0x1F;
                extra = 1;
            } else if ((*s & 0xF0) == 0xE0) {
                cp = *s & 0x0F;
                extra = 2;
            } else if ((*s & 0xF8) == 0xF0) {
                cp = *s & 0x07;
                extra = 3;
            }
            ++s;
            for (int i = 0; i < extra; ++i, ++s) {
                if ((*s & 0xC0) != 0x80) {
                    cp = 0xFFFD;
                    break;
                }
                cp = (cp << 6) | (*s & 0x3F);
            }
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                cp -= 0x10000;
                units[count++] = static_cast<char16_t>(0xD800 + (cp >> 10));
                units[count++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                units[count++] = static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp);
            }
        }
        units[count] = 0;
        const uint32_t bytes = static_cast<uint32_t>(count * 2);
        const uint32_t rva = Reserve(4 + bytes + 2);
        At(rva, bytes);
        At(rva + 4, units, bytes + 2);
        return rva;
    }
    bool ok() const { return ok_; }

private:
    int fd_;
    uint32_t next_ = 0;
    bool ok_ = true;
};

#pragma pack(push, 4)
struct Header {
    uint32_t signature;
    uint32_t version;
    uint32_t streamCount;
    uint32_t directoryRva;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    uint64_t flags;
};
struct DirectoryEntry {
    uint32_t type;
    Location location;
};
struct MemoryDescriptor {
    uint64_t start;
    Location memory;
};
struct ThreadRecord {
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MemoryDescriptor stack;
    Location context;
};
struct ModuleRecord {
    uint64_t base;
    uint32_t size;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    uint32_t nameRva;
    uint32_t versionInfo[13];
    Location cvRecord;
    Location miscRecord;
    uint64_t reserved0;
    uint64_t reserved1;
};
struct ExceptionRecord {
    uint32_t threadId;
    uint32_t alignment;
    uint32_t code;
    uint32_t flags;
    uint64_t record;
    uint64_t address;
    uint32_t parameterCount;
    uint32_t unusedAlignment;
    uint64_t parameters[15];
    Location context;
};
struct SystemInfoRecord {
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t processorCount;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved2;
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedFeatures;
};
#pragma pack(pop)
static_assert(sizeof(Header) == 32);
static_assert(sizeof(DirectoryEntry) == 12);
static_assert(sizeof(ThreadRecord) == 48);
static_assert(sizeof(ModuleRecord) == 108);
static_assert(sizeof(ExceptionRecord) == 168);
static_assert(sizeof(SystemInfoRecord) == 56);

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kCodeViewBuildId = 0x4c457042;  // "BpEL": a CodeView record holding a build id

uint32_t ParseVersionPart(const char** p) {
    uint32_t v = 0;
    while (**p >= '0' && **p <= '9') v = v * 10 + static_cast<uint32_t>(*(*p)++ - '0');
    if (**p == '.') ++*p;
    return v;
}

Location WriteSystemInfo(Writer& w) {
    SystemInfoRecord info{};
    info.processorArchitecture = kArchitectureAmd64;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        info.vendorId[0] = ebx;
        info.vendorId[1] = edx;
        info.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        info.versionInformation = eax;
        info.featureInformation = edx;
        uint32_t family = (eax >> 8) & 0xF;
        uint32_t model = (eax >> 4) & 0xF;
        if (family == 0xF) family += (eax >> 20) & 0xFF;
        if (family == 0x6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
        info.processorLevel = static_cast<uint16_t>(family);
        info.processorRevision = static_cast<uint16_t>((model << 8) | (eax & 0xF));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) info.amdExtendedFeatures = edx;
    const uint32_t processors = OnlineProcessorCount();
    info.processorCount = static_cast<uint8_t>(processors > 255 ? 255 : processors);
    info.productType = 1;
    info.platformId = kPlatformLinux;
    struct utsname names {};
    char description[4 * sizeof names.release] = "";
    if (::uname(&names) == 0) {
        const char* p = names.release;
        info.majorVersion = ParseVersionPart(&p);
        info.minorVersion = ParseVersionPart(&p);
        info.buildNumber = ParseVersionPart(&p);
        std::snprintf(description, sizeof description, "%s %s %s %s", names.sysname, names.release,
                      names.version, names.machine);
    }
    info.csdVersionRva = w.String(description);
    const uint32_t rva = w.Reserve(sizeof info);
    w.At(rva, info);
    return {sizeof info, rva};
}

}  // namespace

bool Write(int fd, const Content& c) {
    Writer w(fd);
    const uint32_t headerRva = w.Reserve(sizeof(Header));
    const uint32_t streamCount =
        4 + (c.exception ? 1u : 0u) + static_cast<uint32_t>(c.userStreamCount);
    const uint32_t directoryRva = w.Reserve(streamCount * sizeof(DirectoryEntry));
    uint32_t entry = 0;
    auto addStream = [&](uint32_t type, Location location) {
        w.At(directoryRva + entry++ * sizeof(DirectoryEntry), DirectoryEntry{type, location});
    };

    addStream(kSystemInfoStream, WriteSystemInfo(w));

    // Threads, with their contexts and stacks; the stacks also go into the
    // memory list, where readers look up stack memory.
    const uint32_t threadsSize = static_cast<uint32_t>(4 + c.threadCount * sizeof(ThreadRecord));
    const uint32_t threadsRva = w.Reserve(threadsSize);
    w.At(threadsRva, static_cast<uint32_t>(c.threadCount));
    const size_t rangeCount = c.threadCount + c.memoryCount;
    const uint32_t memorySize = static_cast<uint32_t>(4 + rangeCount * sizeof(MemoryDescriptor));
    const uint32_t memoryRva = w.Reserve(memorySize);
    w.At(memoryRva, static_cast<uint32_t>(rangeCount));
    for (size_t i = 0; i < c.threadCount; ++i) {
        const Thread& t = c.threads[i];
        ThreadRecord record{};
        record.threadId = t.threadId;
        record.stack.start = t.stack.start;
        record.stack.memory = w.Memory(t.stack.start, t.stack.size);
        record.context = {sizeof(Context), w.Reserve(sizeof(Context))};
        w.At(record.context.rva, t.context);
        w.At(static_cast<uint32_t>(threadsRva + 4 + i * sizeof(ThreadRecord)), record);
        w.At(static_cast<uint32_t>(memoryRva + 4 + i * sizeof(MemoryDescriptor)), record.stack);
    }
    for (size_t i = 0; i < c.memoryCount; ++i) {
        MemoryDescriptor d{c.memory[i].start, w.Memory(c.memory[i].start, c.memory[i].size)};
        w.At(static_cast<uint32_t>(memoryRva + 4 + (c.threadCount + i) * sizeof d), d);
    }
    addStream(kThreadListStream, {threadsSize, threadsRva});

    const uint32_t modulesSize = static_cast<uint32_t>(4 + c.moduleCount * sizeof(ModuleRecord));
    const uint32_t modulesRva = w.Reserve(modulesSize);
    w.At(modulesRva, static_cast<uint32_t>(c.moduleCount));
    for (size_t i = 0; i < c.moduleCount; ++i) {
        const Module& m = c.modules[i];
        ModuleRecord record{};
        record.base = m.base;
        record.size = m.size;
        record.nameRva = w.String(m.path);
        if (m.buildId && m.buildIdSize > 0) {
            const uint32_t size = static_cast<uint32_t>(4 + m.buildIdSize);
            record.cvRecord = {size, w.Reserve(size)};
            w.At(record.cvRecord.rva, kCodeViewBuildId);
            w.At(record.cvRecord.rva + 4, m.buildId, m.buildIdSize);
        }
        w.At(static_cast<uint32_t>(modulesRva + 4 + i * sizeof record), record);
    }
    addStream(kModuleListStream, {modulesSize, modulesRva});
    addStream(kMemoryListStream, {memorySize, memoryRva});

    if (c.exception) {
        const Exception& e = *c.exception;
        ExceptionRecord record{};
        record.threadId = e.threadId;
        record.code = e.code;
        record.flags = e.flags;
        record.address = e.address;
        record.parameterCount = e.parameterCount > 15 ? 15 : e.parameterCount;
        std::memcpy(record.parameters, e.parameters, sizeof record.parameters);
        record.context = {sizeof(Context), w.Reserve(sizeof(Context))};
        w.At(record.context.rva, e.context);
        const uint32_t rva = w.Reserve(sizeof record);
        w.At(rva, record);
        addStream(kExceptionStream, {sizeof record, rva});
    }

    for (size_t i = 0; i < c.userStreamCount; ++i) {
        const UserStream& s = c.userStreams[i];
        const uint32_t rva = w.Reserve(s.size);
        w.At(rva, s.data, s.size);
        addStream(s.type, {s.size, rva});
    }

    Header header{kSignature, kVersion, streamCount, directoryRva, 0, c.timeDateStamp, 0};
    w.At(headerRva, header);
    return w.ok();
}

}  // namespace platform::minidump
