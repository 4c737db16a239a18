/*
 * Presents control providers as ATK accessibles, so that desktop clients can read names, states,
 * positions and values and run actions. The tree makes one GObject per provider with a private
 * record behind it, and the ATK callbacks use that record to ask the provider at call time and
 * translate its answer. Callbacks that need other objects go through the current tree, so
 * SetCurrentTree has to run before they can answer in full. In the other direction, Deliver first
 * brings the tree in line with the registry and then turns a provider event into an ATK signal.
 * When the registry's root changes, the old objects are marked retired and stop reaching their
 * providers, though clients may still hold them.
 */
#include "accessibility/atk/atk_tree.h"

#include <atk/atk.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "accessibility/control_providers.h"
#include "accessibility/screen_provider.h"
#include "ui/screen.h"

namespace accessibility::atk {
namespace {

// What an object stands for; decides its ATK type and interfaces.
enum class Kind {
    kApplication,
    kFrame,
    kLabel,
    kButton,
    kLink,
    kCheckbox,
    kRadio,
    kPanel,
    kProgress
};

// Private state behind one accessible: allocated by InstanceInit, filled in by NewObject and
// deleted by Finalize. A retired node keeps its provider reference until then, since a client may
// hold the object long after the tree let it go.
struct Node {
    Kind kind = Kind::kLabel;
    BaseProvider* provider = nullptr;  // held; null for the application
    bool retired = false;              // its root was replaced
    // Texts handed out as const char*: they live until the next call.
    std::string name, description, action;
};

// The AtkObject must stay the first member: NodeOf and Finalize cast the object pointer straight
// to this struct, and GObject expects an instance to begin with its parent's fields.
struct KvObject {
    AtkObject parent;
    Node* node;
};

struct KvObjectClass {
    AtkObjectClass parent;
};

// Borrowed, not owned. It can be null while clients still hold objects, so a callback tests it
// before use.
Tree* g_tree = nullptr;
GObjectClass* g_parent_class = nullptr;

// Interface callbacks pass their AtkAction or AtkText pointer here unchanged, because in GObject
// an interface pointer is the address of the instance itself.
Node* NodeOf(gpointer object) {
    return object ? reinterpret_cast<KvObject*>(object)->node : nullptr;
}

// Borrowed from the node, and null once the object is retired. Going through here instead of
// reading node->provider makes a retired object answer as if its control were gone, although the
// reference is still held.
BaseProvider* ProviderOf(gpointer object) {
    Node* node = NodeOf(object);
    return node && !node->retired ? node->provider : nullptr;
}

// A held reference, released at the end of its scope.
struct Ref {
    // Takes over a reference that the caller already owns and adds none. Copying is deleted
    // because two copies would release the same reference twice.
    explicit Ref(BaseProvider* p = nullptr) : p(p) {}
    Ref(const Ref&) = delete;
    ~Ref() {
        if (p) p->Release();
    }
    BaseProvider* p;
};

// The value comes back whether or not the provider answered, so callers check its type before
// std::get, which throws on a mismatch. Through ok a caller can tell a null provider or a failed
// query from an answer.
Variant Property(BaseProvider* provider, int32_t id, bool* ok = nullptr) {
    Variant value;
    const bool answered = provider && provider->GetPropertyValue(id, &value) == kOk;
    if (ok) *ok = answered;
    return value;
}

bool BoolProperty(BaseProvider* provider, int32_t id) {
    const Variant v = Property(provider, id);
    return v.type() == Variant::kBool && std::get<bool>(v.value);
}

std::string TextProperty(BaseProvider* provider, int32_t id) {
    const Variant v = Property(provider, id);
    if (v.type() != Variant::kBstr) return {};
    const auto& text = std::get<std::u16string>(v.value);
    // The conversion gives null for malformed UTF-16, such as half a surrogate pair, and the
    // result is then empty. The buffer is GLib's, so it is copied and handed to g_free, which
    // accepts null.
    gchar* utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()),
                                  static_cast<glong>(text.size()), nullptr, nullptr, nullptr);
    std::string result = utf8 ? utf8 : "";
    g_free(utf8);
    return result;
}

// The reference lands in hold, so the returned pointer is good for as long as hold lives. Pass a
// fresh Ref: a pointer already in it would be overwritten without being released. If the cast
// fails the result is null, and hold still releases the object.
template <typename Pattern>
Pattern* PatternOf(BaseProvider* provider, int32_t pattern_id, Ref& hold) {
    if (!provider || provider->GetPatternProvider(pattern_id, &hold.p) != kOk || !hold.p)
        return nullptr;
    return dynamic_cast<Pattern*>(hold.p);
}

// Roles by control type.
struct RoleRow {
    int32_t control_type;
    Kind kind;
    AtkRole role;
};
// Read in both directions: KindOf looks up a kind by control type, RoleOf a role by kind. RoleOf
// stops at the first match, so a second row for the same kind would not change its role.
constexpr RoleRow kRoles[] = {
    {kButtonControlTypeId, Kind::kButton, ATK_ROLE_PUSH_BUTTON},
    {kCheckBoxControlTypeId, Kind::kCheckbox, ATK_ROLE_CHECK_BOX},
    {kRadioButtonControlTypeId, Kind::kRadio, ATK_ROLE_RADIO_BUTTON},
    {kHyperlinkControlTypeId, Kind::kLink, ATK_ROLE_LINK},
    {kTextControlTypeId, Kind::kLabel, ATK_ROLE_LABEL},
    {kProgressBarControlTypeId, Kind::kProgress, ATK_ROLE_PROGRESS_BAR},
    {kGroupControlTypeId, Kind::kPanel, ATK_ROLE_PANEL},
    {kWindowControlTypeId, Kind::kFrame, ATK_ROLE_FRAME},
};

