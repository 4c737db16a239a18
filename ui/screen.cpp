/*
 * Turns a JSON layout into the layers of a Screen. Each element of the "screen" array goes to a
 * maker chosen by its key, and the maker fills a new layer through a Reader, which leaves fields
 * without an attribute at their defaults. The screen then owns the layer, while the name map, the
 * focus order and the selectors refer to it by plain pointer. Selectable items join their
 * selectors only after the whole array has been read, so the order of elements does not matter for
 * that. LoadScreen wraps this with the resource lookup and the extra filling of the "language"
 * screen.
 */
#include "ui/screen.h"

#include <cmath>
#include <limits>
#include <set>

#include "accessibility/registry.h"
#include "core/log/log.h"
#include "platform/resources.h"
#include "ui/button.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace ui {
namespace {

using nlohmann::json;

// A value of the wrong type for a text or flag attribute: the layout is
// refused as a whole.
[[noreturn]] void WrongType(const std::string& key, const json& value, const char* wanted) {
    // Throws the JSON library's own exception type, so that the one handler in BuildScreen turns
    // it into a message and a false answer.
    throw json::type_error::create(
        302, "\"" + key + "\" must be " + wanted + ", not " + value.type_name(), &value);
}

// The attribute readers: a missing key keeps the field as it is.
class Reader {
public:
    // Only a reference is kept, so the JSON value must outlive the reader.
    explicit Reader(const json& attributes) : a_(attributes) {}

    // Answers a pointer into the JSON tree, or null when the key is missing or the attributes are
    // no object. A JSON null counts as present, so "text": null is refused by String instead of
    // being taken for a missing key.
    const json* Find(const std::string& key) const {
        if (!a_.is_object()) return nullptr;
        const auto it = a_.find(key);
        return it == a_.end() ? nullptr : &*it;
    }

    // Objects and arrays are ignored; other scalars are refused.
    void String(const std::string& key, std::string& out) const {
        const json* v = Find(key);
        if (!v || v->is_object() || v->is_array()) return;
        if (!v->is_string()) WrongType(key, *v, "a string");
        out = v->get<std::string>();
    }
    // Follows the same rule as String: 0, 1 or "true" is refused, not converted.
    void Bool(const std::string& key, bool& out) const {
        const json* v = Find(key);
        if (!v || v->is_object() || v->is_array()) return;
        if (!v->is_boolean()) WrongType(key, *v, "true or false");
        out = v->get<bool>();
    }
    // Numbers of any kind; values of other types are ignored.
    void Double(const std::string& key, double& out) const {
        if (const json* v = Find(key); v && v->is_number()) out = v->get<double>();
    }
    void Float(const std::string& key, float& out) const {
        if (const json* v = Find(key); v && v->is_number())
            out = static_cast<float>(v->get<double>());
    }
    // Goes through double, so 7.9 is read as 7 and a number beyond the 32-bit range ends at its
    // limit.
    void Int(const std::string& key, int32_t& out) const {
        if (const json* v = Find(key); v && v->is_number()) out = ToInt(v->get<double>());
    }
    // Up to `n` numbers of an array, in order; other elements are skipped and
    // fields without a number keep their value.
    void Floats(const std::string& key, float* out, size_t n) const {
        const json* v = Find(key);
        if (!v || !v->is_array()) return;
        size_t i = 0;
        for (const json& e : *v) {
            if (i == n) break;
            // The index moves on only when a number is stored, so a skipped element leaves no gap:
            // [1, "x", 3] sets the first two fields to 1 and 3.
            if (e.is_number()) out[i++] = static_cast<float>(e.get<double>());
        }
    }
    void BoxValue(const std::string& key, Box& out) const {
        // Starts from the present values, so a short array changes only the leading fields: [10,
        // 20] moves the box and keeps its width and height.
        float f[4] = {out.x, out.y, out.w, out.h};
        Floats(key, f, 4);
        out = {f[0], f[1], f[2], f[3]};
    }
    void ColorValue(const std::string& key, Color& out) const {
        float f[4] = {out.r, out.g, out.b, out.a};
        Floats(key, f, 4);
        out = {f[0], f[1], f[2], f[3]};
    }
    // Booleans by position; an element of another type counts as false.
    void Flags(const std::string& key, std::vector<bool>& out) const {
        const json* v = Find(key);
        if (!v || !v->is_array()) return;
        // The array replaces the old list as a whole, so an empty array leaves no flags.
        out.clear();
        for (const json& e : *v) out.push_back(e.is_boolean() && e.get<bool>());
    }
    // The named PNG after the asset hook; null when there is none.
    void Asset(const std::string& key, BitmapHandle& out) const {
        std::string name;
        String(key, name);
        // A missing key ends here and the field keeps its bitmap. Any key that is present replaces
        // the bitmap, even with null when there is no image for the name.
        if (!Find(key)) return;
        const StringHook& hook = AssetHook();
        out = ImageCache::Get(hook ? hook(name) : name);
    }

