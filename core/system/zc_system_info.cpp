/*
 * Builds one description of the processor and keeps it for the life of the process. The first call
 * of zcGetSystemInfo runs BuildSystemInfo, which sets defaults, lets ProbeProcessor overwrite them
 * from cpuid, and then takes the machine, the topology and, if needed, the frequency from the
 * platform layer. The order matters: the frequency fallbacks run only while the value is still 0,
 * and the first of them reads the brand text that the probe stored. The helpers in
 * zcSystemInfoDetail work on their arguments alone and keep no state.
 */
#include "core/system/zc_system_info.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/system_facts.h"

namespace zcSystemInfoDetail {

// Looks for a unit at the very end of the text, then walks back over digits and dots to find its
// number: "... @ 3.60GHz" gives "3.60" and so 3600000000. Anything after the unit, even a space,
// makes the answer 0, as does a null pointer. At most 64 bytes are examined.
uint64_t FrequencyFromBrand(const char* brand) {
    if (!brand) return 0;
    const std::string text(brand, strnlen(brand, 64));
    struct Unit {
        const char* name;
        double scale;
    } units[] = {{"GHz", 1e9}, {"MHz", 1e6}, {"THz", 1e12}};
    for (const Unit& u : units) {
        const size_t n = std::strlen(u.name);
        if (text.size() < n || text.compare(text.size() - n, n, u.name) != 0) continue;
        size_t start = text.size() - n;
        while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) ||
                             text[start - 1] == '.'))
            --start;
        const std::string number = text.substr(start, text.size() - n - start);
        if (number.empty()) return 0;
        // Adding 0.5 makes the cast round to the nearest hertz; a plain cast would drop a whole
        // hertz whenever the product lands just below an integer.
        return static_cast<uint64_t>(std::strtod(number.c_str(), nullptr) * u.scale + 0.5);
    }
    return 0;
}

bool RdRandUsable(bool (*readOnce)(uint32_t*)) {
    uint32_t values[4];
    for (uint32_t& v : values) {
        bool delivered = false;
        for (int attempt = 0; attempt < 5 && !delivered; ++attempt) delivered = readOnce(&v);
        if (!delivered) return false;
    }
    // Only four identical values reject the generator: 7, 7, 7, 7 fails, while 7, 7, 7, 8 passes.
    return !(values[0] == values[1] && values[1] == values[2] && values[2] == values[3]);
}

uint32_t MachineFromName(const char* name) {
    const std::string m = name ? name : "";
    if (m == "x86_64" || m == "amd64") return zcMachine_X64;
    if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86")
        return zcMachine_X86;
    // The "armv8" prefix has to be tested before the shorter "arm" prefix, which matches it too:
    // "armv8l" gives ARM64 here, while "armv7l" falls through to ARM.
    if (m == "aarch64" || m == "arm64" || m.rfind("armv8", 0) == 0) return zcMachine_ARM64;
    if (m.rfind("arm", 0) == 0) return zcMachine_ARM;
    return zcMachine_Unknown;
}

uint32_t FamilyOfMachine(uint32_t machine) {
    switch (machine) {
        case zcMachine_X86:
        case zcMachine_X64:
            return zcArchitectureFamily_X86;
        case zcMachine_ARM:
        case zcMachine_ARM64:
            return zcArchitectureFamily_ARM;
        case zcMachine_WebAssembly:
            return zcArchitectureFamily_WebAssembly;
        default:
            return zcArchitectureFamily_Unknown;
    }
}

}  // namespace zcSystemInfoDetail

