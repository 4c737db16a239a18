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
        "crash reporting, the core services, the content-transfer library's first\n"
        "layer and its codecs, the Agent client's transport, telemetry, the legacy\n"
        "archive library's first layer, and the setup's command lines, settings,\n"
        "string table and error catalogues.\n"
        "Not built yet: the setup flow, the installer window, local content storage\n"
        "and downloads, so it cannot install anything.\n");
    return 1;
}