    const json& object() const { return a_; }

    // Cuts towards zero (-2.7 gives -2) and holds the result within int32_t, so 3e9 gives
    // 2147483647. The checks must come before the cast, because converting NaN or a value out of
    // range to an integer is undefined behaviour.
    static int32_t ToInt(double d) {
        if (std::isnan(d)) return 0;
        d = std::trunc(d);
        if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
        if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        return static_cast<int32_t>(d);
    }

private:
    const json& a_;
};

void ReadCommon(const Reader& r, Layer& l) {
    r.BoxValue("bounds", l.bounds);
    r.String("id", l.id);
    r.String("action", l.action);
    r.Bool("visible", l.visible);
    r.Int("tab_order", l.tab_order);
    r.String("accessible_name", l.accessible_name);
}

// Also serves the kinds built on Label (Status and Link) and nested labels, so an attribute added
// here reaches all of them.
void ReadLabel(const Reader& r, Label& l) {
    ReadCommon(r, l);
    r.String("text", l.text);
    r.ColorValue("color", l.color);
    r.String("face", l.face);
    r.Float("size", l.size);
    r.Int("weight", l.weight);
    r.Flags("layout", l.layout);
}

// A nested "label" object: a label owned by its item, outside the screen.
std::unique_ptr<Label> ReadNestedLabel(const Reader& r) {
    // Without the key the item has no label at all, so users of the label must check for null. A
    // "label" that is no object still gives a label, with default fields.
    const json* v = r.Find("label");
    if (!v) return nullptr;
    auto label = std::make_unique<Label>();
    ReadLabel(Reader(*v), *label);
    return label;
}

void ReadFloats(const Reader& r, const std::string& key, Box& box) {
    r.BoxValue(key, box);
}

std::unique_ptr<Layer> MakeImage(const Reader& r) {
    auto l = std::make_unique<Image>();
    ReadCommon(r, *l);
    r.Asset("asset", l->image);
    return l;
}

std::unique_ptr<Layer> MakeFrame(const Reader& r) {
    auto l = std::make_unique<Frame>();
    ReadCommon(r, *l);
    r.Asset("asset", l->image);
    r.BoxValue("box", l->box);
    return l;
}

std::unique_ptr<Layer> MakeLabel(const Reader& r) {
    auto l = std::make_unique<Label>();
    ReadLabel(r, *l);
    return l;
}

std::unique_ptr<Layer> MakeStatus(const Reader& r) {
    auto l = std::make_unique<Status>();
    ReadLabel(r, *l);
    r.ColorValue("alt_color", l->alt_color);
    r.Asset("image", l->image);
    ReadFloats(r, "image_box", l->image_box);
    return l;
}

std::unique_ptr<Layer> MakeLink(const Reader& r) {
    auto l = std::make_unique<Link>();
    ReadLabel(r, *l);
    r.ColorValue("hilight_color", l->hilight_color);
    r.ColorValue("down_color", l->down_color);
    r.ColorValue("visited_color", l->visited_color);
    r.ColorValue("border_color", l->border_color);
    r.Int("state", l->state);
    r.Bool("visited", l->visited);
    r.Asset("image", l->image);
    ReadFloats(r, "image_box", l->image_box);
    r.String("url", l->url);
    return l;
}

std::unique_ptr<Layer> MakeProgress(const Reader& r) {
    auto l = std::make_unique<Progress>();
    ReadCommon(r, *l);
    r.Asset("image_progress_empty", l->empty_image);
    r.Asset("image_progress_full", l->full_image);
    r.Double("percent", l->percent);
    ReadFloats(r, "bar_range", l->bar_range);
    return l;
}

std::unique_ptr<Layer> MakeButton(const Reader& r) {
    auto l = std::make_unique<Button>();
    ReadCommon(r, *l);
    r.Asset("image_disabled", l->image_disabled);
    r.Asset("image_disabled_focused", l->image_disabled_focused);
    r.Asset("image_up", l->image_up);
    r.Asset("image_down", l->image_down);
    r.Asset("image_hover", l->image_hover);
    r.Asset("image_focused", l->image_focused);
    r.Int("state", l->state);
    r.String("text", l->text);
    r.String("face", l->face);
    r.Float("size", l->size);
    r.Int("weight", l->weight);
    r.ColorValue("text_color_disabled", l->text_color_disabled);
    r.ColorValue("text_color_disabled_focused", l->text_color_disabled_focused);
    r.ColorValue("text_color_up", l->text_color_up);
    r.ColorValue("text_color_down", l->text_color_down);
    r.ColorValue("text_color_hover", l->text_color_hover);
    r.ColorValue("text_color_focused", l->text_color_focused);
    return l;
}

std::unique_ptr<Layer> MakeCheckbox(const Reader& r) {
    auto l = std::make_unique<Checkbox>();
    ReadCommon(r, *l);
    ReadSelectable(r.object(), *l);
    // "checked" is read after "selected" and wins when both are given: "selected": true with
    // "checked": false ends up unselected. Without "checked" the state from ReadSelectable stays.
    bool checked = l->selected;
    r.Bool("checked", checked);
    l->SetSelected(checked);
    return l;
}

std::unique_ptr<Layer> MakeRadioButton(const Reader& r) {
    auto l = std::make_unique<RadioButton>();
    ReadCommon(r, *l);
    ReadSelectable(r.object(), *l);
    return l;
}

std::unique_ptr<Layer> MakeListItem(const Reader& r) {
    auto l = std::make_unique<ListItem>();
    ReadCommon(r, *l);
    // The colours are known before the selection is applied, so an item
    // selected by its layout shows the selected colour and keeps its own.
    if (const json* label = r.Find("label")) Reader(*label).ColorValue("color", l->normal_color);
    r.ColorValue("selected_color", l->selected_color);
    ReadSelectable(r.object(), *l);
    return l;
}

std::unique_ptr<Layer> MakePanel(const Reader& r) {
    auto l = std::make_unique<RadioButtonPanel>();
    ReadCommon(r, *l);
    l->label = ReadNestedLabel(r);
    r.Floats("padding", l->padding, 2);
    // Kept as JSON and not read here, so a wrong type inside it goes unnoticed at this point.
    // LoadScreen calls Populate on the panel once the list of languages is known.
    if (const json* t = r.Find("radiobutton")) l->radio_template = *t;
    return l;
}

std::unique_ptr<Layer> MakeSelector(const Reader& r) {
    auto l = std::make_unique<Selector>();
    ReadCommon(r, *l);
    r.Bool("multiselect", l->multiselect);
    return l;
}

std::unique_ptr<Layer> MakeLayer(const Reader& r) {
    auto l = std::make_unique<Layer>();
    ReadCommon(r, *l);
    return l;
}

using Maker = std::unique_ptr<Layer> (*)(const Reader&);
// Built on the first call and kept for the life of the program. The kinds are matched exactly,
// including case.
const std::map<std::string, Maker>& Makers() {
    static const std::map<std::string, Maker> makers = {
        {"button", MakeButton},
        {"checkbox", MakeCheckbox},
        {"frame", MakeFrame},
        {"image", MakeImage},
        {"label", MakeLabel},
        {"layer", MakeLayer},
        {"link", MakeLink},
        {"listitem", MakeListItem},
        {"progress", MakeProgress},
        {"radiobutton", MakeRadioButton},
        {"radiobuttonpanel", MakePanel},
        {"selector", MakeSelector},
        {"status", MakeStatus},
    };
    return makers;
}

// The layer of an element (an object whose first key names the kind), or
// null for an element to skip.
std::unique_ptr<Layer> MakeElement(const json& element) {
    if (!element.is_object() || element.empty()) return nullptr;
    // The library keeps object keys sorted, so the first key is the first in alphabetical order,
    // not the first one written. An element with the keys "label" and "comment" would be looked up
    // as "comment" and skipped. Elements should therefore hold a single key.
    const auto first = element.begin();
    const auto maker = Makers().find(first.key());
    if (maker == Makers().end()) return nullptr;
    // If the value under the key is no object, the reader finds nothing in it and the layer is
    // made with its defaults.
    return maker->second(Reader(first.value()));
}

}  // namespace

