/*
 * Keeps one connection to the accessibility bus alive as a chain of asynchronous GDBus steps, each
 * of which starts the next from its callback on the default main context. An attempt goes from the
 * session bus to the address to the accessibility bus, or straight to the last with a given
 * address; a failure on the way tears everything down and leaves a retry timer that starts over.
 * Once connected, the registry's name, signals and listener list decide whether clients listen.
 * Provider events take a separate path: a locked queue, filled on the raising thread and emptied
 * into the tree on each turn. All of this shares one process-wide state object, of which only the
 * queue is guarded by a lock.
 */
#include "accessibility/atk/bridge.h"

#include <atk-bridge.h>
#include <atk/atk.h>
#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "accessibility/atk/atk_tree.h"
#include "core/log/log.h"

namespace accessibility::atk {
namespace {

tarn::log::Source g_log("AccessibilityBridge");

constexpr int kCallTimeoutMs = 1000;       // every bus call
// Connecting takes no time-out of its own in GDBus, so this timer is what ends a connect that
// hangs.
constexpr guint kAttemptTimeoutMs = 3000;  // a whole connection attempt
constexpr char kRegistryName[] = "org.a11y.atspi.Registry";
constexpr char kRegistryPath[] = "/org/a11y/atspi/registry";

// Ordered by bus name, then event, which is what the multiset needs to keep and find it.
struct Listener {
    std::string bus_name, event;
    auto operator<=>(const Listener&) const = default;
};

struct QueuedEvent {
    BaseProvider* provider;  // held
    Event event;
};

struct Bridge {
    BridgeOptions options;
    BridgeState state = BridgeState::kStopped;
    std::unique_ptr<Tree> tree;
    GCancellable* cancel = nullptr;  // of the current connection
    GDBusConnection* bus = nullptr;  // the accessibility bus
    std::string address;
    // AT_SPI_BUS_ADDRESS as the environment gave it at the start; the
    // bridge sets the variable itself for atk-bridge later.
    std::string given_address;
    gulong closed_handler = 0;
    guint subscription = 0;
    guint registry_watch = 0;
    guint attempt_timer = 0;
    guint retry_timer = 0;
    bool atk_bridge_running = false;
    bool registry_present = false;
    // A multiset, since a client may register the same event twice: after one deregistration the
    // other still counts.
    std::multiset<Listener> listeners;

