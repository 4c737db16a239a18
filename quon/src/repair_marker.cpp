/*
 * Builds one text line from a repair request in a stack buffer, appends it to the marker file and
 * maps the outcome of the open or the write to a result code.
 */
#include "quon/src/repair_marker.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/zc/zc_file.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_system_error.h"

quonResult quonWriteRepairMarker(const char* directory, const quonRepairMarkerRecord& record) {
    // At most 10 digits, "|", 32 digits and the line feed.
    char line[64];
    // Command 0 without a key gives "0|" and a line feed, 3 bytes; command 1 with a key gives 1 +
    // 1 + 32 + 1 = 35.
    int length = snprintf(line, sizeof(line), "%u|", record.command);
    if (!record.key.IsZero()) {
        zcKeyToHexString(line + length, record.key.bytes);
        length += 32;
    }
    line[length++] = '\n';

    std::string path = directory ? directory : "";
    if (!path.empty() && path.back() != '/') path += '/';
    path += "RepairMarker.psv";

    zcFile file;
    int32_t error = zcFile::Open(&file, path.c_str(), zcFile::kAppendOpenAlways, 0);
    if (error == 0) {
        uint32_t written = 0;
        error = file.WriteAt(line, static_cast<uint32_t>(length), 0, &written);
        if (error == 0) file.Flush();  // a failed flush changes nothing for the caller
    }
    return quonResultFromFileError(zcSystemErrorKindFromWin32(static_cast<uint32_t>(error)));
}