// Expects the item's own bounds to be set already; the makers call ReadCommon first for that
// reason. The label and the image bounds are read before ApplyLoadLayout so that they are in place
// when the item is laid out.
void ReadSelectable(const json& attributes, Selectable& item) {
    const Reader r(attributes);
    item.label = ReadNestedLabel(r);
    r.BoxValue("image_bounds", item.image_bounds);
    item.ApplyLoadLayout();
    r.Asset("image_bg", item.image_bg);
    r.Asset("image_bg_hover", item.image_bg_hover);
    r.Asset("image_bg_focused", item.image_bg_focused);
    r.Asset("image_selected", item.image_selected);
    // The flag is read into a local and applied through SetSelected at the end, once the label,
    // images, selector and value are known. Writing the field directly would bypass SetSelected.
    bool selected = item.selected;
    r.Bool("selected", selected);
    r.String("selector", item.selector);
    r.String("value", item.value);
    item.SetSelected(selected);
}

// The key itself stays in the object, with null as its value after the move, so a second call for
// it answers true and gives null. `out` is left alone when the answer is false.
bool JsonGetValue(json& object, const std::string& key, json& out) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    if (it == object.end()) return false;
    out = std::move(*it);
    return true;
}

// The plain pointers are dropped first and the layers they point at last. Left to the members' own
// destruction, which runs against the order of declaration, the layers would be gone while
// focus_order still held pointers to them.
Screen::~Screen() {
    captured = hovered = nullptr;
    focus_order.Clear();
    name_map.clear();
    layers.clear();
}