AtkRole RoleOf(Kind kind) {
    if (kind == Kind::kApplication) return ATK_ROLE_APPLICATION;
    for (const RoleRow& row : kRoles)
        if (row.kind == kind) return row.role;
    return ATK_ROLE_UNKNOWN;
}

// AtkObject.

const gchar* GetName(AtkObject* object) {
    Node* node = NodeOf(object);
    if (!node || !g_tree) return nullptr;
    if (node->kind == Kind::kApplication) {
        node->name = g_tree->options().application_name;
    } else if (node->kind == Kind::kFrame) {
        const auto& title = g_tree->options().window_title;
        // The title is asked for on each call, so a changed title shows without any event. An
        // unset callback or a retired frame gives an empty name.
        node->name = title && !node->retired ? title() : "";
    } else {
        node->name = TextProperty(ProviderOf(object), kNamePropertyId);
    }
    return node->name.c_str();
}

const gchar* GetDescription(AtkObject* object) {
    Node* node = NodeOf(object);
    if (!node) return nullptr;
    node->description =
        node->kind == Kind::kFrame ? TextProperty(ProviderOf(object), kHelpTextPropertyId) : "";
    return node->description.c_str();
}

// The result is borrowed, as ATK expects of get_parent. A control's parent is found by navigating
// its provider: a radio button yields its panel, and a panel yields the frame, since Wrap maps the
// root provider to the frame.
AtkObject* GetParent(AtkObject* object) {
    Node* node = NodeOf(object);
    if (!node || !g_tree || node->kind == Kind::kApplication || node->retired) return nullptr;
    if (node->kind == Kind::kFrame) return g_tree->application();
    BaseProvider* result = nullptr;
    if (node->provider->Navigate(kNavigateParent, &result) != kOk) return nullptr;
    Ref parent(result);
    return g_tree->Wrap(parent.p);
}

gint GetNChildren(AtkObject* object) {
    return g_tree ? static_cast<gint>(g_tree->ChildrenOf(object).size()) : 0;
}

AtkObject* RefChild(AtkObject* object, gint index) {
    if (!g_tree || index < 0) return nullptr;
    const auto children = g_tree->ChildrenOf(object);
    if (static_cast<size_t>(index) >= children.size()) return nullptr;
    // ATK's ref_child gives its caller a reference, while ChildrenOf returns borrowed pointers, so
    // one is added here.
    return ATK_OBJECT(g_object_ref(children[static_cast<size_t>(index)]));
}

// Searches the same list that RefChild indexes, so the two agree: the third control of a frame
// gives 2. The search compares pointers, which works because Wrap keeps one object per provider.
gint GetIndexInParent(AtkObject* object) {
    if (!g_tree) return -1;
    AtkObject* parent = GetParent(object);
    if (!parent) return -1;
    const auto siblings = g_tree->ChildrenOf(parent);
    const auto it = std::ranges::find(siblings, object);
    return it == siblings.end() ? -1 : static_cast<gint>(it - siblings.begin());
}

AtkRole GetRole(AtkObject* object) {
    Node* node = NodeOf(object);
    return node ? RoleOf(node->kind) : ATK_ROLE_INVALID;
}

