#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace ui {
class Layer;
class Screen;
class Progress;
}  // namespace ui

// The UI Automation side of the installer window: which provider stands for
// which layer, the root of the current screen, and the events the widgets
// raise. Ids and result codes keep the platform's numbers.
namespace accessibility {

// Result codes of the providers.
constexpr int32_t kOk = 0;
constexpr int32_t kElementNotEnabled = static_cast<int32_t>(0x80040200);  // UIA_E_ELEMENTNOTENABLED
constexpr int32_t kElementNotAvailable =
    static_cast<int32_t>(0x80040201);                                   // UIA_E_ELEMENTNOTAVAILABLE
constexpr int32_t kNotSupported = static_cast<int32_t>(0x80040204);     // UIA_E_NOTSUPPORTED
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);  // E_INVALIDARG
constexpr int32_t kWrongThread = static_cast<int32_t>(0x8001010E);      // RPC_E_WRONG_THREAD

// Event and property ids.
constexpr int32_t kAutomationFocusChangedEventId = 20005;
constexpr int32_t kWindowOpenedEventId = 20016;
constexpr int32_t kWindowClosedEventId = 20017;
constexpr int32_t kAutomationPropertyChangedEventId = 20004;
constexpr int32_t kRangeValueValuePropertyId = 30047;
constexpr int32_t kToggleToggleStatePropertyId = 30086;
constexpr int32_t kProcessIdPropertyId = 30002;
constexpr int32_t kControlTypePropertyId = 30003;
constexpr int32_t kNamePropertyId = 30005;
constexpr int32_t kHasKeyboardFocusPropertyId = 30008;
constexpr int32_t kIsKeyboardFocusablePropertyId = 30009;
constexpr int32_t kIsEnabledPropertyId = 30010;
constexpr int32_t kAutomationIdPropertyId = 30011;
constexpr int32_t kClassNamePropertyId = 30012;
constexpr int32_t kHelpTextPropertyId = 30013;
constexpr int32_t kIsControlElementPropertyId = 30016;
constexpr int32_t kIsContentElementPropertyId = 30017;
constexpr int32_t kNativeWindowHandlePropertyId = 30020;
constexpr int32_t kIsOffscreenPropertyId = 30022;
constexpr int32_t kFrameworkIdPropertyId = 30024;

// Control pattern ids.
constexpr int32_t kInvokePatternId = 10000;
constexpr int32_t kSelectionPatternId = 10001;
constexpr int32_t kValuePatternId = 10002;
constexpr int32_t kRangeValuePatternId = 10003;
constexpr int32_t kWindowPatternId = 10009;
constexpr int32_t kSelectionItemPatternId = 10010;
constexpr int32_t kTogglePatternId = 10015;

// Control type ids.
constexpr int32_t kButtonControlTypeId = 50000;
constexpr int32_t kCheckBoxControlTypeId = 50002;
constexpr int32_t kHyperlinkControlTypeId = 50005;
constexpr int32_t kProgressBarControlTypeId = 50012;
constexpr int32_t kRadioButtonControlTypeId = 50013;
constexpr int32_t kTextControlTypeId = 50020;
constexpr int32_t kGroupControlTypeId = 50026;
constexpr int32_t kWindowControlTypeId = 50032;

// Navigation directions of a fragment.
enum NavigateDirection : int32_t {
    kNavigateParent = 0,
    kNavigateNextSibling = 1,
    kNavigatePreviousSibling = 2,
    kNavigateFirstChild = 3,
    kNavigateLastChild = 4,
};

constexpr int32_t kServerSideProvider = 2;  // ProviderOptions_ServerSideProvider
constexpr int32_t kAppendRuntimeId = 3;     // UiaAppendRuntimeId

// A rectangle in screen pixels.
struct Rect {
    double left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// An automation value: empty, a 32-bit integer, a double, a boolean or a text.
struct Variant {
    enum Type : uint16_t { kEmpty = 0, kI4 = 3, kR8 = 5, kBstr = 8, kBool = 11 };
    std::variant<std::monostate, int32_t, double, std::u16string, bool> value;

    Type type() const;
    bool operator==(const Variant&) const = default;
    static Variant Int(int32_t v) { return {v}; }
    static Variant Double(double v) { return {v}; }
    static Variant Bool(bool v) { return {v}; }
    static Variant Text(std::u16string v) { return {std::move(v)}; }
};

// The reference count of every provider: starts at 1; the last Release
// deletes the provider.
class ComRefCounted {
public:
    virtual ~ComRefCounted() = default;
    uint32_t AddRef();
    uint32_t Release();
    int32_t ref_count() const { return count_.load(); }

private:
    std::atomic<int32_t> count_{1};
};

// A provider of the window: its owning screen (cleared when the provider is
// detached) and its runtime serial, from a process-wide counter that starts
// at 1. Its calls answer a result code and write their answer through the
// pointer given; every provider handed out carries an added reference.
// Providers are called on the thread that made them (the window's), from
// which automation clients are served; a call from any other thread answers
// kWrongThread.
class BaseProvider : public ComRefCounted {
public:
    explicit BaseProvider(ui::Screen* screen);
    ui::Screen* screen() const { return screen_; }
    void DetachScreen() { screen_ = nullptr; }
    int32_t runtime_serial() const { return runtime_serial_; }

    // The simple element: a server-side provider; pattern providers are the
    // provider itself (null without the pattern); properties answer empty
    // for what the provider does not report; no host provider.
    virtual int32_t GetProviderOptions(int32_t* options);
    virtual int32_t GetPatternProvider(int32_t pattern_id, BaseProvider** provider);
    virtual int32_t GetPropertyValue(int32_t property_id, Variant* value);
    virtual int32_t GetHostRawElementProvider(BaseProvider** host);

