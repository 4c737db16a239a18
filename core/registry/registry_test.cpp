#include "core/registry/registry.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/test_root.h"

namespace Korvalen::Registry {
namespace {

TEST(UserRegistry, UuidRoundTripWithoutStoredTerminator) {
    platform::ScopedTestRoot root("user_registry");
    const char* uuid = "6f1c9a52-0d3e-4b7a-9c21-5e8f04b6d7aa";
    ASSERT_TRUE(WriteUserUUID(uuid));

    DWORD type = 0, size = 0;
    char raw[256];
    ASSERT_TRUE(GetUserValue("Korvalen Error", "UserUUID", &type, raw, sizeof raw, &size));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 2 * std::strlen(uuid));  // no NUL stored

    char out[64];
    std::memset(out, 'x', sizeof out);
    ASSERT_TRUE(ReadUserUUID(out, sizeof out));
    EXPECT_STREQ(out, uuid);

    // A short output gets a cut, terminated text; non-ASCII survives the round trip.
    char small[6];
    ASSERT_TRUE(ReadUserUUID(small, sizeof small));
    EXPECT_STREQ(small, "6f1c9");
    ASSERT_TRUE(WriteUserUUID("\xC3\xA9t\xC3\xA9"));
    char accented[4];
    ASSERT_TRUE(ReadUserUUID(accented, sizeof accented));
    EXPECT_STREQ(accented, "\xC3\xA9t");  // the second é would not fit
}

TEST(UserRegistry, DwordReadsAsDecimalText) {
    platform::ScopedTestRoot root("user_registry");
    const uint32_t v = 1234;
    ASSERT_EQ(platform::RegistrySetValue(HKEY_CURRENT_USER, "Software\\Korvalen\\Korvalen Error",
                                         "UserUUID", REG_DWORD, &v, 4),
              0u);
    char out[16] = {};
    ASSERT_TRUE(ReadUserUUID(out, sizeof out));
    EXPECT_STREQ(out, "1234");

    // Another type leaves the output as it was.
    ASSERT_EQ(platform::RegistrySetValue(HKEY_CURRENT_USER, "Software\\Korvalen\\Korvalen Error",
                                         "UserUUID", platform::kRegBinary, "ab", 2),
              0u);
    ASSERT_TRUE(ReadUserUUID(out, sizeof out));
    EXPECT_STREQ(out, "1234");
}

TEST(UserRegistry, MissingValuesAnswerFalseWithLastError) {
    platform::ScopedTestRoot root("user_registry");
    char out[8] = "keep";
    platform::SetLastError(0);
    EXPECT_FALSE(ReadUserUUID(out, sizeof out));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_STREQ(out, "keep");

    DWORD type = 99, size = 99;
    char data[4];
    ASSERT_TRUE(WriteUserUUID("abc"));
    platform::SetLastError(0);
    EXPECT_FALSE(GetUserValue("Korvalen Error", "Other", &type, data, sizeof data, &size));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    // Too small a buffer: the size needed is reported.
    EXPECT_FALSE(GetUserValue("Korvalen Error", "UserUUID", &type, data, 4, &size));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorMoreData);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(QueryValue(HKEY_CURRENT_USER, "Software\\Nothing", "x", &type, data, 4, &size),
              platform::kErrorFileNotFound);
}

TEST(UserRegistry, KeyPathIsCutAt259Characters) {
    char out[kKeyPathSize];
    MakeUserKeyPath("Analytics", out);
    EXPECT_STREQ(out, "Software\\Korvalen\\Analytics");
    const std::string longSub(300, 'k');
    MakeUserKeyPath(longSub.c_str(), out);
    EXPECT_EQ(std::strlen(out), 259u);
    EXPECT_EQ(std::string(out), ("Software\\Korvalen\\" + longSub).substr(0, 259));
}

}  // namespace
}  // namespace Korvalen::Registry
