// The fixed-version record that the build links into every executable it
// makes: file version 2.0.0.<build number>. It is never referenced; the
// section keeps it for readers of the file.
#include "build_number.h"
#include "platform/file_version.h"

namespace {

[[gnu::used, gnu::section(".korvalen.version")]] const platform::FixedFileInfo kFileVersionRecord =
    platform::MakeFixedFileInfo(2, 0, 0, KORVALEN_BUILD_NUMBER);

}  // namespace
