/*
 * Calls accessors and drops their results, since the calls matter only for creating the objects
 * behind them. Statics are destroyed in reverse order of construction, so moving a line can change
 * the teardown at exit as well.
 */
#include "bootstrapper/static_startup.h"

#include "bootstrapper/agent_manager.h"
#include "bootstrapper/errors/error_catalog.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/windows_utilities.h"
#include "core/log/log.h"
#include "core/thread/thread.h"
#include "ui/layer.h"
#include "ui/string_table.h"

namespace Bootstrapper {

void RunStaticStartup() {
    ui::DefaultFace();
    ui::TextHook();
    ui::AssetHook();
    GetInstallerCommandLine();
    ErrorCatalog::Find("BTS");
    StringTable::Load();
    AgentManager::GetLog();
    Settings::Current();
    Korvalen::Thread::Initialize();
    GetNullStream();
    tarn::log::GetMainSource();
    tarn::log::GetThreadSlot();
}

}  // namespace Bootstrapper
