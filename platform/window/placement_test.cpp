/*
 * Checks the two placement functions against tables of hand-worked cases, with no display needed.
 * The first test covers where a new window opens, the second how a window already open is refitted
 * to another size. A failed check prints the monitor size or the case name, so the row can be
 * found.
 */
#include <gtest/gtest.h>

#include "platform/window.h"

namespace platform {
namespace {

// The last row shows the monitor's origin added at the end: 1920 + (1280 - 496) / 2 = 2312 across,
// and (1024 - 176) / 3 = 282 down.
TEST(WindowPlacement, OpensCentredAThirdDownOrAt50WhereTheMonitorIsTooSmall) {
    struct Case {
        WindowRect monitor;
        int width, height;
        Point want;
    } cases[] = {
        {{0, 0, 1920, 1080}, 496, 176, {712, 301}},
        {{0, 0, 400, 150}, 496, 176, {50, 50}},
        {{0, 0, 496, 1080}, 496, 176, {0, 301}},  // exactly as wide: 0, not 50
        {{1920, 0, 1280, 1024}, 496, 176, {2312, 282}},
    };
    for (const Case& c : cases) {
        const Point p = InitialWindowPosition(c.monitor, c.width, c.height);
        EXPECT_EQ(p.x, c.want.x) << c.monitor.width << "x" << c.monitor.height;
        EXPECT_EQ(p.y, c.want.y) << c.monitor.width << "x" << c.monitor.height;
    }
}

// The axes are worked out apart. In "wider than the monitor" 408 exceeds 400, so x stays 50, while
// y is held to 150 - 108 = 42.
TEST(WindowPlacement, EachAxisKeepsItsCentreWhenGrownAndItsEdgeOtherwiseOnTheMonitor) {
    const WindowRect screen{0, 0, 1920, 1080};
    struct Case {
        const char* name;
        WindowRect current;
        int width, height;
        WindowRect monitor;
        int x, y;
    } cases[] = {
        {"grown on both axes", {756, 337, 408, 108}, 738, 468, screen, 591, 157},
        {"shrunk on both axes", {746, 300, 428, 343}, 408, 108, screen, 746, 300},
        {"wider, not taller", {700, 400, 408, 300}, 738, 200, screen, 535, 400},
        {"centre lands on x 0", {50, 50, 100, 100}, 200, 100, screen, 0, 50},
        {"grown past the top", {700, 20, 408, 108}, 738, 468, screen, 535, 0},
        {"grown past the right", {1800, 300, 100, 100}, 300, 100, screen, 1620, 300},
        {"wider than the monitor", {50, 50, 496, 176}, 408, 108, {0, 0, 400, 150}, 50, 42},
        {"on a second monitor", {2000, 100, 100, 100}, 200, 200, {1920, 0, 1280, 1024}, 1950, 50},
    };
    for (const Case& c : cases) {
        const WindowRect r = FitWindowRect(c.current, c.width, c.height, c.monitor);
        EXPECT_EQ(r.x, c.x) << c.name;
        EXPECT_EQ(r.y, c.y) << c.name;
        EXPECT_EQ(r.width, c.width) << c.name;
        EXPECT_EQ(r.height, c.height) << c.name;
    }
}

}  // namespace
}  // namespace platform
