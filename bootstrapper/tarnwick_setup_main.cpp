// Entry point of the setup program.
#include <cstdio>

#ifndef KORVALEN_BUILD_NUMBER
#define KORVALEN_BUILD_NUMBER 0
#endif

int main() {
    std::printf("Tarnwick-Setup.exe build %d\n", KORVALEN_BUILD_NUMBER);
    std::printf(
        "The setup flow is not built yet: this build has only the core services and cannot "
        "install anything.\n");
    return 1;
}
