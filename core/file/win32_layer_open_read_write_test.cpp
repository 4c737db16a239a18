/*
 * Runs the layer against real files and checks return values, recorded error codes, messages and
 * the content left on disk. Requests are made through public functions such as Open and ReadAt, or
 * built as OpParams and run with RunLocal where a test needs a particular slot. Two tests fork a
 * child, one to meet a lock held by another process and one to act without root's rights, and read
 * the outcome from its exit status.
 */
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

// Each row gets a path of its own, so no row sees a file left by another. A refused open must also
// leave the existing content as it was.
TEST_F(Win32LayerTest, OpenDispositions) {
    struct Case {
        uint32_t mode;
        bool exists;
        bool opens;
        const char* contentAfter;  // null: no file afterwards
        uint32_t win32;            // of a refused open
    };
    const Case cases[] = {
        {kOpenExisting | kOpenRead, false, false, nullptr, platform::kErrorFileNotFound},
        {kOpenExisting | kOpenRead, true, true, "old", 0},
        {kOpenCreateNew | kOpenWrite, true, false, "old", platform::kErrorFileExists},
        {kOpenCreateNew | kOpenWrite, false, true, "", 0},
        {kOpenCreateAlways | kOpenWrite, true, true, "", 0},
        {kOpenCreateAlwaysOther | kOpenWrite, true, true, "", 0},
        // Create new wins over create always.
        {kOpenCreateNew | kOpenCreateAlways | kOpenWrite, true, false, "old",
         platform::kErrorFileExists},
        {kOpenRead | kOpenWrite, false, true, "", 0},  // open always
        {kOpenRead | kOpenWrite, true, true, "old", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // n has already moved on when the checks print it, so a failure reported as 1 belongs to
        // the file case0.
        const std::string path = Path("case" + std::to_string(n++));
        // Put wants the name relative to the test folder, so the folder and the slash after it are
        // cut off.
        if (c.exists) Put(path.substr(dir_.size() + 1), "old");
        FileRecord* file = nullptr;
        EXPECT_EQ(Open(path.c_str(), c.mode, &file), c.opens) << n;
        if (c.opens) {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->mode, c.mode);
            EXPECT_STREQ(file->name, path.c_str());
            EXPECT_TRUE(Close(file));
        } else {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(LastCode(), kErrorOpen) << n;
            EXPECT_EQ(LastSystemError(), c.win32) << n;
        }
        if (c.contentAfter)
            EXPECT_EQ(Read(path), c.contentAfter) << n;
        else
            EXPECT_FALSE(fs::exists(path)) << n;
    }
    // The last refused row has index 6, create-new together with create-always. The two rows after
    // it succeed and must not replace its message.
    EXPECT_EQ(Testing::LastMessage(), "Win32 Open (80) - '" + Path("case6") + "'");
    // A missing parent folder, a folder, an overlong path.
    FileRecord* file = nullptr;
    // A missing parent folder has its own code, unlike the missing file of the first row.
    EXPECT_FALSE(Open(Path("no/such").c_str(), kOpenExisting | kOpenRead, &file));
    EXPECT_EQ(LastSystemError(), platform::kErrorPathNotFound);
    EXPECT_FALSE(Open(dir_.c_str(), kOpenRead, &file));
    EXPECT_EQ(LastSystemError(), platform::kErrorAccessDenied);
    // The mode would allow creating a file, but SystemPath::Set refuses the length before the
    // system sees the path.
    const std::string longPath = OverlongPathOverAFile();
    EXPECT_FALSE(Open(longPath.c_str(), kOpenRead | kOpenWrite, &file));
    EXPECT_EQ(LastCode(), kErrorOpen);
    EXPECT_EQ(LastSystemError(), platform::kErrorFilenameExcedRange);
}

