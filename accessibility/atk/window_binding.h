#pragma once

#include <map>
#include <utility>

#include "accessibility/atk/bridge.h"
#include "platform/window.h"

namespace accessibility::atk {

// The bridge on the window's loop: starts it, keeps the descriptors that
// GLib's main context waits on in the loop's poll set (added and removed as
// the context's set changes), and turns the bridge without waiting whenever
// one of them is ready. The window calls Turn on each wake of its own as
// well (its tick), which also serves the context's time-outs. UI thread only.
class BridgeBinding {
public:
    BridgeBinding(platform::WindowSystem& system, BridgeOptions options);
    BridgeBinding(const BridgeBinding&) = delete;
    BridgeBinding& operator=(const BridgeBinding&) = delete;
    // Leaves the bus and the poll set.
    ~BridgeBinding();

    void Turn();

private:
    void Watch(const std::vector<PollFd>& wanted);

    platform::WindowSystem& system_;
    std::map<std::pair<int, short>, int> watches_;  // (fd, events) → watch id
    bool turning_ = false;
};

}  // namespace accessibility::atk
