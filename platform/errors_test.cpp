#include "platform/errors.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Win32ErrorFromErrno, MapsTheCodesTheLibrariesRelyOn) {
    const struct {
        int err;
        uint32_t code;
    } cases[] = {
        {0, 0},        {ENOENT, 2},   {EACCES, 5},      {EPERM, 5},          {EEXIST, 183},
        {ENOSPC, 112}, {EDQUOT, 112}, {EINVAL, 87},     {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
        {EXDEV, 17},   {EPIPE, 232},  {ECANCELED, 995}, {EWOULDBLOCK, 32},   {12345, 31},
    };
    for (const auto& c : cases) EXPECT_EQ(Win32ErrorFromErrno(c.err), c.code) << c.err;
}

TEST(Win32ErrorFromErrno, MissingParentGivesPathNotFound) {
    auto dir = std::filesystem::temp_directory_path() / ("errors_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_EQ(Win32ErrorFromErrnoForPath(ENOENT, (dir / "absent.txt").c_str()), kErrorFileNotFound);
    EXPECT_EQ(Win32ErrorFromErrnoForPath(ENOENT, (dir / "no" / "absent.txt").c_str()),
              kErrorPathNotFound);
    // A parent that is a file is not a folder either.
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(Win32ErrorFromErrnoForPath(ENOENT, (dir / "file" / "x").c_str()), kErrorPathNotFound);
    EXPECT_EQ(Win32ErrorFromErrnoForPath(EACCES, (dir / "no" / "x").c_str()), kErrorAccessDenied);
    std::filesystem::remove_all(dir);
}

TEST(Win32ErrorText, GivesTheSystemTextsAndNothingForUnknownCodes) {
    EXPECT_STREQ(Win32ErrorText(0), "The operation completed successfully.");
    EXPECT_STREQ(Win32ErrorText(2), "The system cannot find the file specified.");
    EXPECT_STREQ(Win32ErrorText(5), "Access is denied.");
    EXPECT_STREQ(Win32ErrorText(112), "There is not enough space on the disk.");
    EXPECT_STREQ(Win32ErrorText(183), "Cannot create a file when that file already exists.");
    EXPECT_EQ(Win32ErrorText(424242), nullptr);
}

}  // namespace
}  // namespace platform