AtkStateSet* RefStateSet(AtkObject* object) {
    AtkStateSet* set = atk_state_set_new();
    Node* node = NodeOf(object);
    if (!node || node->kind == Kind::kApplication) return set;
    BaseProvider* provider = ProviderOf(object);
    bool alive = false;
    // The control type is requested to learn whether the provider still answers; its value is
    // dropped. A retired object has a null provider here, so it too ends up with DEFUNCT as its
    // sole state.
    Property(provider, kControlTypePropertyId, &alive);
    if (!alive) {
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    if (node->kind == Kind::kFrame) {
        // A frame that still answers gets this fixed set, and no further property is asked.
        for (AtkStateType s : {ATK_STATE_ENABLED, ATK_STATE_SENSITIVE, ATK_STATE_VISIBLE,
                               ATK_STATE_SHOWING, ATK_STATE_FOCUSABLE, ATK_STATE_ACTIVE})
            atk_state_set_add_state(set, s);
        return set;
    }
    if (BoolProperty(provider, kIsEnabledPropertyId)) {
        atk_state_set_add_state(set, ATK_STATE_ENABLED);
        atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
    }
    if (BoolProperty(provider, kIsKeyboardFocusablePropertyId))
        atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
    if (BoolProperty(provider, kHasKeyboardFocusPropertyId))
        atk_state_set_add_state(set, ATK_STATE_FOCUSED);
    // Hidden layers are offscreen: neither visible nor showing.
    if (!BoolProperty(provider, kIsOffscreenPropertyId)) {
        atk_state_set_add_state(set, ATK_STATE_VISIBLE);
        atk_state_set_add_state(set, ATK_STATE_SHOWING);
    }
    // One holder serves both branches, because at most one of them fills it.
    Ref hold;
    if (node->kind == Kind::kCheckbox) {
        atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
        // A toggle state other than 1, or a failed query, leaves CHECKED off while CHECKABLE stays
        // on.
        int32_t state = 0;
        if (auto* toggle = PatternOf<ToggleProvider>(provider, kTogglePatternId, hold);
            toggle && toggle->GetToggleState(&state) == kOk && state == 1)
            atk_state_set_add_state(set, ATK_STATE_CHECKED);
    } else if (node->kind == Kind::kRadio) {
        atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
        atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
        bool selected = false;
        if (auto* item = PatternOf<SelectionItemProvider>(provider, kSelectionItemPatternId, hold);
            item && item->GetIsSelected(&selected) == kOk && selected) {
            atk_state_set_add_state(set, ATK_STATE_CHECKED);
            atk_state_set_add_state(set, ATK_STATE_SELECTED);
        }
    }
    return set;
}

AtkLayer GetLayer(AtkObject* object) {
    Node* node = NodeOf(object);
    return node && node->kind == Kind::kFrame ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

// Runs when the last reference goes, which can be well after Retire. The provider reference that
// NewObject was given is returned here. The parent's finalize comes last, as it tears down the
// AtkObject part of the instance.
void Finalize(GObject* object) {
    KvObject* self = reinterpret_cast<KvObject*>(object);
    if (self->node) {
        if (self->node->provider) self->node->provider->Release();
        delete self->node;
        self->node = nullptr;
    }
    g_parent_class->finalize(object);
}

// Must run for the base type alone. If a subtype used it as well, g_parent_class would become the
// base class, and Finalize would then call itself without end. Subtypes get these callbacks
// because GObject copies the parent's class structure into theirs.
void ClassInit(gpointer klass, gpointer) {
    g_parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = Finalize;
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_name = GetName;
    atk->get_description = GetDescription;
    atk->get_parent = GetParent;
    atk->get_n_children = GetNChildren;
    atk->ref_child = RefChild;
    atk->get_index_in_parent = GetIndexInParent;
    atk->get_role = GetRole;
    atk->ref_state_set = RefStateSet;
    atk->get_layer = GetLayer;
}

// Runs inside g_object_new, before the kind is known; the node holds its default kind until
// NewObject sets the real one.
void InstanceInit(GTypeInstance* instance, gpointer) {
    reinterpret_cast<KvObject*>(instance)->node = new Node;
}

// AtkComponent: extents from the bounding rectangle (screen pixels).

bool ScreenRect(AtkObject* object, Rect* rect) {
    BaseProvider* provider = ProviderOf(object);
    return provider && provider->GetBoundingRectangle(rect) == kOk;
}

// Providers report screen pixels, so for other coordinate types a control's position is made
// relative to the frame's corner. With the frame at (100, 50), a control at (130.5, 90) gives x 30
// and y 40, the fraction being cut toward zero. Each out pointer may be null.
void GetExtents(AtkComponent* component, gint* x, gint* y, gint* w, gint* h, AtkCoordType coords) {
    Rect rect;
    AtkObject* object = ATK_OBJECT(component);
    if (!ScreenRect(object, &rect)) rect = {};
    double left = rect.left, top = rect.top;
    Rect origin;
    if (coords != ATK_XY_SCREEN && g_tree && g_tree->frame() && object != g_tree->frame() &&
        ScreenRect(g_tree->frame(), &origin)) {
        left -= origin.left;
        top -= origin.top;
    }
    if (x) *x = static_cast<gint>(std::trunc(left));
    if (y) *y = static_cast<gint>(std::trunc(top));
    if (w) *w = static_cast<gint>(std::trunc(rect.width));
    if (h) *h = static_cast<gint>(std::trunc(rect.height));
}

AtkObject* RefAccessibleAtPoint(AtkComponent* component, gint x, gint y, AtkCoordType coords) {
    AtkObject* object = ATK_OBJECT(component);
    Node* node = NodeOf(object);
    if (!node || !g_tree) return nullptr;
    if (node->kind != Kind::kFrame) {
        // A panel: the radio button whose box holds the point.
        for (AtkObject* child : g_tree->ChildrenOf(object)) {
            // Extents are taken in the caller's coordinate type, so the point needs no conversion.
            // The box is half open: with cx 10 and cw 20 it holds x from 10 to 29, so a point on
            // the edge shared by two boxes matches one of them. Kinds without children fall
            // through to null.
            gint cx = 0, cy = 0, cw = 0, ch = 0;
            GetExtents(ATK_COMPONENT(child), &cx, &cy, &cw, &ch, coords);
            if (x >= cx && y >= cy && x < cx + cw && y < cy + ch)
                return ATK_OBJECT(g_object_ref(child));
        }
        return nullptr;
    }
    auto* root = dynamic_cast<ScreenProvider*>(ProviderOf(object));
    if (!root) return nullptr;
    // The provider is asked in screen coordinates, so a relative point is shifted by the frame's
    // origin: (30, 40) in a frame at (100, 50) becomes (130, 90). This reverses what GetExtents
    // does for a control.
    double sx = x, sy = y;
    Rect origin;
    if (coords != ATK_XY_SCREEN && ScreenRect(object, &origin)) {
        sx += origin.left;
        sy += origin.top;
    }
    BaseProvider* found = nullptr;
    if (root->ElementProviderFromPoint(sx, sy, &found) != kOk || !found) return nullptr;
    // The found provider came with a reference, which hold gives back on each path below. Wrap
    // adds one of its own when it makes a new object.
    Ref hold(found);
    if (found == root) return nullptr;  // the frame itself: no child there
    AtkObject* child = g_tree->Wrap(found);
    return child ? ATK_OBJECT(g_object_ref(child)) : nullptr;
}

gboolean GrabFocus(AtkComponent* component) {
    BaseProvider* provider = ProviderOf(component);
    return provider && provider->SetFocus() == kOk;
}

AtkLayer ComponentLayer(AtkComponent* component) {
    return GetLayer(ATK_OBJECT(component));
}

void ComponentInit(gpointer iface, gpointer) {
    auto* c = static_cast<AtkComponentIface*>(iface);
    c->get_extents = GetExtents;
    c->ref_accessible_at_point = RefAccessibleAtPoint;
    c->grab_focus = GrabFocus;
    c->get_layer = ComponentLayer;
}

// AtkAction: invoke, toggle or select, as the control offers.

// A button the form disabled offers no action: atk-bridge answers a client's
// DoAction before it runs the action, so a refusal could not reach it.
gint NActions(AtkAction* action) {
    Node* node = NodeOf(action);
    if (!node) return 0;
    switch (node->kind) {
        case Kind::kButton:
            // Asked at each call, so the count for one button can change while a client holds it.
            return BoolProperty(ProviderOf(action), kIsEnabledPropertyId) ? 1 : 0;
        case Kind::kLink:
        case Kind::kCheckbox:
        case Kind::kRadio:
            return 1;
        default:
            return 0;
    }
}

const gchar* ActionName(AtkAction* action, gint index) {
    Node* node = NodeOf(action);
    // Testing the count keeps the name in step with it: a disabled button has no actions, hence no
    // name at index 0. The strings returned are literals and outlive the call.
    if (!node || index != 0 || NActions(action) == 0) return nullptr;
    switch (node->kind) {
        case Kind::kCheckbox:
            return "toggle";
        case Kind::kRadio:
            return "select";
        default:
            return "click";
    }
}

// A refusal (a disabled button) or a gone layer answers false.
gboolean DoAction(AtkAction* action, gint index) {
    Node* node = NodeOf(action);
    BaseProvider* provider = ProviderOf(action);
    if (!node || !provider || index != 0) return FALSE;
    Ref hold;
    // Stays in place, and so gives FALSE, when the kind has no action or the provider does not
    // offer the pattern.
    int32_t result = kNotSupported;
    if (node->kind == Kind::kButton || node->kind == Kind::kLink) {
        if (auto* p = PatternOf<InvokeProvider>(provider, kInvokePatternId, hold))
            result = p->Invoke();
    } else if (node->kind == Kind::kCheckbox) {
        if (auto* p = PatternOf<ToggleProvider>(provider, kTogglePatternId, hold))
            result = p->Toggle();
    } else if (node->kind == Kind::kRadio) {
        if (auto* p = PatternOf<SelectionItemProvider>(provider, kSelectionItemPatternId, hold))
            result = p->Select();
    }
    return result == kOk;
}

const gchar* ActionDescription(AtkAction* action, gint index) {
    return ActionName(action, index);
}

void ActionInit(gpointer iface, gpointer) {
    auto* a = static_cast<AtkActionIface*>(iface);
    a->do_action = DoAction;
    a->get_n_actions = NActions;
    a->get_name = ActionName;
    a->get_description = ActionDescription;
}

// AtkValue: the progress bar's range value, read only.

void SetDouble(GValue* value, double d) {
    if (!value) return;
    // g_value_init needs a zeroed GValue, and a caller may hand in one that already has a type;
    // unsetting returns it to zeros.
    if (G_IS_VALUE(value)) g_value_unset(value);
    g_value_init(value, G_TYPE_DOUBLE);
    g_value_set_double(value, d);
}

using RangeGetter = int32_t (RangeValueProvider::*)(double*);

// Shared body of the four getters, which differ in the member function they pass. When the pattern
// is absent or the getter fails, the caller's GValue is left untouched, not set to 0.
void RangeValue(AtkValue* object, GValue* value, RangeGetter getter) {
    Ref hold;
    double d = 0;
    if (auto* range = PatternOf<RangeValueProvider>(ProviderOf(object), kRangeValuePatternId, hold);
        range && (range->*getter)(&d) == kOk)
        SetDouble(value, d);
}

void CurrentValue(AtkValue* object, GValue* value) {
    RangeValue(object, value, &RangeValueProvider::GetValue);
}
void MaximumValue(AtkValue* object, GValue* value) {
    RangeValue(object, value, &RangeValueProvider::GetMaximum);
}
void MinimumValue(AtkValue* object, GValue* value) {
    RangeValue(object, value, &RangeValueProvider::GetMinimum);
}
void MinimumIncrement(AtkValue* object, GValue* value) {
    RangeValue(object, value, &RangeValueProvider::GetSmallChange);
}
gboolean SetCurrentValue(AtkValue*, const GValue*) {
    return FALSE;
}

void ValueInit(gpointer iface, gpointer) {
    auto* v = static_cast<AtkValueIface*>(iface);
    v->get_current_value = CurrentValue;
    v->get_maximum_value = MaximumValue;
    v->get_minimum_value = MinimumValue;
    v->get_minimum_increment = MinimumIncrement;
    v->set_current_value = SetCurrentValue;
}

// AtkSelection: the radio panel's selected buttons.

std::vector<BaseProvider*> Selection(AtkSelection* object) {
    std::vector<BaseProvider*> selection;
    Ref hold;
    if (auto* p = PatternOf<SelectionProvider>(ProviderOf(object), kSelectionPatternId, hold))
        if (p->GetSelection(&selection) != kOk) selection.clear();
    return selection;
}

// Counterpart of Selection, whose entries each carry a reference. Callers run it on every path,
// also when the index was out of range.
void ReleaseAll(const std::vector<BaseProvider*>& providers) {
    for (BaseProvider* p : providers)
        if (p) p->Release();
}

gint SelectionCount(AtkSelection* object) {
    const auto selection = Selection(object);
    ReleaseAll(selection);
    return static_cast<gint>(selection.size());
}

AtkObject* RefSelection(AtkSelection* object, gint index) {
    const auto selection = Selection(object);
    AtkObject* result = nullptr;
    if (index >= 0 && static_cast<size_t>(index) < selection.size() && g_tree)
        if (BaseProvider* p = selection[static_cast<size_t>(index)])
            if (AtkObject* child = g_tree->Wrap(p)) result = ATK_OBJECT(g_object_ref(child));
    // Comes after Wrap, which needs the provider alive; a new object has added its own reference
    // by then.
    ReleaseAll(selection);
    return result;
}

// The selection item of the panel's child at the index, or null.
SelectionItemProvider* ChildItem(AtkSelection* object, gint index, Ref& hold) {
    if (!g_tree || index < 0) return nullptr;
    const auto children = g_tree->ChildrenOf(ATK_OBJECT(object));
    if (static_cast<size_t>(index) >= children.size()) return nullptr;
    return PatternOf<SelectionItemProvider>(ProviderOf(children[static_cast<size_t>(index)]),
                                            kSelectionItemPatternId, hold);
}

gboolean IsChildSelected(AtkSelection* object, gint index) {
    Ref hold;
    bool selected = false;
    SelectionItemProvider* item = ChildItem(object, index, hold);
    return item && item->GetIsSelected(&selected) == kOk && selected;
}

gboolean AddSelection(AtkSelection* object, gint index) {
    Ref hold;
    SelectionItemProvider* item = ChildItem(object, index, hold);
    return item && item->Select() == kOk;
}

// The index counts the selected items, while AddSelection and IsChildSelected count the panel's
// children. With three buttons and the third selected, that button is index 0 here and index 2
// there.
gboolean RemoveSelection(AtkSelection* object, gint index) {
    const auto selection = Selection(object);
    bool done = false;
    if (index >= 0 && static_cast<size_t>(index) < selection.size()) {
        Ref hold;
        if (auto* item = PatternOf<SelectionItemProvider>(selection[static_cast<size_t>(index)],
                                                          kSelectionItemPatternId, hold))
            done = item->RemoveFromSelection() == kOk;
    }
    ReleaseAll(selection);
    return done;
}

// A selection is required and single: neither can be done.
gboolean RefuseSelectionChange(AtkSelection*) {
    return FALSE;
}

void SelectionInit(gpointer iface, gpointer) {
    auto* s = static_cast<AtkSelectionIface*>(iface);
    s->add_selection = AddSelection;
    s->clear_selection = RefuseSelectionChange;
    s->ref_selection = RefSelection;
    s->get_selection_count = SelectionCount;
    s->is_child_selected = IsChildSelected;
    s->remove_selection = RemoveSelection;
    s->select_all_selection = RefuseSelectionChange;
}

// AtkText: a label's name, read only; offsets count characters.

std::string LabelText(AtkText* text) {
    return TextProperty(ProviderOf(text), kNamePropertyId);
}

// Clamping start first keeps the bounds of the second clamp in order. For a text of 5 characters,
// start 1 and end -1 give characters 1 to 4; an end before start gives an empty string. The result
// is newly allocated and belongs to the caller.
gchar* GetText(AtkText* text, gint start, gint end) {
    const std::string s = LabelText(text);
    const glong count = g_utf8_strlen(s.c_str(), -1);
    const glong from = std::clamp<glong>(start, 0, count);
    const glong to = end < 0 ? count : std::clamp<glong>(end, from, count);
    return g_utf8_substring(s.c_str(), from, to);
}

gint CharacterCount(AtkText* text) {
    return static_cast<gint>(g_utf8_strlen(LabelText(text).c_str(), -1));
}

gunichar CharacterAt(AtkText* text, gint offset) {
    const std::string s = LabelText(text);
    // The bound must be tested before the offset is turned into a pointer, since that step walks
    // the string without checking for its end.
    if (offset < 0 || offset >= g_utf8_strlen(s.c_str(), -1)) return 0;
    return g_utf8_get_char(g_utf8_offset_to_pointer(s.c_str(), offset));
}

gint CaretOffset(AtkText*) {
    return -1;
}

void TextInit(gpointer iface, gpointer) {
    auto* t = static_cast<AtkTextIface*>(iface);
    t->get_text = GetText;
    t->get_character_count = CharacterCount;
    t->get_character_at_offset = CharacterAt;
    t->get_caret_offset = CaretOffset;
}

// The types: one base, one subtype per kind with the interfaces it offers.

enum Interface : unsigned {
    // Separate bits, so that a row of kTypes can combine them: a label's kComponent | kText is 17,
    // and TypeOf tests each bit in turn.
    kComponent = 1,
    kAction = 2,
    kValue = 4,
    kSelection = 8,
    kText = 16,
    kWindow = 32,
};

struct TypeRow {
    Kind kind;
    const char* name;
    unsigned interfaces;
};
// Each Kind needs a row, because TypeOf looks it up with at(), which throws when it is absent. The
// names go into GObject's process-wide type registry and must be unique there.
constexpr TypeRow kTypes[] = {
    {Kind::kApplication, "KorvalenAccessibleApplication", 0},
    {Kind::kFrame, "KorvalenAccessibleFrame", kComponent | kWindow},
    {Kind::kLabel, "KorvalenAccessibleLabel", kComponent | kText},
    {Kind::kButton, "KorvalenAccessibleButton", kComponent | kAction},
    {Kind::kLink, "KorvalenAccessibleLink", kComponent | kAction},
    {Kind::kCheckbox, "KorvalenAccessibleCheckbox", kComponent | kAction},
    {Kind::kRadio, "KorvalenAccessibleRadioButton", kComponent | kAction},
    {Kind::kPanel, "KorvalenAccessiblePanel", kComponent | kSelection},
    {Kind::kProgress, "KorvalenAccessibleProgress", kComponent | kValue},
};

// The static runs the registration once, since GObject refuses a second type of the same name. The
// type is abstract, so objects can be made of its subtypes alone.
GType BaseType() {
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(KvObjectClass);
        info.class_init = ClassInit;
        info.instance_size = sizeof(KvObject);
        info.instance_init = InstanceInit;
        return g_type_register_static(ATK_TYPE_OBJECT, "KorvalenAccessible", &info,
                                      G_TYPE_FLAG_ABSTRACT);
    }();
    return type;
}

GType TypeOf(Kind kind) {
    // The first call registers all kinds together; later calls just read the map.
    static const std::map<Kind, GType> types = [] {
        const std::pair<unsigned, std::pair<GType, GInterfaceInitFunc>> ifaces[] = {
            {kComponent, {ATK_TYPE_COMPONENT, ComponentInit}},
            {kAction, {ATK_TYPE_ACTION, ActionInit}},
            {kValue, {ATK_TYPE_VALUE, ValueInit}},
            {kSelection, {ATK_TYPE_SELECTION, SelectionInit}},
            {kText, {ATK_TYPE_TEXT, TextInit}},
            {kWindow, {ATK_TYPE_WINDOW, nullptr}},
        };
        std::map<Kind, GType> made;
        for (const TypeRow& row : kTypes) {
            // The sizes repeat the base's because a subtype adds no fields. The init functions
            // stay null: GObject runs the base's InstanceInit for a subtype's object too, so one
            // Node is allocated per object, and a second would leak the first.
            GTypeInfo info{};
            info.class_size = sizeof(KvObjectClass);
            info.instance_size = sizeof(KvObject);
            const GType type = g_type_register_static(BaseType(), row.name, &info, GTypeFlags(0));
            for (const auto& [bit, iface] : ifaces) {
                if (!(row.interfaces & bit)) continue;
                GInterfaceInfo iface_info{iface.second, nullptr, nullptr};
                g_type_add_interface_static(type, iface.first, &iface_info);
            }
            made[row.kind] = type;
        }
        return made;
    }();
    return types.at(kind);
}

// A new object of the kind, holding the provider's reference that it is given.
AtkObject* NewObject(Kind kind, BaseProvider* provider) {
    auto* object = ATK_OBJECT(g_object_new(TypeOf(kind), nullptr));
    // The provider's reference moves into the node and is not added to here. The object's own
    // first reference belongs to the tree, which drops it in Retire or, for the application, in
    // the destructor.
    Node* node = NodeOf(object);
    node->kind = kind;
    node->provider = provider;
    atk_object_initialize(object, nullptr);
    return object;
}

// Decided once, when the object is made, since a GObject's type is fixed from then on. A provider
// without a control type, or with one not in kRoles, becomes a label.
Kind KindOf(BaseProvider* provider) {
    const Variant type = Property(provider, kControlTypePropertyId);
    if (type.type() == Variant::kI4)
        for (const RoleRow& row : kRoles)
            if (row.control_type == std::get<int32_t>(type.value)) return row.kind;
    return Kind::kLabel;
}

void EmitChildrenChanged(AtkObject* parent, const char* what, gint index, AtkObject* child) {
    g_signal_emit_by_name(parent, what, index, child);
}

}  // namespace

