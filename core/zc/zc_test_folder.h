/*
 * Creates a uniquely named folder on construction and deletes it with its contents on destruction.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A fresh temporary folder per test, removed afterwards.
class zcTestFolder {
public:
    zcTestFolder() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the
        // pattern must be writable.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zc_test_XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        path_ = made ? made : "";
    }
    ~zcTestFolder() {
        std::error_code ec;
        // Make everything removable again first (tests leave read-only parts behind).
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Changing permissions follows links, so a link is skipped to spare its target, which
            // may lie outside the folder.
            if (!it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
