/*
 * Exercises the settings through the process-wide instance, replacing the embedded document with
 * test resources. Since that instance outlives each test, the fixture empties it before and after,
 * and a test that supplies a document must also clear the initialised flag or Get would not read
 * it. Outcomes are judged by the flag, the values and the captured log lines. The cases cover the
 * built-in document, a retry after failure, faults that fail the read and values that count as
 * absent.
 */
#include "bootstrapper/settings.h"

#include <gtest/gtest.h>

#include "core/log/log_capture_for_test.h"
#include "platform/resources.h"

namespace Bootstrapper {
namespace {

// The closing brace is left out on purpose: tests append further keys and "}", and the bare text
// serves as an unterminated document.
const char kComplete[] = R"({"BaseSetupName": "B", "ClientProductCode": "C", "ProductCode": "P",
                             "ProductUid": "U")";

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::Reset(); }
    void TearDown() override {
        platform::ResetTestResources();
        Settings::Reset();
    }
    // The reset makes the next Get read this document, and drops values left by the one before.
    static void Use(const std::string& document) {
        platform::AddTestResource("JSON", "SETTINGS.JSON", document);
        Settings::Reset();
    }
};

TEST_F(SettingsTest, ShippedDocument) {
    // No test resource is added, so this reads the document built into the program.
    tarn::log::LogCapture log;
    const Settings& s = Settings::Get();
    EXPECT_TRUE(s.IsInitialized());
    EXPECT_EQ(s.DefaultLocale, "zhCN");
    EXPECT_EQ(s.DefaultRegion, "CN");
    EXPECT_EQ(s.BaseSetupName, "Tarnwick-Setup");
    EXPECT_EQ(s.ProductUid, "tarnwick");
    EXPECT_EQ(s.ProductCode, "qpa");
    EXPECT_EQ(s.ClientProductCode, "Qpa");
    EXPECT_TRUE(s.IsVellicorTool);
    EXPECT_FALSE(s.IsLauncher);
    EXPECT_FALSE(s.HasLocaleSpecificUid);
    EXPECT_FALSE(s.HasInterstitialScreen);
    EXPECT_TRUE(s.DetermineLocaleType.empty());
    EXPECT_EQ(s.resource_map.size(), 5u);
    EXPECT_EQ(s.resource_map.at("WindowTitle_Setup"), "{WindowTitle_VellicorSetup}");
    EXPECT_EQ(s.resource_map.at("PRODUCT_ART"), "{PRODUCT_ART_TARN}");
    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"I Initializing settings",
                                                      "I Successfully initialized settings"}));
}

TEST_F(SettingsTest, MissingRequiredKeyFailsAndIsTriedAgain) {
    tarn::log::LogCapture log;
    Use(R"({"BaseSetupName": "B", "ClientProductCode": "C", "ProductUid": "U",
            "DefaultLocale": "deDE"})");
    const Settings& s = Settings::Get();
    EXPECT_FALSE(s.IsInitialized());
    EXPECT_EQ(s.BaseSetupName, "B");
    EXPECT_EQ(s.DefaultLocale, "deDE");
    EXPECT_EQ(log.Tagged(),
              (std::vector<std::string>{"I Initializing settings", "I Missing Setting: ProductCode",
                                        "E Failed to parse settings"}));

    // Added without Use, because its Reset would erase the values of the failed attempt. The new
    // document has no DefaultLocale, so "deDE" can only come from the first one.
    platform::AddTestResource("JSON", "SETTINGS.JSON", std::string(kComplete) + "}");
    EXPECT_TRUE(Settings::Get().IsInitialized());
    EXPECT_EQ(Settings::Get().ProductCode, "P");
    EXPECT_EQ(Settings::Get().DefaultLocale, "deDE");  // kept from the failed attempt
}

TEST_F(SettingsTest, JsonFaultsFailTheWholeRead) {
    const std::string base = kComplete;
    // Optional keys fail the read too when their type is wrong. In the ProductCode case the key
    // appears twice, and the later value, 1, replaces "P".
    const std::string faults[] = {
        base + R"(, "IsVellicorTool": "true"})",
        base + R"(, "DefaultLocale": null})",
        base + R"(, "DefaultRegion": 7})",
        base + R"(, "resource_map": []})",
        base + R"(, "resource_map": "x"})",
        base + R"(, "resource_map": {"a": 1}})",
        base + R"(, "ProductCode": 1})",
        base,                         // unterminated
        "// comment\n" + base + "}",  // comments are not allowed
        "",
    };
    for (const std::string& doc : faults) {
        SCOPED_TRACE(doc);
        tarn::log::LogCapture log;
        Use(doc);
        EXPECT_FALSE(Settings::Get().IsInitialized());
        ASSERT_FALSE(log.Tagged().empty());
        // Only the last line is compared, since the lines before it may differ with the fault.
        EXPECT_EQ(log.Tagged().back(), "E Failed to parse settings");
    }
    tarn::log::LogCapture log;
    // With no document to find, the text to parse is empty, which ends in the same error as a
    // syntax fault.
    platform::RemoveTestResource("JSON", "SETTINGS.JSON");
    Settings::Reset();
    EXPECT_FALSE(Settings::Get().IsInitialized());
    EXPECT_EQ(log.Tagged().back(), "E Failed to parse settings");
}

TEST_F(SettingsTest, ObjectsAndArraysCountAsAbsent) {
    // "Unknown" may be null because Initialize looks keys up by name and never asks for this one.
    Use(std::string(kComplete) +
        R"(, "DefaultLocale": {}, "IsLauncher": [true], "HasLocaleSpecificUid": true,
             "DetermineLocaleType": "registry", "resource_map": {"a": "{b}"}, "Unknown": null})");
    const Settings& s = Settings::Get();
    EXPECT_TRUE(s.IsInitialized());
    EXPECT_TRUE(s.DefaultLocale.empty());
    EXPECT_FALSE(s.IsLauncher);
    EXPECT_TRUE(s.HasLocaleSpecificUid);
    EXPECT_EQ(s.DetermineLocaleType, "registry");
    EXPECT_EQ(s.resource_map.at("a"), "{b}");
}

TEST_F(SettingsTest, InterstitialScreenResource) {
    // Initialize asks for this name in lower case, so the test also relies on a lookup that
    // ignores case.
    platform::AddTestResource("JSON", "SCREEN.INTERSTITIAL.JSON", "{}");
    Settings::Reset();
    EXPECT_TRUE(Settings::Get().HasInterstitialScreen);
}

}  // namespace
}  // namespace Bootstrapper
