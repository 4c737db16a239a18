// screen-preview <folder> [locale...]: every shipped screen in each language
// (enUS, ruRU, thTH, jaJP, koKR and zhCN when none is given), drawn with
// sample texts in the fields the program fills at run time, written as
// <folder>/<screen>-<locale>.png over black (the folder is made when it is
// missing).
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/draw/font.h"
#include "platform/resources.h"
#include "ui/button.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace {

// The settings' text indirections, then the string table.
std::string Resolve(const std::string& raw) {
    static const nlohmann::json map = [] {
        const auto bytes = platform::FindResource("JSON", "SETTINGS.JSON");
        auto doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
        return doc.is_object() && doc.contains("resource_map") ? doc["resource_map"]
                                                               : nlohmann::json::object();
    }();
    if (raw.size() < 3 || raw.front() != '{' || raw.back() != '}') return raw;
    const std::string key = raw.substr(1, raw.size() - 2);
    if (const auto it = map.find(key); it != map.end() && it->is_string())
        return Resolve(it->get<std::string>());
    return Bootstrapper::StringTable::Lookup(key);
}

void SetText(ui::Screen& s, const char* id, const std::string& text) {
    if (auto* label = s.FindLayer<ui::Label>(id)) label->text = text;
}

// What the controller writes into the screens while it runs.
void FillSamples(ui::Screen& s) {
    using Bootstrapper::StringTable;
    SetText(s, "bootstrap_text", "{Initializing}");
    if (auto* p = s.FindLayer<ui::Progress>("bootstrap_progress")) p->percent = 0.4;
    if (auto* p = s.FindLayer<ui::Progress>("install_progress")) p->percent = 0.65;
    SetText(s, "install_zone_text", "{Initializing}");
    SetText(s, "tarn_install_location", "/home/user/Games/Tarnwick with a rather long folder name");
    const std::string space = StringTable::FormatLocalized(
        "Install_Space_Requirements", StringTable::FormatSize(12300000000).c_str(),
        StringTable::FormatSize(4560000000).c_str());
    SetText(s, "tarn_install_space", space);
    if (auto* st = s.FindLayer<ui::Status>("tarn_install_space")) st->alternate = true;
    SetText(s, "install_form_error", "{Notice_InvalidInstallFolder}");
    if (auto* l = s.FindLayer("install_form_error")) l->visible = true;
    SetText(s, "game_required_space_description", "{Notice_InsufficientSpace}");
    SetText(s, "error_text", "BTS-1234: " + StringTable::Lookup("Error_Footer"));
    if (auto* b = s.FindLayer<ui::RadioButton>(StringTable::GetCurrentLocale()))
        b->SetSelected(true);
    // The removal instructions are shown in Korean only.
    if (StringTable::GetCurrentLocale() == "koKR")
        for (const char* id :
             {"uninstall_instructions_header", "uninstall_instructions_description"})
            if (auto* l = s.FindLayer(id)) l->visible = true;
}

bool WritePng(const std::string& path, const platform::draw::Surface& s) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(s.width());
    image.height = static_cast<png_uint_32>(s.height());
    image.format = PNG_FORMAT_BGRA;
    if (png_image_write_to_file(&image, path.c_str(), 0, s.pixels(), 0, nullptr)) return true;
    std::fprintf(stderr, "screen-preview: cannot write %s: %s\n", path.c_str(), image.message);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: screen-preview <folder> [locale...]\n");
        return 2;
    }
    std::error_code made;
    std::filesystem::create_directories(argv[1], made);
    if (made) {
        std::fprintf(stderr, "screen-preview: cannot make %s: %s\n", argv[1],
                     made.message().c_str());
        return 1;
    }
    for (const char* name : {"NotoSans-Regular-Minimal.ttf", "NotoSans-Bold-Minimal.ttf",
                             "ObjectSans-Bold-Minimal.ttf"})
        platform::draw::AddMemoryFont(platform::FindResource("FONT", name));
    ui::TextHook() = Resolve;
    ui::AssetHook() = Resolve;
    std::vector<std::string> locales(argv + 2, argv + argc);
    if (locales.empty()) locales = {"enUS", "ruRU", "thTH", "jaJP", "koKR", "zhCN"};
    for (const std::string& locale : locales) {
        Bootstrapper::StringTable::SetCurrentLanguage(locale);
        ui::SetDefaultFaceForLanguage();
        for (const char* name : {"bootstrap", "splash", "install", "error", "language"}) {
            ui::ScreenLoad load = ui::LoadScreen(name);
            if (!load.screen || load.screen->layers.empty()) {
                std::fprintf(stderr, "screen-preview: %s: %s\n", name,
                             load.error.empty() ? "no layout" : load.error.c_str());
                return 1;
            }
            ui::Screen& s = *load.screen;
            FillSamples(s);
            const ui::Layer& bg = *s.layers.front();
            auto dc = platform::draw::Surface::Create(static_cast<int>(bg.bounds.w),
                                                      static_cast<int>(bg.bounds.h));
            for (auto& layer : s.layers) {
                if (!layer->visible) continue;
                layer->PrepareText();
                layer->Draw(*dc);
            }
            const std::string path = std::string(argv[1]) + "/" + name + "-" + locale + ".png";
            if (!WritePng(path, *dc)) return 1;
        }
    }
    return 0;
}