Layer* Screen::FindLayer(const std::string& id) const {
    const auto it = name_map.find(id);
    return it == name_map.end() ? nullptr : it->second;
}

// The pointer is taken before ownership moves into the vector. It stays valid when the vector
// grows, since only the owning pointers move, not the layers. The layer is entered neither in
// name_map nor in focus_order; BuildScreen does that itself for the layers it makes.
Layer* Screen::AddLayer(std::unique_ptr<Layer> layer) {
    Layer* raw = layer.get();
    layers.push_back(std::move(layer));
    accessibility::CreateControlProvider(raw, this);
    return raw;
}

bool BuildScreen(Screen& screen, std::string_view text, std::string* error) {
    // With exceptions turned off, text that cannot be parsed gives a discarded value. That counts
    // as a layout without layers, not as an error, and so does a document without a "screen"
    // array.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return true;
    const auto list = document.find("screen");
    if (list == document.end() || !list->is_array()) return true;
    std::map<std::string, Selector*> selectors;
    // Items wait here because an item may stand before its selector in the layout.
    std::vector<Selectable*> grouped;
    try {
        for (const json& element : *list) {
            std::unique_ptr<Layer> made = MakeElement(element);
            if (!made) continue;
            Layer* layer = screen.AddLayer(std::move(made));
            // When two layers share an id, the later one takes the entry; the earlier stays on the
            // screen but can no longer be found by name.
            if (!layer->id.empty()) screen.name_map[layer->id] = layer;
            // A negative tab_order keeps the layer out of the focus order.
            if (layer->tab_order >= 0) screen.focus_order.Insert(layer->tab_order, layer);
            if (auto* s = dynamic_cast<Selector*>(layer)) selectors[s->id] = s;
            const int32_t kind = layer->LayerKind();
            if (kind == kKindCheckbox || kind == kKindRadioButton)
                grouped.push_back(static_cast<Selectable*>(layer));
        }
    } catch (const json::exception& e) {
        // Layers made before the bad element remain in the screen, so a caller that gets false
        // should discard it, as LoadScreen does. `error` may be null.
        if (error) *error = "screen \"" + screen.name + "\": " + e.what();
        return false;
    }
    for (Selectable* item : grouped) {
        if (item->selector.empty()) continue;
        const auto found = selectors.find(item->selector);
        if (found == selectors.end()) {
            // An unknown selector does not fail the load: the item stays on the screen without a
            // group, and the log names the missing id.
            tarn::log::Message(tarn::log::GetMainSource(), tarn::log::kLevelError)
                << "Reference to undefined selector id: " << item->selector;
            continue;
        }
        found->second->Join(*item);
    }
    // The check protects front(), which must not be called on an empty list; a screen without
    // focusable layers has no current one.
    if (screen.focus_order.size() > 0)
        screen.focus_order.SetCurrent(screen.focus_order.entries().front().layer, false);
    return true;
}

