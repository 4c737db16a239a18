#pragma once

#include <gtest/gtest.h>

#include <string>

#include "accessibility/control_providers.h"
#include "ui/layer.h"
#include "ui/string_table.h"
#include "ui/test_support.h"

namespace accessibility::testing {

// A held provider reference, released at the end of its scope.
struct Held {
    explicit Held(BaseProvider* p = nullptr) : p(p) {}
    Held(const Held&) = delete;
    ~Held() {
        if (p) p->Release();
    }
    BaseProvider* operator->() const { return p; }
    BaseProvider* p;
};

// Widgets with their providers, raw layout texts, the English table and the
// embedded fonts; no listening client, no window position and no root
// afterwards.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterControlProviders();
        ui::TextHook() = [](const std::string& s) { return s; };
        ui::AssetHook() = [](const std::string& s) { return s; };
        Bootstrapper::StringTable::SetCurrentLanguage("enUS");
        ui::testing::AddEmbeddedFonts();
        ClearEventLog();
    }
    void TearDown() override {
        SetClientsListening(false);
        ClientToScreenHook() = nullptr;
        GetProviderRegistry().SetScreenProvider(nullptr);
        ui::TextHook() = nullptr;
        ui::AssetHook() = nullptr;
    }
};

}  // namespace accessibility::testing
