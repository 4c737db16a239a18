#pragma once

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

// A machine root of its own for one test: a fresh temporary folder named after
// the test and the process, set as KORVALEN_ROOT while the object lives.
namespace platform {

class ScopedTestRoot {
public:
    explicit ScopedTestRoot(const std::string& name) {
        path_ = std::filesystem::temp_directory_path() /
                (name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        ::setenv("KORVALEN_ROOT", path_.c_str(), 1);
    }
    ~ScopedTestRoot() {
        ::unsetenv("KORVALEN_ROOT");
        std::error_code ec;
        // Folders a test made unreadable must not stop the clean-up.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    ScopedTestRoot(const ScopedTestRoot&) = delete;
    ScopedTestRoot& operator=(const ScopedTestRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

}  // namespace platform
