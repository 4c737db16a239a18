#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The window's bridge to the desktop's accessibility bus: the providers as
// ATK objects (accessibility/atk/atk_tree.h), exposed by atk-bridge over
// AT-SPI2. It finds the bus as atk-bridge does (AT_SPI_BUS_ADDRESS, else
// org.a11y.Bus.GetAddress on the session bus), follows the registry's
// registered event listeners to answer whether clients listen, and turns the
// providers' events into ATK signals. Every bus call has a time-out of at
// most a second and none waits on the UI thread; a missing or vanished bus
// means "not listening", and a new connection is tried at most every few
// seconds. It runs on GLib's default main context, which the window loop
// drives without blocking from the UI thread: nothing else may iterate that
// context, and every call below is made on the UI thread.
namespace accessibility::atk {

struct PollFd {
    int fd = -1;
    int16_t events = 0;  // poll(2) bits
    int16_t revents = 0;
};

struct BridgeOptions {
    std::string application_name;               // the application's accessible name
    std::function<std::string()> window_title;  // the frame's name
    int reconnect_seconds = 5;                  // least time between two connection attempts
};

enum class BridgeState {
    kStopped,     // not started
    kConnecting,  // looking for the bus or connecting to it
    kConnected,   // atk-bridge serves the window on the bus
    kWaiting,     // no bus: the next attempt waits for its time
};

// Starts the bridge on the calling thread (the UI thread). Without any bus
// the bridge waits and tries again; the window works either way.
void StartBridge(BridgeOptions options);
// Stops it: atk-bridge leaves the bus, the objects go, nobody listens.
void StopBridge();

// One turn of the bridge's main context that never waits: dispatches what is
// ready, passes the providers' raised events on, follows the current root.
// Answers in `wait` the descriptors to poll until the next turn and in
// `wait_ms` the longest time until then (-1: no limit of its own).
void IterateBridge(std::vector<PollFd>* wait = nullptr, int* wait_ms = nullptr);

BridgeState GetBridgeState();

}  // namespace accessibility::atk
