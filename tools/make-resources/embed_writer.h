#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Writers of the C++ sources that carry binary data into the program: the
// embedded-resource table and the table of stored error catalogues.
namespace make_resources {

struct ResourceFile {
    std::string type;  // "JSON", "PNG", "STRINGS", "FONT", "ICON"
    std::string name;  // the name the program looks it up by
    std::filesystem::path path;
};

// The type and name of a file under resources/ by its extension: ".json" is
// "JSON", ".png" "PNG", ".ttf" and ".otf" "FONT" (named by the file name), and
// ".ico" "ICON" (named by the file name without the extension). Other files
// throw std::runtime_error: every file under resources/ must become something.
ResourceFile ClassifyResource(const std::filesystem::path& path);

// A source file defining platform::detail::EmbeddedResourceTable() over the
// files' bytes. Two entries with the same type and name (ignoring case) throw.
std::string EmbedResourceTable(const std::vector<ResourceFile>& files);

// A source file defining Bootstrapper::kStoredCatalogs: the (name, bytes)
// pairs in the order given, ended by an entry with a null name.
std::string EmbedCatalogs(
    const std::vector<std::pair<std::string, std::filesystem::path>>& catalogs);

}  // namespace make_resources
