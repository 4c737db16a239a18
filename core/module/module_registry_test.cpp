#include "core/module/module_registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Korvalen::Using {
namespace {

// Shut-down actions are plain functions: each records its module's name here.
std::vector<std::string> g_shutdowns;

template <const char* kName>
void Record() {
    g_shutdowns.push_back(kName);
}

constexpr char kTessolm[] = "Korvalen::Tessolm";
constexpr char kFile[] = "Korvalen::File";
constexpr char kDebug[] = "Korvalen::Debug";
constexpr char kLog[] = "Korvalen::Log";
constexpr char kMemory[] = "Korvalen::Memory";
constexpr char kAllocatorStacks[] = "Korvalen::AllocatorStacks";
constexpr char kThread[] = "Korvalen::Thread";
constexpr char kTls[] = "Korvalen::ThreadLocalStorage";
constexpr char kTime[] = "Korvalen::Time";
constexpr char kGlobalUse[] = "Korvalen::Using::GlobalUse";
constexpr char kIoStack[] = "System_Tessolm::IOStackManager";

// The program's registrations in the order its static initialisers make them;
// answers the names whose uses were counted, in that order.
std::vector<const char*> RegisterTheProgramsModules(Registry& registry) {
    registry.Use(kTessolm, &Record<kTessolm>, {kMemory, kFile, kTls, kIoStack});
    registry.AddDependency(kTls, kMemory);
    registry.Use(kFile);
    registry.Use(kFile);
    registry.Use(kDebug, &Record<kDebug>);
    registry.AddDependency(kMemory, kDebug);
    registry.Use(kFile, &Record<kFile>, {kMemory, kTls});
    registry.Use(kLog, &Record<kLog>, {kTime});
    registry.Use(kMemory, &Record<kMemory>);
    registry.Use(kAllocatorStacks, nullptr, {kMemory});
    registry.Use(kThread, &Record<kThread>, {kMemory});
    registry.AddDependency(kTls, kThread);
    registry.Use(kTls, &Record<kTls>);
    registry.Use(kTime, &Record<kTime>);
    registry.Use(kGlobalUse, nullptr, {kFile, kMemory});
    return {kTessolm,         kFile,   kFile, kDebug, kFile,     kLog, kMemory,
            kAllocatorStacks, kThread, kTls,  kTime,  kGlobalUse};
}

class ModuleRegistry : public testing::Test {
protected:
    void SetUp() override { g_shutdowns.clear(); }
    Registry registry;
};

TEST_F(ModuleRegistry, ExitRunsEveryShutdownOnceUsersFirst) {
    std::vector<const char*> uses = RegisterTheProgramsModules(registry);
    // Exit-time destructors run in the reverse order of construction.
    for (auto it = uses.rbegin(); it != uses.rend(); ++it) registry.ReleaseModule(*it);

    EXPECT_EQ(g_shutdowns, (std::vector<std::string>{kLog, kTime, kTessolm, kFile, kTls, kThread,
                                                     kMemory, kDebug}));
    for (const char* name : {kTessolm, kFile, kDebug, kLog, kMemory, kAllocatorStacks, kThread,
                             kTls, kTime, kGlobalUse, kIoStack}) {
        const Module* module = registry.GetModule(name);
        EXPECT_EQ(module->shutdown, nullptr) << name;  // shut down (no-op modules too)
        EXPECT_EQ(module->useCount, 0) << name;
    }
}

TEST_F(ModuleRegistry, TheLastUserOfTheFileSystemShutsItDownBeforeItsDependencies) {
    std::vector<const char*> uses = RegisterTheProgramsModules(registry);
    uses.pop_back();  // hold the global use back to the end
    for (auto it = uses.rbegin(); it != uses.rend(); ++it) registry.ReleaseModule(*it);
    EXPECT_EQ(g_shutdowns, (std::vector<std::string>{kLog, kTime, kTessolm}));
    EXPECT_EQ(registry.GetModule(kIoStack)->shutdown, nullptr);  // its only user is gone

    registry.ReleaseModule(kGlobalUse);
    EXPECT_EQ(g_shutdowns, (std::vector<std::string>{kLog, kTime, kTessolm, kFile, kTls, kThread,
                                                     kMemory, kDebug}));
}

TEST_F(ModuleRegistry, DependenciesCountOnceAndAShutDownModuleStaysDown) {
    registry.Use(kLog, &Record<kLog>, {kTime, kTime});
    registry.AddDependency(kLog, kTime);
    EXPECT_EQ(registry.GetModule(kLog)->dependencyCount, 1);
    EXPECT_EQ(registry.GetModule(kTime)->useCount, 1);

    registry.ReleaseModule(kLog);
    EXPECT_EQ(g_shutdowns, (std::vector<std::string>{kLog}));
    EXPECT_EQ(registry.GetModule(kTime)->shutdown, nullptr);  // no-op action, released

    registry.Use(kLog, &Record<kLog>);
    registry.ReleaseModule(kLog);
    EXPECT_EQ(g_shutdowns.size(), 1u);
}

TEST_F(ModuleRegistry, HashesNamesAndKeepsCollidingNamesApart) {
    EXPECT_EQ(HashName(""), 0x01000193u);
    EXPECT_EQ(HashName("Korvalen::Time"), 0x35f0f20eu);
    // Two names with one hash are still two modules.
    ASSERT_EQ(HashName("m179599"), HashName("m362382"));
    Module* first = registry.GetModule("m179599");
    Module* second = registry.GetModule("m362382");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(registry.GetModule("m179599"), first);
    EXPECT_STREQ(second->name, "m362382");
    int slot = -1;
    EXPECT_TRUE(registry.FindSlot("m362382", &slot));
    EXPECT_FALSE(registry.FindSlot("m0", &slot));
}

TEST_F(ModuleRegistry, RefusesWhatNoLongerFitsTheTables) {
    for (int i = 0; i < Registry::kModules; ++i) {
        ASSERT_NE(registry.GetModule(("module" + std::to_string(i)).c_str()), nullptr) << i;
    }
    EXPECT_EQ(registry.GetModule("one too many"), nullptr);
    EXPECT_FALSE(registry.AddDependency("module0", "one too many"));
    EXPECT_NE(registry.GetModule("module31"), nullptr);  // the known ones are still found

    // 32 modules * 4 = 128 links fill the dependency table.
    for (int user = 0; user < Registry::kModules; ++user) {
        for (int k = 1; k <= 4; ++k) {
            const std::string a = "module" + std::to_string(user);
            const std::string b = "module" + std::to_string((user + k) % Registry::kModules);
            ASSERT_TRUE(registry.AddDependency(a.c_str(), b.c_str()));
        }
    }
    EXPECT_FALSE(registry.AddDependency("module0", "module9"));
    EXPECT_EQ(registry.GetModule("module0")->dependencyCount, 4);
    EXPECT_EQ(registry.GetModule("module9")->useCount, 4);
}

TEST_F(ModuleRegistry, RefusesANameThatNoLongerFitsThePool) {
    const std::string long_name(600, 'x');
    ASSERT_NE(registry.GetModule(long_name.c_str()), nullptr);  // 601 of 1024 bytes
    const std::string second(600, 'y');
    EXPECT_EQ(registry.GetModule(second.c_str()), nullptr);
    const std::string fits(422, 'z');  // exactly the 423 bytes left
    Module* module = registry.GetModule(fits.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->name, fits);
    EXPECT_EQ(registry.GetModule("a"), nullptr);
}

}  // namespace
}  // namespace Korvalen::Using
