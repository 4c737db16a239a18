// The window's drawing against the bare libraries on the same input, in one
// run:
// - DrawText of every shipped text of every language (wrapped in a 300 × 60
//   box, tinted and blended) against a bare FreeType + HarfBuzz loop that
//   shapes each text with the one system face that covers it and renders and
//   copies every glyph, uncached; "speed_ratio" is the bare loop's time over
//   ours.
// - LoadPng against libpng's simplified reader (blue, green, red, alpha) on
//   the same window-sized and button-sized images, each decode into a new
//   image.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>
#include <png.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "ui/drawing.h"
#include "ui/layer.h"
#include "ui/png_loader.h"
#include "ui/string_table.h"

namespace {

// The locale matters only to the bare loop, which picks a face by it; the DrawText side passes the
// string alone.
struct Text {
    std::string utf8;
    std::string locale;
};

const std::vector<Text>& Texts() {
    // Built on the first call, which both text benchmarks make before their timed loops, so
    // parsing and lookups cost neither side time.
    static const std::vector<Text> texts = [] {
        std::ifstream file(std::string(KORVALEN_SOURCE_DIR) + "/resources/strings/enUS.json");
        // Only the keys of this file are used. The strings themselves come from Lookup, which
        // follows the language set just before it, so SetCurrentLanguage has to stay ahead of the
        // inner loop.
        const auto keys = nlohmann::json::parse(file).at("texts");
        std::vector<Text> out;
        for (const std::string& locale : Bootstrapper::StringTable::GetLocales()) {
            Bootstrapper::StringTable::SetCurrentLanguage(locale);
            for (const auto& [key, value] : keys.items())
                out.push_back({Bootstrapper::StringTable::Lookup(key), locale});
        }
        return out;
    }();
    return texts;
}

void AddFonts() {
    // The library may call a benchmark function several times while it settles the iteration
    // count; the static initialiser keeps the fonts from being added again.
    static const bool added = [] {
        for (const char* name : {"NotoSans-Regular-Minimal.ttf", "NotoSans-Bold-Minimal.ttf"})
            platform::draw::AddMemoryFont(platform::FindResource("FONT", name));
        return true;
    }();
    (void)added;
}

// Handed from BM_DrawTextShippedTexts to BM_BareFreeTypeHarfBuzz, so the first must run before the
// second. While it is 0, as when a filter leaves the first out, no ratio is reported.
double g_ours_seconds = 0;

void BM_DrawTextShippedTexts(benchmark::State& state) {
    AddFonts();
    const auto& texts = Texts();
    // One surface serves the whole run and is not cleared, so each text is blended over the ones
    // before it.
    auto dc = platform::draw::Surface::Create(496, 176);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const Text& t : texts)
            ui::DrawText(*dc, t.utf8, 14, "Noto Sans", 400, {1, 1, 1, 1}, {10, 10, 300, 60}, {});
        g_ours_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(dc->pixels());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(texts.size()));
    g_ours_seconds /= double(state.iterations());
}

// The bare loop's face for a locale: the system file that covers its script.
struct BareFace {
    FT_Face face = nullptr;
    hb_font_t* font = nullptr;
};

// Opens a face on first use and keeps it in a static map, whose references stay valid as other
// entries are added. The faces belong to the library passed when they were opened, so that library
// must outlive them.
BareFace& FaceFor(FT_Library library, const std::string& locale) {
    static std::map<std::string, BareFace> faces;
    std::string path = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
    int index = 0;
    if (locale == "thTH") path = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf";
    if (locale == "jaJP" || locale == "koKR" || locale == "zhCN" || locale == "zhTW") {
        path = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
        // The four locales share one collection file and differ by the face index in it: zhCN
        // gives 2 and so the key ending in "#2". The index has to be part of the key, or all four
        // would get the face opened first.
        index = locale == "jaJP" ? 0 : locale == "koKR" ? 1 : locale == "zhCN" ? 2 : 3;
    }
    const std::string key = path + "#" + std::to_string(index);
    BareFace& f = faces[key];
    if (!f.face) {
        FT_New_Face(library, path.c_str(), index, &f.face);
        // A width of 0 means the same as the height, so 14 pixels both ways. The size must be set
        // before the HarfBuzz font is made, since that takes its scale from the face at that
        // moment.
        FT_Set_Pixel_Sizes(f.face, 0, 14);
        f.font = hb_ft_font_create_referenced(f.face);
    }
    return f;
}