// Both opens come from one process, so the lock has to belong to the open file. A lock owned by
// the process, as with classic fcntl locks, would let the second open through.
TEST_F(Win32LayerTest, ShareModes) {
    const std::string path = Put("shared", "abc");
    struct Case {
        uint32_t first, second;
        bool secondOpens;
    };
    // In the last two rows one side has no share bit, first the holder and then the newcomer. An
    // exclusive lock on either side is enough for a refusal.
    const Case cases[] = {
        {kOpenRead | kOpenShareRead, kOpenRead | kOpenShareRead, true},
        {kOpenRead | kOpenShareRead | kOpenShareWrite,
         kOpenWrite | kOpenShareRead | kOpenShareWrite, true},
        {kOpenRead | kOpenWrite, kOpenRead | kOpenShareRead, false},  // no sharing
        {kOpenRead | kOpenShareRead, kOpenWrite, false},
    };
    for (const Case& c : cases) {
        FileRecord* a = OpenOk(path, c.first | kOpenExisting);
        FileRecord* b = nullptr;
        EXPECT_EQ(Open(path.c_str(), c.second | kOpenExisting, &b), c.secondOpens);
        if (!c.secondOpens) {
            EXPECT_EQ(LastSystemError(), platform::kErrorSharingViolation);
        }
        if (b) Close(b);
        Close(a);
    }
    // A refused create-always open leaves the held file as it was.
    FileRecord* holder = OpenOk(path, kOpenRead | kOpenExisting);
    // The holder shares nothing, so the lock fails, and "abc" survives only because truncation
    // comes after the lock.
    FileRecord* other = nullptr;
    EXPECT_FALSE(Open(path.c_str(), kOpenCreateAlways | kOpenWrite, &other));
    EXPECT_EQ(Read(path), "abc");
    Close(holder);

    // Across processes too.
    holder = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);
    pid_t pid = ::fork();
    // The child leaves through _exit: returning would run the remaining tests a second time, and
    // exit would run handlers inherited from the parent.
    if (pid == 0) {
        FileRecord* f = nullptr;
        ::_exit(Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenExisting, &f) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 1 means that the child's open was refused, 0 that it went through.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    Close(holder);
}

TEST_F(Win32LayerTest, ReadsAndWritesAtOffsets) {
    const std::string forty(40, 'x');
    const std::string path = Put("forty", forty);
    FileRecord* file = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);
    char buffer[100];

    uint32_t count = 100;
    EXPECT_TRUE(ReadAt(file, buffer, 0, &count));
    EXPECT_EQ(count, 40u);  // a short read at the end of the file succeeds
    EXPECT_EQ(std::string(buffer, 40), forty);

    count = 10;
    EXPECT_TRUE(ReadAt(file, buffer, 40, &count));  // exactly at the end
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LastCode(), kErrorEndOfFile);
    EXPECT_EQ(Testing::LastMessage(), "Win32 Read - End of File - " + path);
    count = 10;
    EXPECT_FALSE(ReadAt(file, buffer, 50, &count));  // beyond it
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LastCode(), kErrorRead);
    // The message ends with the bytes asked for and the bytes read, 10 and 0.
    EXPECT_EQ(Testing::LastMessage(), "Win32 Read (38) - " + path + " 10 0");
    // From offset 10 there are 30 bytes left in the file: an exact read of 100 must fail, one of
    // 30 just fits.
    EXPECT_FALSE(ReadAtExact(file, buffer, 10, 100));
    EXPECT_TRUE(ReadAtExact(file, buffer, 10, 30));

    // A write far out leaves a zero gap; count 0 succeeds without a call.
    EXPECT_TRUE(WriteAtBytes(file, "end", 100, 3));
    EXPECT_EQ(GetInfo(file)->size, 103u);
    count = 0;
    EXPECT_TRUE(WriteAt(file, "zzz", 0, &count));
    // Offset 60 lies in the gap between the old end at 40 and the write at 100, which was never
    // written and reads as zeros.
    count = 3;
    EXPECT_TRUE(ReadAt(file, buffer, 60, &count));
    EXPECT_EQ(std::string(buffer, 3), std::string(3, '\0'));

    // Reads and writes at the current position move it.
    EXPECT_TRUE(SetPosition(file, kOriginBegin, 0));
    EXPECT_TRUE(Write(file, "ab", 2));
    OpParams read = Req(kSlotRead);
    read.file = file;
    read.buffer = buffer;
    read.count = 3;
    EXPECT_TRUE(RunLocal(read));
    EXPECT_EQ(read.count, 3u);
    // Two bytes written and three read from position 0 add up to 5.
    EXPECT_EQ(PositionOf(file), 5u);
    EXPECT_TRUE(Flush(file));
    Close(file);
    // The write replaced two of the x characters, and the third is still the original.
    EXPECT_EQ(Read(path).substr(0, 3), "abx");

    // Writes to a file opened for reading only fail with the write code.
    file = OpenOk(path, kOpenRead | kOpenExisting);
    // The layer does not compare the request with the mode. The descriptor is read-only, so pwrite
    // itself fails, and as that is no full disk the general write code is recorded.
    EXPECT_FALSE(WriteAtBytes(file, "q", 0, 1));
    EXPECT_EQ(LastCode(), kErrorWrite);
    Close(file);
}

