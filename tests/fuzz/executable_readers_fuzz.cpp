// libFuzzer target for the readers of our executables' outside data: the
// fixed-version record of an ELF image and the certificate table of a PE
// image or of our signed executables. The input patches a template image
// (chosen by the first byte: an ELF image with a record, a PE32 or a PE32+
// image with a two-entry table, or the raw bytes themselves), so the
// mutations reach the fields the readers look at. Any crash or sanitizer
// report is a fault.
#include <sys/mman.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrapper/embedded_data.h"
#include "platform/executable_fixtures_for_test.h"
#include "platform/file_version.h"

namespace {

std::string Template(uint8_t choice) {
    using namespace platform::testing;
    const std::string table =
        CertificateEntryBytes(2, std::string(24, 'S')) + CertificateEntryBytes(5, "{\"a\":\"b\"}");
    switch (choice % 4) {
        case 0:
            return MakeElfWithRecord(platform::MakeFixedFileInfo(2, 0, 0, 4232));
        case 1:
            return MakePeWithTable(false, table);
        case 2:
            return MakePeWithTable(true, table);
        default:
            return std::string();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string image = Template(data[0]);
    if (image.empty()) {
        image.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        // Patches of (16-bit offset, byte); a last odd byte cuts the image.
        size_t i = 1;
        for (; i + 3 <= size; i += 3)
            image[(size_t{data[i]} | size_t{data[i + 1]} << 8) % image.size()] =
                static_cast<char>(data[i + 2]);
        if (i < size) image.resize(data[i] % (image.size() + 1));
    }

    platform::FixedFileInfo info;
    platform::ReadFixedFileInfo(image.data(), image.size(), &info);

    static const int fd = ::memfd_create("image", 0);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    platform::ReadFixedFileInfo(path, &info);
    Bootstrapper::ReadCertificateTableEntries(path);
    return 0;
}
