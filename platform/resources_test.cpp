#include "platform/resources.h"

#include <gtest/gtest.h>

namespace platform {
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
