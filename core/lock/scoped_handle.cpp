#include "core/lock/scoped_handle.h"

#include <unistd.h>

namespace Korvalen {

void ScopedHandle::Reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace Korvalen
