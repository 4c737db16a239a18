#pragma once

#include <cstdint>

// Facts about this machine for the core library: processor counts for the
// thread library, and the operating system's version and caption.
namespace Korvalen::System {

struct ProcessorInfo {
    uint32_t coreCount = 0;
    uint32_t logicalProcessorCount = 0;
    uint32_t packageCount = 0;
};

struct OSInfo {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t reserved = 0;
    uint32_t servicePackMajor = 0;
    uint32_t servicePackMinor = 0;
    char buildNumber[32] = {};
    char caption[128] = {};  // UTF-8, at most 127 bytes, no trailing blanks
    uint8_t wow64 = 0;
};

// The larger of the processors this process may use (at least 1) and the
// logical processors counted by the topology query.
uint32_t GetProcessorCount();

// Counts cores, logical processors and packages (at least 1) into the
// process-wide record; false when the topology cannot be read.
bool QueryProcessorTopology();

// The process-wide record the topology query fills.
ProcessorInfo GetProcessorInfo();

// The version is the distribution's (VERSION_ID of os-release; the kernel's
// when it has none), the build number the kernel's patch level, the caption
// the distribution's PRETTY_NAME (empty when unknown). Nothing is filled when
// the kernel's version cannot be read.
void GetOSInfo(OSInfo& out);

}  // namespace Korvalen::System
