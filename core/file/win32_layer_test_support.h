#pragma once

// The fixture of the base layer's tests: each slot is run through the local
// stack, as callers below the streaming layer see it.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/file/file_test_support.h"
#include "core/file/win32_layer.h"

namespace Korvalen::File::Testing {

inline bool RunLocal(OpParams& r) {
    Stack local;
    Stack::AcquireLocal(local);
    return Stack::Dispatch(local, r);
}

inline OpParams Req(Slot slot) {
    OpParams r{};
    r.operation = OperationCode(slot);
    return r;
}

class Win32LayerTest : public FileTest {
protected:
    // A path of short components, too long for the layer, whose first 1023
    // bytes name an existing file: a layer that cut it would reach that file.
    std::string OverlongPathOverAFile() {
        std::string folder = dir_;
        while (folder.size() + 1 + 9 + 100 < 1023) folder += "/aaaaaaaa";
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/" + std::string(1023 - folder.size() - 1, 'f');
        std::ofstream(file) << "kept";
        return file + "/more";
    }
    FileRecord* OpenOk(const std::string& path, uint32_t mode) {
        FileRecord* file = nullptr;
        EXPECT_TRUE(Open(path.c_str(), mode, &file)) << path << " mode " << std::hex << mode;
        return file;
    }
    uint64_t PositionOf(FileRecord* file) {
        OpParams r = Req(kSlotPosition);
        r.file = file;
        EXPECT_TRUE(RunLocal(r));
        return r.offset;
    }
};

}  // namespace Korvalen::File::Testing
