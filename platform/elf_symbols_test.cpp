#include "platform/elf_symbols.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/known_folders.h"

namespace platform {
namespace {

int __attribute__((noinline)) ProbeFunction(int x) {
    return x * 3 + 1;
}

// An address of this test binary names its file and, through the file's own
// symbol table, the function around it.
TEST(ElfSymbolsTest, AnAddressIsFoundInItsImageAndFunction) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(&ProbeFunction) + 1;
    AddressOwner owner;
    ASSERT_TRUE(FindAddressOwner(address, &owner));
    EXPECT_EQ(std::string(owner.path), ExecutablePath());
    ElfSymbolFile file;
    ASSERT_TRUE(file.Open(owner.path));
    const char* name = nullptr;
    uintptr_t start = 0;
    ASSERT_TRUE(file.FindFunction(address - owner.bias, &name, &start));
    EXPECT_NE(std::strstr(name, "ProbeFunction"), nullptr) << name;
    EXPECT_EQ(start + owner.bias, reinterpret_cast<uintptr_t>(&ProbeFunction));
    file.Close();
}

// Files that are not images open with no symbols, or not at all.
TEST(ElfSymbolsTest, OtherFilesHaveNoSymbols) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("elf_symbols_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "short") << "x";
    std::ofstream(dir / "text") << std::string(4096, 'a');
    ElfSymbolFile file;
    EXPECT_FALSE(file.Open((dir / "short").c_str()));
    EXPECT_FALSE(file.Open((dir / "missing").c_str()));
    EXPECT_FALSE(file.Open(dir.c_str()));
    ASSERT_TRUE(file.Open((dir / "text").c_str()));
    const char* name = nullptr;
    uintptr_t start = 0;
    EXPECT_FALSE(file.FindFunction(0, &name, &start));
    EXPECT_EQ(file.lines().line, nullptr);
    file.Close();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
