#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bootstrapper/test_support_for_test.h"
#include "tools/make-build/make_build.h"

// The products of the setup application's tests, made by make-build from
// files given as bytes.
namespace Bootstrapper::testing {

// One build of a product: its files (relative path -> bytes), tag rules and
// product configuration (empty: none).
struct ProductSource {
    std::string product;
    std::map<std::string, std::string> files;
    uint32_t buildId = 1;
    std::vector<make_build::TagRule> tags;
    std::string config;
};

// The CDN path of a product made by MakeProduct.
inline std::string ProductCdnPath(const std::string& product) {
    return "tpr/" + product;
}

// Writes the files of `source` into "<scratch>/input-<product>" (emptied
// first) and makes them its build under ProductCdnPath() of the CDN tree
// `cdnRoot`. False with `error` set when make-build refuses.
inline bool MakeProduct(const ProductSource& source, const std::string& scratch,
                        const std::string& cdnRoot, make_build::Build* build, std::string* error) {
    namespace fs = std::filesystem;
    const std::string input = scratch + "/input-" + source.product;
    fs::remove_all(input);
    for (const auto& [path, bytes] : source.files) {
        fs::create_directories(fs::path(input + "/" + path).parent_path());
        WriteFile(input + "/" + path, bytes);
    }
    make_build::Options options;
    options.input = input;
    options.output = cdnRoot;
    options.cdnPath = ProductCdnPath(source.product);
    options.product = source.product;
    options.buildId = source.buildId;
    options.tags = source.tags;
    options.threads = 2;
    if (!source.config.empty()) {
        options.productConfigFile = scratch + "/" + source.product + ".json";
        WriteFile(options.productConfigFile, source.config);
    }
    return make_build::MakeBuild(options, build, error);
}

}  // namespace Bootstrapper::testing
