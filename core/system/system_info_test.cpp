#include "core/system/system_info.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/system/zc_system_info.h"
#include "platform/test_root.h"

namespace {

std::string Nproc() {
    std::string out;
    if (FILE* p = ::popen("nproc", "r")) {
        char buf[64];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void WriteOsRelease(const platform::ScopedTestRoot& root, const std::string& text) {
    std::filesystem::create_directories(root.path() / "etc");
    std::ofstream(root.path() / "etc" / "os-release") << text;
}

TEST(SystemInfo, ProcessorCountsMatchNproc) {
    const std::string nproc = Nproc();
    EXPECT_EQ(std::to_string(Korvalen::System::GetProcessorCount()), nproc);
    const auto info = Korvalen::System::GetProcessorInfo();
    EXPECT_EQ(std::to_string(info.logicalProcessorCount), nproc);
    EXPECT_GE(info.coreCount, 1u);
    EXPECT_GE(info.packageCount, 1u);

    const zcSystemInfo& zc = zcGetSystemInfo();
    EXPECT_EQ(&zc, &zcGetSystemInfo());
    EXPECT_EQ(std::to_string(zc.logicalProcessorCount), nproc);
    EXPECT_GE(zc.coreCount, 1u);
    EXPECT_GE(zc.packageCount, 1u);
#if defined(__x86_64__)
    EXPECT_EQ(zc.machine, zcMachine_X64);
    EXPECT_EQ(zc.architectureFamily, zcArchitectureFamily_X86);
    EXPECT_TRUE(zc.features[0] & zcFeature1_Probed);
    EXPECT_TRUE(zc.features[0] & zcFeature1_SSE2);  // every x86-64 processor has it
    EXPECT_EQ(std::strlen(zc.vendor), 12u);
    EXPECT_STRNE(zc.brand, "?");
#endif
}

TEST(SystemInfo, OsCaptionAndVersionFromOsRelease) {
    platform::ScopedTestRoot root("system_info");
    struct Case {
        std::string file;
        uint32_t major, minor;
        std::string caption;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", 12, 0,
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Plain\nVERSION_ID=22.04\nPRETTY_NAME=\"Trailing   \"\n", 22, 4, "Trailing"},
        {"NAME=\"Only Name\"\n", 0, 0, "Only Name"},
        {"PRETTY_NAME=\"" + std::string(126, 'a') + "\xC3\xA9" + "\"\n", 0, 0,
         std::string(126, 'a')},  // cut before a character that does not fit
    };
    for (const Case& c : cases) {
        WriteOsRelease(root, c.file);
        Korvalen::System::OSInfo os;
        Korvalen::System::GetOSInfo(os);
        EXPECT_EQ(os.caption, c.caption);
        if (c.major) {
            EXPECT_EQ(os.majorVersion, c.major);
            EXPECT_EQ(os.minorVersion, c.minor);
        }
        EXPECT_EQ(os.wow64, 0);
        EXPECT_NE(os.buildNumber[0], '\0');
    }
}

TEST(SystemInfo, FrequencyFromBrandText) {
    using zcSystemInfoDetail::FrequencyFromBrand;
    EXPECT_EQ(FrequencyFromBrand("Intel(R) Core(TM) i7-4790 CPU @ 3.60GHz"), 3600000000ull);
    EXPECT_EQ(FrequencyFromBrand("Some CPU 800MHz"), 800000000ull);
    EXPECT_EQ(FrequencyFromBrand("Future 1.5THz"), 1500000000000ull);
    EXPECT_EQ(FrequencyFromBrand("AMD EPYC"), 0u);
    EXPECT_EQ(FrequencyFromBrand("No number GHz"), 0u);
    EXPECT_EQ(FrequencyFromBrand(nullptr), 0u);
}

uint32_t g_values[8];
int g_next, g_failAfter;
bool FakeRead(uint32_t* out) {
    if (g_next >= g_failAfter) return false;
    *out = g_values[g_next++ % 8];
    return true;
}

TEST(SystemInfo, RdRandCheck) {
    struct Case {
        uint32_t values[4];
        int failAfter;
        bool usable;
    } cases[] = {
        {{7, 7, 7, 7}, 100, false},  // a stuck generator
        {{1, 2, 3, 4}, 100, true},
        {{7, 7, 7, 8}, 100, true},
        {{1, 2, 3, 4}, 2, false},  // stops delivering
    };
    for (const Case& c : cases) {
        std::memcpy(g_values, c.values, sizeof c.values);
        g_next = 0;
        g_failAfter = c.failAfter;
        EXPECT_EQ(zcSystemInfoDetail::RdRandUsable(FakeRead), c.usable);
    }
}

TEST(SystemInfo, MachinesAndFamilies) {
    using namespace zcSystemInfoDetail;
    struct Case {
        const char* name;
        uint32_t machine, family;
    } cases[] = {
        {"x86_64", zcMachine_X64, zcArchitectureFamily_X86},
        {"i686", zcMachine_X86, zcArchitectureFamily_X86},
        {"aarch64", zcMachine_ARM64, zcArchitectureFamily_ARM},
        {"armv7l", zcMachine_ARM, zcArchitectureFamily_ARM},
        {"riscv64", zcMachine_Unknown, zcArchitectureFamily_Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MachineFromName(c.name), c.machine) << c.name;
        EXPECT_EQ(FamilyOfMachine(c.machine), c.family) << c.name;
    }
    EXPECT_EQ(FamilyOfMachine(zcMachine_WebAssembly), zcArchitectureFamily_WebAssembly);
}

}  // namespace