    std::mutex queue_lock;  // events may be raised on any thread
    std::vector<QueuedEvent> queue;
};

// Allocated once and never deleted, so a callback or a thread that raises an event during process
// exit still finds it.
Bridge& B() {
    static auto* bridge = new Bridge;
    return *bridge;
}

void Attempt();

// Recomputes the answer from the state, the registry's presence and the listeners; whoever changes
// one of these while connected calls it afterwards. One listener on a present registry gives true,
// and the registry's loss alone turns that to false.
void UpdateListening() {
    Bridge& b = B();
    const bool listening =
        b.state == BridgeState::kConnected && b.registry_present && !b.listeners.empty();
    if (listening != ClientsAreListening()) {
        TARN_LOG(g_log, tarn::log::kLevelDebug)
            << (listening ? "Accessibility clients listen" : "No accessibility client listens");
    }
    SetClientsListening(listening);
}

// Zeroing the id makes a second call harmless. A callback that ends its own source must zero the
// stored id itself, or a later call would remove a source that is already gone.
void RemoveSource(guint& id) {
    if (id) g_source_remove(id);
    id = 0;
}

gboolean OnRetry(gpointer) {
    // Cleared before the attempt, which can fail at once and set a new retry timer: the return
    // value below then ends only the old one.
    B().retry_timer = 0;
    Attempt();
    return G_SOURCE_REMOVE;
}

// Leaves the bus: atk-bridge stops, the connection goes, nobody listens.
void Disconnect() {
    Bridge& b = B();
    // Steps still under way finish later with a cancelled error, which FailWith ignores, so they
    // cannot fail the attempt that follows.
    if (b.cancel) {
        g_cancellable_cancel(b.cancel);
        g_object_unref(b.cancel);
        b.cancel = nullptr;
    }
    RemoveSource(b.attempt_timer);
    if (b.atk_bridge_running) {
        atk_bridge_adaptor_cleanup();
        b.atk_bridge_running = false;
    }
    if (b.registry_watch) g_bus_unwatch_name(b.registry_watch);
    b.registry_watch = 0;
    if (b.bus) {
        // Both handlers go before the close, so that closing the connection here is not taken for
        // a lost one.
        if (b.subscription) g_dbus_connection_signal_unsubscribe(b.bus, b.subscription);
        if (b.closed_handler) g_signal_handler_disconnect(b.bus, b.closed_handler);
        g_dbus_connection_close(b.bus, nullptr, nullptr, nullptr);
        g_object_unref(b.bus);
    }
    b.bus = nullptr;
    b.subscription = 0;
    b.closed_handler = 0;
    b.registry_present = false;
    b.listeners.clear();
    // The retry timer is left alone: Fail replaces it after this call, and StopBridge removes it
    // before.
    b.state = BridgeState::kStopped;
    SetClientsListening(false);
}

// A failed or lost connection: not listening, and the next attempt waits.
void Fail(const std::string& reason) {
    Bridge& b = B();
    // A loss reported after the stop, such as an idle callback still queued, must not start the
    // retries again.
    if (b.state == BridgeState::kStopped) return;
    TARN_LOG(g_log, tarn::log::kLevelInfo)
        << "Accessibility bus unavailable (" << reason << "); trying again in "
        << b.options.reconnect_seconds << " s";
    Disconnect();
    // Set after Disconnect, which leaves kStopped behind. The delay is at least one second, so a
    // setting of 0 waits 1.
    b.state = BridgeState::kWaiting;
    RemoveSource(b.retry_timer);
    b.retry_timer = g_timeout_add_seconds(
        static_cast<guint>(std::max(1, b.options.reconnect_seconds)), OnRetry, nullptr);
}

bool Cancelled(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Fails the attempt unless it was cancelled (the bridge stopped or moved on).
void FailWith(GError* error, const char* what) {
    // Takes over the error and frees it. A null error does not count as cancelled and is reported
    // as "?".
    if (!Cancelled(error)) Fail(std::string(what) + ": " + (error ? error->message : "?"));
    if (error) g_error_free(error);
}

// The listener that a tuple's first two children name (its bus name and
// event), when both are strings.
std::optional<Listener> ListenerOf(GVariant* tuple) {
    // Further children are ignored, so a longer tuple still names its listener; the types are
    // checked because reading a string from another type is an error in GLib.
    if (!g_variant_is_of_type(tuple, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(tuple) < 2)
        return std::nullopt;
    GVariant* bus_name = g_variant_get_child_value(tuple, 0);
    GVariant* event = g_variant_get_child_value(tuple, 1);
    std::optional<Listener> listener;
    if (g_variant_is_of_type(bus_name, G_VARIANT_TYPE_STRING) &&
        g_variant_is_of_type(event, G_VARIANT_TYPE_STRING)) {
        listener =
            Listener{g_variant_get_string(bus_name, nullptr), g_variant_get_string(event, nullptr)};
    }
    g_variant_unref(bus_name);
    g_variant_unref(event);
    return listener;
}

// Entries of another shape are skipped and the rest still count. The caller makes sure that
// `entries` is a container, which the iterator requires.
void AddListeners(GVariant* entries) {
    GVariantIter iter;
    g_variant_iter_init(&iter, entries);
    while (GVariant* entry = g_variant_iter_next_value(&iter)) {
        if (std::optional<Listener> listener = ListenerOf(entry)) B().listeners.insert(*listener);
        g_variant_unref(entry);
    }
}

void OnListeners(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // A registry that does not answer lists nobody.
        if (!Cancelled(error)) {
            TARN_LOG(g_log, tarn::log::kLevelInfo)
                << "Accessibility registry gave no listeners: " << error->message;
        }
        g_error_free(error);
        return;
    }
    // The reply is the full list and replaces what signals added before it. Adding to it would
    // count a client twice, and its one deregistration would then leave it listening.
    B().listeners.clear();
    if (g_variant_n_children(reply) == 1) {
        GVariant* entries = g_variant_get_child_value(reply, 0);
        if (g_variant_is_container(entries)) AddListeners(entries);
        g_variant_unref(entries);
    }
    g_variant_unref(reply);
    UpdateListening();
}

// Needs a live bus, which holds while the registry is being watched. No reply type is demanded, so
// OnListeners checks the shape itself; the no-auto-start flag keeps the query from launching a
// registry.
void QueryListeners() {
    Bridge& b = B();
    g_dbus_connection_call(b.bus, kRegistryName, kRegistryPath, kRegistryName,
                           "GetRegisteredEvents", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, b.cancel, OnListeners, nullptr);
}

void OnRegistrySignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* member, GVariant* parameters, gpointer) {
    Bridge& b = B();
    if (std::optional<Listener> listener = ListenerOf(parameters)) {
        if (g_strcmp0(member, "EventListenerRegistered") == 0) {
            b.listeners.insert(*listener);
        } else if (g_strcmp0(member, "EventListenerDeregistered") == 0) {
            // Erases one entry through its iterator; erasing by value would drop every equal
            // registration.
            if (auto it = b.listeners.find(*listener); it != b.listeners.end())
                b.listeners.erase(it);
        }
    }
    UpdateListening();
}

void OnRegistryAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    B().registry_present = true;
    QueryListeners();
}

// A registry that is gone sends no deregistrations, so its listeners are dropped here. The bus
// connection stays, and a registry that appears again is queried afresh.
void OnRegistryVanished(GDBusConnection*, const gchar*, gpointer) {
    Bridge& b = B();
    b.registry_present = false;
    b.listeners.clear();
    UpdateListening();
}

gboolean OnLostLater(gpointer) {
    Fail("the connection closed");
    return G_SOURCE_REMOVE;
}

void OnClosed(GDBusConnection*, gboolean, GError*, gpointer) {
    // Not from inside the connection's own signal: the connection goes away.
    g_idle_add(OnLostLater, nullptr);
}

// The accessibility bus answered: atk-bridge joins it (it finds the address
// in AT_SPI_BUS_ADDRESS and does not ask the session bus again).
void OnBus(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (!bus) return FailWith(error, "connecting to the accessibility bus");
    Bridge& b = B();
    // The connect can succeed although the attempt has ended meanwhile; the connection is then
    // dropped and the state left as it is.
    if (b.state != BridgeState::kConnecting) {
        g_object_unref(bus);
        return;
    }
    // Stored before anything below can fail, so that Disconnect finds the connection and closes
    // it.
    b.bus = bus;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    b.closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(OnClosed), nullptr);
    // Subscribed before the name watch leads to the query, so a registration made between the
    // query and its reply is not missed.
    b.subscription = g_dbus_connection_signal_subscribe(
        bus, kRegistryName, kRegistryName, nullptr, kRegistryPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, OnRegistrySignal, nullptr, nullptr);
    b.registry_watch =
        g_bus_watch_name_on_connection(bus, kRegistryName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       OnRegistryAppeared, OnRegistryVanished, nullptr, nullptr);
    // Left running, the timer would tear down the working connection three seconds after the
    // attempt began.
    RemoveSource(b.attempt_timer);
    const char* set = std::getenv("AT_SPI_BUS_ADDRESS");
    if (!set || b.address != set) g_setenv("AT_SPI_BUS_ADDRESS", b.address.c_str(), TRUE);
    if (atk_bridge_adaptor_init(nullptr, nullptr) != 0) return Fail("atk-bridge did not start");
    b.atk_bridge_running = true;
    b.state = BridgeState::kConnected;
    TARN_LOG(g_log, tarn::log::kLevelInfo) << "Accessibility bus connected";
    UpdateListening();
}

