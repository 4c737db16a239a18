#pragma once

#include <cstdint>

// The core helper library's description of the processor, built once per
// process: counts, frequency, architecture, feature bits and identification.
enum zcArchitectureFamily : uint32_t {
    zcArchitectureFamily_Unknown = 0,
    zcArchitectureFamily_X86 = 1,
    zcArchitectureFamily_ARM = 2,
    zcArchitectureFamily_WebAssembly = 3,
};

enum zcMachine : uint32_t {
    zcMachine_Unknown = 0,
    zcMachine_X86 = 1,
    zcMachine_X64 = 2,
    zcMachine_ARM = 3,
    zcMachine_ARM64 = 4,
    zcMachine_WebAssembly = 5,
};

// Feature bits, by byte (features[0] is byte 1).
enum : uint8_t {
    // byte 1
    zcFeature1_Probed = 0x01,
    zcFeature1_SSE = 0x02,
    zcFeature1_SSE2 = 0x04,
    zcFeature1_SSE3 = 0x08,
    zcFeature1_SSSE3 = 0x10,
    zcFeature1_SSE41 = 0x20,
    zcFeature1_SSE42 = 0x40,
    zcFeature1_AVX = 0x80,
    // byte 2
    zcFeature2_AVX2 = 0x01,
    zcFeature2_AVXVNNI = 0x02,
    zcFeature2_AVX512F = 0x04,
    zcFeature2_AVX512DQ = 0x08,
    zcFeature2_AVX512IFMA = 0x10,
    zcFeature2_AVX512PF = 0x20,
    zcFeature2_AVX512ER = 0x40,
    zcFeature2_AVX512CD = 0x80,
    // byte 3
    zcFeature3_AVX512BW = 0x01,
    zcFeature3_AVX512VL = 0x02,
    zcFeature3_AVX512VBMI = 0x04,
    zcFeature3_AVX512VBMI2 = 0x08,
    zcFeature3_AVX512VNNI = 0x10,
    zcFeature3_AVX512BITALG = 0x20,
    zcFeature3_AVX512VPOPCNTDQ = 0x40,
    zcFeature3_AVX512_4VNNIW = 0x80,
    // byte 4
    zcFeature4_AVX512_4FMAPS = 0x01,
    zcFeature4_AVX512_VP2INTERSECT = 0x02,
    zcFeature4_AVX512_BF16 = 0x04,
    zcFeature4_MOVBE = 0x08,
    zcFeature4_POPCNT = 0x10,
    zcFeature4_BMI1 = 0x20,
    zcFeature4_BMI2 = 0x40,
    zcFeature4_LZCNT = 0x80,
    // byte 5
    zcFeature5_ADX = 0x01,
    zcFeature5_F16C = 0x02,
    zcFeature5_FMA = 0x04,
    zcFeature5_AES = 0x08,
    zcFeature5_PCLMULQDQ = 0x10,
    zcFeature5_SHA = 0x20,
    zcFeature5_GFNI = 0x40,
    zcFeature5_VAES = 0x80,
    // byte 6
    zcFeature6_VPCLMULQDQ = 0x01,
    zcFeature6_RDRAND = 0x02,
    zcFeature6_RDSEED = 0x04,
    zcFeature6_CMPXCHG16B = 0x08,
    zcFeature6_LAHFSAHF = 0x10,
    zcFeature6_PREFETCHW = 0x20,
    // flags byte
    zcSystemFlag_Hypervisor = 0x01,
    zcSystemFlag_Hybrid = 0x02,
};

struct zcSystemInfo {
    uint32_t packageCount;
    uint32_t coreCount;
    uint32_t logicalProcessorCount;
    uint64_t frequencyHz;  // 0 when unknown
    uint32_t architectureFamily;
    uint32_t machine;
    uint8_t features[6];
    uint8_t flags;
    char vendor[13];
    char brand[49];
    char hypervisorVendor[13];
};

// The process-wide description, filled on the first call (safe for
// concurrent first calls); read-only afterwards.
const zcSystemInfo& zcGetSystemInfo();

// The pieces of the probe, for the probe itself and its tests.
namespace zcSystemInfoDetail {

// The frequency a brand text names at its end ("... @ 3.60GHz"), 0 when none.
uint64_t FrequencyFromBrand(const char* brand);

// True when four reads of the generator give at least two different values;
// a read that delivers nothing within 5 tries makes the generator unusable.
bool RdRandUsable(bool (*readOnce)(uint32_t*));

// The machine for the kernel's machine text (x86_64, aarch64 ...).
uint32_t MachineFromName(const char* name);

uint32_t FamilyOfMachine(uint32_t machine);

}  // namespace zcSystemInfoDetail
