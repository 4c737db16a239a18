/*
 * Answers automation clients' questions about a widget from the live layer behind its provider,
 * and turns their commands into the layer's own actions. Shared steps sit in ControlProvider,
 * which asks the subclass for a constant row of class data, for properties that differ and for a
 * measured size. An entry point checks the thread and the layer before it touches the layer,
 * because a client may hold a provider longer than the layer lives. Providers handed to a client
 * carry a reference that the client must release. A table at the end ties layer kinds to the
 * factories that make the providers.
 */
#include "accessibility/control_providers.h"

#include <algorithm>
#include <vector>

#include "ui/button.h"
#include "ui/display_widgets.h"
#include "ui/drawing.h"
#include "ui/screen.h"
#include "ui/selectable.h"

namespace accessibility {
namespace {

// The layer as the class its kind names; providers are made by kind, so the
// layer of a provider always is of its class.
template <typename T>
T& As(ui::Layer* layer) {
    // The cast is unchecked: a factory registered under the wrong kind would make every read
    // through it undefined.
    return static_cast<T&>(*layer);
}

// The registered provider of a layer, with an added reference, or null.
BaseProvider* ProviderOf(const ui::Layer* layer) {
    return layer ? GetProviderRegistry().Find(layer) : nullptr;
}

Variant Bool(bool value) {
    return Variant::Bool(value);
}

template <typename T>
ControlProvider* Make(ui::Layer* layer, ui::Screen* screen) {
    // The new object passes to whoever calls the factory, as a raw pointer.
    return new T(layer, screen);
}

}  // namespace

std::function<void(int32_t& x, int32_t& y)>& ClientToScreenHook() {
    // The function object is never destroyed, so the reference stays usable during static
    // destruction. Callers set the hook by assigning through that reference; it starts empty,
    // which GetBoundingRectangle tests for.
    static auto* hook = new std::function<void(int32_t&, int32_t&)>;
    return *hook;
}

int32_t ControlProvider::CheckLayer() const {
    // The thread is checked before layer_ is read, so a call from a wrong thread gets that error
    // even when the layer is gone. Callers treat any non-zero result as a failure, which relies on
    // kOk being 0.
    if (const int32_t result = CheckThread()) return result;
    return layer_ ? kOk : kElementNotAvailable;
}

int32_t ControlProvider::GetPatternProvider(int32_t pattern_id, BaseProvider** provider) {
    if (!provider) return kInvalidArgument;
    *provider = nullptr;
    if (const int32_t result = CheckLayer()) return result;
    const ClassRow* row = Row();
    // Rows fill their unused pattern slots with 0, so an id of 0 must be ruled out first or it
    // would match the filler of a label's {0, 0}.
    if (row && pattern_id != 0 &&
        std::ranges::find(row->patterns, pattern_id) != std::end(row->patterns)) {
        // The answer is this same object with one more reference; the client reaches the pattern's
        // methods by casting it to the pattern's interface. An unsupported pattern is no error: it
        // gives kOk and null.
        AddRef();
        *provider = this;
    }
    return kOk;
}

int32_t ControlProvider::GetPropertyValue(int32_t property_id, Variant* value) {
    if (!value) return kInvalidArgument;
    *value = Variant{};
    // The output was emptied before this check, so a failed call leaves an empty value and not a
    // stale one.
    if (const int32_t result = CheckLayer()) return result;
    if (const ClassRow* row = Row()) {
        if (property_id == kControlTypePropertyId) {
            *value = Variant::Int(row->control_type);
            return kOk;
        }
        if (property_id == kClassNamePropertyId) {
            *value = Variant::Text(row->class_name);
            return kOk;
        }
    }
    // The subclass is asked before the shared answers and wins over them. A disabled button thus
    // reports false for kIsEnabledPropertyId, although the switch below would say true.
    if (ClassProperty(property_id, value)) return kOk;
    switch (property_id) {
        case kNamePropertyId:
        case kAutomationIdPropertyId:
            *value = Variant::Text(ui::ToUtf16(layer_->GetAccessibleName()));
            break;
        case kHasKeyboardFocusPropertyId:
            *value = Bool(layer_->focused);
            break;
        case kIsKeyboardFocusablePropertyId:
        case kIsEnabledPropertyId:
        case kIsControlElementPropertyId:
        case kIsContentElementPropertyId:
            *value = Bool(true);
            break;
        // A hidden layer is not read out as if it were shown.
        case kIsOffscreenPropertyId:
            *value = Bool(!layer_->visible);
            break;
        default:
            CommonProperty(property_id, value);
            break;
    }
    return kOk;
}

int32_t ControlProvider::Navigate(int32_t direction, BaseProvider** result) {
    if (!result) return kInvalidArgument;
    *result = nullptr;
    if (const int32_t check = CheckLayer()) return check;
    // The parent is the screen's provider, whatever the layer's place in the list; radio buttons
    // override this with their panel.
    if (direction == kNavigateParent) {
        *result = GetProviderRegistry().GetScreenProvider();
        return kOk;
    }
    // Child directions also end here, with kOk and a null result, since a plain widget has no
    // children. Panels handle those directions before they call this method.
    if ((direction != kNavigateNextSibling && direction != kNavigatePreviousSibling) || !screen())
        return kOk;
    const auto& layers = screen()->layers;
    const auto self =
        std::ranges::find_if(layers, [&](const auto& l) { return l.get() == layer_; });
    if (self == layers.end()) return kOk;
    if (direction == kNavigateNextSibling) {
        // Layers without a provider are stepped over. With a button, an image and a label in that
        // order, the next sibling of the button is the label.
        for (auto it = self + 1; it != layers.end() && !*result; ++it)
            *result = ProviderOf(it->get());
    } else {
        // The iterator is decremented before it is read, so the walk starts at the layer before
        // this one and still looks at the first layer before it stops.
        for (auto it = self; it != layers.begin() && !*result;) *result = ProviderOf((--it)->get());
    }
    return kOk;
}

void ControlProvider::MeasureSize(float& width, float& height) const {
    width = layer_->bounds.w;
    height = layer_->bounds.h;
}

int32_t ControlProvider::GetBoundingRectangle(Rect* rect) {
    if (!rect) return kInvalidArgument;
    *rect = {};
    if (const int32_t result = CheckLayer()) return result;
    // The position is cut to whole pixels before the hook moves it: x = 10.7 with a hook that adds
    // 100 gives 110. The size stays fractional.
    int32_t x = ui::TruncToInt(layer_->bounds.x);
    int32_t y = ui::TruncToInt(layer_->bounds.y);
    if (const auto& to_screen = ClientToScreenHook()) to_screen(x, y);
    float width = 0, height = 0;
    MeasureSize(width, height);
    *rect = {static_cast<double>(x), static_cast<double>(y), width, height};
    return kOk;
}

int32_t ControlProvider::SetFocus() {
    if (const int32_t result = CheckLayer()) return result;
    // Focus moves through the screen's focus order and not by setting the layer's flag here. A
    // provider without a screen does nothing and still answers kOk.
    if (screen()) screen()->focus_order.SetCurrent(layer_);
    return kOk;
}

// Labels and status lines.

const ControlProvider::ClassRow* LabelProvider::Row() const {
    // The row is static because callers keep a pointer to it after this returns.
    static constexpr ClassRow kRow{kTextControlTypeId, u"Label", {0, 0}};
    return &kRow;
}

// Buttons.

const ControlProvider::ClassRow* ButtonProvider::Row() const {
    static constexpr ClassRow kRow{kButtonControlTypeId, u"Button", {kInvokePatternId, 0}};
    return &kRow;
}

bool ButtonProvider::ClassProperty(int32_t property_id, Variant* value) const {
    // Returning false lets GetPropertyValue go on to its shared answers; true ends the lookup with
    // the value written here.
    if (property_id != kIsEnabledPropertyId) return false;
    *value = Bool(As<ui::Button>(layer()).state != ui::Button::kDisabled);
    return true;
}

int32_t ButtonProvider::Invoke() {
    // The layer must be checked before As dereferences it, since a detached provider has a null
    // layer.
    if (const int32_t result = CheckLayer()) return result;
    // A button the form disabled is not pressed for a client either.
    if (As<ui::Button>(layer()).state == ui::Button::kDisabled) return kElementNotEnabled;
    layer()->Activate();
    return kOk;
}

// Check boxes.

const ControlProvider::ClassRow* CheckboxProvider::Row() const {
    static constexpr ClassRow kRow{kCheckBoxControlTypeId, u"Checkbox", {kTogglePatternId, 0}};
    return &kRow;
}

void CheckboxProvider::MeasureSize(float& width, float& height) const {
    const auto& box = As<ui::Checkbox>(layer());
    width = box.bounds.w;
    height = box.bounds.h;
    // Without a label the box keeps the plain bounds set above.
    if (!box.label) return;
    const ui::Label& label = *box.label;
    // MeasureText takes width and height by reference, so they hold the layer's bounds on the way
    // in and the text's size afterwards.
    ui::MeasureText(nullptr, label.display_text, label.size, label.effective_face, label.weight,
                    label.layout, width, height);
    // The width runs from the left edge of the mark to the end of the text: text 80 wide at x = 40
    // with the mark at x = 10 gives 80 + 40 - 10 = 110.
    width = width + label.bounds.x - box.image_bounds.x;
    height = std::max(height, box.image_bounds.h);
}

int32_t CheckboxProvider::Toggle() {
    if (const int32_t result = CheckLayer()) return result;
    layer()->Activate();
    return kOk;
}

int32_t CheckboxProvider::GetToggleState(int32_t* state) {
    if (!state) return kInvalidArgument;
    if (const int32_t result = CheckLayer()) return result;
    *state = As<ui::Checkbox>(layer()).selected ? 1 : 0;
    return kOk;
}

// Progress bars.

const ControlProvider::ClassRow* ProgressProvider::Row() const {
    static constexpr ClassRow kRow{
        kProgressBarControlTypeId, u"Progress", {kRangeValuePatternId, 0}};
    return &kRow;
}

bool ProgressProvider::ClassProperty(int32_t property_id, Variant* value) const {
    // A progress bar answers with a fixed automation id in place of its accessible name; its name
    // property still takes the shared path.
    if (property_id != kAutomationIdPropertyId) return false;
    *value = Variant::Text(u"Progress");
    return true;
}

int32_t ProgressProvider::SetValue(double) {
    // A layer that is gone is reported ahead of the refusal, so clients can tell the two apart.
    if (const int32_t result = CheckLayer()) return result;
    return kNotSupported;
}

namespace {

// Writes a value of a layer that is still there.
int32_t Answer(int32_t check, double* out, double value) {
    // A null output is refused before the check's result is looked at, so it wins over a missing
    // layer. On failure the output is left untouched.
    if (!out) return kInvalidArgument;
    if (check) return check;
    *out = value;
    return kOk;
}

int32_t Answer(int32_t check, bool* out, bool value) {
    if (!out) return kInvalidArgument;
    if (check) return check;
    *out = value;
    return kOk;
}

}  // namespace

int32_t ProgressProvider::GetValue(double* value) {
    const int32_t check = CheckLayer();
    // Arguments are evaluated before Answer runs, so the layer may be read only when the check
    // passed; the 0 is a filler that Answer then drops.
    return Answer(check, value, check ? 0 : As<ui::Progress>(layer()).percent);
}

int32_t ProgressProvider::GetIsReadOnly(bool* read_only) {
    return Answer(CheckLayer(), read_only, true);
}

int32_t ProgressProvider::GetMaximum(double* value) {
    return Answer(CheckLayer(), value, 1.0);
}

int32_t ProgressProvider::GetMinimum(double* value) {
    return Answer(CheckLayer(), value, 0.0);
}

int32_t ProgressProvider::GetLargeChange(double* value) {
    return Answer(CheckLayer(), value, 0.1);
}

int32_t ProgressProvider::GetSmallChange(double* value) {
    return Answer(CheckLayer(), value, 0.05);
}

// Links.

const ControlProvider::ClassRow* LinkProvider::Row() const {
    static constexpr ClassRow kRow{
        kHyperlinkControlTypeId, u"Hyperlink", {kInvokePatternId, kValuePatternId}};
    return &kRow;
}

void LinkProvider::MeasureSize(float& width, float& height) const {
    const auto& link = As<ui::Link>(layer());
    width = link.bounds.w;
    height = link.bounds.h;
    ui::MeasureText(nullptr, link.display_text, link.size, link.effective_face, link.weight,
                    link.layout, width, height);
}

int32_t LinkProvider::Invoke() {
    if (const int32_t result = CheckLayer()) return result;
    layer()->Activate();
    return kOk;
}

int32_t LinkProvider::SetValue(const std::u16string&) {
    if (const int32_t result = CheckLayer()) return result;
    return kNotSupported;
}

int32_t LinkProvider::GetValue(std::u16string* value) {
    if (!value) return kInvalidArgument;
    if (const int32_t result = CheckLayer()) return result;
    *value = ui::ToUtf16(As<ui::Link>(layer()).resolved_url);
    return kOk;
}

int32_t LinkProvider::GetIsReadOnly(bool* read_only) {
    return Answer(CheckLayer(), read_only, true);
}

// Radio buttons.

const ControlProvider::ClassRow* RadioButtonProvider::Row() const {
    static constexpr ClassRow kRow{
        kRadioButtonControlTypeId, u"Radio Button", {kSelectionItemPatternId, 0}};
    return &kRow;
}

int32_t RadioButtonProvider::Navigate(int32_t direction, BaseProvider** result) {
    // Only the parent direction differs from the base class; siblings are still found in the
    // screen's layer list.
    if (direction != kNavigateParent) return ControlProvider::Navigate(direction, result);
    if (!result) return kInvalidArgument;
    *result = nullptr;
    if (const int32_t check = CheckLayer()) return check;
    *result = ProviderOf(As<ui::RadioButton>(layer()).panel);
    return kOk;
}

int32_t RadioButtonProvider::Select() {
    if (const int32_t result = CheckLayer()) return result;
    As<ui::RadioButton>(layer()).SetSelected(true);
    return kOk;
}

int32_t RadioButtonProvider::AddToSelection() {
    // Adding is the same as selecting; what happens to the other members is left to SetSelected.
    return Select();
}

int32_t RadioButtonProvider::RemoveFromSelection() {
    if (const int32_t result = CheckLayer()) return result;
    As<ui::RadioButton>(layer()).SetSelected(false);
    return kOk;
}

int32_t RadioButtonProvider::GetIsSelected(bool* selected) {
    const int32_t check = CheckLayer();
    // The && keeps the layer from being read when the check failed.
    return Answer(check, selected, !check && As<ui::RadioButton>(layer()).selected);
}

int32_t RadioButtonProvider::GetSelectionContainer(BaseProvider** container) {
    if (!container) return kInvalidArgument;
    *container = nullptr;
    if (const int32_t result = CheckLayer()) return result;
    *container = ProviderOf(As<ui::RadioButton>(layer()).panel);
    return kOk;
}

// Radio button panels.

const ControlProvider::ClassRow* RadioButtonPanelProvider::Row() const {
    static constexpr ClassRow kRow{
        kGroupControlTypeId, u"Radio Button Panel", {kSelectionPatternId, 0}};
    return &kRow;
}

int32_t RadioButtonPanelProvider::Navigate(int32_t direction, BaseProvider** result) {
    if (direction != kNavigateFirstChild && direction != kNavigateLastChild)
        return ControlProvider::Navigate(direction, result);
    if (!result) return kInvalidArgument;
    *result = nullptr;
    if (const int32_t check = CheckLayer()) return check;
    const auto& members = As<ui::RadioButtonPanel>(layer()).group.members.entries();
    // An empty group leaves the result null with kOk; front and back must not be called on an
    // empty list.
    if (!members.empty())
        *result = ProviderOf(direction == kNavigateFirstChild ? members.front().layer
                                                              : members.back().layer);
    return kOk;
}

int32_t RadioButtonPanelProvider::GetSelection(std::vector<BaseProvider*>* selection) {
    if (!selection) return kInvalidArgument;
    // Clearing comes before the layer check, so a failed call does not leave old pointers that a
    // client might release again.
    selection->clear();
    if (const int32_t result = CheckLayer()) return result;
    for (ui::Selectable* member : As<ui::RadioButtonPanel>(layer()).group.selected_members)
        selection->push_back(ProviderOf(member));
    return kOk;
}

int32_t RadioButtonPanelProvider::GetCanSelectMultiple(bool* multiple) {
    const int32_t check = CheckLayer();
    return Answer(check, multiple, !check && As<ui::RadioButtonPanel>(layer()).group.multiselect);
}

int32_t RadioButtonPanelProvider::GetIsSelectionRequired(bool* required) {
    return Answer(CheckLayer(), required, true);
}

std::vector<std::pair<int32_t, ControlProviderFactory>> WidgetProviderFactories() {
    return {
        {ui::kKindLabel, Make<LabelProvider>},
        {ui::kKindStatus, Make<LabelProvider>},
        {ui::kKindButton, Make<ButtonProvider>},
        {ui::kKindCheckbox, Make<CheckboxProvider>},
        {ui::kKindProgress, Make<ProgressProvider>},
        {ui::kKindLink, Make<LinkProvider>},
        {ui::kKindRadioButton, Make<RadioButtonProvider>},
        {ui::kKindRadioButtonPanel, Make<RadioButtonPanelProvider>},
    };
}

void RegisterControlProviders() {
    // Only the kinds in the table are set; a factory registered for another kind is not touched
    // here.
    for (const auto& [kind, factory] : WidgetProviderFactories())
        SetControlProviderFactory(kind, factory);
}

}  // namespace accessibility