Tree::Tree(Options options) : options_(std::move(options)) {
    application_ = NewObject(Kind::kApplication, nullptr);
}

// Retire comes first because it still emits a signal on the application object. Clearing g_tree
// then lets callbacks on objects that clients still hold find no tree instead of a destroyed one;
// another tree that is current stays set.
Tree::~Tree() {
    Retire();
    if (g_tree == this) g_tree = nullptr;
    g_object_unref(application_);
}

// Set the tree before its first Sync, so that a listener which reacts to the signals by asking for
// parents or children gets answers.
void SetCurrentTree(Tree* tree) {
    g_tree = tree;
}

void Tree::Retire() {
    if (!frame_) return;
    AtkObject* frame = frame_;
    // Cleared before any signal goes out, so a listener that asks the application for its children
    // meanwhile already finds none. It also makes a second call return at once.
    frame_ = nullptr;
    focused_ = nullptr;
    // The flag is set before the notice is sent, so a client that reads the states in response
    // gets DEFUNCT.
    NodeOf(frame)->retired = true;
    for (auto& [provider, object] : objects_) {
        NodeOf(object)->retired = true;
        atk_object_notify_state_change(object, ATK_STATE_DEFUNCT, TRUE);
    }
    atk_object_notify_state_change(frame, ATK_STATE_DEFUNCT, TRUE);
    g_signal_emit_by_name(frame, "destroy");
    EmitChildrenChanged(application_, "children-changed::remove", 0, frame);
    // The tree's references go last, since the signals above still use the objects. One that a
    // client holds lives on, and its provider is released when that client lets go.
    for (auto& [provider, object] : objects_) g_object_unref(object);
    objects_.clear();
    g_object_unref(frame);
    if (root_) root_->Release();
    root_ = nullptr;
}

