#include "platform/file_version.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "build_number.h"
#include "platform/errors.h"
#include "platform/executable_fixtures_for_test.h"
#include "platform/test_root.h"

namespace platform {
namespace {

using testing::MakeElfWithRecord;

TEST(FileVersionTest, ReadsTheRecordOfAnImageAndOfThisProgram) {
    FixedFileInfo info{};
    const std::string image = MakeElfWithRecord(MakeFixedFileInfo(1, 2, 3, 4));
    ASSERT_EQ(ReadFixedFileInfo(image.data(), image.size(), &info), 0u);
    EXPECT_EQ(info.fileVersionMS, 0x00010002u);
    EXPECT_EQ(info.fileVersionLS, 0x00030004u);
    EXPECT_EQ(info.productVersionLS, 0x00030004u);

    // The build links the record into every executable, this test included.
    ASSERT_EQ(ReadFixedFileInfo("/proc/self/exe", &info), 0u);
    EXPECT_EQ(info.signature, kFixedFileInfoSignature);
    EXPECT_EQ(info.fileVersionMS, 0x00020000u);
    EXPECT_EQ(info.fileVersionLS, uint32_t{KORVALEN_BUILD_NUMBER});
}

TEST(FileVersionTest, ImagesWithoutAValidRecord) {
    FixedFileInfo wrongSignature = MakeFixedFileInfo(1, 0, 0, 1);
    wrongSignature.signature = 0x12345678;
    std::string bigEndian = MakeElfWithRecord(MakeFixedFileInfo(1, 0, 0, 1));
    bigEndian[EI_DATA] = ELFDATA2MSB;
    const struct {
        const char* name;
        std::string image;
        uint32_t error;
    } cases[] = {
        {"no record section", MakeElfWithRecord(MakeFixedFileInfo(1, 0, 0, 1), ".data"),
         kErrorResourceTypeNotFound},
        {"another signature", MakeElfWithRecord(wrongSignature), kErrorResourceTypeNotFound},
        {"big-endian", bigEndian, kErrorBadExeFormat},
        {"text", "#!/bin/sh\necho hello\n", kErrorBadExeFormat},
        {"empty", "", kErrorBadExeFormat},
        {"PE", "MZ" + std::string(200, '\0'), kErrorBadExeFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedFileInfo info{};
        EXPECT_EQ(ReadFixedFileInfo(c.image.data(), c.image.size(), &info), c.error);
    }
}

TEST(FileVersionTest, TruncatedAndMutatedImagesNeverReadOutsideThem) {
    const FixedFileInfo record = MakeFixedFileInfo(2, 0, 0, 4232);
    const std::string image = MakeElfWithRecord(record);
    for (size_t size = 0; size < image.size(); ++size) {
        FixedFileInfo info{};
        // A copy of just that many bytes, so the sanitizer sees any read past it.
        const std::string cut = image.substr(0, size);
        EXPECT_NE(ReadFixedFileInfo(cut.data(), cut.size(), &info), 0u) << size;
    }
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        std::string mutated = image;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i)
            mutated[random() % mutated.size()] = static_cast<char>(random());
        FixedFileInfo info{};
        if (ReadFixedFileInfo(mutated.data(), mutated.size(), &info) == 0) {
            EXPECT_EQ(info.signature, kFixedFileInfoSignature);
        }
    }
}

TEST(FileVersionTest, WritesTheRecordInPlace) {
    ScopedTestRoot root("file_version");
    const std::string path = root.str() + "/program";
    std::string image = MakeElfWithRecord(MakeFixedFileInfo(2, 0, 0, 4232));
    std::ofstream(path, std::ios::binary) << image;
    ASSERT_EQ(WriteFixedFileInfo(path, MakeFixedFileInfo(2, 0, 0, 5000)), 0u);
    FixedFileInfo info{};
    ASSERT_EQ(ReadFixedFileInfo(path, &info), 0u);
    EXPECT_EQ(info.fileVersionLS, 5000u);
    EXPECT_EQ(std::filesystem::file_size(path), image.size());

    const std::string text = root.str() + "/text";
    std::ofstream(text) << "not a program";
    EXPECT_EQ(WriteFixedFileInfo(text, MakeFixedFileInfo(2, 0, 0, 1)), kErrorBadExeFormat);
    EXPECT_EQ(ReadFixedFileInfo(root.str() + "/missing", &info), kErrorFileNotFound);
    EXPECT_EQ(ReadFixedFileInfo(root.str(), &info), kErrorBadExeFormat);  // a folder
}

}  // namespace
}  // namespace platform
