// make_build: writes the CDN tree of one build from a folder of files.
//
//   make_build --input DIR --output DIR [--cdn-path PATH] [--espec ESPEC]
//              [--archive-size BYTES] [--tag NAME:TYPE:PATTERN]...
//
// Prints the CDN configuration key; the summary lands in OUTPUT/summary.json.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/make-build/make_build.h"

int main(int argc, char** argv) {
    make_build::Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--input")
            options.input = value;
        else if (arg == "--output")
            options.output = value;
        else if (arg == "--cdn-path")
            options.cdnPath = value;
        else if (arg == "--espec")
            options.eSpec = value;
        else if (arg == "--archive-size")
            options.archiveSizeCap = std::strtoull(value.c_str(), nullptr, 10);
        else {
            std::fprintf(stderr, "make_build: unknown option '%s'\n", arg.c_str());
            return 2;
        }
    }
    if (options.input.empty() || options.output.empty() || argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: make_build --input DIR --output DIR [--cdn-path PATH] [--espec ESPEC] "
                     "[--archive-size BYTES]\n");
        return 2;
    }
    make_build::Build build;
    std::string error;
    if (!make_build::MakeBuild(options, &build, &error)) {
        std::fprintf(stderr, "make_build: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", make_build::KeyHex(build.cdnConfigKey).c_str());
    return 0;
}
