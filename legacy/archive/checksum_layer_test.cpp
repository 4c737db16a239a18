#include "legacy/archive/checksum_layer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hash/md5.h"
#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/tables.h"
#include "legacy/archive/write_pass.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;
using System_Tessolm::FileRef;

std::string g_reported;
void Report(const char* name, const char* report) {
    g_reported = std::string(name) + "|" + report;
}

class ContentChecksums : public ::testing::Test {
protected:
    std::string Archive1() {
        Testing::ArchiveWriter writer;
        writer.files = {{"a.bin", std::string(3000, 'a')}, {"b.bin", std::string(5000, 'b')}};
        writer.options.sectorShift = 0;
        data_ = writer.files[1].data;
        const std::string path = root_.str() + "/c.rvk";
        Testing::WriteFile(path, writer.Build());
        return path;
    }
    platform::ScopedTestRoot root_{"legacy_checksums"};
    std::string data_;
};

TEST_F(ContentChecksums, AttributesAreComputedAsTheContentIsWritten) {
    const std::string path = Archive1();
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_NE(archive, nullptr);
    archive->attributesToCompute = 1 | 4;
    const std::string content(7000, 'z');
    FileRef file;
    ASSERT_TRUE(CreateArchiveFile("new.bin", content.size(), archive->handle, &file));
    for (size_t at = 0; at < content.size(); at += 1000)
        ASSERT_TRUE(WriteAtPosition(file, content.data() + at, 1000));
    file.Reset();
    BlockEntry e = archive->blockEntries[size_t(LookupBlockIndex(archive, "new.bin"))];
    EXPECT_EQ(e.crc32, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                      uInt(content.size()))));
    uint8_t md5[16];
    Korvalen::Hash::MD5(md5, content.data(), content.size());
    EXPECT_EQ(std::memcmp(e.md5, md5, 16), 0);
    ASSERT_TRUE(ReleaseArchive(archive));
}

TEST_F(ContentChecksums, MarkedFilesAreVerifiedAfterACompleteRead) {
    const std::string path = Archive1();
    Archive* archive = OpenArchive(path.c_str(), 0);
    ASSERT_TRUE(InitializeTables(archive));
    GlobalContext* context = GetGlobalContext();
    {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->checksumVerification = 1;
        context->brokenFileHook = Report;
    }
    BlockEntry& e = archive->blockEntries[1];
    auto readInTwo = [&](bool* ok) {
        FileRef file;
        ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, "b.bin", 0, &file), 1);
        std::string out(data_.size(), '\0');
        uint32_t read = 0;
        *ok = file.ReadAt(out.data(), 0, 2500, &read) &&
              file.ReadAt(out.data() + 2500, 2500, uint32_t(data_.size() - 2500), &read);
    };
    // The right MD5: the mark is cleared.
    Korvalen::Hash::MD5(e.md5, data_.data(), data_.size());
    e.runtimeMark = 1;
    bool ok = false;
    readInTwo(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(e.runtimeMark, 0);
    EXPECT_EQ(g_reported, "");
    // A wrong one: the read that completes the content fails and the file is
    // reported, with its archive.
    e.md5[0] ^= 1;
    e.runtimeMark = 1;
    readInTwo(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(e.runtimeMark, 0);
    EXPECT_NE(g_reported.find("b.bin|"), std::string::npos);
    EXPECT_NE(g_reported.find(" 5000 0\n" + path + "\n"), std::string::npos);
    {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->checksumVerification = 0;
        context->brokenFileHook = nullptr;
    }
    ReleaseArchive(archive);
}

}  // namespace
