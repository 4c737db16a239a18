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
        "downloads, CDN indices, encoding table and install and download manifests,\n"
        "the lower layers of local content storage, the Agent client, telemetry, most\n"
        "of the legacy archive library, and the setup's command lines, settings,\n"
        "string table and error catalogues.\n"
        "Not built yet: the setup flow, the installer window, and the containers and\n"
        "build updates an install needs, so it cannot install anything.\n");
    return 1;
}
