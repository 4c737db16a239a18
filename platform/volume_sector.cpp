#include "platform/volume_sector.h"

#include <sys/statvfs.h>

namespace platform {

uint32_t VolumeSectorSize(const char* path) {
    struct statvfs facts {};
    if (!path || ::statvfs(path, &facts) != 0 || facts.f_bsize > UINT32_MAX) return 0;
    return uint32_t(facts.f_bsize);
}

}  // namespace platform
