#include "legacy/archive/delta_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/debug/error_state.h"
#include "core/hash/md5.h"
#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/patch_test_support.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;
using Korvalen::Tessolm::Testing::Append32;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using Korvalen::Tessolm::Testing::FixtureFile;
using System_Tessolm::FileRef;

using Korvalen::Tessolm::Testing::Md5;
using Korvalen::Tessolm::Testing::PatchFile;

std::string Version(int v) {
    std::string s;
    for (int i = 0; i < 300 + 40 * v; ++i) s.push_back(char('a' + (i * (v + 3)) % 26));
    return s;
}

class DeltaChains : public ::testing::Test {
protected:
    Archive* Add(const FixtureFile& file, uint32_t flags = 0) {
        ArchiveWriter writer;
        writer.files = {file};
        const std::string path = root_.str() + "/a" + std::to_string(opened_.size()) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
        Archive* archive = Korvalen::Tessolm::Testing::OpenFixture(path, flags);
        opened_.push_back(archive);
        return archive;
    }
    static FixtureFile Patch(const std::string& source, const std::string& target) {
        FixtureFile f{"f.dat", PatchFile(source, target), false, 0, 0, 0x100000};
        f.fileSize = target.size();
        f.md5Of = target;  // a patch file's entry carries its target's MD5
        return f;
    }
    void TearDown() override {
        for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) ReleaseArchive(*it);
    }
    static std::string Read(const FileRef& file, uint64_t offset, uint32_t count, bool* ok) {
        std::string out(count, '\0');
        uint32_t read = 0;
        *ok = file.ReadAt(out.data(), offset, count, &read);
        out.resize(*ok ? read : 0);
        return out;
    }

    platform::ScopedTestRoot root_{"legacy_delta"};
    std::vector<Archive*> opened_;
};

TEST_F(DeltaChains, AFilePatchedThreeLevelsDeepReadsAsItsFinishedContent) {
    Add({"f.dat", Version(0)});
    Add(Patch(Version(0), Version(1)));
    Add(Patch(Version(1), Version(2)));
    Add(Patch(Version(2), Version(3)));
    FileRef file;
    ASSERT_EQ(SFileOpenFileEx(nullptr, ArchiveHandle{}, "f.dat", 0, &file), 1);
    EXPECT_EQ(file.GetSize(), Version(3).size());
    bool ok = false;
    // The whole content at once keeps nothing; a partial read keeps a buffer.
    EXPECT_EQ(Read(file, 0, uint32_t(Version(3).size()), &ok), Version(3));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Read(file, 17, 50, &ok), Version(3).substr(17, 50));
    EXPECT_EQ(Read(file, Version(3).size() - 5, 50, &ok), Version(3).substr(Version(3).size() - 5));
    EXPECT_EQ(Read(file, Version(3).size(), 10, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(file.get()->chainComplete, 1);
    // The levels below read as their own versions.
    FileRef middle;
    ASSERT_EQ(SFileOpenFileEx(nullptr, opened_[2]->handle, "f.dat", 0, &middle), 1);
    EXPECT_EQ(Read(middle, 0, 1000, &ok), Version(2));
}

TEST_F(DeltaChains, BrokenChainsAndDamagedPatchesFail) {
    Add({"f.dat", Version(0)});
    // The source of this patch is version 1, which no archive holds.
    Add(Patch(Version(1), Version(2)));
    FileRef file;
    ASSERT_EQ(SFileOpenFileEx(nullptr, ArchiveHandle{}, "f.dat", 0, &file), 1);
    bool ok = true;
    Read(file, 0, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(file.get()->chainComplete, 0);
    EXPECT_FALSE(file.Repair());  // refused: the chain is incomplete

    // The same MD5 for source and target names no source.
    FixtureFile same{"f.dat", PatchFile(Version(0), Version(1), ~0u, true), false, 0, 0, 0x100000};
    same.fileSize = Version(1).size();
    Archive* sameArchive = Add(same);
    ASSERT_EQ(SFileOpenFileEx(nullptr, sameArchive->handle, "f.dat", 0, &file), 1);
    Read(file, 0, 10, &ok);
    EXPECT_FALSE(ok);

    // A delta size of 0, opened with raw patch access: the open fails.
    FixtureFile empty{"f.dat", PatchFile(Version(0), Version(1), 0), false, 0, 0, 0x100000};
    empty.fileSize = Version(1).size();
    Archive* emptyArchive = Add(empty);
    EXPECT_EQ(SFileOpenFileEx(nullptr, emptyArchive->handle, "f.dat",
                              System_Tessolm::kOptionRawPatch, &file),
              0);
    bool closed = false, zero = false;
    for (auto* r = Korvalen::Debug::GetThreadErrorState()->chain; r; r = r->next) {
        closed =
            closed || std::string(r->message) == "System_Tessolm::delta_open - error and close";
        zero = zero || (r->code == 87 &&
                        std::string(r->message).find("m_deltaSize is 0") != std::string::npos);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(zero);
}

TEST_F(DeltaChains, RawPatchAccessReadsTheStoredPatchData) {
    Add({"f.dat", Version(0)});
    const std::string stored = PatchFile(Version(0), Version(1));
    Archive* raw = Add(Patch(Version(0), Version(1)), kArchiveRawPatch);
    FileRef file;
    ASSERT_EQ(SFileOpenFileEx(nullptr, raw->handle, "f.dat", 0, &file), 1);
    EXPECT_EQ(file.GetSize(), stored.size() - 28);
    bool ok = false;
    EXPECT_EQ(Read(file, 0, uint32_t(stored.size()), &ok), stored.substr(28));
}

}  // namespace
