#include "bootstrapper/downloaded_program.h"

#include "core/log/log.h"
#include "platform/access.h"
#include "platform/errors.h"
#include "platform/file_ops.h"

namespace Bootstrapper {

void MarkDownloadedProgram(const std::string& path) {
    const uint32_t error = platform::MarkAsProgram(platform::SystemPath(path));
    if (error == 0) return;
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelWarning)
        << "Could not mark the downloaded program as runnable. path=" << path << " error=" << error;
}

}  // namespace Bootstrapper
