#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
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
constexpr int32_t kElementNotAvailable =
    static_cast<int32_t>(0x80040201);                                   // UIA_E_ELEMENTNOTAVAILABLE
constexpr int32_t kNotSupported = static_cast<int32_t>(0x80040204);     // UIA_E_NOTSUPPORTED
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);  // E_INVALIDARG

// Event and property ids.
constexpr int32_t kAutomationFocusChangedEventId = 20005;
constexpr int32_t kWindowOpenedEventId = 20016;
constexpr int32_t kWindowClosedEventId = 20017;
constexpr int32_t kAutomationPropertyChangedEventId = 20004;
constexpr int32_t kRangeValueValuePropertyId = 30047;
constexpr int32_t kToggleToggleStatePropertyId = 30086;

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
// at 1.
class BaseProvider : public ComRefCounted {
public:
    explicit BaseProvider(ui::Screen* screen);
    ui::Screen* screen() const { return screen_; }
    void DetachScreen() { screen_ = nullptr; }
    int32_t runtime_serial() const { return runtime_serial_; }

private:
    ui::Screen* screen_;
    int32_t runtime_serial_;
};

// The base of the widgets' providers: the layer it stands for, cleared when
// the layer is destroyed (calls then answer kElementNotAvailable).
class ControlProvider : public BaseProvider {
public:
    ControlProvider(ui::Layer* layer, ui::Screen* screen) : BaseProvider(screen), layer_(layer) {}
    ui::Layer* layer() const { return layer_; }
    void DetachLayer() { layer_ = nullptr; }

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

// Whether an automation client listens; events are raised only then. Until
// the desktop bridge exists this is a switch that tests set.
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

// Providers of the widgets by layer kind: a factory makes the provider for a
// layer (reference count 1); kinds without one get no provider.
using ControlProviderFactory = ControlProvider* (*)(ui::Layer* layer, ui::Screen* screen);
void SetControlProviderFactory(int32_t layer_kind, ControlProviderFactory factory);
// Makes and registers the provider of the layer's kind, when the kind has one.
void CreateControlProvider(ui::Layer* layer, ui::Screen* screen);

}  // namespace accessibility