void BM_BareFreeTypeHarfBuzz(benchmark::State& state) {
    FT_Library library = nullptr;
    FT_Init_FreeType(&library);
    const auto& texts = Texts();
    // One byte of coverage per pixel, with no colour, in the same 496 x 176 size as the other
    // side's surface.
    std::vector<uint8_t> canvas(496 * 176, 0);
    hb_buffer_t* buffer = hb_buffer_create();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const Text& t : texts) {
            BareFace& f = FaceFor(library, t.locale);
            hb_buffer_clear_contents(buffer);
            hb_buffer_add_utf8(buffer, t.utf8.c_str(), -1, 0, -1);
            // Sets script and direction from the characters, so it must follow the adding of the
            // text and precede shaping.
            hb_buffer_guess_segment_properties(buffer);
            hb_shape(f.font, buffer, nullptr, 0);
            unsigned count = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
            // Pen positions are in 64ths of a pixel, as the advances are: 640 is pixel 10, and
            // after an advance of 525 the pen is at 1165, which the shift by 6 turns into pixel
            // 18.
            int pen = 10 * 64;
            for (unsigned i = 0; i < count; ++i) {
                // After shaping, codepoint holds a glyph index of this face and no longer a
                // character. A glyph that fails to load or render is left out, but the pen still
                // moves on.
                if (FT_Load_Glyph(f.face, info[i].codepoint, FT_LOAD_TARGET_LIGHT) == 0 &&
                    FT_Render_Glyph(f.face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
                    const FT_Bitmap& b = f.face->glyph->bitmap;
                    // The baseline is at row 30 and bitmap_top counts upwards from it, so a glyph
                    // with a top of 11 starts at row 19.
                    const int x0 = (pen >> 6) + f.face->glyph->bitmap_left,
                              y0 = 30 - f.face->glyph->bitmap_top;
                    for (unsigned y = 0; y < b.rows; ++y)
                        for (unsigned x = 0; x < b.width; ++x) {
                            const int cx = x0 + int(x), cy = y0 + int(y);
                            // Nothing wraps here, so a long text runs past the right edge; its
                            // glyphs are still rendered, but pixels outside the canvas must be
                            // dropped to stay within the vector.
                            if (cx >= 0 && cx < 496 && cy >= 0 && cy < 176)
                                canvas[size_t(cy) * 496 + size_t(cx)] |= b.buffer[y * b.pitch + x];
                        }
                }
                pen += pos[i].x_advance;
            }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(canvas.data());
    }
    hb_buffer_destroy(buffer);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(texts.size()));
    // With 0.2 s over 10 iterations and 0.01 s on our side, the ratio is 2: the bare loop took
    // twice as long.
    if (g_ours_seconds > 0)
        state.counters["speed_ratio"] = seconds / double(state.iterations()) / g_ours_seconds;
}

// Encodes a generated pattern. Alpha runs from 128 to 255, so it varies across the image; the
// pixel at x 100, y 60 gets 44, 44, 88, 160, the first two being 300 wrapped to a byte.
std::string WritePng(int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
            p[0] = uint8_t(x * 3), p[1] = uint8_t(y * 5), p[2] = uint8_t(x ^ y),
            p[3] = uint8_t(128 + (x + y) % 128);
        }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no output buffer, this call only reports the size needed. The second call writes, and
    // the string is then cut to the size it returns.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

// Argument 0 is the window-sized image and 1 the button-sized one. Both decoders get the same
// encoded bytes, made before their timing starts.
const std::string& Image(int which) {
    static const std::string window = WritePng(496, 176), button = WritePng(160, 40);
    return which == 0 ? window : button;
}

// Indexed by the benchmark argument, so a further Arg needs a further element here as well as an
// image.
double g_load_png_seconds[2] = {0, 0};

void BM_LoadPng(benchmark::State& state) {
    const std::string& bytes = Image(int(state.range(0)));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CReadFromBuffer stream(bytes.data(), int32_t(bytes.size()));
        auto image = LoadPng(stream);
        // The clock is read before the image is destroyed, so freeing it is not counted; the
        // libpng side does the same with its vector.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(image);
    }
    g_load_png_seconds[state.range(0)] = seconds / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_LibpngSimplifiedReader(benchmark::State& state) {
    const std::string& bytes = Image(int(state.range(0)));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        // Fills in the width, height and the file's own format, so the wanted format must be set
        // after it and before the size is computed: 496 x 176 x 4 gives 349,184 bytes.
        png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
        image.format = PNG_FORMAT_BGRA;
        // A new image per decode, as LoadPng makes one.
        std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
        png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    if (g_load_png_seconds[state.range(0)] > 0)
        state.counters["speed_ratio"] =
            seconds / double(state.iterations()) / g_load_png_seconds[state.range(0)];
}

}  // namespace

// Benchmarks run in the order they are registered, so each of ours stands before its reference,
// which divides by the time ours left behind.
BENCHMARK(BM_DrawTextShippedTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFreeTypeHarfBuzz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPng)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibpngSimplifiedReader)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