void ConnectBus(const std::string& address) {
    Bridge& b = B();
    b.address = address;
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, b.cancel, OnBus, nullptr);
}

void OnAddress(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    auto* session = G_DBUS_CONNECTION(source);
    GVariant* reply = g_dbus_connection_call_finish(session, result, &error);
    // The session connection served this one call; it is closed and released before the reply is
    // looked at, so the failure paths need not do it.
    g_dbus_connection_close(session, nullptr, nullptr, nullptr);
    g_object_unref(session);
    if (!reply) return FailWith(error, "asking the session bus for the accessibility bus");
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    // The "&s" format lends a pointer into the reply, so the text is copied before the reply is
    // released.
    const std::string copy = address ? address : "";
    g_variant_unref(reply);
    if (copy.empty()) return Fail("the session bus named no accessibility bus");
    ConnectBus(copy);
}

void OnSession(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* session = g_dbus_connection_new_for_address_finish(result, &error);
    if (!session) return FailWith(error, "connecting to the session bus");
    g_dbus_connection_set_exit_on_close(session, FALSE);
    // The reference to the session passes to OnAddress, which gets the connection back as its
    // source and releases it.
    g_dbus_connection_call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                           nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           B().cancel, OnAddress, nullptr);
}

// The session bus as the environment names it; no bus is started for it.
std::string SessionAddress() {
    // A set variable wins, even if nothing answers there. Otherwise XDG_RUNTIME_DIR=/run/user/1000
    // gives unix:path=/run/user/1000/bus if that path exists, and else an empty string, which
    // fails the attempt.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        gchar* path = g_build_filename(runtime, "bus", nullptr);
        const bool exists = g_file_test(path, G_FILE_TEST_EXISTS);
        std::string address = exists ? std::string("unix:path=") + path : "";
        g_free(path);
        return address;
    }
    return {};
}