// The open puts the position at 10. "AB" at offset 0 overwrites the first two bytes without moving
// it, so "++" still lands at 10 and the file ends with 12 bytes.
TEST_F(Win32LayerTest, AppendPositionsAtTheEndButPositionedWritesStayPut) {
    const std::string path = Put("append", "0123456789");
    FileRecord* file = OpenOk(path, kOpenAppend | kOpenRead | kOpenWrite | kOpenExisting);
    EXPECT_EQ(PositionOf(file), 10u);
    EXPECT_TRUE(WriteAtBytes(file, "AB", 0, 2));
    EXPECT_TRUE(Write(file, "++", 2));
    Close(file);
    EXPECT_EQ(Read(path), "AB23456789++");
}

TEST_F(Win32LayerTest, PositionsAndSizes) {
    const std::string path = Put("sized", "0123456789");
    FileRecord* file = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);
    EXPECT_TRUE(SetPosition(file, kOriginBegin, 4));
    // Moving 2 on from 4 gives 6, and one back from the end of 10 bytes gives 9.
    EXPECT_TRUE(SetPosition(file, kOriginCurrent, 2));
    EXPECT_EQ(PositionOf(file), 6u);
    EXPECT_TRUE(SetPosition(file, kOriginEnd, -1));
    EXPECT_EQ(PositionOf(file), 9u);
    // The refused seek leaves the position at 9, and the check after SetSize depends on that.
    EXPECT_FALSE(SetPosition(file, kOriginBegin, -5));
    EXPECT_EQ(LastCode(), kErrorInvalid);

    EXPECT_EQ(GetInfo(file)->size, 10u);
    EXPECT_TRUE(SetSize(file, 4));  // the position is kept
    EXPECT_EQ(PositionOf(file), 9u);
    EXPECT_EQ(GetInfo(file)->size, 4u);
    EXPECT_TRUE(SetSize(file, 1 << 20));
    FileInfo info{};
    EXPECT_TRUE(CopyInfo(file, &info));
    EXPECT_EQ(info.size, 1u << 20);
    EXPECT_STREQ(info.name, path.c_str());
    EXPECT_EQ(info.kind, kPathFile);
    EXPECT_EQ(info.regular, 1);
    // Set size with another origin.
    OpParams r = Req(kSlotSetSize);
    r.file = file;
    r.origin = kOriginEnd;
    // The field is unsigned, so -1024 is stored wrapped around and turned back by the signed cast
    // in OpSetPosition. int64_t makes the value 64 bits wide before it is negated.
    r.offset = static_cast<uint64_t>(-int64_t{1024});
    EXPECT_TRUE(RunLocal(r));
    EXPECT_EQ(GetInfo(file)->size, (1u << 20) - 1024);
    Close(file);
}

