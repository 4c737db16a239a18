#include "platform/registry.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/test_root.h"

namespace platform {
namespace {

constexpr auto kHkcu = RegistryHive::CurrentUser;

TEST(RegistryTest, ValuesRoundTripWithTypeAndAnyBytes) {
    ScopedTestRoot root("registry");
    const char binary[] = {'a', '\0', '\n', '=', '%', '[', static_cast<char>(0xff)};
    const uint32_t dword = 1234;
    ASSERT_EQ(
        RegistrySetValue(kHkcu, "Software\\Korvalen\\X", "Bin", kRegBinary, binary, sizeof binary),
        0u);
    ASSERT_EQ(RegistrySetValue(kHkcu, "Software\\Korvalen\\X", "", kRegDword, &dword, 4), 0u);
    ASSERT_EQ(RegistrySetValue(kHkcu, "Software\\Korvalen\\X", "Empty", kRegSz, nullptr, 0), 0u);

    char buf[16] = {};
    uint32_t type = 0, size = sizeof buf;
    // Key paths and value names compare without letter case; separators are forgiving.
    ASSERT_EQ(RegistryQueryValue(kHkcu, "software\\KORVALEN\\x\\", "bin", &type, buf, &size), 0u);
    EXPECT_EQ(type, kRegBinary);
    ASSERT_EQ(size, sizeof binary);
    EXPECT_EQ(std::memcmp(buf, binary, size), 0);

    size = sizeof buf;
    ASSERT_EQ(RegistryQueryValue(kHkcu, "Software/Korvalen/X", "", &type, buf, &size), 0u);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(size, 4u);

    size = 99;
    ASSERT_EQ(RegistryQueryValue(kHkcu, "Software\\Korvalen\\X", "Empty", &type, buf, &size), 0u);
    EXPECT_EQ(size, 0u);

    // Parents exist; the names of the values are kept as written.
    EXPECT_EQ(RegistryOpenKey(kHkcu, "Software\\Korvalen"), 0u);
    std::vector<std::string> names;
    ASSERT_EQ(RegistryListValues(kHkcu, "Software\\Korvalen\\X", &names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"", "Bin", "Empty"}));
}

TEST(RegistryTest, MissingSmallBufferAndDeletion) {
    ScopedTestRoot root("registry");
    uint32_t size = 8, type = 0;
    char buf[8];
    EXPECT_EQ(RegistryQueryValue(kHkcu, "Software\\None", "V", &type, buf, &size),
              kErrorFileNotFound);
    EXPECT_EQ(RegistryOpenKey(kHkcu, "Software\\None"), kErrorFileNotFound);

    ASSERT_EQ(RegistrySetValue(kHkcu, "A\\B", "V", kRegSz, "0123456789", 10), 0u);
    EXPECT_EQ(RegistryQueryValue(kHkcu, "A\\B", "Other", &type, buf, &size), kErrorFileNotFound);
    size = 8;
    EXPECT_EQ(RegistryQueryValue(kHkcu, "A\\B", "V", &type, buf, &size), kErrorMoreData);
    EXPECT_EQ(size, 10u);
    size = 0;
    EXPECT_EQ(RegistryQueryValue(kHkcu, "A\\B", "V", &type, nullptr, &size), 0u);
    EXPECT_EQ(size, 10u);

    // The other hive is a different file.
    EXPECT_EQ(RegistryOpenKey(RegistryHive::LocalMachine, "A\\B"), kErrorFileNotFound);

    EXPECT_EQ(RegistryDeleteValue(kHkcu, "A\\B", "v"), 0u);
    EXPECT_EQ(RegistryDeleteValue(kHkcu, "A\\B", "v"), kErrorFileNotFound);
    ASSERT_EQ(RegistrySetValue(kHkcu, "A\\B\\C", "W", kRegSz, "x", 1), 0u);
    ASSERT_EQ(RegistrySetValue(kHkcu, "A\\BC", "W", kRegSz, "x", 1), 0u);
    EXPECT_EQ(RegistryDeleteKey(kHkcu, "a\\b"), 0u);
    EXPECT_EQ(RegistryOpenKey(kHkcu, "A\\B\\C"), kErrorFileNotFound);
    EXPECT_EQ(RegistryOpenKey(kHkcu, "A\\BC"), 0u);  // a sibling with the same prefix stays
    EXPECT_EQ(RegistryDeleteKey(kHkcu, "A\\B"), kErrorFileNotFound);
}

TEST(RegistryTest, DamagedLinesCostOnlyThemselves) {
    ScopedTestRoot root("registry");
    ASSERT_EQ(RegistrySetValue(kHkcu, "K", "Good", kRegDword, "\1\0\0\0", 4), 0u);
    FILE* f = std::fopen(RegistryHivePath(kHkcu).c_str(), "a");
    ASSERT_TRUE(f);
    std::fputs("Broken=4:zz\nNoType\n[%G1]\nTrunc=4:123\n", f);
    std::fclose(f);
    uint32_t size = 4, type = 0;
    char buf[4];
    EXPECT_EQ(RegistryQueryValue(kHkcu, "K", "Good", &type, buf, &size), 0u);
    EXPECT_EQ(RegistryQueryValue(kHkcu, "K", "Broken", &type, buf, &size), kErrorFileNotFound);
    EXPECT_EQ(RegistryQueryValue(kHkcu, "K", "Trunc", &type, buf, &size), kErrorFileNotFound);
}

TEST(RegistryTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
    ScopedTestRoot root("registry");
    constexpr int kWriters = 4, kValues = 40;
    pid_t pids[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        pids[w] = ::fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            for (int i = 0; i < kValues; ++i) {
                const uint32_t v = static_cast<uint32_t>(w * 1000 + i);
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                if (RegistrySetValue(kHkcu, "Software\\Korvalen\\Race", name, kRegDword, &v, 4))
                    ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            uint32_t v = 0, size = 4, type = 0;
            const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            ASSERT_EQ(RegistryQueryValue(kHkcu, "Software\\Korvalen\\Race", name, &type, &v, &size),
                      0u)
                << name;
            EXPECT_EQ(v, static_cast<uint32_t>(w * 1000 + i));
        }
    }
}

}  // namespace
}  // namespace platform
