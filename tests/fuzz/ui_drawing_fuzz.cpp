// libFuzzer target for the window's image and text drawing: the first input
// byte chooses the PNG loader or the text layout, the rest is the PNG file or
// a UTF-16 text drawn with the format flags of the second byte into a small
// surface and a box of the third and fourth bytes' size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/draw/text.h"
#include "ui/png_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    if (data[0] % 2 == 0) {
        CReadFromBuffer stream(data + 1, static_cast<int32_t>(size - 1));
        auto image = LoadPng(stream);
        if (image) {
            volatile uint8_t sink = image->pixels()[image->stride() * image->height() - 1];
            (void)sink;
        }
        return 0;
    }
    static const auto font = platform::draw::CreateFont("Noto Sans", -14, 400);
    static const auto surface = platform::draw::Surface::Create(64, 32);
    if (!font || !surface) return 0;
    static const uint32_t kFlags[] = {
        platform::draw::DT_CENTER,       platform::draw::DT_VCENTER, platform::draw::DT_WORDBREAK,
        platform::draw::DT_SINGLELINE,   platform::draw::DT_NOCLIP,  platform::draw::DT_CALCRECT,
        platform::draw::DT_PATH_ELLIPSIS};
    uint32_t flags = 0;
    for (int i = 0; i < 7; ++i)
        if (data[1] & (1u << i)) flags |= kFlags[i];
    std::u16string text;
    for (size_t i = 4; i + 1 < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    platform::draw::TextRect rect{int(data[2]) - 128, int(data[3]) - 128, int(data[2]) - 64,
                                  int(data[3]) - 96};
    const uint8_t white[3] = {255, 255, 255};
    platform::draw::DrawText(surface.get(), *font, text, rect, flags, white);
    return 0;
}
