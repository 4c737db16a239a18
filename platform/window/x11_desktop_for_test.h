#pragma once

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

#include <cstdint>

// The desktop of the window tests' X server, as a background setter leaves it
// for compositors: the root's background tile and _XROOTPMAP_ID.
namespace platform::window_test {

// Fills the desktop with the colour (0xRRGGBB).
inline void PaintDesktop(Display* display, uint32_t rgb) {
    ::Window root = DefaultRootWindow(display);
    Pixmap tile = XCreatePixmap(display, root, 1, 1, DefaultDepth(display, DefaultScreen(display)));
    GC gc = XCreateGC(display, tile, 0, nullptr);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, tile, gc, 0, 0, 1, 1);
    XFreeGC(display, gc);
    XChangeProperty(display, root, XInternAtom(display, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&tile), 1);
    XSetWindowBackgroundPixmap(display, root, tile);
    XClearWindow(display, root);
    XSync(display, False);
}

}  // namespace platform::window_test
