#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// The peers of the accessibility tests: a private session bus
// (dbus-daemon --session) and the accessibility bus that at-spi-bus-launcher
// starts on it (its registry is activated on that bus), with XDG_RUNTIME_DIR,
// HOME and KORVALEN_ROOT in a temporary folder, so nothing reaches the
// desktop of whoever runs the tests.
namespace accessibility::atk::testing {

// Starts a program in a process group of its own; its stdout goes to
// `stdout_fd` when that is >= 0. Answers the pid, or -1.
inline pid_t SpawnInGroup(const std::vector<std::string>& argv, int stdout_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Ends a process group this test started and reaps its leader.
inline void KillGroup(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Reads one line from the descriptor, waiting at most `ms`.
inline std::string ReadLine(int fd, int ms) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) break;
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

class Peers {
public:
    Peers() = default;
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;
    ~Peers() { Stop(); }

    // Starts both buses; false with the reason when this machine cannot.
    bool Start(std::string* why) {
        for (const char* program : {"/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher"}) {
            if (::access(program, X_OK) != 0) {
                *why = std::string(program) + " is not installed";
                return false;
            }
        }
        char pattern[] = "/tmp/atk_bridge_XXXXXX";
        if (!::mkdtemp(pattern)) {
            *why = "no temporary folder";
            return false;
        }
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::create_directories(dir_ / "home");
        ::chmod((dir_ / "run").c_str(), 0700);
        Save("XDG_RUNTIME_DIR", (dir_ / "run").string());
        Save("HOME", (dir_ / "home").string());
        Save("KORVALEN_ROOT", (dir_ / "root").string());
        Save("DISPLAY", "");
        Save("WAYLAND_DISPLAY", "");
        Save("AT_SPI_BUS_ADDRESS", "");
        Save("NO_AT_BRIDGE", "");

        int out[2];
        if (::pipe(out) != 0) return Fail(why, "no pipe");
        session_pid_ = SpawnInGroup(
            {"/usr/bin/dbus-daemon", "--session", "--nofork",
             "--address=unix:path=" + (dir_ / "run" / "bus").string(), "--print-address=1"},
            out[1]);
        ::close(out[1]);
        session_address_ = ReadLine(out[0], 10000);
        ::close(out[0]);
        if (session_pid_ < 0 || session_address_.empty())
            return Fail(why, "dbus-daemon did not start");
        Save("DBUS_SESSION_BUS_ADDRESS", session_address_);

        launcher_pid_ = SpawnInGroup({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
        if (launcher_pid_ < 0) return Fail(why, "at-spi-bus-launcher did not start");
        accessibility_address_ = AskAccessibilityBus();
        if (accessibility_address_.empty())
            return Fail(why, "the accessibility bus did not come up on the session bus");
        return true;
    }

    void Stop() {
        KillGroup(launcher_pid_);
        KillGroup(session_pid_);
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

    // The pid of the registry daemon on the accessibility bus, or 0.
    pid_t RegistryPid() const {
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
        return static_cast<pid_t>(pid);
    }

private:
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
    pid_t session_pid_ = -1;
    pid_t launcher_pid_ = -1;
    std::string session_address_;
    std::string accessibility_address_;
};

}  // namespace accessibility::atk::testing
