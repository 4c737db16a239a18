// Entry point of the setup program: the process-wide objects, the command
// line, then the installer window until its message loop ends; the exit code
// is the code of the quit that ended it.
#include <cstdio>
#include <string>
#include <vector>

#include "bootstrapper/command_line.h"
#include "bootstrapper/gui/win32_app.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/static_startup.h"

int main() {
    Bootstrapper::RunStaticStartup();
    {
        std::vector<std::string> arguments;
        Bootstrapper::GetCommandLineArguments(arguments);
        Bootstrapper::GetInstallerCommandLine().Parse(arguments);
    }
    int32_t exitCode = 0;
    {
        Bootstrapper::Win32App app;
        // The run can be followed from a terminal, with or without a window.
        app.progressLines = stdout;
        app.Run();
        exitCode = app.exitCode;
    }
    return exitCode;
}