void Tree::Sync() {
    Ref current(GetProviderRegistry().GetScreenProvider());
    // Comparing pointers is enough: the tree holds a reference on root_, so a new root cannot have
    // taken over its address. With no root before or now, both are null and nothing happens.
    if (current.p == root_) return;
    Retire();
    if (!current.p) return;
    // Two references are added, one for root_, given back by Retire, and one for the frame, given
    // back by Finalize. The one in current ends with this call.
    current.p->AddRef();
    root_ = current.p;
    root_->AddRef();  // the frame's own reference
    frame_ = NewObject(Kind::kFrame, root_);
    atk_object_set_parent(frame_, application_);
    // Sent once frame_ is set, so a listener that asks the application for child 0 finds the new
    // frame.
    EmitChildrenChanged(application_, "children-changed::add", 0, frame_);
    g_signal_emit_by_name(frame_, "create");
}

AtkObject* Tree::Wrap(BaseProvider* provider) {
    if (!provider || !root_) return nullptr;
    if (provider == root_) return frame_;
    // A key cannot go stale, because its object holds a reference on the provider and no other
    // provider can take that address while the entry exists.
    if (const auto it = objects_.find(provider); it != objects_.end()) return it->second;
    // Only what hangs below the current root: its controls, or a panel's
    // radio buttons.
    BaseProvider* parent = nullptr;
    if (provider->Navigate(kNavigateParent, &parent) != kOk || !parent) return nullptr;
    Ref hold(parent);
    // Two depths are accepted: a control has the root as its parent, a radio button as its
    // grandparent. Anything deeper, or left over from a replaced screen, gets null.
    if (parent != root_) {
        BaseProvider* grand = nullptr;
        if (parent->Navigate(kNavigateParent, &grand) != kOk) return nullptr;
        Ref hold_grand(grand);
        if (grand != root_) return nullptr;
    }
    provider->AddRef();
    AtkObject* object = NewObject(KindOf(provider), provider);
    objects_.emplace(provider, object);
    return object;
}