TEST_F(Win32LayerTest, CachedInformationIsReReadOnlyForSharedWriting) {
    const std::string path = Put("cached", "12345");
    FileRecord* cached = OpenOk(path, kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting);
    // Only the record's mode changes; the descriptor and its lock stay as they were opened.
    cached->mode &= ~kOpenShareWrite;  // as if opened without share-writing
    FileRecord* live = OpenOk(path, kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting);
    Put("cached", "1234567890");  // changed behind both records' backs
    // The 5 comes from the refresh during the open. The other record still has the share-writing
    // bit, so it asks the system again and sees 10.
    EXPECT_EQ(GetInfo(cached)->size, 5u);
    EXPECT_EQ(GetInfo(live)->size, 10u);
    // An upper layer that owns the size keeps it.
    const char mark = 1;
    live->extension = const_cast<char*>(&mark);
    // 77 matches neither real size, so it can only come back if the refresh left the field alone.
    live->info.size = 77;
    EXPECT_EQ(GetInfo(live)->size, 77u);
    live->extension = nullptr;
    Close(cached);
    Close(live);
}

TEST_F(Win32LayerTest, SparseFilesAndZeroRanges) {
    const uint32_t mib = 1 << 20;
    // Three equal parts, of which the middle one is zeroed, show that the range touches neither
    // neighbour.
    const std::string data(3 * mib, 'd');
    const std::string path = Put("sparse", data);
    FileRecord* file = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);

    OpParams zero = Req(kSlotZeroRange);
    zero.file = file;
    zero.offset = mib;
    zero.length = mib;
    EXPECT_FALSE(RunLocal(zero));  // not marked sparse yet
    EXPECT_EQ(LastCode(), kErrorInvalid);

    EXPECT_TRUE(SetSparse(file, false));
    EXPECT_EQ(Read(path), data);  // marking alone keeps the data
    const uint64_t allocatedBefore = GetInfo(file)->allocatedSize;
    // The same request that was refused above passes now that the record is marked.
    EXPECT_TRUE(RunLocal(zero));
    const std::string after = Read(path);
    EXPECT_EQ(after.size(), data.size());
    EXPECT_EQ(after.substr(0, mib), data.substr(0, mib));
    EXPECT_EQ(after.substr(mib, mib), std::string(mib, '\0'));
    EXPECT_EQ(after.substr(2 * mib), data.substr(2 * mib));
    // This record was opened without share-writing and answers from its cache while that is valid,
    // so the drop shows only because OpZeroRange clears infoValid.
    EXPECT_LT(GetInfo(file)->allocatedSize, allocatedBefore);

    EXPECT_TRUE(SetSparse(file, true));  // zero the whole content
    EXPECT_EQ(Read(path), std::string(data.size(), '\0'));
    // Punching out everything keeps the length: the file reads as zeros but is not cut.
    EXPECT_EQ(GetInfo(file)->size, data.size());
    Close(file);
}

