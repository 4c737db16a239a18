#pragma once

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on

// A depth-32 image whose pixels lie in a shared memory segment that the X
// server attaches (MIT-SHM), so that putting it sends no pixels over the
// connection.
namespace platform {

// Makes the image of the size for the visual and asks the server to attach
// its segment (a round trip). Null when no segment could be made. The server
// refuses the attach with an X error (a remote display), which the caller's
// error handler sees: it then releases the image with `attached` false. The
// segment is marked for removal at once, so it goes once both sides let go.
XImage* CreateSharedImage(Display* display, Visual* visual, int width, int height,
                          XShmSegmentInfo* segment);

// Detaches the segment from the server (when `attached`) and from this
// process, and frees the image.
void ReleaseSharedImage(Display* display, XImage* image, XShmSegmentInfo* segment, bool attached);

}  // namespace platform
