/*
 * Gives layers their default mouse and keyboard behaviour and holds the process-wide hooks and
 * default face. A press sets a flag, and a release inside the bounds turns it into Activate.
 * SetDefaultFaceForLanguage works from the current locale, so it must run again after a language
 * change.
 */
#include "ui/layer.h"

#include <boost/format.hpp>

#include <cmath>

#include "accessibility/registry.h"
#include "platform/draw/font.h"
#include "ui/string_table.h"

namespace ui {

Layer::~Layer() {
    accessibility::GetProviderRegistry().DetachLayer(this);
}

std::string Layer::GetAccessibleName() const {
    return accessible_name.empty() ? GetText() : accessible_name;
}

bool Layer::HitTest(float x, float y) const {
    return x >= bounds.x && x < bounds.x + bounds.w && y >= bounds.y && y < bounds.y + bounds.h;
}

void Layer::OnMouseDown(float, float) {
    if (IsInteractive()) pressed = true;
}

void Layer::OnMouseUp(float x, float y) {
    if (IsInteractive() && HitTest(x, y) && pressed) Activate();
    // Cleared on every release, so one outside the bounds cancels the press.
    pressed = false;
}

void Layer::OnMouseEnter(float, float) {
    if (IsInteractive()) hovered = true;
}

void Layer::OnMouseLeave(float, float) {
    hovered = false;
}

void Layer::MirrorY(float height) {
    // In a band of height 100, y 10 with h 20 becomes 70; mirroring again gives 10.
    bounds.y = height - bounds.y - bounds.h;
}

void Layer::KeyUp(int32_t key, int32_t) {
    if (key == kKeyReturn || key == kKeySpace) Activate();
}

StringHook& TextHook() {
    // Never deleted, so the hook stays usable while other static objects are destroyed at exit.
    static auto* hook = new StringHook;
    return *hook;
}

StringHook& AssetHook() {
    static auto* hook = new StringHook;
    return *hook;
}

std::string& DefaultFace() {
    static auto* face = new std::string("Noto Sans");
    return *face;
}

void ResolveText(const std::string& raw, std::string& display) {
    if (!raw.empty()) display = TextHook()(raw);
}

void SetDefaultFaceForLanguage() {
    const std::string locale = Bootstrapper::StringTable::GetCurrentLocale();
    const std::string font = Bootstrapper::StringTable::GetInstalledFont(locale);
    DefaultFace() = font.empty() ? "Noto Sans" : font;
    platform::draw::SetFallbackLanguage(locale);
}

std::string FormatPercent(const std::string& pattern, double fraction) {
    double percent = std::isnan(fraction) ? 0.0 : std::trunc(fraction * 100.0);
    // Clamping before the cast keeps infinity in int range, as 100; 0.999 gives 99.
    percent = std::fmin(100.0, std::fmax(0.0, percent));
    boost::format format(pattern);
    // Without this, a pattern with no placeholder would throw on the surplus argument.
    format.exceptions(boost::io::no_error_bits);
    format % static_cast<int>(percent);
    return format.str();
}

}  // namespace ui
