#include "platform/resources.h"

#include <gtest/gtest.h>

namespace platform {

// This test program's compiled resource table, standing in for the generated
// one (which this program does not link).
namespace detail {
namespace {
const unsigned char kLogo[] = {'l', 'o', 'g', 'o'};
const unsigned char kSettings[] = {'{', '}'};
const EmbeddedResource kTable[] = {
    {"PNG", "LOGO.PNG", kLogo, sizeof kLogo},
    {"JSON", "SETTINGS.JSON", kSettings, sizeof kSettings},
};
}  // namespace
std::span<const EmbeddedResource> EmbeddedResourceTable() {
    return kTable;
}
}  // namespace detail

namespace {

std::string Text(std::span<const unsigned char> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class ResourcesTest : public ::testing::Test {
protected:
    void TearDown() override { ResetTestResources(); }
};

TEST_F(ResourcesTest, TypeAndNameMatchWithoutRegardToCase) {
    AddTestResource("PNG", "BTN_PRIMARY_NORMAL.PNG", "png bytes");
    EXPECT_EQ(Text(FindResource("png", "btn_primary_normal.png")), "png bytes");
    EXPECT_EQ(FindResource("JSON", "BTN_PRIMARY_NORMAL.PNG").data(), nullptr);
    EXPECT_EQ(FindResource("PNG", "BTN_PRIMARY_NORMAL.PN").data(), nullptr);
}

// The compiled table is searched without regard to case too, and a test entry
// of the same name stands in front of it.
TEST_F(ResourcesTest, CompiledEntriesMatchWithoutRegardToCase) {
    const struct {
        const char* type;
        const char* name;
        const char* bytes;  // null: not found
    } cases[] = {
        {"PNG", "LOGO.PNG", "logo"},     {"png", "logo.png", "logo"},
        {"Json", "Settings.Json", "{}"}, {"PNG", "SETTINGS.JSON", nullptr},
        {"PNG", "LOGO.PN", nullptr},     {"PNG", "LOGO.PNGX", nullptr},
    };
    for (const auto& c : cases) {
        const auto found = FindResource(c.type, c.name);
        if (c.bytes)
            EXPECT_EQ(Text(found), c.bytes) << c.type << " " << c.name;
        else
            EXPECT_EQ(found.data(), nullptr) << c.type << " " << c.name;
    }
    AddTestResource("png", "logo.png", "test logo");
    EXPECT_EQ(Text(FindResource("PNG", "LOGO.PNG")), "test logo");
}

TEST_F(ResourcesTest, ReplaceRemoveAndReset) {
    AddTestResource("JSON", "a.json", "{}");
    AddTestResource("JSON", "A.JSON", "[]");
    EXPECT_EQ(Text(FindResource("JSON", "a.json")), "[]");

    RemoveTestResource("JSON", "a.json");
    auto removed = FindResource("JSON", "a.json");
    EXPECT_EQ(removed.data(), nullptr);
    EXPECT_EQ(removed.size(), 0u);

    // An empty resource exists: it is not the same as a missing one.
    AddTestResource("JSON", "empty.json", "");
    EXPECT_NE(FindResource("JSON", "empty.json").data(), nullptr);
    EXPECT_EQ(FindResource("JSON", "empty.json").size(), 0u);

    ResetTestResources();
    EXPECT_EQ(FindResource("JSON", "empty.json").data(), nullptr);
}

}  // namespace
}  // namespace platform
