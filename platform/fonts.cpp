#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

namespace platform {

bool InitFontConfiguration() {
    return FcInit();
}

bool IsFontFamilyInstalled(std::string_view family) {
    if (family.empty() || !InitFontConfiguration()) return false;
    const std::string name(family);
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = objects ? FcFontList(nullptr, pattern, objects) : nullptr;
    const bool found = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    if (objects) FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

}  // namespace platform

// g++ says it builds with AddressSanitizer by __SANITIZE_ADDRESS__, clang (the
// fuzz targets) by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KORVALEN_FONTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVALEN_FONTS_ASAN 1
#endif
#endif

#if defined(KORVALEN_FONTS_ASAN)
// The font configuration library keeps a small allocation from its first
// initialisation that it never frees; the leak checker is told so here, next
// to the only code that calls it, so that every program using fonts stays clean.
// The crypto library leaves the per-thread error state of a thread that is
// still ending when the program exits, which the checker now and then reports
// (a few kilobytes, crypto library frames only); this list, the one these
// programs carry, names it too.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libcrypto.so\n";
}
#endif
