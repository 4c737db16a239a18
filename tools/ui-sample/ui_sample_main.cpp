// ui-sample <out.png>: a button, a focused link with its icon, a status line
// in its problem look, a progress bar and the error footer of several
// languages wrapped in narrow boxes, drawn over an opaque background.
#include <png.h>

#include <cstdio>
#include <string>

#include "platform/draw/font.h"
#include "platform/resources.h"
#include "ui/button.h"
#include "ui/display_widgets.h"
#include "ui/string_table.h"

namespace {

ui::BitmapHandle Filled(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    auto s = platform::draw::Surface::Create(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = s->at(x, y);
            p[0] = static_cast<uint8_t>(b * a / 255), p[1] = static_cast<uint8_t>(g * a / 255);
            p[2] = static_cast<uint8_t>(r * a / 255), p[3] = a;
        }
    return s;
}

std::string Resolve(const std::string& raw) {
    if (raw.size() > 2 && raw.front() == '{' && raw.back() == '}')
        return Bootstrapper::StringTable::Lookup(raw.substr(1, raw.size() - 2));
    return raw;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui-sample <out.png>\n");
        return 2;
    }
    for (const char* name : {"NotoSans-Regular-Minimal.ttf", "NotoSans-Bold-Minimal.ttf",
                             "ObjectSans-Bold-Minimal.ttf"})
        platform::draw::AddMemoryFont(platform::FindResource("FONT", name));
    ui::TextHook() = Resolve;
    const int width = 720, height = 420;
    auto dc = Filled(width, height, 40, 32, 28, 255);

    Bootstrapper::StringTable::SetCurrentLanguage("enUS");
    ui::SetDefaultFaceForLanguage();
    ui::Label header;
    header.bounds = {20, 12, 680, 36};
    header.text = "{Install_Header_Tarn}";
    header.face = "Object Sans";
    header.size = 26;
    header.weight = 700;
    header.color = {1, 1, 1, 1};
    header.layout = {true, false, true};
    header.PrepareText();
    header.Draw(*dc);

    ui::Button button;
    button.bounds = {20, 60, 160, 40};
    button.text = "{Btn_Continue}";
    button.size = 15;
    button.weight = 700;
    button.state = ui::Button::kNormal;
    button.image_up = Filled(160, 40, 230, 140, 20, 255);
    button.text_color_up = {1, 1, 1, 1};
    button.PrepareText();
    button.Draw(*dc);

    ui::Link link;
    link.bounds = {220, 70, 200, 24};
    link.text = "{Error_Link_Label}";
    link.size = 14;
    link.weight = 400;
    link.layout = {true, false, true};
    link.color = {0.4f, 0.7f, 1, 1};
    link.hilight_color = {0.6f, 0.85f, 1, 1};
    link.border_color = {1, 1, 1, 0.72f};
    link.image = Filled(11, 10, 255, 200, 100, 255);
    link.image_box = {6, 7, 11, 10};
    link.PrepareText();
    link.SetFocused(true);
    link.Draw(*dc);

    ui::Status status;
    status.bounds = {440, 70, 260, 24};
    status.text = "{Notice_InsufficientSpace}";
    status.size = 13;
    status.layout = {true, false, true};
    status.alternate = true;
    status.alt_color = {1, 0.35f, 0.3f, 1};
    status.image = Filled(11, 11, 60, 60, 255, 255);
    status.image_box = {5, 6, 11, 11};
    status.PrepareText();
    status.Draw(*dc);

    ui::Progress progress;
    progress.bounds = {20, 112, 680, 8};
    progress.bar_range = {0, 0, 680, 8};
    progress.percent = 0.42;
    progress.empty_image = Filled(680, 8, 90, 80, 70, 255);
    progress.full_image = Filled(680, 8, 255, 170, 40, 255);
    progress.Draw(*dc);

    const char* locales[] = {"thTH", "jaJP", "ruRU", "koKR"};
    for (int i = 0; i < 4; ++i) {
        Bootstrapper::StringTable::SetCurrentLanguage(locales[i]);
        ui::SetDefaultFaceForLanguage();
        ui::Label footer;
        footer.bounds = {20.0f + 172 * i, 136, 160, 280};
        footer.text = "{Error_Footer}";
        footer.size = 14;
        footer.weight = 400;
        footer.color = {0.9f, 0.9f, 0.9f, 1};
        footer.PrepareText();
        footer.Draw(*dc);
    }

    // Large enough to see where the Thai marks sit.
    ui::Label thai;
    thai.bounds = {20, 340, 680, 60};
    thai.text = "ภาษาไทย ดำเนินการต่อ ผู้ใช้ ที่ตั้ง 한국어 日本語";
    thai.size = 34;
    thai.color = {1, 1, 1, 1};
    thai.layout = {true, false, true};
    thai.PrepareText();
    thai.Draw(*dc);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_BGRA;
    if (!png_image_write_to_file(&image, argv[1], 0, dc->pixels(), 0, nullptr)) {
        std::fprintf(stderr, "ui-sample: cannot write %s: %s\n", argv[1], image.message);
        return 1;
    }
    return 0;
}
