/*
 * Maps layers to reference-counted providers, holds the current root, supplies the default answers
 * of a provider and logs raised events. CreateControlProvider picks a factory by layer kind and
 * passes its provider to Register, which keeps the first reference; Find adds another that the
 * caller must release. The raising functions drop an event unless a client listens, then Append
 * logs it and calls the sink. The log has a mutex, and the serial counter, listening flag and sink
 * are atomic; the provider map and the factory table have no lock.
 */
#include "accessibility/registry.h"

#include <array>
#include <mutex>

#include "accessibility/control_providers.h"

#include "platform/process.h"
#include "ui/display_widgets.h"
#include "ui/layer.h"

namespace accessibility {
namespace {

std::atomic<int32_t> g_runtime_serial{0};
std::atomic<bool> g_listening{false};

struct EventLog {
    std::mutex lock;
    std::vector<Event> events;
};

// Allocated once and never freed, so an event raised while static objects are being destroyed
// still finds a usable log.
EventLog& Log() {
    static auto* log = new EventLog;
    return *log;
}

constexpr int32_t kLayerKinds = 13;

// Filled on the first call from the widgets' own table; kinds absent there stay null because the
// array is value-initialised. Later calls return the same array, so a factory set afterwards
// replaces the default.
std::array<ControlProviderFactory, kLayerKinds>& Factories() {
    static std::array<ControlProviderFactory, kLayerKinds> factories = [] {
        std::array<ControlProviderFactory, kLayerKinds> table{};
        for (const auto& [kind, factory] : WidgetProviderFactories())
            table[static_cast<size_t>(kind)] = factory;
        return table;
    }();
    return factories;
}

std::atomic<EventSink> g_sink{nullptr};

void Append(const BaseProvider* provider, Event event) {
    {
        // The lock ends with this block, before the sink runs, so a sink may read or clear the log
        // without deadlocking on the non-recursive mutex.
        EventLog& log = Log();
        std::lock_guard lock(log.lock);
        log.events.push_back(event);
    }
    // The sink takes its own reference when it keeps the provider; raising
    // an event changes nothing of the provider itself.
    if (EventSink sink = g_sink.load()) sink(const_cast<BaseProvider*>(provider), event);
}

}  // namespace

Variant::Type Variant::type() const {
    // Indexed by the position of the held alternative, so the order must match the std::variant
    // declaration: a double is alternative 2 and yields kR8, which is 5.
    static constexpr Type kTypes[] = {kEmpty, kI4, kR8, kBstr, kBool};
    return kTypes[value.index()];
}

uint32_t ComRefCounted::AddRef() {
    return static_cast<uint32_t>(count_.fetch_add(1) + 1);
}

uint32_t ComRefCounted::Release() {
    // fetch_sub returns the count before the subtraction, so a count of 1 gives 0 here and deletes
    // the object. The result sits in a local because no member may be read after the delete.
    const int32_t left = count_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
}

BaseProvider::BaseProvider(ui::Screen* screen)
    : screen_(screen), runtime_serial_(++g_runtime_serial) {}

int32_t BaseProvider::CheckThread() const {
    return std::this_thread::get_id() == thread_ ? kOk : kWrongThread;
}

bool BaseProvider::CommonProperty(int32_t property_id, Variant* value) {
    if (property_id == kProcessIdPropertyId) {
        *value = Variant::Int(static_cast<int32_t>(platform::CurrentProcessId()));
        return true;
    }
    if (property_id == kFrameworkIdPropertyId) {
        *value = Variant::Text(u"Tarnwick");
        return true;
    }
    return false;
}

int32_t BaseProvider::GetProviderOptions(int32_t* options) {
    if (!options) return kInvalidArgument;
    *options = kServerSideProvider;
    return kOk;
}

int32_t BaseProvider::GetPatternProvider(int32_t, BaseProvider** provider) {
    if (!provider) return kInvalidArgument;
    *provider = nullptr;
    return CheckThread();
}

int32_t BaseProvider::GetPropertyValue(int32_t property_id, Variant* value) {
    if (!value) return kInvalidArgument;
    *value = Variant{};
    if (const int32_t result = CheckThread()) return result;
    // The returned flag is not needed: for an id it does not know, the value stays empty and the
    // call still answers kOk.
    CommonProperty(property_id, value);
    return kOk;
}

int32_t BaseProvider::GetHostRawElementProvider(BaseProvider** host) {
    if (!host) return kInvalidArgument;
    *host = nullptr;
    return kOk;
}

int32_t BaseProvider::Navigate(int32_t, BaseProvider** result) {
    if (!result) return kInvalidArgument;
    *result = nullptr;
    return CheckThread();
}

// Needs no thread check, as the serial is fixed at construction. The seventh provider made answers
// {3, 7}.
int32_t BaseProvider::GetRuntimeId(std::vector<int32_t>* id) {
    if (!id) return kInvalidArgument;
    *id = {kAppendRuntimeId, runtime_serial_};
    return kOk;
}

int32_t BaseProvider::GetBoundingRectangle(Rect* rect) {
    if (!rect) return kInvalidArgument;
    *rect = {};
    return CheckThread();
}

int32_t BaseProvider::GetEmbeddedFragmentRoots(std::vector<BaseProvider*>* roots) {
    if (!roots) return kInvalidArgument;
    roots->clear();
    return kOk;
}

int32_t BaseProvider::SetFocus() {
    return CheckThread();
}

int32_t BaseProvider::GetFragmentRoot(BaseProvider** root) {
    if (!root) return kInvalidArgument;
    *root = nullptr;
    // kOk is 0, so the branch is taken for an error code only. Past it, the reference added by
    // GetScreenProvider passes to the caller; without a root the answer is kOk and null.
    if (const int32_t result = CheckThread()) return result;
    *root = GetProviderRegistry().GetScreenProvider();
    return kOk;
}

void ProviderRegistry::Register(const ui::Layer* layer, ControlProvider* provider) {
    // emplace leaves an existing entry untouched, so the old one has to go first. A null provider
    // therefore just clears the layer's entry.
    if (auto it = providers_.find(layer); it != providers_.end()) {
        it->second->Release();
        providers_.erase(it);
    }
    if (provider) providers_.emplace(layer, provider);
}

ControlProvider* ProviderRegistry::Find(const ui::Layer* layer) const {
    const auto it = providers_.find(layer);
    if (it == providers_.end()) return nullptr;
    it->second->AddRef();
    return it->second;
}

void ProviderRegistry::Remove(const ui::Layer* layer) {
    providers_.erase(layer);
}

void ProviderRegistry::DetachLayer(const ui::Layer* layer) {
    const auto it = providers_.find(layer);
    if (it == providers_.end()) return;
    // Copied before the erase invalidates the iterator. The layer is cleared before Release, which
    // may delete the provider; one that a client still holds lives on with a null layer.
    ControlProvider* provider = it->second;
    providers_.erase(it);
    provider->DetachLayer();
    provider->Release();
}

BaseProvider* ProviderRegistry::GetScreenProvider() const {
    if (root_) root_->AddRef();
    return root_;
}

void ProviderRegistry::SetScreenProvider(BaseProvider* root) {
    // Setting the same root again must do nothing: going on would clear its screen and drop the
    // reference the registry still relies on.
    if (root_ == root) return;
    if (root_) {
        root_->DetachScreen();
        root_->Release();
    }
    root_ = root;
}

ProviderRegistry& GetProviderRegistry() {
    static auto* registry = new ProviderRegistry;
    return *registry;
}

bool ClientsAreListening() {
    return g_listening.load();
}

void SetClientsListening(bool listening) {
    g_listening.store(listening);
}

void RaiseAutomationEvent(const BaseProvider* provider, int32_t event_id) {
    if (!provider || !ClientsAreListening()) return;
    Append(provider, {event_id, 0, provider->runtime_serial(), {}, {}});
}

void RaisePropertyChanged(const BaseProvider* provider, int32_t property_id,
                          const Variant& old_value, const Variant& new_value) {
    if (!provider || !ClientsAreListening()) return;
    Append(provider, {kAutomationPropertyChangedEventId, property_id, provider->runtime_serial(),
                      old_value, new_value});
}

void RaiseRangeValueChanged(const ui::Progress& layer) {
    if (!ClientsAreListening()) return;
    // Find adds a reference, so every path past the null check must reach the Release below. The
    // previous percentage is not known here, which is why the old value goes out empty.
    ControlProvider* provider = GetProviderRegistry().Find(&layer);
    if (!provider) return;
    RaisePropertyChanged(provider, kRangeValueValuePropertyId, Variant{},
                         Variant::Double(layer.percent));
    provider->Release();
}

std::vector<Event> GetEventLog() {
    EventLog& log = Log();
    std::lock_guard lock(log.lock);
    // The copy is made while the lock is still held, so the caller gets a snapshot that later
    // events do not change.
    return log.events;
}

void SetEventSink(EventSink sink) {
    g_sink.store(sink);
}

void ClearEventLog() {
    EventLog& log = Log();
    std::lock_guard lock(log.lock);
    log.events.clear();
}

void SetControlProviderFactory(int32_t layer_kind, ControlProviderFactory factory) {
    // Valid kinds are 0 to 12; any other is ignored. A null factory turns providers off for its
    // kind.
    if (layer_kind >= 0 && layer_kind < kLayerKinds)
        Factories()[static_cast<size_t>(layer_kind)] = factory;
}

void CreateControlProvider(ui::Layer* layer, ui::Screen* screen) {
    if (!layer) return;
    const int32_t kind = layer->LayerKind();
    // Checked before the cast below, since a kind of -1 would become a huge size_t index.
    if (kind < 0 || kind >= kLayerKinds) return;
    if (ControlProviderFactory factory = Factories()[static_cast<size_t>(kind)])
        if (ControlProvider* provider = factory(layer, screen))
            GetProviderRegistry().Register(layer, provider);
}

}  // namespace accessibility
