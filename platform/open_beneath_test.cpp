#include "platform/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class OpenBeneathTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("open_beneath_" + std::to_string(getpid()));
        root_ = (base_ / "root").string();
        fs::create_directories(base_ / "root" / "dir");
        fs::create_directories(base_ / "outside");
        std::ofstream(root_ + "/dir/file") << "inside";
        std::ofstream((base_ / "outside" / "file").string()) << "outside";
        fs::create_directory_symlink(base_ / "outside", root_ + "/linkdir");
        fs::create_symlink(base_ / "outside" / "file", root_ + "/linkfile");
        ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    std::string root_;
};

// A plain file opens, and with `create` folders and file are made; every
// path that leaves the folder, passes through a link or names no plain file
// is refused with its errno, with and without `create` (the two take
// different routes through the kernel).
TEST_F(OpenBeneathTest, OpensPlainFilesAndRefusesEverythingElse) {
    const int fd = OpenBeneath(root_.c_str(), "dir\\file", kBeneathRead, false);
    ASSERT_GE(fd, 0);
    char text[16] = {};
    EXPECT_EQ(read(fd, text, sizeof(text)), 6);
    EXPECT_STREQ(text, "inside");
    CloseDescriptor(fd);

    const int made = OpenBeneath(root_.c_str(), "new/deeper/file", kBeneathWrite, true);
    ASSERT_GE(made, 0);
    EXPECT_EQ(write(made, "x", 1), 1);
    uint64_t size = 0;
    EXPECT_TRUE(DescriptorSize(made, &size));
    EXPECT_EQ(size, 1u);
    CloseDescriptor(made);

    struct Case {
        const char* path;
        int error;
    };
    for (const Case& c :
         {Case{"../outside/file", EINVAL}, Case{"dir/../dir/file", EINVAL},
          Case{"/etc/hostname", EINVAL}, Case{"", EINVAL}, Case{"c:file", EINVAL},
          Case{"linkdir/file", ELOOP}, Case{"linkfile", ELOOP}, Case{"fifo", EINVAL}}) {
        for (bool create : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (create ? " create" : ""));
            errno = 0;
            EXPECT_EQ(OpenBeneath(root_.c_str(), c.path, kBeneathRead, create), -1);
            // A link on the way may be reported as "not a folder" too.
            if (c.error == ELOOP)
                EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
            else
                EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));
    std::ifstream outside((base_ / "outside" / "file").string());
    std::string kept;
    outside >> kept;
    EXPECT_EQ(kept, "outside");
}

// Beneath an open folder: creating a file that is there keeps its bytes (the
// create-only call answers "exists" and the file is opened as it stands),
// missing folders below an existing one are made, and the folder's
// descriptor stays open and usable; the size answered with the open is the
// file's. A folder removed while open is seen removed.
TEST_F(OpenBeneathTest, OpensBeneathAnOpenFolder) {
    const int root = OpenFolder(root_.c_str());
    ASSERT_GE(root, 0);
    uint64_t size = 0;
    const int kept = OpenBeneathAt(root, "dir/file", kBeneathReadWrite, true, &size);
    ASSERT_GE(kept, 0);
    EXPECT_EQ(size, 6u);
    CloseDescriptor(kept);

    size = 1;
    const int made = OpenBeneathAt(root, "dir/a/b/new", kBeneathWrite, true, &size);
    ASSERT_GE(made, 0);
    EXPECT_EQ(size, 0u);
    CloseDescriptor(made);
    EXPECT_TRUE(fs::is_regular_file(root_ + "/dir/a/b/new"));
    errno = 0;
    EXPECT_EQ(OpenBeneathAt(root, "dir/missing/file", kBeneathRead, false), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(root_ + "/dir/missing"));
    EXPECT_EQ(OpenBeneathAt(root, "linkdir/new", kBeneathWrite, true), -1);
    EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));

    const int gone = OpenFolder((root_ + "/dir/a/b").c_str());
    ASSERT_GE(gone, 0);
    EXPECT_FALSE(FolderRemoved(gone));
    fs::remove_all(root_ + "/dir/a");
    EXPECT_TRUE(FolderRemoved(gone));
    EXPECT_FALSE(FolderRemoved(root));
    CloseDescriptor(gone);
    CloseDescriptor(root);
}

// Removing a link removes the link, never what it points at.
TEST_F(OpenBeneathTest, RemovesTheLinkItself) {
    std::string name;
    const int dir = OpenParentBeneath(root_.c_str(), "linkfile", false, &name);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(name, "linkfile");
    EXPECT_TRUE(EntryExistsAt(dir, name.c_str()));
    EXPECT_EQ(RemoveEntryAt(dir, name.c_str()), 0);
    EXPECT_FALSE(EntryExistsAt(dir, name.c_str()));
    EXPECT_EQ(RemoveEntryAt(dir, name.c_str()), 0);
    CloseDescriptor(dir);
    EXPECT_TRUE(fs::exists(base_ / "outside" / "file"));
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The copy takes everything from where the source stands, whatever the
// source: a file (large enough to take several kernel copies' worth of
// pages, read from an offset), an empty file, a pipe the kernel will not
// copy from, and a pseudo-file whose size reads as nothing.
TEST_F(OpenBeneathTest, CopiesEverythingLeftInAnySource) {
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
    std::ofstream(root_ + "/big", std::ios::binary) << big;
    std::ofstream(root_ + "/empty");
    const std::string out = root_ + "/out";

    auto copyFrom = [&](int in) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        const bool ok = CopyDescriptor(in, fd);
        close(fd);
        close(in);
        return ok;
    };

    int in = open((root_ + "/big").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(lseek(in, 1000, SEEK_SET), 1000);
    ASSERT_TRUE(copyFrom(in));
    EXPECT_TRUE(ReadAll(out) == big.substr(1000));

    ASSERT_TRUE(copyFrom(open((root_ + "/empty").c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(fs::file_size(out), 0u);

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < big.size();) {
            const ssize_t n = write(pipeEnds[1], big.data() + at, big.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        close(pipeEnds[1]);
    });
    const bool piped = copyFrom(pipeEnds[0]);
    writer.join();
    ASSERT_TRUE(piped);
    EXPECT_TRUE(ReadAll(out) == big);

    ASSERT_TRUE(copyFrom(open("/proc/self/mounts", O_RDONLY | O_CLOEXEC)));
    EXPECT_NE(ReadAll(out).find(" / "), std::string::npos);
}

}  // namespace
}  // namespace platform
