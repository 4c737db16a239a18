#pragma once

#include <cstdint>

// The kind of drive that holds a path: 0 unknown, 1 remote, 2 fixed,
// 3 removable or optical, 4 RAM disk. The containers refuse network drives
// with it. A path that cannot be made absolute or whose volume cannot be
// found gives 0 (logged on the "vesk" channel).
uint32_t vskGetDriveType(const char* path);
