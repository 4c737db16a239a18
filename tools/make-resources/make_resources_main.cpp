// make-resources: the build's generator of the program's binary resources.
//
//   make-resources strings <strings folder> <out STRINGS.BIN>
//   make-resources catalog <category> <languages.json> <category folder> <out file>
//   make-resources resource-table <out .cpp> [--file <path> | --entry <type> <name> <path>]...
//   make-resources catalog-table <out .cpp> [<name> <catalogue file>]...
//
// Exit code 0 on success; 1 with a message naming the fault otherwise.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/make-resources/byte_writer.h"
#include "tools/make-resources/catalog_writer.h"
#include "tools/make-resources/embed_writer.h"
#include "tools/make-resources/string_table_writer.h"

namespace {

using namespace make_resources;

int Usage() {
    std::fprintf(stderr,
                 "usage: make-resources strings <dir> <out>\n"
                 "       make-resources catalog <category> <languages.json> <dir> <out>\n"
                 "       make-resources resource-table <out.cpp> [--file <path> | --entry <type> "
                 "<name> <path>]...\n"
                 "       make-resources catalog-table <out.cpp> [<name> <file>]...\n");
    return 2;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    const std::string& mode = args[0];
    if (mode == "strings" && args.size() == 3) {
        WriteFile(args[2], BuildStringTable(ReadStringTableSource(args[1])));
        return 0;
    }
    if (mode == "catalog" && args.size() == 5) {
        WriteFile(args[4], BuildCatalog(ReadCatalogSource(args[1], args[2], args[3])));
        return 0;
    }
    if (mode == "resource-table" && args.size() >= 2) {
        std::vector<ResourceFile> files;
        for (size_t i = 2; i < args.size();) {
            if (args[i] == "--file" && i + 1 < args.size()) {
                files.push_back(ClassifyResource(args[i + 1]));
                i += 2;
            } else if (args[i] == "--entry" && i + 3 < args.size()) {
                files.push_back({args[i + 1], args[i + 2], args[i + 3]});
                i += 4;
            } else {
                return Usage();
            }
        }
        WriteFile(args[1], EmbedResourceTable(files));
        return 0;
    }
    if (mode == "catalog-table" && args.size() % 2 == 0) {
        std::vector<std::pair<std::string, std::filesystem::path>> catalogs;
        for (size_t i = 2; i + 1 < args.size(); i += 2) catalogs.emplace_back(args[i], args[i + 1]);
        WriteFile(args[1], EmbedCatalogs(catalogs));
        return 0;
    }
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make-resources: %s\n", e.what());
        return 1;
    }
}
