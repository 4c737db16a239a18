#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Facts about this machine: processors (the ones this process may run on, as
// nproc counts them), their topology from /sys, the processor's own
// identification through cpuid, the kernel's version and the distribution's
// name from os-release. A machine root may hold its own etc/os-release, which
// then describes the system, so a test can choose it.
namespace platform {

struct CpuidRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Runs cpuid; false (registers zero) on processors without it.
bool Cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters* out);

// XCR0 through xgetbv; 0 unless cpuid reports OSXSAVE.
uint64_t ReadXcr0();

// One RDRAND attempt: true with a value when the processor delivered one.
bool RdRand32Once(uint32_t* value);

// The number of processors this process may run on (at least 1).
uint32_t AvailableProcessorCount();

// The number of processors the machine has online, whatever this process may
// run on (at least 1).
uint32_t OnlineProcessorCount();

// This machine's host name into `out` (NUL-terminated, at most `size` bytes
// with the terminator): 0, 122 when it does not fit (`out` then holds ""), or
// the Win32 code of the failure.
uint32_t HostName(char* out, size_t size);

// The name of the effective user into `out` (NUL-terminated, cut to fit):
// false, with `out` left alone, when the user has no name.
bool EffectiveUserName(char* out, size_t size);

struct ProcessorTopology {
    uint32_t packages = 1;  // distinct physical packages
    uint32_t cores = 1;     // distinct cores
    uint32_t logical = 1;   // logical processors
    bool hybrid = false;    // cores of more than one kind (performance and efficiency)
};

// Counts over the processors this process may run on; false when /sys gives
// nothing (the counts then stay 1, logical the available count).
bool ReadProcessorTopology(ProcessorTopology* out);

// The highest frequency the kernel reports for processor 0, 0 when unknown.
uint64_t MaxProcessorFrequencyHz();

struct OsRelease {
    std::string name;         // NAME
    std::string pretty_name;  // PRETTY_NAME
    std::string version_id;   // VERSION_ID
};

// Reads <root>/etc/os-release when a machine root has one, else /etc/os-release,
// else /usr/lib/os-release. False when none can be read.
bool ReadOsRelease(OsRelease* out);

struct KernelVersion {
    uint32_t major = 0, minor = 0, patch = 0;
    std::string release;  // uname's release text
    std::string machine;  // uname's machine text (x86_64, aarch64 ...)
};

bool ReadKernelVersion(KernelVersion* out);

}  // namespace platform
