/*
 * Pairs the making and the release of an XImage in System V shared memory. Creation sizes the
 * segment from the image's own row length, maps it here and then asks the server to map it too.
 */
#include "platform/window/x11_shared_image.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>

namespace platform {

XImage* CreateSharedImage(Display* display, Visual* visual, int width, int height,
                          XShmSegmentInfo* segment) {
    *segment = {};
    XImage* image = XShmCreateImage(display, visual, 32, ZPixmap, nullptr, segment, width, height);
    if (image == nullptr) return nullptr;
    segment->shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * height, IPC_CREAT | 0600);
    void* memory =
        segment->shmid >= 0 ? shmat(segment->shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (memory == reinterpret_cast<void*>(-1)) {
        if (segment->shmid >= 0) shmctl(segment->shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        return nullptr;
    }
    segment->shmaddr = image->data = static_cast<char*>(memory);
    segment->readOnly = False;
    XShmAttach(display, segment);
    // The attach must be carried out before the segment is marked for removal below, and any
    // refusal has reached the error handler by the return.
    XSync(display, False);
    shmctl(segment->shmid, IPC_RMID, nullptr);
    return image;
}

void ReleaseSharedImage(Display* display, XImage* image, XShmSegmentInfo* segment, bool attached) {
    if (attached) {
        XShmDetach(display, segment);
        XSync(display, False);
    }
    shmdt(segment->shmaddr);
    // The memory is unmapped by now, so the image must not point at it any more.
    image->data = nullptr;
    XDestroyImage(image);
}

}  // namespace platform