namespace {

using platform::CpuidRegisters;

bool Bit(uint32_t reg, int bit) {
    return (reg >> bit) & 1u;
}

// Writes four bytes per register in the order given and adds no terminator, so the caller provides
// the room and ends the text itself.
void CopyRegisters(char* out, std::initializer_list<uint32_t> regs) {
    for (uint32_t r : regs) {
        std::memcpy(out, &r, 4);
        out += 4;
    }
}

// One feature: its byte and bit, the register it comes from, and which saved
// register state it needs.
enum Source { kL1Ecx, kL1Edx, kL7Ebx, kL7Ecx, kL7Edx, kL71Eax, kExtEcx };
// kAvxState asks only for the saved register state, while kAvxAndFma also requires the processor's
// own AVX bit.
enum Needs { kNone, kAvxState, kAvx512State, kAvxAndFma };
struct Feature {
    int byte;
    uint8_t mask;
    Source source;
    int bit;
    Needs needs;
};

// The byte index counts from 0 while the constant names count from 1. The AVX2 row, for example,
// sets 0x01 in features[1] when bit 5 of leaf 7's ebx is set and the AVX state is saved.
constexpr Feature kFeatures[] = {
    {0, zcFeature1_SSE, kL1Edx, 25, kNone},
    {0, zcFeature1_SSE2, kL1Edx, 26, kNone},
    {0, zcFeature1_SSE3, kL1Ecx, 0, kNone},
    {0, zcFeature1_SSSE3, kL1Ecx, 9, kNone},
    {0, zcFeature1_SSE41, kL1Ecx, 19, kNone},
    {0, zcFeature1_SSE42, kL1Ecx, 20, kNone},
    {0, zcFeature1_AVX, kL1Ecx, 28, kAvxState},
    {1, zcFeature2_AVX2, kL7Ebx, 5, kAvxState},
    {1, zcFeature2_AVXVNNI, kL71Eax, 4, kAvxState},
    {1, zcFeature2_AVX512F, kL7Ebx, 16, kAvx512State},
    {1, zcFeature2_AVX512DQ, kL7Ebx, 17, kAvx512State},
    {1, zcFeature2_AVX512IFMA, kL7Ebx, 21, kAvx512State},
    {1, zcFeature2_AVX512PF, kL7Ebx, 26, kAvx512State},
    {1, zcFeature2_AVX512ER, kL7Ebx, 27, kAvx512State},
    {1, zcFeature2_AVX512CD, kL7Ebx, 28, kAvx512State},
    {2, zcFeature3_AVX512BW, kL7Ebx, 30, kAvx512State},
    {2, zcFeature3_AVX512VL, kL7Ebx, 31, kAvx512State},
    {2, zcFeature3_AVX512VBMI, kL7Ecx, 1, kAvx512State},
    {2, zcFeature3_AVX512VBMI2, kL7Ecx, 6, kAvx512State},
    {2, zcFeature3_AVX512VNNI, kL7Ecx, 11, kAvx512State},
    {2, zcFeature3_AVX512BITALG, kL7Ecx, 12, kAvx512State},
    {2, zcFeature3_AVX512VPOPCNTDQ, kL7Ecx, 14, kAvx512State},
    {2, zcFeature3_AVX512_4VNNIW, kL7Edx, 2, kAvx512State},
    {3, zcFeature4_AVX512_4FMAPS, kL7Edx, 3, kAvx512State},
    {3, zcFeature4_AVX512_VP2INTERSECT, kL7Edx, 8, kAvx512State},
    {3, zcFeature4_AVX512_BF16, kL71Eax, 5, kAvx512State},
    {3, zcFeature4_MOVBE, kL1Ecx, 22, kNone},
    {3, zcFeature4_POPCNT, kL1Ecx, 23, kNone},
    {3, zcFeature4_BMI1, kL7Ebx, 3, kNone},
    {3, zcFeature4_BMI2, kL7Ebx, 8, kNone},
    {3, zcFeature4_LZCNT, kExtEcx, 5, kNone},
    {4, zcFeature5_ADX, kL7Ebx, 19, kNone},
    {4, zcFeature5_F16C, kL1Ecx, 29, kNone},
    {4, zcFeature5_FMA, kL1Ecx, 12, kAvxAndFma},
    {4, zcFeature5_AES, kL1Ecx, 25, kNone},
    {4, zcFeature5_PCLMULQDQ, kL1Ecx, 1, kNone},
    {4, zcFeature5_SHA, kL7Ebx, 29, kNone},
    {4, zcFeature5_GFNI, kL7Ecx, 8, kNone},
    {4, zcFeature5_VAES, kL7Ecx, 9, kAvxState},
    {5, zcFeature6_VPCLMULQDQ, kL7Ecx, 10, kAvxState},
    {5, zcFeature6_RDSEED, kL7Ebx, 18, kNone},
    {5, zcFeature6_CMPXCHG16B, kL1Ecx, 13, kNone},
    {5, zcFeature6_LAHFSAHF, kExtEcx, 0, kNone},
    {5, zcFeature6_PREFETCHW, kExtEcx, 8, kNone},
};

// When leaf 0 cannot be read, info stays as the caller prepared it and zcFeature1_Probed stays
// clear. Otherwise bits are ORed into features and flags, which must therefore be zero on entry.
void ProbeProcessor(zcSystemInfo& info) {
    CpuidRegisters l0, l1, l7, l71, ext, extMax;
    if (!platform::Cpuid(0, 0, &l0)) return;
    // Leaf 0 holds the 12-character vendor text in the order ebx, edx, ecx; another order would
    // shuffle its four-letter groups.
    CopyRegisters(info.vendor, {l0.ebx, l0.edx, l0.ecx});
    info.vendor[12] = '\0';
    platform::Cpuid(1, 0, &l1);
    if (platform::Cpuid(7, 0, &l7) && l7.eax != 0) platform::Cpuid(7, 1, &l71);
    platform::Cpuid(0x80000001, 0, &ext);

    const uint64_t xcr0 = platform::ReadXcr0();
    // Bits 1 and 2 of XCR0 say that the operating system saves the SSE and AVX registers. Without
    // them AVX instructions fault, even on a processor that reports the feature.
    const bool avxState = (xcr0 & 0x6) == 0x6;
    // 0xE6 adds bits 5 to 7, the state that AVX-512 needs. An xcr0 of 0x07 passes the AVX test
    // above but fails this one.
    const bool avx512State = avxState && (xcr0 & 0xE6) == 0xE6;
    const bool avx = Bit(l1.ecx, 28) && avxState;
    for (const Feature& f : kFeatures) {
        uint32_t reg = 0;
        switch (f.source) {
            case kL1Ecx:
                reg = l1.ecx;
                break;
            case kL1Edx:
                reg = l1.edx;
                break;
            case kL7Ebx:
                reg = l7.ebx;
                break;
            case kL7Ecx:
                reg = l7.ecx;
                break;
            case kL7Edx:
                reg = l7.edx;
                break;
            case kL71Eax:
                reg = l71.eax;
                break;
            case kExtEcx:
                reg = ext.ecx;
                break;
        }
        bool on = Bit(reg, f.bit);
        if (f.needs == kAvxState) on = on && avxState;
        if (f.needs == kAvx512State) on = on && avx512State;
        if (f.needs == kAvxAndFma) on = on && avx;
        if (on) info.features[f.byte] |= f.mask;
    }
    if (Bit(l1.ecx, 31)) info.flags |= zcSystemFlag_Hypervisor;
    if (Bit(l7.edx, 15)) info.flags |= zcSystemFlag_Hybrid;

    CpuidRegisters l16;
    // Leaf 0x16 gives megahertz in the low 16 bits of ebx. The value is widened before multiplying
    // because 5000 MHz is 5000000000 Hz, more than 32 bits can hold.
    if (platform::Cpuid(0x16, 0, &l16) && l16.ebx)
        info.frequencyHz = uint64_t(l16.ebx & 0xffff) * 1000000u;
    // Three leaves of 16 bytes fill brand[0] to brand[47], with the terminator at index 48. If the
    // highest extended leaf is too low, the caller's "?" stays.
    if (platform::Cpuid(0x80000000, 0, &extMax) && extMax.eax >= 0x80000004) {
        char* out = info.brand;
        for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf, out += 16) {
            CpuidRegisters r;
            platform::Cpuid(leaf, 0, &r);
            CopyRegisters(out, {r.eax, r.ebx, r.ecx, r.edx});
        }
        info.brand[48] = '\0';
    }
    if (info.flags & zcSystemFlag_Hypervisor) {
        CpuidRegisters hv;
#if defined(__x86_64__) || defined(__i386__)
        // Leaf 0x40000000 lies outside the ranges cpuid's maximum reports.
        __asm__ volatile("cpuid"
                         : "=a"(hv.eax), "=b"(hv.ebx), "=c"(hv.ecx), "=d"(hv.edx)
                         : "a"(0x40000000u), "c"(0u));
#endif
        CopyRegisters(info.hypervisorVendor, {hv.ebx, hv.ecx, hv.edx});
        info.hypervisorVendor[12] = '\0';
    }
    // Lets a reader tell a processor without any listed feature from one that could not be probed.
    info.features[0] |= zcFeature1_Probed;
    // RDRAND is kept out of kFeatures because its cpuid bit is not enough: the generator must also
    // pass a trial, which runs only when the bit is set.
    if (Bit(l1.ecx, 30) && zcSystemInfoDetail::RdRandUsable(platform::RdRand32Once))
        info.features[5] |= zcFeature6_RDRAND;
}

