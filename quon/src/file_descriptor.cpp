/*
 * Converts between looked-up file records, descriptors and read targets field by field. The e-spec
 * is copied as a pointer, so its text must outlive every copy.
 */
#include "quon/src/file_descriptor.h"

#include <cstring>

#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/encoding_table/encoding_table.h"

quonFileDescriptor quonDescriptorOfInfo(const quonFileInfo& info) {
    quonFileDescriptor d{};
    std::memcpy(d.cKey, info.cKey, 16);
    d.cSize = info.contentSize;
    std::memcpy(d.eKey, info.eKey, 16);
    d.eSize = info.encodedSize;
    d.eSpec = info.eSpec;
    d.keySize = info.eKeyLength ? info.eKeyLength : 16;
    return d;
}

// The patch count and list stay 0 and null, so a record that passes through a descriptor loses
// them.
quonFileInfo quonInfoOfDescriptor(const quonFileDescriptor& d) {
    quonFileInfo info{};
    std::memcpy(info.cKey, d.cKey, 16);
    info.contentSize = d.cSize;
    std::memcpy(info.eKey, d.eKey, 16);
    info.encodedSize = d.eSize;
    info.eSpec = d.eSpec;
    // Copied unchanged: a 0 here becomes 16 only in quonTargetOfInfo, which quonTargetOfDescriptor
    // goes through for that reason.
    info.eKeyLength = d.keySize;
    return info;
}

quonFileTarget quonTargetOfInfo(const quonFileInfo& info) {
    quonFileTarget t{};
    std::memcpy(t.cKey, info.cKey, 16);
    t.cSize = info.contentSize;
    std::memcpy(t.eKey, info.eKey, 16);
    t.eSize = info.encodedSize;
    t.eSpec = info.eSpec;
    t.keyBytes = info.eKeyLength ? info.eKeyLength : 16;
    return t;
}

quonFileTarget quonTargetOfDescriptor(const quonFileDescriptor& d) {
    return quonTargetOfInfo(quonInfoOfDescriptor(d));
}