gboolean OnAttemptTimeout(gpointer) {
    B().attempt_timer = 0;
    Fail("no answer in time");
    return G_SOURCE_REMOVE;
}

void Attempt() {
    Bridge& b = B();
    Disconnect();
    // Must precede the failure return below: Disconnect has just set kStopped, in which Fail does
    // nothing and no retry would follow.
    b.state = BridgeState::kConnecting;
    // A cancelled object stays cancelled, so each attempt gets its own.
    b.cancel = g_cancellable_new();
    b.attempt_timer = g_timeout_add(kAttemptTimeoutMs, OnAttemptTimeout, nullptr);
    if (!b.given_address.empty()) return ConnectBus(b.given_address);
    const std::string session = SessionAddress();
    if (session.empty()) return Fail("no session bus");
    g_dbus_connection_new_for_address(
        session.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, b.cancel, OnSession, nullptr);
}

// Raised events wait for the next turn of the loop, where nothing of the
// window is half changed.
void QueueEvent(BaseProvider* provider, const Event& event) {
    if (!provider) return;
    Bridge& b = B();
    // The queue holds this reference until the event is delivered or thrown away, so the provider
    // outlives its wait. The wakeup below ends a wait on the context when another thread raised
    // the event.
    provider->AddRef();
    {
        std::lock_guard lock(b.queue_lock);
        b.queue.push_back({provider, event});
    }

    g_main_context_wakeup(nullptr);
}

// Swaps the queue out under the lock, so delivery runs without it: an event raised during delivery
// joins the next batch instead of blocking on the lock its own thread holds.
std::vector<QueuedEvent> TakeQueue() {
    Bridge& b = B();
    std::lock_guard lock(b.queue_lock);
    return std::exchange(b.queue, {});
}

