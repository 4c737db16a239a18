#include "core/file/win32_layer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/file/file_test_support.h"
#include "core/file/win32_layer_test_support.h"
#include "platform/errors.h"

namespace Korvalen::File {
namespace {

using Testing::FileTest;
using Testing::LastCode;
using Testing::LastSystemError;
using Testing::Req;
using Testing::RunLocal;
using Testing::Win32LayerTest;

namespace fs = std::filesystem;

TEST_F(Win32LayerTest, MoveNeverReplacesAndDeleteReportsWhy) {
    const std::string a = Put("a", "A"), b = Put("b", "B");
    OpParams move = Req(kSlotMove);
    move.path = a.c_str();
    move.secondPath = b.c_str();
    EXPECT_FALSE(RunLocal(move));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_EQ(LastSystemError(), platform::kErrorAlreadyExists);
    EXPECT_EQ(Read(a), "A");
    EXPECT_EQ(Read(b), "B");
    const std::string c = Path("c");
    move.secondPath = c.c_str();
    EXPECT_TRUE(RunLocal(move));
    EXPECT_EQ(Read(c), "A");
    EXPECT_FALSE(fs::exists(a));

    EXPECT_TRUE(Delete(c.c_str()));
    EXPECT_FALSE(Delete(c.c_str()));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_EQ(LastSystemError(), platform::kErrorFileNotFound);
    EXPECT_FALSE(Delete(dir_.c_str()));  // a folder is not deleted as a file
    EXPECT_FALSE(Delete(nullptr));
    const std::string longPath = OverlongPathOverAFile();
    EXPECT_FALSE(Delete(longPath.c_str()));
    EXPECT_EQ(LastSystemError(), platform::kErrorFilenameExcedRange);
    EXPECT_EQ(Read(longPath.substr(0, 1023)), "kept");
}

// Copy is driven through the public read and write, so a layer on top can
// make the source shrink while it is copied.
bool g_shrinkArmed = false;
std::vector<uint32_t> g_chunks;
bool ShrinkingReadAt(Stack& cursor, OpParams& r) {
    const bool ok = Stack::Dispatch(cursor.Below(), r);
    g_chunks.push_back(r.count);
    if (g_shrinkArmed) {
        g_shrinkArmed = false;
        EXPECT_EQ(::truncate(r.file->name, static_cast<off_t>(r.offset + r.count)), 0);
    }
    return ok;
}
constexpr LayerOps MakeShrinkingTable() {
    LayerOps table{};
    table.slots[kSlotReadAt] = &ShrinkingReadAt;
    return table;
}
constexpr LayerOps kShrinkingOps = MakeShrinkingTable();

TEST_F(Win32LayerTest, CopyInChunks) {
    std::string big(25 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    const std::string source = Put("source", big);
    const std::string target = Path("target");
    OpParams copy = Req(kSlotCopy);
    copy.path = source.c_str();
    copy.secondPath = target.c_str();
    Stack::PushGlobalLayer(kShrinkingOps);  // counts the chunks; shrinks nothing yet
    g_chunks.clear();
    EXPECT_TRUE(RunLocal(copy));
    const uint32_t mib = 1 << 20;
    EXPECT_EQ(g_chunks, (std::vector<uint32_t>{10 * mib, 10 * mib, 5 * mib}));
    EXPECT_TRUE(Stack::RemoveGlobalLayer(kShrinkingOps));
    EXPECT_TRUE(Read(target) == big);

    // An existing target without overwrite: refused and left alone.
    const std::string existing = Put("existing", "keep me");
    copy.secondPath = existing.c_str();
    EXPECT_FALSE(RunLocal(copy));
    EXPECT_EQ(LastCode(), kErrorOpen);
    EXPECT_EQ(Read(existing), "keep me");
    copy.overwrite = 1;
    EXPECT_TRUE(RunLocal(copy));
    EXPECT_EQ(fs::file_size(existing), big.size());

    // An empty source; a missing source.
    const std::string emptySource = Put("empty", "");
    copy.path = emptySource.c_str();
    const std::string emptyTarget = Path("empty-copy");
    copy.secondPath = emptyTarget.c_str();
    EXPECT_TRUE(RunLocal(copy));
    EXPECT_EQ(fs::file_size(emptyTarget), 0u);
    const std::string missing = Path("missing");
    copy.path = missing.c_str();
    EXPECT_FALSE(RunLocal(copy));
    EXPECT_EQ(LastCode(), kErrorCopySource);

    // A copy onto its own source is refused by the share modes, not truncated.
    copy.path = source.c_str();
    copy.secondPath = source.c_str();
    EXPECT_FALSE(RunLocal(copy));
    EXPECT_EQ(fs::file_size(source), big.size());

    // The source shrinks after the first chunk: the copy ends with an error
    // and the partial target is removed.
    Stack::PushGlobalLayer(kShrinkingOps);
    g_shrinkArmed = true;
    const std::string shrunk = Path("shrunk-copy");
    copy.secondPath = shrunk.c_str();
    copy.overwrite = 0;
    EXPECT_FALSE(RunLocal(copy));
    EXPECT_EQ(LastCode(), kErrorRead);
    EXPECT_FALSE(fs::exists(shrunk));
    EXPECT_TRUE(Stack::RemoveGlobalLayer(kShrinkingOps));
}

TEST_F(Win32LayerTest, RemoveDirectory) {
    fs::create_directories(Path("tree/sub/deeper"));
    Put("tree/f1", "1");
    Put("tree/sub/f2", "2");
    Put("tree/sub/deeper/f3", "3");
    fs::create_directories(Path("outside"));
    Put("outside/precious", "p");
    fs::create_directory_symlink(Path("outside"), Path("tree/sub/link"));

    EXPECT_FALSE(RemoveDirectory(Path("tree").c_str()));  // not empty
    EXPECT_EQ(LastSystemError(), platform::kErrorDirNotEmpty);

    OpParams all = Req(kSlotRemoveDirectory);
    const std::string tree = Path("tree");
    all.path = tree.c_str();
    all.recursive = 1;
    EXPECT_TRUE(RunLocal(all));
    EXPECT_FALSE(fs::exists(Path("tree")));
    EXPECT_EQ(Read(Path("outside/precious")), "p");  // the link was removed, not followed

    // A link given as the tree itself is removed as a link too.
    fs::create_directory_symlink(Path("outside"), Path("link-top"));
    const std::string linkTop = Path("link-top");
    all.path = linkTop.c_str();
    EXPECT_TRUE(RunLocal(all));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("link-top"))));
    EXPECT_EQ(Read(Path("outside/precious")), "p");

    const std::string missing = Path("missing");
    all.path = missing.c_str();
    EXPECT_FALSE(RunLocal(all));
    EXPECT_TRUE(RemoveDirectory(Path("outside/").c_str()) == false);
    fs::remove(Path("outside/precious"));
    EXPECT_TRUE(RemoveDirectory(Path("outside").c_str()));
}

}  // namespace
}  // namespace Korvalen::File
