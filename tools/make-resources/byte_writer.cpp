/*
 * Reads whole files, parses JSON out of them and writes output files. ReadJsonFile gets its bytes
 * through ReadFileBytes, so a file that cannot be opened and one that does not parse both surface
 * as a std::runtime_error with the path in front.
 */
#include "tools/make-resources/byte_writer.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace make_resources {

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": cannot open");
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

nlohmann::json ReadJsonFile(const std::filesystem::path& path) {
    try {
        return nlohmann::json::parse(ReadFileBytes(path));
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    // A bare file name has no parent path, so there is no folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const std::filesystem::path temp = path.string() + ".tmp";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The last bytes reach the file only when it is closed (a full disk shows
    // there): only a file written whole replaces the old one.
    out.close();
    if (!out) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw std::runtime_error(temp.string() + ": cannot write");
    }
    // The temporary file lies beside the target, so this renames within one folder and takes the
    // place of an existing target.
    std::filesystem::rename(temp, path);
}

// The writers store these codes as four raw bytes, so another length would shift every field
// behind them.
bool IsLocaleCode(const std::string& s) {
    if (s.size() != 4) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

}  // namespace make_resources