zcSystemInfo BuildSystemInfo() {
    zcSystemInfo info;
    std::memset(&info, 0, sizeof info);
    info.packageCount = info.coreCount = info.logicalProcessorCount = 1;
    info.architectureFamily = zcArchitectureFamily_X86;
    info.machine = zcMachine_X86;
    std::strcpy(info.vendor, "?");
    std::strcpy(info.brand, "?");
    ProbeProcessor(info);

    platform::KernelVersion kernel;
    if (platform::ReadKernelVersion(&kernel)) {
        // Machine and family are replaced together so that they agree. An unrecognised text turns
        // both into Unknown; the X86 defaults survive only when the kernel version cannot be read.
        info.machine = zcSystemInfoDetail::MachineFromName(kernel.machine.c_str());
        info.architectureFamily = zcSystemInfoDetail::FamilyOfMachine(info.machine);
    }
    // A brand still at "?" has no unit and yields 0, so the platform's figure is asked for next.
    if (info.frequencyHz == 0)
        info.frequencyHz = zcSystemInfoDetail::FrequencyFromBrand(info.brand);
    if (info.frequencyHz == 0) info.frequencyHz = platform::MaxProcessorFrequencyHz();

    platform::ProcessorTopology topology;
    platform::ReadProcessorTopology(&topology);
    // A count of 0 is raised to 1, so none of the three counts is ever 0.
    info.packageCount = topology.packages ? topology.packages : 1;
    info.coreCount = topology.cores ? topology.cores : 1;
    info.logicalProcessorCount = topology.logical ? topology.logical : 1;
    if (topology.hybrid) info.flags |= zcSystemFlag_Hybrid;
    return info;
}

}  // namespace

const zcSystemInfo& zcGetSystemInfo() {
    static const zcSystemInfo info = BuildSystemInfo();
    return info;
}
