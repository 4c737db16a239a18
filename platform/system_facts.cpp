#include "platform/system_facts.h"

#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "platform/errors.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

bool ReadNumber(const std::string& path, long* out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    const bool ok = std::fscanf(f, "%ld", out) == 1;
    std::fclose(f);
    return ok;
}

bool Exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

std::string Unquote(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char q = v.front();
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && q == '"' && i + 2 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return v;
}

}  // namespace

bool Cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters* out) {
    *out = CpuidRegisters{};
#if defined(__x86_64__) || defined(__i386__)
    const uint32_t max = __get_cpuid_max(leaf & 0x80000000u, nullptr);
    if (max == 0 || leaf > max) return false;
    __cpuid_count(leaf, subleaf, out->eax, out->ebx, out->ecx, out->edx);
    return true;
#else
    (void)leaf;
    (void)subleaf;
    return false;
#endif
}

uint64_t ReadXcr0() {
#if defined(__x86_64__) || defined(__i386__)
    CpuidRegisters r;
    if (!Cpuid(1, 0, &r) || !(r.ecx & (1u << 27))) return 0;
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
#else
    return 0;
#endif
}

bool RdRand32Once(uint32_t* value) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned char ok;
    uint32_t v;
    __asm__ volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
    if (ok) *value = v;
    return ok != 0;
#else
    (void)value;
    return false;
#endif
}

uint32_t AvailableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint32_t>(n);
    }
    return OnlineProcessorCount();
}

uint32_t OnlineProcessorCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

uint32_t HostName(char* out, size_t size) {
    if (!out || size == 0) return kErrorInvalidParameter;
    out[0] = '\0';
    char name[HOST_NAME_MAX + 2] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return Win32ErrorFromErrno(errno);
    const size_t length = std::strlen(name);
    if (length >= size) return kErrorInsufficientBuffer;
    std::memcpy(out, name, length + 1);
    return kErrorSuccess;
}

bool EffectiveUserName(char* out, size_t size) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char scratch[4096];
    if (!out || size == 0 ||
        ::getpwuid_r(::geteuid(), &entry, scratch, sizeof scratch, &found) != 0 || !found ||
        !found->pw_name || !found->pw_name[0])
        return false;
    const size_t length = std::min(std::strlen(found->pw_name), size - 1);
    std::memcpy(out, found->pw_name, length);
    out[length] = '\0';
    return true;
}

bool ReadProcessorTopology(ProcessorTopology* out) {
    *out = ProcessorTopology{};
    out->logical = AvailableProcessorCount();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
    std::set<long> packages;
    std::set<std::pair<long, long>> cores;
    uint32_t logical = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        long package = 0, core = 0;
        if (!ReadNumber(base + "physical_package_id", &package) ||
            !ReadNumber(base + "core_id", &core))
            continue;
        packages.insert(package);
        cores.insert({package, core});
        ++logical;
    }
    if (!logical) return false;
    out->packages = static_cast<uint32_t>(packages.size());
    out->cores = static_cast<uint32_t>(cores.size());
    out->logical = logical;
    // The kernel lists one event source per core kind on hybrid processors.
    out->hybrid = Exists("/sys/devices/cpu_core") && Exists("/sys/devices/cpu_atom");
    return true;
}

uint64_t MaxProcessorFrequencyHz() {
    long khz = 0;
    if (ReadNumber("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &khz) && khz > 0)
        return static_cast<uint64_t>(khz) * 1000u;
    return 0;
}

bool ReadOsRelease(OsRelease* out) {
    *out = OsRelease{};
    std::ifstream in;
    const std::string root = MachineRoot();
    if (!root.empty()) in.open(root + "/etc/os-release");
    if (!in.is_open()) in.open("/etc/os-release");
    if (!in.is_open()) in.open("/usr/lib/os-release");
    if (!in.is_open()) return false;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#') continue;
        const std::string key = line.substr(0, eq);
        const std::string value = Unquote(line.substr(eq + 1));
        if (key == "NAME") out->name = value;
        if (key == "PRETTY_NAME") out->pretty_name = value;
        if (key == "VERSION_ID") out->version_id = value;
    }
    return true;
}

bool ReadKernelVersion(KernelVersion* out) {
    *out = KernelVersion{};
    utsname u;
    if (::uname(&u) != 0) return false;
    out->release = u.release;
    out->machine = u.machine;
    unsigned a = 0, b = 0, c = 0;
    std::sscanf(u.release, "%u.%u.%u", &a, &b, &c);
    out->major = a;
    out->minor = b;
    out->patch = c;
    return true;
}

}  // namespace platform