bool DeliverEvents() {
    Bridge& b = B();
    const std::vector<QueuedEvent> events = TakeQueue();
    // The tree catches up with the current root first, so the events meet objects that match it.
    // Without a tree the events are dropped, but their references are still released.
    if (b.tree) b.tree->Sync();
    for (const QueuedEvent& e : events) {
        if (b.tree) b.tree->Deliver(e.provider, e.event);
        e.provider->Release();
    }
    return !events.empty();
}

}  // namespace

void StartBridge(BridgeOptions options) {
    Bridge& b = B();
    if (b.state != BridgeState::kStopped) return;
    b.options = std::move(options);
    const char* given = std::getenv("AT_SPI_BUS_ADDRESS");
    // Read once, before OnBus sets the variable: read later, the bridge's own value would pass for
    // a given one, and retries would never ask the session bus for a new address.
    b.given_address = given ? given : "";
    // Held until StopBridge, so IterateBridge on another thread fails to acquire the context and
    // returns at once. The owning thread may acquire it again.
    g_main_context_acquire(g_main_context_default());
    InstallToolkit();
    b.tree =
        std::make_unique<Tree>(Tree::Options{b.options.application_name, b.options.window_title});
    SetCurrentTree(b.tree.get());
    SetEventSink(QueueEvent);
    Attempt();
}

void StopBridge() {
    Bridge& b = B();
    // The tree marks a started bridge, whatever the connection's state, so a second stop does
    // nothing.
    if (!b.tree) return;
    SetEventSink(nullptr);
    // What was raised last (the window's close) still reaches the bus.
    DeliverEvents();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    RemoveSource(b.retry_timer);
    Disconnect();
    // Events that slipped in after the last delivery are only released, not delivered.
    for (const QueuedEvent& e : TakeQueue()) e.provider->Release();
    // Unset before the tree is destroyed, so the pointer never dangles.
    SetCurrentTree(nullptr);
    b.tree.reset();
    // Let the closed connections finish on the context.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_context_release(g_main_context_default());
}

void IterateBridge(std::vector<PollFd>* wait, int* wait_ms) {
    GMainContext* context = g_main_context_default();
    if (wait) wait->clear();
    if (wait_ms) *wait_ms = -1;
    if (!g_main_context_acquire(context)) return;  // another thread drives it
    bool busy = DeliverEvents();
    std::vector<GPollFD> fds(8);
    bool settled = false;
    // One GLib iteration taken apart, so that the descriptors and time-out can be handed to the
    // caller instead of being waited on. Rounds repeat until nothing is ready; the limit of 64
    // keeps a source that is always ready from holding the UI thread.
    for (int round = 0; round < 64 && !settled; ++round) {
        gint priority = 0;
        g_main_context_prepare(context, &priority);
        gint timeout = -1;
        gint count = 0;
        // The query answers how many descriptors it needs: with 10 against room for 8, the vector
        // grows to 10 and the query runs again.
        while ((count = g_main_context_query(context, priority, &timeout, fds.data(),
                                             static_cast<gint>(fds.size()))) >
               static_cast<gint>(fds.size()))
            fds.resize(static_cast<size_t>(count));
        g_poll(fds.data(), static_cast<guint>(count), 0);
        if (g_main_context_check(context, priority, fds.data(), count)) {
            g_main_context_dispatch(context);
            continue;
        }
        settled = true;
        if (wait) {
            for (gint i = 0; i < count; ++i)
                wait->push_back({fds[static_cast<size_t>(i)].fd,
                                 static_cast<int16_t>(fds[static_cast<size_t>(i)].events), 0});
        }
        // The time to the nearest timer, so a retry 4 s away with nothing sooner gives about 4000;
        // -1 when no timer is set.
        if (wait_ms) *wait_ms = timeout;
    }
    // What the dispatched calls raised is passed on now.
    busy = DeliverEvents() || busy;
    // Delivered events may have made new work after the time-out was read, and an unsettled loop
    // still has some, so the caller is asked to come back at once.
    if (wait_ms && (busy || !settled)) *wait_ms = 0;
    g_main_context_release(context);
}

BridgeState GetBridgeState() {
    return B().state;
}

}  // namespace accessibility::atk