    // The fragment: its neighbours, its runtime id (kAppendRuntimeId and the
    // serial), its rectangle on the screen, its embedded roots (none), the
    // keyboard focus, and the fragment root (the registry's current root).
    virtual int32_t Navigate(int32_t direction, BaseProvider** result);
    virtual int32_t GetRuntimeId(std::vector<int32_t>* id);
    virtual int32_t GetBoundingRectangle(Rect* rect);
    virtual int32_t GetEmbeddedFragmentRoots(std::vector<BaseProvider*>* roots);
    virtual int32_t SetFocus();
    virtual int32_t GetFragmentRoot(BaseProvider** root);

protected:
    // kOk on the thread that made the provider, else kWrongThread.
    int32_t CheckThread() const;
    // The properties every provider reports (process id, framework id);
    // false for others.
    static bool CommonProperty(int32_t property_id, Variant* value);

private:
    ui::Screen* screen_;
    int32_t runtime_serial_;
    std::thread::id thread_ = std::this_thread::get_id();
};

// The base of the widgets' providers: the layer it stands for, cleared when
// the layer is destroyed (calls then answer kElementNotAvailable).
class ControlProvider : public BaseProvider {
public:
    ControlProvider(ui::Layer* layer, ui::Screen* screen) : BaseProvider(screen), layer_(layer) {}
    ui::Layer* layer() const { return layer_; }
    void DetachLayer() { layer_ = nullptr; }

    // The patterns, control type and class name of the provider's class,
    // then the name, the focus, the flags and whether the layer is hidden.
    int32_t GetPatternProvider(int32_t pattern_id, BaseProvider** provider) override;
    int32_t GetPropertyValue(int32_t property_id, Variant* value) override;
    // Parent: the current root; siblings: the nearest layers of the screen
    // that have a provider, hidden ones included; no children.
    int32_t Navigate(int32_t direction, BaseProvider** result) override;
    // The layer's position on the screen and its size.
    int32_t GetBoundingRectangle(Rect* rect) override;
    // Moves the screen's keyboard focus to the layer.
    int32_t SetFocus() override;

protected:
    // What a provider class reports: its control type, class name and
    // pattern ids (0 ends the list).
    struct ClassRow {
        int32_t control_type;
        const char16_t* class_name;
        int32_t patterns[2];
    };
    virtual const ClassRow* Row() const { return nullptr; }
    // Properties the class answers before the common ones.
    virtual bool ClassProperty(int32_t, Variant*) const { return false; }
    // The size reported for the layer; the layer's own by default.
    virtual void MeasureSize(float& width, float& height) const;

    // kOk while the layer is there and the call comes on the provider's
    // thread.
    int32_t CheckLayer() const;

private:
    ui::Layer* layer_;
};

// Layer → provider, and the current root. The registry holds one reference
// on every provider it stores. UI thread only.
class ProviderRegistry {
public:
    // Stores the provider for the layer, taking over its first reference; a
    // provider the layer had is released first.
    void Register(const ui::Layer* layer, ControlProvider* provider);
    // The layer's provider with an added reference, or null.
    ControlProvider* Find(const ui::Layer* layer) const;
    // Erases the layer's entry (no release).
    void Remove(const ui::Layer* layer);
    // What a destroyed layer does: its provider loses the layer, the registry
    // its reference, and the entry goes.
    void DetachLayer(const ui::Layer* layer);

    // The current root with an added reference, or null.
    BaseProvider* GetScreenProvider() const;
    // Makes `root` the current root, taking over its first reference; the old
    // root loses its screen and the registry's reference. Null clears it.
    void SetScreenProvider(BaseProvider* root);

private:
    std::map<const ui::Layer*, ControlProvider*> providers_;
    BaseProvider* root_ = nullptr;
};

ProviderRegistry& GetProviderRegistry();

// Whether an automation client listens; events are raised only then. The
// desktop bridge sets it from the listeners the accessibility bus knows of;
// tests set it themselves.
bool ClientsAreListening();
void SetClientsListening(bool listening);

// One raised event, as the in-process event log keeps it.
struct Event {
    int32_t event_id = 0;
    int32_t property_id = 0;  // for property changes
    int32_t runtime_serial = 0;
    Variant old_value;
    Variant new_value;
};

// Raise an event on a provider; nothing when no client listens or the
// provider is null.
void RaiseAutomationEvent(const BaseProvider* provider, int32_t event_id);
void RaisePropertyChanged(const BaseProvider* provider, int32_t property_id,
                          const Variant& old_value, const Variant& new_value);
// The value change of a progress bar: its `percent` as a double.
void RaiseRangeValueChanged(const ui::Progress& layer);

std::vector<Event> GetEventLog();
void ClearEventLog();

// Where raised events go besides the log: the desktop bridge sets it to pass
// them on to the accessibility bus; null (the default) sends them nowhere.
// Called on the thread that raised the event, after the event is logged.
using EventSink = void (*)(BaseProvider* provider, const Event& event);
void SetEventSink(EventSink sink);

// Providers of the widgets by layer kind: a factory makes the provider for a
// layer (reference count 1); kinds without one get no provider.
using ControlProviderFactory = ControlProvider* (*)(ui::Layer* layer, ui::Screen* screen);
void SetControlProviderFactory(int32_t layer_kind, ControlProviderFactory factory);
// Makes and registers the provider of the layer's kind, when the kind has one.
void CreateControlProvider(ui::Layer* layer, ui::Screen* screen);

}  // namespace accessibility
