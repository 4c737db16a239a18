#pragma once

// Shared fixture of the file-layer tests: a private temporary folder (and
// KORVALEN_ROOT) per test process, and small helpers around it.
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/file/file_system.h"

namespace Korvalen::File::Testing {

// The calling thread's error code.
int32_t LastCode();
// The calling thread's system error (a Win32 code).
uint32_t LastSystemError();
// The message of the newest error record of the calling thread ("" when none).
std::string LastMessage();
// Sets the calling thread's error code (to see that an operation leaves it alone).
void SetLastCode(int32_t code);

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() /
                ("korvalen_file_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("KORVALEN_ROOT", dir_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Put(const std::string& name, const std::string& text) const {
        std::string p = Path(name);
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) return std::string();
        std::string text(static_cast<size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        return text;
    }

    std::string dir_;
};

}  // namespace Korvalen::File::Testing
