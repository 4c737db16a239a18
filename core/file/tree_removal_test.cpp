#include "core/file/tree_removal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/file/file_system.h"
#include "core/file/win32_layer.h"
#include "core/zc/zc_remove_directory.h"
#include "core/zc/zc_test_folder.h"

namespace Korvalen::File {
namespace {

namespace fs = std::filesystem;

bool RemoveTreeThroughTheFileLayer(const std::string& path) {
    OpParams r{};
    r.operation = OperationCode(kSlotRemoveDirectory);
    r.path = path.c_str();
    r.recursive = 1;
    Stack local;
    Stack::AcquireLocal(local);
    return Stack::Dispatch(local, r);
}

// Both recursive removals share one walk; each is tried while someone else
// keeps swapping a directory of the tree for a link to a folder outside it.
// The outside folder's files stay.
TEST(TreeRemoval, NeverEntersADirectorySwappedForALink) {
    struct Case {
        const char* name;
        void (*remove)(const std::string& top);
    };
    const Case cases[] = {
        {"file layer", [](const std::string& top) { RemoveTreeThroughTheFileLayer(top); }},
        {"zc", [](const std::string& top) { zcRemoveDirectoryRecursive(top.c_str()); }},
    };
    for (const Case& c : cases) {
        zcTestFolder folder;
        const std::string top = folder / "top", outside = folder / "outside";
        fs::create_directories(top);
        fs::create_directories(outside);
        for (int i = 0; i < 8; ++i) std::ofstream(outside + "/precious" + std::to_string(i)) << "p";
        std::atomic<bool> stop{false};
        // "sub" and "lnk" trade places over and over, so each is in turn a
        // directory and a link to the outside folder.
        std::thread swapper([&] {
            const std::string sub = top + "/sub", lnk = top + "/lnk";
            while (!stop.load()) {
                ::mkdir(top.c_str(), 0777);
                ::mkdir(sub.c_str(), 0777);
                ::symlink(outside.c_str(), lnk.c_str());
                for (int i = 0; i < 64; ++i)
                    ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, lnk.c_str(), RENAME_EXCHANGE);
            }
        });
        for (int i = 0; i < 4000; ++i) c.remove(top);
        stop.store(true);
        swapper.join();
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(fs::exists(outside + "/precious" + std::to_string(i)))
                << c.name << " " << i;
    }
}

// The walk goes on past an entry it cannot remove when asked to, and answers
// the first error; stopping at it leaves the later entries.
TEST(TreeRemoval, EmptiesWhatItCanAndAnswersTheFirstError) {
    zcTestFolder folder;
    const std::string top = folder / "top";
    fs::create_directories(top + "/a/b");
    std::ofstream(top + "/a/b/f") << "f";
    std::ofstream(top + "/g") << "g";
    // A name with a backslash is an ordinary name here.
    std::ofstream(top + "/..\\g") << "g";
    std::ofstream(folder / "g") << "outside";
    const std::string longName(150, 'n');
    TreeRemovalOptions options;
    options.stopAtFirstError = false;
    options.pathLimit = top.size() + 100;
    std::ofstream(top + "/" + longName) << "l";
    EXPECT_EQ(EmptyDirectoryTree(OpenDirectoryNoFollow(top.c_str()), top, options), 206u);
    EXPECT_TRUE(fs::exists(top + "/" + longName));
    EXPECT_FALSE(fs::exists(top + "/a"));
    EXPECT_FALSE(fs::exists(top + "/g"));
    EXPECT_FALSE(fs::exists(top + "/..\\g"));
    EXPECT_TRUE(fs::exists(folder / "g"));
}

}  // namespace
}  // namespace Korvalen::File