TEST_F(Win32LayerTest, ReopenKeepsAWorkingDescriptorWhenItFails) {
    const std::string path = Put("reopen", "abc");
    FileRecord* file = OpenOk(path, kOpenRead | kOpenShareRead | kOpenExisting | kOpenWriteThrough);
    OpParams reopen = Req(kSlotReopen);
    reopen.file = file;
    reopen.mode = kOpenWrite;
    EXPECT_TRUE(RunLocal(reopen));
    // kOpenWrite was added and kOpenWriteThrough is gone, because the reopen did not ask for it
    // again.
    EXPECT_EQ(file->mode, kOpenRead | kOpenWrite | kOpenShareRead | kOpenExisting);
    EXPECT_TRUE(WriteAtBytes(file, "X", 0, 1));

    // The name is gone: the reopen fails and the old descriptor still works.
    fs::remove(path);
    // Removing a file takes away its name; the content lives on while a descriptor is open. The
    // reopen goes by name with kOpenExisting, so it finds nothing.
    const int before = file->handle;
    EXPECT_FALSE(RunLocal(reopen));
    EXPECT_EQ(LastCode(), kErrorOpen);
    EXPECT_EQ(file->handle, before);
    char buffer[3];
    EXPECT_TRUE(ReadAtExact(file, buffer, 0, 3));
    // The X was written after the first reopen, so the surviving descriptor is the one that reopen
    // put in place.
    EXPECT_EQ(std::string(buffer, 3), "Xbc");

    // A reopen that keeps no sharing is not refused by the record's own lock.
    Put("exclusive", "e");
    // With no share bit the record holds an exclusive lock, which would refuse the new descriptor
    // if it were not released first.
    FileRecord* alone = OpenOk(Path("exclusive"), kOpenRead | kOpenExisting);
    reopen.file = alone;
    EXPECT_TRUE(RunLocal(reopen));
    FileRecord* other = nullptr;
    // The refusal shows that the lock is held again after the reopen, now on the new descriptor.
    EXPECT_FALSE(Open(Path("exclusive").c_str(), kOpenRead | kOpenShareRead, &other));
    Close(alone);
    Close(file);
}

TEST_F(Win32LayerTest, InvalidArgumentsAndReservedSlots) {
    EXPECT_FALSE(Close(nullptr));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_FALSE(Flush(nullptr));
    char buffer[4];
    uint32_t count = 4;
    EXPECT_FALSE(ReadAt(nullptr, buffer, 0, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_FALSE(WriteAtBytes(nullptr, buffer, 0, 4));
    EXPECT_FALSE(SetSize(nullptr, 1));
    EXPECT_FALSE(SetSparse(nullptr, false));

    // The reserved slot answers with a code of its own, distinct from that of a bad argument,
    // while shutdown succeeds without a file.
    OpParams reserved = Req(kSlotReserved);
    EXPECT_FALSE(RunLocal(reserved));
    EXPECT_EQ(LastCode(), kErrorUnsupported);
    OpParams shutdown = Req(kSlotShutdown);
    EXPECT_TRUE(RunLocal(shutdown));
    OpParams info = Req(kSlotInformation);
    EXPECT_FALSE(RunLocal(info));  // neither path nor file
    EXPECT_EQ(LastCode(), kErrorInvalid);
}

// Root passes every permission check, so these run as an unprivileged user
// in a child process.
TEST_F(Win32LayerTest, AccessDeniedAsAnUnprivilegedUser) {
    const std::string secret = Put("secret", "s");
    ::chmod(secret.c_str(), 0600);
    // The unprivileged user must be able to pass through these folders, otherwise the refusals
    // would come from a parent folder and not from the file or folder under test.
    fs::create_directories(Path("closed"));
    ::chmod(Path("closed").c_str(), 0755);
    ::chmod(dir_.c_str(), 0755);
    pid_t pid = ::fork();
    if (pid == 0) {
        // setuid cannot be undone, so it happens in the child and the parent keeps its rights for
        // the rest of the run. Status 99 cannot be mistaken for a result, as the failure bits
        // below add up to 31 at most.
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(99);
        if (::geteuid() == 0) ::_exit(99);
        // Each check has its own bit, so one exit status names every failed check: 5 would mean
        // that both the open and the folder creation went through.
        int failures = 0;
        FileRecord* file = nullptr;
        if (Open(secret.c_str(), kOpenRead | kOpenExisting, &file)) failures |= 1;
        if (LastCode() != kErrorOpen || LastSystemError() != platform::kErrorAccessDenied)
            failures |= 2;
        if (CreateDirectory(Path("closed/new").c_str(), false)) failures |= 4;
        if (LastCode() != kErrorInvalid || LastSystemError() != platform::kErrorAccessDenied)
            failures |= 8;
        if (Delete(secret.c_str())) failures |= 16;  // the folder is not writable
        ::_exit(failures);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no meaningful exit status, so this must hold before the status
    // is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace Korvalen::File
