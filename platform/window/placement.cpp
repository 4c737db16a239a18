#include <algorithm>

#include "platform/window.h"

namespace platform {
namespace {

// One axis of FitWindowRect: the new start of a span of `size` that was
// `old_size` long at `start`, on a monitor span [low, low + room).
int FitAxis(int start, int old_size, int size, int low, int room) {
    if (size > old_size) start -= (size - old_size) / 2;  // grown: the centre stays
    if (size <= room) return std::clamp(start, low, low + room - size);
    return std::max(start, low);
}

}  // namespace

Point InitialWindowPosition(const WindowRect& monitor, int width, int height) {
    int x = (monitor.width - width) / 2;
    int y = (monitor.height - height) / 3;
    if (x < 0) x = 50;
    if (y < 0) y = 50;
    return {monitor.x + x, monitor.y + y};
}

WindowRect FitWindowRect(const WindowRect& current, int width, int height,
                         const WindowRect& monitor) {
    return {FitAxis(current.x, current.width, width, monitor.x, monitor.width),
            FitAxis(current.y, current.height, height, monitor.y, monitor.height), width, height};
}

}  // namespace platform