std::vector<AtkObject*> Tree::ChildrenOf(AtkObject* object) {
    std::vector<AtkObject*> children;
    Node* node = NodeOf(object);
    if (!node || node->retired) return children;
    if (node->kind == Kind::kApplication) {
        if (frame_) children.push_back(frame_);
        return children;
    }
    if (node->kind == Kind::kFrame) {
        // Every control of the screen in drawing order, hidden ones too (they
        // carry no "showing"): the order in which the controls navigate to
        // their siblings. The root's own first child skips what the keyboard
        // does not reach, such as a progress bar before the first button.
        auto* root = dynamic_cast<ScreenProvider*>(node->provider);
        if (!root || !root->screen()) return children;
        for (const auto& layer : root->screen()->layers) {
            // A layer without a provider is passed over. So is one whose parent is not the root,
            // such as a radio button, which is listed under its panel.
            Ref provider(GetProviderRegistry().Find(layer.get()));
            BaseProvider* parent = nullptr;
            if (!provider.p || provider.p->Navigate(kNavigateParent, &parent) != kOk) continue;
            Ref hold_parent(parent);
            if (parent == root)
                if (AtkObject* child = Wrap(provider.p)) children.push_back(child);
        }
        return children;
    }
    if (node->kind != Kind::kPanel) return children;
    // A panel's radio buttons: from its first member along the siblings to
    // its last; a bound keeps a broken sibling chain from running on.
    BaseProvider* first = nullptr;
    BaseProvider* last = nullptr;
    if (node->provider->Navigate(kNavigateFirstChild, &first) != kOk || !first) return children;
    node->provider->Navigate(kNavigateLastChild, &last);
    Ref hold_last(last);
    BaseProvider* current = first;
    for (int guard = 0; current && guard < 4096; ++guard) {
        // Takes over the reference in current, so each round releases the element it handled. With
        // members A, B and C the loop wraps all three and stops at C, the last. If no last member
        // was given, it ends when there is no next sibling.
        Ref hold(current);
        BaseProvider* parent = nullptr;
        if (current->Navigate(kNavigateParent, &parent) != kOk) break;
        Ref hold_parent(parent);
        if (parent == node->provider)
            if (AtkObject* child = Wrap(current)) children.push_back(child);
        if (current == last) break;
        // Emptied first, so that a Navigate which succeeds without writing a sibling ends the
        // loop. Otherwise the same element would come round again and its reference would be
        // released twice.
        current = nullptr;
        if (hold.p->Navigate(kNavigateNextSibling, &current) != kOk) current = nullptr;
    }
    return children;
}

