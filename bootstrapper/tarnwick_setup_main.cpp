// Entry point of the setup program. Until the installer window exists it
// makes the process-wide objects, says what this build holds and what it
// cannot do yet, and exits with code 1.
#include <cstdio>

#include "bootstrapper/static_startup.h"
#include "build_number.h"

int main() {
    Bootstrapper::RunStaticStartup();
    std::printf("Tarnwick-Setup.exe build %d\n", KORVALEN_BUILD_NUMBER);
    std::printf(
        "Built so far, as libraries this program does not use yet: logging and\n"
        "crash reporting, the core services, content transfer (instance\n"
        "initialisation, codecs, downloads, CDN indices, tables and manifests,\n"
        "containers, file reads, loose files and build updates; patching only in\n"
        "part), local content storage, the Agent client, telemetry, the legacy\n"
        "archive library, and the setup's command lines, settings, string table,\n"
        "error catalogues, boot utilities, embedded data, Locator, crash-reporter\n"
        "set-up, product sync, and the setup flow's state machine, worker start-up\n"
        "and error recovery; the installer window's drawing, widgets, screen\n"
        "layouts and window system.\n"
        "Not built yet: the flow's steps and the installer window, so this program\n"
        "cannot install anything.\n");
    return 1;
}
