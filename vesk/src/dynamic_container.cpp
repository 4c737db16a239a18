#include "vesk/src/dynamic_container.h"

#include "core/zc/zc_log.h"
#include "vesk/src/archive_file_accessor.h"

uint64_t vskNewRequestId(vskRequestType type) {
    // The accessor draws from the same counter for requests that come without
    // an id, so ids stay unique across the library.
    return vsk::ArchiveFileAccessor::NextId() | (uint64_t{type} << 56);
}

bool vskCheckAlignedCacheSettings(uint32_t bufferCount, uint32_t bufferSize) {
    if (bufferCount == 0) return true;
    const char* problem = nullptr;
    if (bufferCount == 1)
        problem = "Aligned cached buffer count of 1 isn't valid, it must be 2 or greater";
    else if (bufferSize == 0)
        problem = "Aligned cached buffer size of 0 isn't valid";
    if (problem) {
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__, "%s", problem);
        return false;
    }
    if ((bufferSize & (bufferSize - 1)) != 0) {
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Aligned cached buffer size must be a power of 2 (%u isn't)",
                           bufferSize);
        return false;
    }
    return true;
}
