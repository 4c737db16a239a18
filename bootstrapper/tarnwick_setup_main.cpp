// Entry point of the setup program. Until the setup flow exists it says what
// this build holds and what it cannot do yet, and exits with code 1.
#include <cstdio>

#ifndef KORVALEN_BUILD_NUMBER
#define KORVALEN_BUILD_NUMBER 0
#endif

int main() {
    std::printf("Tarnwick-Setup.exe build %d\n", KORVALEN_BUILD_NUMBER);
    std::printf(
        "Built so far, as libraries this program does not use yet: logging and\n"
        "crash reporting, the core services, content transfer's first layer, codecs,\n"
        "downloads, CDN indices, tables and manifests, containers and file reads,\n"
        "local content storage up to its dynamic and static containers, the Agent\n"
        "client, telemetry, the legacy archive library, and the setup's command\n"
        "lines, settings, string table and error catalogues.\n"
        "Not built yet: the setup flow, the installer window, instance\n"
        "initialisation and build updates, so it cannot install anything.\n");
    return 1;
}
