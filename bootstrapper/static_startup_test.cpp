#include "bootstrapper/static_startup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "bootstrapper/errors/error_catalog.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/test_support_for_test.h"
#include "core/module/module_registry.h"
#include "core/thread/thread.h"
#include "platform/known_folders.h"
#include "platform/test_root.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

// The child side: a fresh process runs the start-up as the entry point does
// and writes what exists then, one fact a line.
TEST(HelperMode, StaticStartup) {
    RunStaticStartup();
    std::ofstream out(platform::MachineRoot() + "/startup.txt", std::ios::binary);
    out << "locale=" << !StringTable::GetCurrentLocale().empty() << "\n"
        << "thread=" << (Korvalen::Thread::GetCurrent() != nullptr) << "\n"
        << "catalogue=" << (ErrorCatalog::Find("BTS") != nullptr) << "\n"
        << "settings read=" << Settings::Current().IsInitialized() << "\n";
    for (const char* name :
         {"Korvalen::Tessolm", "Korvalen::File", "Korvalen::Debug", "Korvalen::Log",
          "Korvalen::Memory", "Korvalen::Thread", "Korvalen::ThreadLocalStorage", "Korvalen::Time",
          "Korvalen::Using::GlobalUse"}) {
        const Korvalen::Using::Module* module = Korvalen::Using::GetModule(name);
        out << name << "=" << (module && module->useCount > 0) << "\n";
    }
    // The first read of a setting reads the document.
    out << "uid=" << Settings::Get().ProductUid << "\n";
    // What is made after the start-up goes at exit before the core modules
    // shut down: their shut-down actions have not run yet.
    std::atexit([] {
        bool alive = true;
        for (const char* name : {"Korvalen::File", "Korvalen::Thread", "Korvalen::Memory"}) {
            const Korvalen::Using::Module* module = Korvalen::Using::GetModule(name);
            alive = alive && module && module->shutdown != nullptr && module->useCount > 0;
        }
        std::ofstream(platform::MachineRoot() + "/startup.txt", std::ios::app)
            << "modules at exit=" << alive << "\n";
    });
}

TEST(StaticStartup, WhatExistsBeforeTheEntryPointsWork) {
    platform::ScopedTestRoot root("static_startup");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_EQ(testing::RunProgram(self, {"--gtest_filter=HelperMode.StaticStartup"}), 0);
    EXPECT_EQ(testing::ReadFile(root.str() + "/startup.txt"),
              "locale=1\nthread=1\ncatalogue=0\nsettings read=0\n"
              "Korvalen::Tessolm=1\nKorvalen::File=1\nKorvalen::Debug=1\nKorvalen::Log=1\n"
              "Korvalen::Memory=1\nKorvalen::Thread=1\nKorvalen::ThreadLocalStorage=1\n"
              "Korvalen::Time=1\nKorvalen::Using::GlobalUse=1\nuid=tarnwick\nmodules at exit=1\n");
}

}  // namespace
}  // namespace Bootstrapper