void Tree::Deliver(BaseProvider* provider, const Event& event) {
    // Comes first so that the event is matched against the current screen. The first event of a
    // new screen thus creates its frame, and one from a provider of the old screen gets null from
    // Wrap and is dropped.
    Sync();
    AtkObject* object = Wrap(provider);
    if (!object) return;
    if (event.event_id == kAutomationFocusChangedEventId) {
        if (focused_ && focused_ != object)
            atk_object_notify_state_change(focused_, ATK_STATE_FOCUSED, FALSE);
        // Borrowed from the tree; Retire clears it before the objects are released.
        focused_ = object;
        if (object != frame_) atk_object_notify_state_change(object, ATK_STATE_FOCUSED, TRUE);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        atk_focus_tracker_notify(object);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return;
    }
    if (event.event_id != kAutomationPropertyChangedEventId) return;
    if (event.property_id == kRangeValueValuePropertyId) {
        // The event's new value is not passed on: the notification names the property, and the
        // value is read from the provider.
        g_object_notify(G_OBJECT(object), "accessible-value");
    } else if (event.property_id == kToggleToggleStatePropertyId) {
        // Taken from the event, without asking the provider again. A new value of 1 gives true; 0,
        // 2 or a Variant of another type gives false, the same test as in RefStateSet.
        const bool on =
            event.new_value.type() == Variant::kI4 && std::get<int32_t>(event.new_value.value) == 1;
        atk_object_notify_state_change(object, ATK_STATE_CHECKED, on);
    }
}

