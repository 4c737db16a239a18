#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Bootstrapper::testing {

// A folder that stands first (and alone) in PATH while the object lives,
// holding recording programs: each writes its name and then every argument it
// got, NUL-terminated, to one record file, and ends with the exit code it was
// made with. $BROWSER is unset meanwhile.
class RecordingPrograms {
public:
    using Starts = std::vector<std::vector<std::string>>;

    explicit RecordingPrograms(const std::filesystem::path& folder)
        : bin_(folder / "bin"), record_(folder / "record") {
        std::filesystem::create_directories(bin_);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", bin_.c_str(), 1);
        ::unsetenv("BROWSER");
    }
    ~RecordingPrograms() {
        ::setenv("PATH", savedPath_.c_str(), 1);
        ::unsetenv("BROWSER");
    }
    RecordingPrograms(const RecordingPrograms&) = delete;
    RecordingPrograms& operator=(const RecordingPrograms&) = delete;

    void Make(const std::string& name, int exitCode) {
        const std::filesystem::path file = bin_ / name;
        std::ofstream out(file);
        out << "#!/bin/sh\nprintf '%s\\0' \"" << name << "\" \"$@\" >> '" << record_.string()
            << "'\nexit " << exitCode << "\n";
        out.close();
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
        names_.push_back(name);
    }
    void Remove(const std::string& name) { std::filesystem::remove(bin_ / name); }
    void Forget() { std::filesystem::remove(record_); }
    bool AnyStarted() const { return std::filesystem::exists(record_); }

    // The recorded starts: each the program's name followed by its arguments.
    Starts Recorded() const {
        std::ifstream in(record_, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        Starts starts;
        size_t start = 0;
        for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
            const std::string field = bytes.substr(start, end - start);
            if (std::find(names_.begin(), names_.end(), field) != names_.end())
                starts.emplace_back();
            if (!starts.empty()) starts.back().push_back(field);
        }
        return starts;
    }

private:
    std::filesystem::path bin_;
    std::filesystem::path record_;
    std::string savedPath_;
    std::vector<std::string> names_;
};

}  // namespace Bootstrapper::testing
