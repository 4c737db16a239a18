#include "platform/language_id.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LangIdFromPosixLocale, MapsLanguageAndTerritory) {
    const struct {
        const char* name;
        uint16_t id;
    } cases[] = {
        {"en_AU.UTF-8", 0x0c09},
        {"en_GB", 0x0809},
        {"en_US.utf8", 0x0409},
        {"pt_PT.UTF-8", 0x0816},
        {"pt_BR", 0x0416},
        {"zh_TW.UTF-8", 0x0404},
        {"zh_SG", 0x1004},
        {"es_ES@euro", 0x0c0a},
        {"es_AR", 0x2c0a},
        {"th_TH", 0x041e},
        {"be_BY", 0x0423},
        {"de_XX", 0x0407},
        {"fr", 0x040c},
        {"C", 0},
        {"POSIX", 0},
        {"", 0},
        {"xx_YY", 0},
        {"C.UTF-8", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LangIdFromPosixLocale(c.name), c.id) << c.name;
}

TEST(UserDefaultLangId, FollowsThePosixPrecedence) {
    auto save = [](const char* var) {
        const char* v = std::getenv(var);
        return std::pair<const char*, std::string>(var, v ? v : "\x01");
    };
    const std::pair<const char*, std::string> saved[] = {save("LC_ALL"), save("LC_MESSAGES"),
                                                         save("LANG")};
    setenv("LANG", "de_DE.UTF-8", 1);
    unsetenv("LC_ALL");
    setenv("LC_MESSAGES", "", 1);
    EXPECT_EQ(UserDefaultLangId(), 0x0407);
    setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
    EXPECT_EQ(UserDefaultLangId(), 0x0411);
    setenv("LC_ALL", "ko_KR.UTF-8", 1);
    EXPECT_EQ(UserDefaultLangId(), 0x0412);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    EXPECT_EQ(UserDefaultLangId(), 0);

    for (const auto& [var, value] : saved) {
        if (value == "\x01") {
            unsetenv(var);
        } else {
            setenv(var, value.c_str(), 1);
        }
    }
}

}  // namespace
}  // namespace platform
