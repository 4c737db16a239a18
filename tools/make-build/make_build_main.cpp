// make_build: writes the CDN tree of one build from a folder of files.
//
//   make_build --input DIR --output DIR [--cdn-path PATH] [--espec ESPEC]
//              [--archive-size BYTES] [--threads N] [--tags FILE.json]
//              [--tag NAME:TYPE:PATTERN]... [--product NAME] [--region REGION]
//              [--build-id N] [--patch-base DIR --patch-base-summary FILE]
//              [--patch-index 1] [--product-config FILE]
//              [--cdn-host HOST:PORT]... [--served-tables 1]
//
// Tags come from --tag and from a JSON file (--tags, or DIR.tags.json beside
// the input folder when it exists). Prints the CDN configuration key; the
// summary lands in OUTPUT/summary.json, and the version service's rows in
// OUTPUT/version-service/PRODUCT/{versions,cdns}. A product configuration
// goes under the cdns row's ConfigPath at its MD5, which the versions row's
// ProductConfig column names. --cdn-host names the cdns row's hosts (and
// "http://HOST:PORT" as its servers) instead of leaving them to the platform
// server; --served-tables 1 also writes the tables to OUTPUT/PRODUCT/, where a
// plain file server over OUTPUT serves them.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
        else if (arg == "--threads")
            options.threads = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (arg == "--product")
            options.product = value;
        else if (arg == "--region")
            options.region = value;
        else if (arg == "--build-id")
            options.buildId = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (arg == "--patch-base")
            options.patchBaseInput = value;
        else if (arg == "--patch-base-summary")
            options.patchBaseSummary = value;
        else if (arg == "--product-config")
            options.productConfigFile = value;
        else if (arg == "--cdn-host")
            options.cdnHosts.push_back(value);
        else if (arg == "--served-tables")
            options.servedTables = value == "1";
        else if (arg == "--patch-index")
            options.patchIndex = value == "1";
        else if (arg == "--tags")
            options.tagsFile = value;
        else if (arg == "--tag") {
            // NAME:TYPE:PATTERN, the pattern may hold further ':'.
            const size_t a = value.find(':'),
                         b = a == std::string::npos ? a : value.find(':', a + 1);
            char* end = nullptr;
            const unsigned long type =
                b == std::string::npos ? 0 : std::strtoul(value.c_str() + a + 1, &end, 10);
            if (b == std::string::npos || a == 0 || end != value.c_str() + b || type > 0xFFFF) {
                std::fprintf(stderr, "make_build: --tag wants NAME:TYPE:PATTERN, not '%s'\n",
                             value.c_str());
                return 2;
            }
            std::vector<make_build::TagRule> rules;
            std::string error;
            const std::string json = nlohmann::json::array({{{"name", value.substr(0, a)},
                                                             {"type", type},
                                                             {"pattern", value.substr(b + 1)}}})
                                         .dump();
            if (!make_build::ParseTagRules(json, &rules, &error)) {
                std::fprintf(stderr, "make_build: %s\n", error.c_str());
                return 2;
            }
            options.tags.insert(options.tags.end(), rules.begin(), rules.end());
        } else {
            std::fprintf(stderr, "make_build: unknown option '%s'\n", arg.c_str());
            return 2;
        }
    }
    if (options.input.empty() || options.output.empty() || argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: make_build --input DIR --output DIR [--cdn-path PATH] [--espec ESPEC] "
                     "[--archive-size BYTES] [--threads N] [--tags FILE.json] "
                     "[--tag NAME:TYPE:PATTERN]... [--product NAME] [--region REGION] "
                     "[--build-id N] [--patch-base DIR --patch-base-summary FILE] "
                     "[--patch-index 1] [--product-config FILE] [--cdn-host HOST:PORT]... "
                     "[--served-tables 1]\n");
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
