/*
 * Keeps the window system's descriptor watches equal to the set the bridge last asked for. A turn
 * iterates the bridge, compares the wanted descriptors with the current watches and changes what
 * differs; a watch that fires starts the next turn.
 */
#include "accessibility/atk/window_binding.h"

#include <set>
#include <vector>

namespace accessibility::atk {

BridgeBinding::BridgeBinding(platform::WindowSystem& system, BridgeOptions options)
    : system_(system) {
    StartBridge(std::move(options));
    Turn();
}

BridgeBinding::~BridgeBinding() {
    // Watches go before the bridge stops, since their callbacks capture this and call Turn.
    for (const auto& [key, id] : watches_) system_.RemoveFdWatch(id);
    watches_.clear();
    StopBridge();
}

void BridgeBinding::Turn() {
    // A ready descriptor of the turn itself comes back on the next wake.
    if (turning_) return;
    turning_ = true;
    std::vector<PollFd> wanted;
    IterateBridge(&wanted, nullptr);
    Watch(wanted);
    turning_ = false;
}

void BridgeBinding::Watch(const std::vector<PollFd>& wanted) {
    std::set<std::pair<int, short>> keys;
    // The set folds repeated pairs, so one pair gets one watch.
    for (const PollFd& p : wanted) keys.insert({p.fd, p.events});
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (keys.contains(it->first)) {
            ++it;
        } else {
            system_.RemoveFdWatch(it->second);
            it = watches_.erase(it);
        }
    }
    for (const auto& key : keys) {
        if (watches_.contains(key)) continue;
        watches_[key] = system_.AddFdWatch(key.first, key.second, [this](short) { Turn(); });
    }
}

}  // namespace accessibility::atk