// The toolkit's side of ATK.

namespace {

struct Hook {
    guint signal_id;
    gulong hook_id;
};
// Allocated once and not destroyed, so a listener removed while the process exits still finds the
// map.
std::map<guint, Hook>& Hooks() {
    static auto* hooks = new std::map<guint, Hook>;
    return *hooks;
}

// "Toolkit:Type:signal[:detail]" hooks the signal of the type;
// "window:signal" hooks the window interface's signal.
guint AddGlobalEventListener(GSignalEmissionHook listener, const gchar* event_type) {
    if (!event_type) return 0;
    // For example, "window:create" gives the window interface and "create", while
    // "Gtk:AtkObject:state-change:focused" gives AtkObject and "state-change". The fourth part is
    // split off but not used. A type name GObject does not know yields type 0, and the function
    // then returns 0.
    gchar** parts = g_strsplit(event_type, ":", 4);
    GType type = 0;
    const gchar* signal = nullptr;
    if (parts[0] && g_strcmp0(parts[0], "window") == 0 && parts[1]) {
        type = ATK_TYPE_WINDOW;
        signal = parts[1];
    } else if (parts[0] && parts[1] && parts[2]) {
        type = g_type_from_name(parts[1]);
        signal = parts[2];
    }
    guint id = 0;
    if (type) {
        // Signals exist once their class or interface has been made.
        gpointer made =
            G_TYPE_IS_INTERFACE(type) ? g_type_default_interface_ref(type) : g_type_class_ref(type);
        const guint signal_id = g_signal_lookup(signal, type);
        // The hook is added with detail 0, so it hears the signal whatever its detail. The copy of
        // event_type is the data passed to the listener, and GLib frees it when the hook is
        // removed.
        if (signal_id != 0) {
            const gulong hook =
                g_signal_add_emission_hook(signal_id, 0, listener, g_strdup(event_type), g_free);
            static guint next_id = 0;
            // Counting starts at 1, because 0 tells the caller that nothing was hooked.
            id = ++next_id;
            Hooks()[id] = {signal_id, hook};
        }
        (void)made;  // kept: the hook needs the signal for the process's life
    }
    g_strfreev(parts);
    return id;
}

void RemoveGlobalEventListener(guint id) {
    // An unknown id, 0 included, is ignored. Both stored numbers are needed, because GLib removes
    // an emission hook by its signal and its hook id together.
    const auto it = Hooks().find(id);
    if (it == Hooks().end()) return;
    g_signal_remove_emission_hook(it->second.signal_id, it->second.hook_id);
    Hooks().erase(it);
}

AtkObject* GetRoot() {
    return g_tree ? g_tree->application() : nullptr;
}

const gchar* ToolkitName() {
    return "Tarnwick";
}

const gchar* ToolkitVersion() {
    return "1.0";
}

}  // namespace

void InstallToolkit() {
    static const bool installed = [] {
        // The functions are written straight into AtkUtil's class structure. The class reference
        // is not given back, so the structure and these pointers stay in place for the life of the
        // process.
        auto* util = ATK_UTIL_CLASS(g_type_class_ref(ATK_TYPE_UTIL));
        util->add_global_event_listener = AddGlobalEventListener;
        util->remove_global_event_listener = RemoveGlobalEventListener;
        util->get_root = GetRoot;
        util->get_toolkit_name = ToolkitName;
        util->get_toolkit_version = ToolkitVersion;
        return true;
    }();
    (void)installed;
}

}  // namespace accessibility::atk