ScreenLoad LoadScreen(const std::string& name) {
    const auto bytes = platform::FindResource("JSON", "screen." + name + ".json");
    // A resource that is not found leaves the text empty. BuildScreen accepts that, so the result
    // is a screen without layers and no error.
    const std::string text =
        bytes.empty() ? std::string()
                      : std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ScreenLoad load;
    load.screen = std::make_unique<Screen>(name);
    if (!BuildScreen(*load.screen, text, &load.error)) {
        // A null screen is how the caller sees the failure; the reason is already in load.error.
        load.screen.reset();
        return load;
    }
    if (name != "language") return load;
    // A layer named "panel" of another kind answers null as well, and the screen is then returned
    // as its layout describes it.
    auto* panel = load.screen->FindLayer<RadioButtonPanel>("panel");
    if (!panel) return load;
    const std::vector<std::string> locales = Bootstrapper::StringTable::GetLocales();
    if (!panel->Populate(*load.screen, locales, Bootstrapper::StringTable::GetLanguageNames(),
                         &load.error)) {
        load.screen.reset();
        return load;
    }
    // Runs after Populate, because the buttons are looked up by locale as their id. A locale
    // without a button, or a button without a label, is passed over.
    for (const std::string& locale : locales) {
        auto* button = load.screen->FindLayer<RadioButton>(locale);
        if (!button || !button->label) continue;
        const std::string font = Bootstrapper::StringTable::GetInstalledFont(locale);
        // Gives each label a face of its own, so that every language name is drawn in the font
        // reported for its locale, with a fixed face when none is reported.
        button->label->face = font.empty() ? "Noto Sans" : font;
    }
    return load;
}

}  // namespace ui
