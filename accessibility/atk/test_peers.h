#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "accessibility/atk/bridge.h"
#include "platform/process.h"
#include "platform/program_search.h"

// The peers of the accessibility tests: a private session bus
// (dbus-daemon --session) and the accessibility bus that at-spi-bus-launcher
// starts on it (its registry is activated on that bus), with XDG_RUNTIME_DIR,
// HOME and KORVALEN_ROOT in a temporary folder, so nothing reaches the
// desktop of whoever runs the tests.
namespace accessibility::atk::testing {

// Waits at most `ms` (0: only looks) for what the bridge asked to wait on
// (IterateBridge's descriptors) or for `readable`, when >= 0, to have input
// or hang up, polling as GLib's main context does. Answers whether
// `readable` did.
inline bool WaitOn(const std::vector<PollFd>& bridge, int ms, int readable = -1) {
    std::vector<GPollFD> fds;
    for (const PollFd& p : bridge) fds.push_back({p.fd, static_cast<gushort>(p.events), 0});
    if (readable >= 0) fds.push_back({readable, G_IO_IN, 0});
    g_poll(fds.data(), static_cast<guint>(fds.size()), ms);
    return readable >= 0 && (fds.back().revents & (G_IO_IN | G_IO_HUP)) != 0;
}

// Starts a program in a process group of its own. Answers whether it started.
inline bool SpawnInGroup(const std::string& program, std::vector<std::string> arguments,
                         platform::ChildProcess* child) {
    platform::SpawnOptions options;
    options.arguments = std::move(arguments);
    options.new_process_group = true;
    return platform::SpawnProcess(program, options, child) == 0;
}

// Ends a process group this test started and reaps its leader.
inline void KillGroup(platform::ChildProcess* child) {
    if (child->pid <= 0) return;
    platform::KillProcessGroup(*child);
    uint32_t code = 0;
    if (platform::WaitForProcess(child, 10000, &code) != platform::WaitOutcome::kExited)
        platform::ReleaseProcess(child);
}

class Peers {
public:
    Peers() = default;
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;
    ~Peers() { Stop(); }

    // Starts both buses; false with the reason when this machine cannot.
    bool Start(std::string* why) {
        for (const char* program : {kSessionBus, kBusLauncher}) {
            if (platform::FindProgramInPath(program).empty()) {
                *why = std::string(program) + " is not installed";
                return false;
            }
        }
        static int made = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("atk_bridge_" + std::to_string(platform::CurrentProcessId()) + "_" +
                std::to_string(made++));
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
        if (!std::filesystem::create_directories(dir_ / "run", error) ||
            !std::filesystem::create_directories(dir_ / "home", error)) {
            dir_.clear();
            *why = "no temporary folder";
            return false;
        }
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all, error);
        Save("XDG_RUNTIME_DIR", (dir_ / "run").string());
        Save("HOME", (dir_ / "home").string());
        Save("KORVALEN_ROOT", (dir_ / "root").string());
        Save("DISPLAY", "");
        Save("WAYLAND_DISPLAY", "");
        Save("AT_SPI_BUS_ADDRESS", "");
        Save("NO_AT_BRIDGE", "");

        // The daemon prints its address once it listens.
        platform::ChildPipe address;
        if (address.Open() != 0) return Fail(why, "no pipe");
        const bool started = SpawnInGroup(
            kSessionBus,
            {"--session", "--nofork", "--address=unix:path=" + (dir_ / "run" / "bus").string(),
             "--print-address=" + std::to_string(address.write_end())},
            &session_);
        address.CloseWriteEnd();
        if (!started || address.ReadLine(10000, &session_address_) != 0)
            return Fail(why, "dbus-daemon did not start");
        address.Close();
        Save("DBUS_SESSION_BUS_ADDRESS", session_address_);

        if (!SpawnInGroup(kBusLauncher, {"--launch-immediately"}, &launcher_))
            return Fail(why, "at-spi-bus-launcher did not start");
        accessibility_address_ = AskAccessibilityBus();
        if (accessibility_address_.empty())
            return Fail(why, "the accessibility bus did not come up on the session bus");
        return true;
    }

    void Stop() {
        KillGroup(&launcher_);
        KillGroup(&session_);
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                ::setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                ::unsetenv(it->name.c_str());
        }
        saved_.clear();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        dir_.clear();
    }

    const std::filesystem::path& dir() const { return dir_; }
    const std::string& accessibility_address() const { return accessibility_address_; }

    // The process id of the registry daemon on the accessibility bus, or 0.
    uint32_t RegistryPid() const {
        GDBusConnection* bus = Connect(accessibility_address_);
        if (!bus) return 0;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", "org.a11y.atspi.Registry"),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 pid = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &pid);
            g_variant_unref(reply);
        }
        g_object_unref(bus);
        return pid;
    }

private:
    static constexpr char kSessionBus[] = "/usr/bin/dbus-daemon";
    static constexpr char kBusLauncher[] = "/usr/libexec/at-spi-bus-launcher";

    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };

    void Save(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr, old ? old : ""});
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    }

    bool Fail(std::string* why, const char* reason) {
        *why = reason;
        Stop();
        return false;
    }

    static GDBusConnection* Connect(const std::string& address) {
        return g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    // Waits (bounded) for the launcher to own its name, then asks it for the
    // accessibility bus; the call never starts a launcher of its own.
    std::string AskAccessibilityBus() const {
        GDBusConnection* session = Connect(session_address_);
        if (!session) return {};
        std::string address;
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        bool owned = false;
        const guint watch = g_bus_watch_name_on_connection(
            session, "org.a11y.Bus", G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer owned) {
                *static_cast<bool*>(owned) = true;
            },
            nullptr, &owned, nullptr);
        GSource* timeout = g_timeout_source_new(10000);
        bool timed_out = false;
        g_source_set_callback(
            timeout,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timed_out, nullptr);
        g_source_attach(timeout, context);
        while (!owned && !timed_out) g_main_context_iteration(context, TRUE);
        g_source_destroy(timeout);
        g_source_unref(timeout);
        g_bus_unwatch_name(watch);
        if (owned) {
            GVariant* reply = g_dbus_connection_call_sync(
                session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
            if (reply) {
                const gchar* text = nullptr;
                g_variant_get(reply, "(&s)", &text);
                address = text ? text : "";
                g_variant_unref(reply);
            }
        }
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        g_object_unref(session);
        return address;
    }

    std::filesystem::path dir_;
    std::vector<Saved> saved_;
    platform::ChildProcess session_;
    platform::ChildProcess launcher_;
    std::string session_address_;
    std::string accessibility_address_;
};

}  // namespace accessibility::atk::testing
