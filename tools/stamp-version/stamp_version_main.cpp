// Rewrites the fixed-version record of executables in place, so that tests
// can make older and newer copies of a program. A signed file must be signed
// again afterwards: its signature covers the record.
//
//   korvalen_stamp_version VERSION FILE...     (VERSION: a.b.c.d, each 0-65535)
//   korvalen_stamp_version --print FILE...     (prints each file's version)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file_version.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: korvalen_stamp_version VERSION FILE...\n"
                 "       korvalen_stamp_version --print FILE...\n");
    return 2;
}

// Four decimal numbers of 0 to 65535 joined by '.'.
bool ParseVersion(const std::string& text, uint16_t parts[4]) {
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? text.find('.', at) : text.size();
        if (end == std::string::npos || end == at || end - at > 5) return false;
        unsigned long value = 0;
        for (size_t k = at; k < end; ++k) {
            if (text[k] < '0' || text[k] > '9') return false;
            value = value * 10 + static_cast<unsigned long>(text[k] - '0');
        }
        if (value > 65535) return false;
        parts[i] = static_cast<uint16_t>(value);
        at = end + 1;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string first = argv[1];
    const bool print = first == "--print";
    uint16_t parts[4] = {};
    if (!print && !ParseVersion(first, parts)) return Usage();
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string path = argv[i];
        uint32_t err = 0;
        if (print) {
            platform::FixedFileInfo info;
            err = platform::ReadFixedFileInfo(path, &info);
            if (!err)
                std::printf("%s %u.%u.%u.%u\n", path.c_str(), info.fileVersionMS >> 16,
                            info.fileVersionMS & 0xFFFF, info.fileVersionLS >> 16,
                            info.fileVersionLS & 0xFFFF);
        } else {
            err = platform::WriteFixedFileInfo(
                path, platform::MakeFixedFileInfo(parts[0], parts[1], parts[2], parts[3]));
        }
        if (err) {
            std::fprintf(stderr, "korvalen_stamp_version: %s: %s (error %u)\n", path.c_str(),
                         platform::Win32ErrorText(err), err);
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
