#include "core/system/system_info.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/system_facts.h"

namespace Korvalen::System {
namespace {

std::mutex g_processorInfoLock;
ProcessorInfo g_processorInfo;

// Copies UTF-8 into `out` of `size` bytes, cut before a character that no
// longer fits, then drops trailing blanks.
void CopyCaption(const std::string& text, char* out, size_t size) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

uint32_t GetProcessorCount() {
    uint32_t count = platform::AvailableProcessorCount();
    if (count < 1) count = 1;
    if (QueryProcessorTopology()) {
        const uint32_t logical = GetProcessorInfo().logicalProcessorCount;
        if (logical > count) count = logical;
    }
    return count;
}

bool QueryProcessorTopology() {
    platform::ProcessorTopology t;
    if (!platform::ReadProcessorTopology(&t)) return false;
    std::lock_guard<std::mutex> lock(g_processorInfoLock);
    g_processorInfo.coreCount = t.cores;
    g_processorInfo.logicalProcessorCount = t.logical;
    g_processorInfo.packageCount = t.packages ? t.packages : 1;
    return true;
}

ProcessorInfo GetProcessorInfo() {
    std::lock_guard<std::mutex> lock(g_processorInfoLock);
    return g_processorInfo;
}

void GetOSInfo(OSInfo& out) {
    platform::KernelVersion kernel;
    if (!platform::ReadKernelVersion(&kernel)) return;
    out.majorVersion = kernel.major;
    out.minorVersion = kernel.minor;
    out.reserved = 0;
    out.servicePackMajor = 0;
    out.servicePackMinor = 0;
    std::snprintf(out.buildNumber, sizeof out.buildNumber, "%u", kernel.patch);
    // A 64-bit build runs natively; there is no 32-bit layer to report.
    out.wow64 = 0;

    out.caption[0] = '\0';
    platform::OsRelease release;
    if (!platform::ReadOsRelease(&release)) return;
    unsigned major = 0, minor = 0;
    if (std::sscanf(release.version_id.c_str(), "%u.%u", &major, &minor) >= 1) {
        out.majorVersion = major;
        out.minorVersion = minor;
    }
    const std::string& caption = release.pretty_name.empty() ? release.name : release.pretty_name;
    CopyCaption(caption, out.caption, sizeof out.caption);
}

}  // namespace Korvalen::System
