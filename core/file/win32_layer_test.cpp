/*
 * Runs the bottom file layer end to end on real files: opening and sharing, reads and writes,
 * sizes, cached information, copy, move, folders, sparse ranges, reopening and refused arguments.
 * Requests go either through the public wrappers or, for a bare slot, through Req and RunLocal,
 * and each refusal is judged by its return value together with the last code and system error. The
 * fixture's helpers open records that the test itself must close, since an open record still holds
 * its share modes against later opens. Copy is also watched by an extra global layer that has to
 * be removed again. Steps that need another process, root or user run in a forked child that
 * reports through its exit code.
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
#include "platform/errors.h"

namespace Korvalen::File {
namespace {

using Testing::FileTest;
using Testing::LastCode;
using Testing::LastSystemError;

namespace fs = std::filesystem;

// Every slot is exercised through the local stack, as callers below the
// streaming layer see it.
bool RunLocal(OpParams& r) {
    // Each request gets a stack object of its own, which must be acquired before anything is
    // dispatched on it.
    Stack local;
    Stack::AcquireLocal(local);
    return Stack::Dispatch(local, r);
}

OpParams Req(Slot slot) {
    // Value initialization clears every field, so unset pointers are null and options such as
    // recursive and overwrite are off unless a test turns them on.
    OpParams r{};
    r.operation = OperationCode(slot);
    return r;
}

class Win32LayerTest : public FileTest {
protected:
    // A path of short components, too long for the layer, whose first 1023
    // bytes name an existing file: a layer that cut it would reach that file.
    std::string OverlongPathOverAFile() {
        // Nine-byte components are added while the folder is shorter than 913 bytes, so the loop
        // normally ends between 913 and 921. The file name then fills the rest up to 1023: 109
        // bytes for a folder of 913, 101 for one of 921, both within the usual 255-byte limit for
        // one name. With "/more" the returned path has 1028 bytes.
        std::string folder = dir_;
        while (folder.size() + 1 + 9 + 100 < 1023) folder += "/aaaaaaaa";
        fs::create_directories(folder);
        const std::string file = folder + "/" + std::string(1023 - folder.size() - 1, 'f');
        std::ofstream(file) << "kept";
        return file + "/more";
    }
    FileRecord* OpenOk(const std::string& path, uint32_t mode) {
        // A failed open is recorded but does not end the test, and null is returned. The caller
        // owns the record and has to close it.
        FileRecord* file = nullptr;
        EXPECT_TRUE(Open(path.c_str(), mode, &file)) << path << " mode " << std::hex << mode;
        return file;
    }
    uint64_t PositionOf(FileRecord* file) {
        // Asks the slot directly, since the position comes back in the request's offset field.
        OpParams r = Req(kSlotPosition);
        r.file = file;
        EXPECT_TRUE(RunLocal(r));
        return r.offset;
    }
};

TEST_F(Win32LayerTest, OpenDispositions) {
    // One row: the open mode, whether the file is there beforehand, and what must come back and
    // remain on disk.
    struct Case {
        uint32_t mode;
        bool exists;
        bool opens;
        const char* contentAfter;  // null: no file afterwards
        uint32_t win32;            // of a refused open
    };
    // Row 0 and row 7 both start without a file. Only the row with kOpenExisting is refused; plain
    // read and write access without a disposition creates the file, and row 8 shows that the same
    // mode keeps old content.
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
        // The counter moves on here, so the file of the first row is case0 while the failure
        // messages of that row print 1.
        const std::string path = Path("case" + std::to_string(n++));
        // Put takes a name relative to the fixture's folder, so the folder and the separator after
        // it are cut off.
        if (c.exists) Put(path.substr(dir_.size() + 1), "old");
        FileRecord* file = nullptr;
        EXPECT_EQ(Open(path.c_str(), c.mode, &file), c.opens) << n;
        if (c.opens) {
            ASSERT_NE(file, nullptr);
            // The record keeps the full mode it was opened with, dispositions included; later
            // operations read their access and sharing from it.
            EXPECT_EQ(file->mode, c.mode);
            EXPECT_STREQ(file->name, path.c_str());
            EXPECT_TRUE(Close(file));
        } else {
            // A refused open must leave the caller's pointer null, so nobody closes a record that
            // was never made.
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(LastCode(), kErrorOpen) << n;
            EXPECT_EQ(LastSystemError(), c.win32) << n;
        }
        if (c.contentAfter)
            EXPECT_EQ(Read(path), c.contentAfter) << n;
        else
            EXPECT_FALSE(fs::exists(path)) << n;
    }
    // The last refused row is the seventh, case6. The two rows after it succeed, and a success
    // does not overwrite the last message. 80 is the Win32 number for a file that exists.
    EXPECT_EQ(Testing::LastMessage(), "Win32 Open (80) - '" + Path("case6") + "'");
    // A missing parent folder, a folder, an overlong path.
    FileRecord* file = nullptr;
    // A missing parent is told apart from a missing file: path not found here, file not found in
    // the first row.
    EXPECT_FALSE(Open(Path("no/such").c_str(), kOpenExisting | kOpenRead, &file));
    EXPECT_EQ(LastSystemError(), platform::kErrorPathNotFound);
    EXPECT_FALSE(Open(dir_.c_str(), kOpenRead, &file));
    EXPECT_EQ(LastSystemError(), platform::kErrorAccessDenied);
    const std::string longPath = OverlongPathOverAFile();
    // This mode would open the existing 1023-byte name without trouble if the path were cut, so
    // only a refusal shows that the length was checked.
    EXPECT_FALSE(Open(longPath.c_str(), kOpenRead | kOpenWrite, &file));
    EXPECT_EQ(LastCode(), kErrorOpen);
    EXPECT_EQ(LastSystemError(), platform::kErrorFilenameExcedRange);
}

TEST_F(Win32LayerTest, ShareModes) {
    const std::string path = Put("shared", "abc");
    struct Case {
        uint32_t first, second;
        bool secondOpens;
    };
    // Both sides must agree: what the second open asks for has to be shared by the first. In the
    // last row the first shares reading only, so the writer is refused.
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
        // Both records are closed in every row, otherwise the share modes held by one row would
        // refuse the opens of the next.
        if (b) Close(b);
        Close(a);
    }
    // A refused create-always open leaves the held file as it was.
    FileRecord* holder = OpenOk(path, kOpenRead | kOpenExisting);
    FileRecord* other = nullptr;
    EXPECT_FALSE(Open(path.c_str(), kOpenCreateAlways | kOpenWrite, &other));
    EXPECT_EQ(Read(path), "abc");
    Close(holder);

    // Across processes too.
    holder = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);
    // The holder stays open until the child has been waited for; closing it earlier could let the
    // child's open succeed. Exit code 1 means that the open was refused.
    pid_t pid = ::fork();
    if (pid == 0) {
        FileRecord* f = nullptr;
        ::_exit(Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenExisting, &f) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    Close(holder);
}

TEST_F(Win32LayerTest, ReadsAndWritesAtOffsets) {
    const std::string forty(40, 'x');
    const std::string path = Put("forty", forty);
    FileRecord* file = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);
    char buffer[100];

    // count goes in as the number of bytes wanted and comes back as the number read, so it is set
    // again before each call.
    uint32_t count = 100;
    EXPECT_TRUE(ReadAt(file, buffer, 0, &count));
    EXPECT_EQ(count, 40u);  // a short read at the end of the file succeeds
    EXPECT_EQ(std::string(buffer, 40), forty);

    count = 10;
    // A read that starts exactly at the end returns true with count 0. Callers that loop until
    // failure would not stop here; they have to look at count or at the end-of-file code.
    EXPECT_TRUE(ReadAt(file, buffer, 40, &count));  // exactly at the end
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LastCode(), kErrorEndOfFile);
    EXPECT_EQ(Testing::LastMessage(), "Win32 Read - End of File - " + path);
    count = 10;
    // One step further, past the end, the same empty result is a failure with the read code. 38 in
    // the message is the Win32 number for reaching the end of a file.
    EXPECT_FALSE(ReadAt(file, buffer, 50, &count));  // beyond it
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LastCode(), kErrorRead);
    EXPECT_EQ(Testing::LastMessage(), "Win32 Read (38) - " + path + " 10 0");
    // The exact form does not accept a short read: from offset 10 only 30 of the 40 bytes are
    // left, so 100 fails and 30 succeeds.
    EXPECT_FALSE(ReadAtExact(file, buffer, 10, 100));
    EXPECT_TRUE(ReadAtExact(file, buffer, 10, 30));

    // A write far out leaves a zero gap; count 0 succeeds without a call.
    EXPECT_TRUE(WriteAtBytes(file, "end", 100, 3));
    // The write covers offsets 100 to 102, which makes the size 103 and leaves 40 to 99 as the
    // gap.
    EXPECT_EQ(GetInfo(file)->size, 103u);
    count = 0;
    EXPECT_TRUE(WriteAt(file, "zzz", 0, &count));
    count = 3;
    // Offsets 60 to 62 lie inside the gap, which must read as zero bytes.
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
    // Two bytes written and three read from position 0 give 5.
    EXPECT_EQ(PositionOf(file), 5u);
    EXPECT_TRUE(Flush(file));
    Close(file);
    EXPECT_EQ(Read(path).substr(0, 3), "abx");

    // Writes to a file opened for reading only fail with the write code.
    file = OpenOk(path, kOpenRead | kOpenExisting);
    EXPECT_FALSE(WriteAtBytes(file, "q", 0, 1));
    EXPECT_EQ(LastCode(), kErrorWrite);
    Close(file);
}

TEST_F(Win32LayerTest, AppendPositionsAtTheEndButPositionedWritesStayPut) {
    const std::string path = Put("append", "0123456789");
    FileRecord* file = OpenOk(path, kOpenAppend | kOpenRead | kOpenWrite | kOpenExisting);
    // Append only places the position at the end when the file is opened; it is not a rule for
    // every later write.
    EXPECT_EQ(PositionOf(file), 10u);
    // This has to land at offset 0. A descriptor opened with O_APPEND would not do, because on
    // Linux a positioned write on one goes to the end whatever its offset.
    EXPECT_TRUE(WriteAtBytes(file, "AB", 0, 2));
    EXPECT_TRUE(Write(file, "++", 2));
    Close(file);
    // AB replaced 01 in place, and the write at the current position followed the ten old bytes.
    EXPECT_EQ(Read(path), "AB23456789++");
}

TEST_F(Win32LayerTest, PositionsAndSizes) {
    const std::string path = Put("sized", "0123456789");
    FileRecord* file = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);
    EXPECT_TRUE(SetPosition(file, kOriginBegin, 4));
    // A relative move adds to the position: 4 plus 2 is 6. From the end, 10 minus 1 gives 9.
    EXPECT_TRUE(SetPosition(file, kOriginCurrent, 2));
    EXPECT_EQ(PositionOf(file), 6u);
    EXPECT_TRUE(SetPosition(file, kOriginEnd, -1));
    EXPECT_EQ(PositionOf(file), 9u);
    // A move to before the start is refused and the position stays at 9, which the check after
    // SetSize relies on.
    EXPECT_FALSE(SetPosition(file, kOriginBegin, -5));
    EXPECT_EQ(LastCode(), kErrorInvalid);

    EXPECT_EQ(GetInfo(file)->size, 10u);
    // Cutting the file to 4 bytes leaves the position at 9, now beyond the end.
    EXPECT_TRUE(SetSize(file, 4));  // the position is kept
    EXPECT_EQ(PositionOf(file), 9u);
    EXPECT_EQ(GetInfo(file)->size, 4u);
    EXPECT_TRUE(SetSize(file, 1 << 20));
    FileInfo info{};
    EXPECT_TRUE(CopyInfo(file, &info));
    EXPECT_EQ(info.size, 1u << 20);
    // Information taken from an open record carries its name, unlike a lookup by path, which
    // leaves name null.
    EXPECT_STREQ(info.name, path.c_str());
    EXPECT_EQ(info.kind, kPathFile);
    EXPECT_EQ(info.regular, 1);
    // Set size with another origin.
    OpParams r = Req(kSlotSetSize);
    r.file = file;
    r.origin = kOriginEnd;
    // offset is unsigned, so a negative distance travels as its two's complement value. From the
    // end of the 1048576-byte file it gives 1047552.
    r.offset = static_cast<uint64_t>(-int64_t{1024});
    EXPECT_TRUE(RunLocal(r));
    EXPECT_EQ(GetInfo(file)->size, (1u << 20) - 1024);
    Close(file);
}

TEST_F(Win32LayerTest, CachedInformationIsReReadOnlyForSharedWriting) {
    const std::string path = Put("cached", "12345");
    FileRecord* cached = OpenOk(path, kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting);
    // Only the flag in the record changes here. GetInfo decides by that flag whether the size can
    // have changed and must be read again.
    cached->mode &= ~kOpenShareWrite;  // as if opened without share-writing
    FileRecord* live = OpenOk(path, kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting);
    Put("cached", "1234567890");  // changed behind both records' backs
    // The stale 5 is the expected answer: the record without share-writing trusts what it holds,
    // while the other one asks the system and sees 10.
    EXPECT_EQ(GetInfo(cached)->size, 5u);
    EXPECT_EQ(GetInfo(live)->size, 10u);
    // An upper layer that owns the size keeps it.
    const char mark = 1;
    // A non-null extension is what counts here; the pointed-to byte has no meaning of its own.
    live->extension = const_cast<char*>(&mark);
    // 77 matches neither the old size nor the real one, so getting it back proves that the size
    // was not read again.
    live->info.size = 77;
    EXPECT_EQ(GetInfo(live)->size, 77u);
    // The pointer leads to a local variable and is taken out before Close sees the record.
    live->extension = nullptr;
    Close(cached);
    Close(live);
}

TEST_F(Win32LayerTest, PathInformationAttributesAndTimes) {
    const std::string path = Put("info", "hello");
    FileInfo info{};
    ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.size, 5u);
    // A lookup by path has no record whose name it could point to, so name stays null.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.attributes, kAttributeRegular);
    EXPECT_GT(info.lastWriteTime, 0);
    ASSERT_TRUE(GetPathInfo(dir_.c_str(), &info));
    EXPECT_EQ(info.kind, kPathDirectory);
    // The comparison is exact: a folder carries the directory attribute alone, without the regular
    // one.
    EXPECT_EQ(info.attributes, kAttributeDirectory);
    EXPECT_EQ(info.regular, 0);
    ASSERT_TRUE(GetPathInfo(Put(".hidden", "").c_str(), &info));
    // A leading dot in the name is what makes a file hidden, and the bit is added to the regular
    // one.
    EXPECT_EQ(info.attributes, kAttributeRegular | kAttributeHidden);
    EXPECT_FALSE(GetPathInfo(Path("missing").c_str(), &info));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_EQ(LastSystemError(), platform::kErrorFileNotFound);

    // Read-only on and off; the read-only test slot agrees.
    OpParams set = Req(kSlotSetInformation);
    set.path = path.c_str();
    // info is a pointer; aiming it at the request's own embeddedInfo saves a separate structure,
    // and the request must not be copied while it points there.
    set.info = &set.embeddedInfo;
    set.info->attributes = kAttributeRegular | kAttributeReadOnly;
    set.setFlags = kSetAttributes;
    EXPECT_TRUE(RunLocal(set));
    OpParams readOnly = Req(kSlotIsReadOnly);
    readOnly.path = path.c_str();
    EXPECT_TRUE(RunLocal(readOnly));
    EXPECT_TRUE(SetNormalAttributes(path.c_str()));
    // False is both "not read-only" and "lookup failed" for this slot. The next lookup succeeds,
    // so the file is there and really writable again.
    EXPECT_FALSE(RunLocal(readOnly));
    EXPECT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.attributes, kAttributeRegular);

    // The last-write time, by path and by open file (kept in 100 ns units).
    const int64_t when = 12345678900;  // 2000-01-01 plus 12.3 s
    OpParams times = Req(kSlotSetInformation);
    times.path = path.c_str();
    times.info = &times.embeddedInfo;
    times.info->lastWriteTime = when;
    times.setFlags = kSetLastWriteTime;
    EXPECT_TRUE(RunLocal(times));
    EXPECT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.lastWriteTime, when);
    FileRecord* file = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);
    // Path and record are two ways of naming the target; the path is cleared so that the record is
    // used.
    times.path = nullptr;
    times.file = file;
    // A different time from the one set by path, so this step cannot pass on the earlier result.
    times.info->lastWriteTime = when + 1000000000;
    times.setFlags = kSetLastWriteTime | kSetAttributes;
    times.info->attributes = kAttributeRegular;
    EXPECT_TRUE(RunLocal(times));
    // The record's own copy is updated as part of the call, without waiting for a GetInfo.
    EXPECT_EQ(file->info.lastWriteTime, when + 1000000000);
    Close(file);
    // A fresh lookup after the close reads the disk, and also shows that closing did not stamp a
    // new time.
    EXPECT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.lastWriteTime, when + 1000000000);
}

TEST_F(Win32LayerTest, MoveNeverReplacesAndDeleteReportsWhy) {
    const std::string a = Put("a", "A"), b = Put("b", "B");
    OpParams move = Req(kSlotMove);
    move.path = a.c_str();
    move.secondPath = b.c_str();
    // A plain POSIX rename would replace b without a word; the slot has to refuse and leave both
    // files as they were.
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
    // A cut path would name the existing file and delete it. The read below shows that it still
    // holds its content.
    EXPECT_FALSE(Delete(longPath.c_str()));
    EXPECT_EQ(LastSystemError(), platform::kErrorFilenameExcedRange);
    EXPECT_EQ(Read(longPath.substr(0, 1023)), "kept");
}

// Copy is driven through the public read and write, so a layer on top can
// make the source shrink while it is copied.
bool g_shrinkArmed = false;
// Holds the byte count of each read that passes the layer, in order; a test clears it before
// counting.
std::vector<uint32_t> g_chunks;
bool ShrinkingReadAt(Stack& cursor, OpParams& r) {
    // The request goes down first, so r.count then holds the bytes really read.
    const bool ok = Stack::Dispatch(cursor.Below(), r);
    g_chunks.push_back(r.count);
    if (g_shrinkArmed) {
        // Disarmed at once, so a single read triggers the cut. The file is shortened to the end of
        // the chunk just read, and the next read finds nothing left.
        g_shrinkArmed = false;
        EXPECT_EQ(::truncate(r.file->name, static_cast<off_t>(r.offset + r.count)), 0);
    }
    return ok;
}
constexpr LayerOps MakeShrinkingTable() {
    // Only the positioned read gets a function; the remaining slots stay null in this table.
    LayerOps table{};
    table.slots[kSlotReadAt] = &ShrinkingReadAt;
    return table;
}
// Pushing and removing name this same object, which has static lifetime and so outlives every use
// on the global stack.
constexpr LayerOps kShrinkingOps = MakeShrinkingTable();

TEST_F(Win32LayerTest, CopyInChunks) {
    std::string big(25 * 1024 * 1024, '\0');
    // Varied content, so a target that merely has the right size and is filled with zeros does not
    // pass as a copy.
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
    // 25 MiB in steps of at most 10 MiB: two full chunks and the rest, with no extra read to find
    // the end.
    EXPECT_EQ(g_chunks, (std::vector<uint32_t>{10 * mib, 10 * mib, 5 * mib}));
    EXPECT_TRUE(Stack::RemoveGlobalLayer(kShrinkingOps));
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print 25 MiB of data.
    EXPECT_TRUE(Read(target) == big);

    // An existing target without overwrite: refused and left alone.
    const std::string existing = Put("existing", "keep me");
    copy.secondPath = existing.c_str();
    EXPECT_FALSE(RunLocal(copy));
    EXPECT_EQ(LastCode(), kErrorOpen);
    EXPECT_EQ(Read(existing), "keep me");
    copy.overwrite = 1;
    EXPECT_TRUE(RunLocal(copy));
    // The eight old bytes are gone and the size is that of the source, so overwriting also
    // replaced the length.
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
    // A source that cannot be opened has a code of its own, different from the open code reported
    // for a refused target.
    EXPECT_EQ(LastCode(), kErrorCopySource);

    // A copy onto its own source is refused by the share modes, not truncated.
    copy.path = source.c_str();
    copy.secondPath = source.c_str();
    // overwrite is still on from above, so the existing-target check does not help here; the hold
    // on the source must refuse the target before it is truncated.
    EXPECT_FALSE(RunLocal(copy));
    EXPECT_EQ(fs::file_size(source), big.size());

    // The source shrinks after the first chunk: the copy ends with an error
    // and the partial target is removed.
    Stack::PushGlobalLayer(kShrinkingOps);
    // The first read returns 10 MiB and the source is then cut to that size. The second read
    // starts exactly at the new end, where a read alone reports success with 0 bytes, so copy has
    // to treat it as an error itself.
    g_shrinkArmed = true;
    const std::string shrunk = Path("shrunk-copy");
    copy.secondPath = shrunk.c_str();
    copy.overwrite = 0;
    EXPECT_FALSE(RunLocal(copy));
    EXPECT_EQ(LastCode(), kErrorRead);
    EXPECT_FALSE(fs::exists(shrunk));
    // The global stack outlives this test; a layer left on it would go on serving the reads of
    // later tests.
    EXPECT_TRUE(Stack::RemoveGlobalLayer(kShrinkingOps));
}

TEST_F(Win32LayerTest, CreateDirectory) {
    fs::create_directories(Path("a"));
    // Only a exists, so a/b is made first and a/b/c last.
    EXPECT_TRUE(CreateDirectory(Path("a/b/c").c_str(), false));
    EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
    EXPECT_TRUE(CreateDirectory(Path("a/b/c/").c_str(), false));  // already there

    Put("a/file", "x");
    EXPECT_FALSE(CreateDirectory(Path("a/file/c").c_str(), false));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    // The parent is an ordinary folder, so the walk finds nothing wrong and the refusal comes from
    // making the last component.
    EXPECT_FALSE(CreateDirectory(Path("a/file").c_str(), false));  // a file is no directory
    EXPECT_FALSE(CreateDirectory(nullptr, false));

    // Without the recursive byte only the last component is made.
    OpParams one = Req(kSlotCreateDirectory);
    const std::string deep = Path("x/y");
    one.path = deep.c_str();
    // x is missing and is not made on the way, so the system's "no such entry" is reported as a
    // missing path.
    EXPECT_FALSE(RunLocal(one));
    EXPECT_EQ(LastSystemError(), platform::kErrorPathNotFound);

    // With the access list every new folder is private to its owner.
    EXPECT_TRUE(CreateDirectory(Path("p/q").c_str(), true));
    // Both folders are checked because the restriction has to reach every folder made on the way,
    // not just the last.
    for (const char* name : {"p", "p/q"}) {
        struct stat st;
        ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    }

    // Made by an elevated process for the user who started it: that user owns them.
    if (::geteuid() == 0) {
        ::setenv("SUDO_UID", "65534", 1);
        ::setenv("SUDO_GID", "65534", 1);
        // Ownership follows the two variables, but only for folders this call really makes. The
        // outcome is stored so that the environment is restored before the checks.
        const bool made = CreateDirectory(Path("p/given/to").c_str(), true);
        ::unsetenv("SUDO_UID");
        ::unsetenv("SUDO_GID");
        EXPECT_TRUE(made);
        for (const char* name : {"p/given", "p/given/to"}) {
            struct stat st;
            ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u) << name;
            // Giving the folder away must not widen its mode.
            EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
        }
        struct stat parent;
        ASSERT_EQ(::stat(Path("p").c_str(), &parent), 0);
        EXPECT_EQ(parent.st_uid, 0u);  // an existing folder is left alone
    }

    // A relative path from the working folder.
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    EXPECT_TRUE(CreateDirectory("r1/r2", false));
    // The working directory is put back before the final check, which uses a path from the
    // fixture's folder.
    fs::current_path(before);
    EXPECT_TRUE(fs::is_directory(Path("r1/r2")));
}

// A walk up that reaches the root without finding an existing folder on the
// way: every folder below the root is made. Runs in a child whose root is
// the test's folder, so nothing outside it is touched.
TEST_F(Win32LayerTest, CreateDirectoryFromTheRoot) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // chdir has to follow chroot, or the working directory would stay outside the new root. 99
        // lies above the sum of the failure bits, 7.
        if (::chroot(dir_.c_str()) != 0 || ::chdir("/") != 0) ::_exit(99);
        int failures = 0;
        if (!CreateDirectory("/top/mid/leaf", false)) failures |= 1;
        struct stat st;
        if (::stat("/top/mid/leaf", &st) != 0 || !S_ISDIR(st.st_mode)) failures |= 2;
        if (!CreateDirectory("/single", false) || ::stat("/single", &st) != 0) failures |= 4;
        ::_exit(failures);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Without the right to change the root nothing was tested, so the test is skipped and not
    // counted as passed.
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "cannot change the root (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Win32LayerTest, RemoveDirectory) {
    fs::create_directories(Path("tree/sub/deeper"));
    Put("tree/f1", "1");
    Put("tree/sub/f2", "2");
    Put("tree/sub/deeper/f3", "3");
    fs::create_directories(Path("outside"));
    Put("outside/precious", "p");
    fs::create_directory_symlink(Path("outside"), Path("tree/sub/link"));

    // The wrapper removes a single empty folder; clearing a whole tree needs the recursive byte,
    // set on the request below.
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
    // symlink_status looks at the link itself, where a plain exists would follow it to the folder
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("link-top"))));
    EXPECT_EQ(Read(Path("outside/precious")), "p");

    const std::string missing = Path("missing");
    all.path = missing.c_str();
    EXPECT_FALSE(RunLocal(all));
    // The folder still holds one file, so it is refused; once that file is gone the same folder
    // can be removed.
    EXPECT_TRUE(RemoveDirectory(Path("outside/").c_str()) == false);
    fs::remove(Path("outside/precious"));
    EXPECT_TRUE(RemoveDirectory(Path("outside").c_str()));
}

struct Seen {
    std::set<std::pair<std::string, bool>> entries;
    std::string directory;
    // Negative means no limit.
    int stopAfter = -1;
};
bool Collect(const DirectoryEntry* entry) {
    auto* seen = static_cast<Seen*>(entry->user);
    // Directory and name are copied into strings, since the texts belong to the listing and change
    // or vanish after the callback returns.
    seen->directory = entry->directory;
    seen->entries.insert({entry->name, entry->isDirectory != 0});
    // The entry is stored before the limit is tested, so a limit of 2 ends with two entries and
    // not one.
    return seen->stopAfter < 0 || static_cast<int>(seen->entries.size()) < seen->stopAfter;
}

TEST_F(Win32LayerTest, Enumerate) {
    fs::create_directories(Path("list/empty"));
    Seen seen;
    EXPECT_TRUE(EnumerateDirectory(Path("list/empty").c_str(), &seen, &Collect, false));
    // The entries "." and ".." are left out, so an empty folder never reaches the callback.
    EXPECT_TRUE(seen.entries.empty());

    Put("list/one", "1");
    Put("list/two", "2");
    fs::create_directory_symlink(Path("list/empty"), Path("list/link"));
    EXPECT_TRUE(EnumerateDirectory(Path("list").c_str(), &seen, &Collect, false));
    const std::set<std::pair<std::string, bool>> expected{
        {"empty", true}, {"one", false}, {"two", false}, {"link", false}};
    EXPECT_EQ(seen.entries, expected);
    // The folder text gets its closing separator even though the caller gave none. The later call
    // with one gives the same text, not a doubled separator.
    EXPECT_EQ(seen.directory, Path("list/"));

    Seen stopping;
    stopping.stopAfter = 2;
    // Stopping early returns false just like an error does, so the collected entries have to tell
    // the two apart.
    EXPECT_FALSE(EnumerateDirectory(Path("list/").c_str(), &stopping, &Collect, false));
    EXPECT_EQ(stopping.entries.size(), 2u);
    EXPECT_EQ(stopping.directory, Path("list/"));

    EXPECT_FALSE(EnumerateDirectory(Path("missing").c_str(), &seen, &Collect, false));
    EXPECT_EQ(LastCode(), kErrorInvalid);
}

TEST_F(Win32LayerTest, FreeSpaceAndVolume) {
    // Only the part through the last separator is measured, so the file x need not exist.
    EXPECT_GT(GetFreeSpace(Path("x").c_str()), 0u);
    // A folder that does not exist yet is measured on its nearest ancestor.
    EXPECT_GT(GetFreeSpace(Path("not/yet/there/file").c_str()), 0u);
    // Free space has no separate error result: 0 with the invalid code is the failure.
    EXPECT_EQ(GetFreeSpace(""), 0u);
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_EQ(GetFreeSpace(nullptr), 0u);

    OpParams volume = Req(kSlotVolumeInformation);
    volume.path = dir_.c_str();
    EXPECT_TRUE(RunLocal(volume));
    // Holds only where the volume of the fixture's folder supports sparse files.
    EXPECT_EQ(volume.sparseSupported, 1);
    const std::string missing = Path("missing");
    volume.path = missing.c_str();
    EXPECT_FALSE(RunLocal(volume));
}

TEST_F(Win32LayerTest, PathText) {
    // Missing closing separators are counted as if present: //srv has 5 characters and gives 6,
    // //srv/share has 11 and gives 12, equal to the root of //srv/share/x.
    const std::pair<const char*, uint64_t> roots[] = {
        {"", 0},
        {"C:", 2},
        {"C:/x", 3},
        {"C:\\x", 3},
        {"relative/x", 0},
        {"/x", 1},
        {"\\x", 1},
        {"//srv/share/x", 12},
        {"//server/share/", 15},
        {"\\\\srv\\share\\x", 12},
        {"//srv", 6},
        {"//srv/share", 12},
    };
    for (const auto& [path, length] : roots) EXPECT_EQ(GetRootLength(path), length) << path;

    const std::pair<const char*, bool> absolute[] = {
        {"C:\\", false}, {"C:\\x", true}, {"c:/x", true}, {"C:x", false}, {"\\\\srv", true},
        {"//", false},   {"/x", true},    {"/", true},    {"x/y", false}, {"", false},
    };
    for (const auto& [path, expected] : absolute) EXPECT_EQ(IsAbsolutePath(path), expected) << path;
    EXPECT_FALSE(IsAbsolutePath(nullptr));

    char out[256];
    // The parts grow to a, b, then ".." removes b and c follows.
    EXPECT_TRUE(MakeAbsolutePath("/a/./b/../c", out, sizeof(out)));
    EXPECT_STREQ(out, "/a/c");
    EXPECT_TRUE(MakeAbsolutePath("\\a\\b\\", out, sizeof(out)));
    EXPECT_STREQ(out, "/a/b/");
    // ".." with nothing left to remove is dropped, and an empty result becomes the root.
    EXPECT_TRUE(MakeAbsolutePath("/..", out, sizeof(out)));
    EXPECT_STREQ(out, "/");
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    EXPECT_TRUE(MakeAbsolutePath("sub/x/", out, sizeof(out)));
    EXPECT_EQ(std::string(out), fs::current_path().string() + "/sub/x/");
    // An empty path (on the heap, so that a read before it is seen) is the
    // working directory.
    const std::unique_ptr<char[]> empty(new char[1]{'\0'});
    EXPECT_TRUE(MakeAbsolutePath(empty.get(), out, sizeof(out)));
    // The result has no trailing separator, because only a separator at the end of the given path
    // adds one.
    EXPECT_EQ(std::string(out), fs::current_path().string());
    fs::current_path(before);
    EXPECT_FALSE(MakeAbsolutePath("/a/very/long/path", out, 5));  // never cut
    EXPECT_STREQ(out, "");
}

TEST_F(Win32LayerTest, WorkingDirectory) {
    const fs::path before = fs::current_path();
    OpParams set = Req(kSlotSetWorkingDirectory);
    set.path = dir_.c_str();
    EXPECT_TRUE(RunLocal(set));
    char out[1024] = "junk";
    EXPECT_TRUE(GetWorkingDirectory(out, sizeof(out)));
    // getcwd returns a path with links resolved, so it is compared with the canonical form of the
    // folder.
    EXPECT_EQ(fs::path(out), fs::canonical(dir_));
    char tiny[4] = "abc";
    EXPECT_FALSE(GetWorkingDirectory(tiny, sizeof(tiny)));
    EXPECT_STREQ(tiny, "");
    EXPECT_FALSE(GetWorkingDirectory(out, 0));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    set.path = nullptr;
    EXPECT_FALSE(RunLocal(set));
    fs::current_path(before);
}

TEST_F(Win32LayerTest, SparseFilesAndZeroRanges) {
    const uint32_t mib = 1 << 20;
    const std::string data(3 * mib, 'd');
    const std::string path = Put("sparse", data);
    FileRecord* file = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);

    OpParams zero = Req(kSlotZeroRange);
    zero.file = file;
    zero.offset = mib;
    zero.length = mib;
    // Zeroing a range is allowed only on a record that was marked sparse first.
    EXPECT_FALSE(RunLocal(zero));  // not marked sparse yet
    EXPECT_EQ(LastCode(), kErrorInvalid);

    EXPECT_TRUE(SetSparse(file, false));
    EXPECT_EQ(Read(path), data);  // marking alone keeps the data
    const uint64_t allocatedBefore = GetInfo(file)->allocatedSize;
    EXPECT_TRUE(RunLocal(zero));
    const std::string after = Read(path);
    EXPECT_EQ(after.size(), data.size());
    EXPECT_EQ(after.substr(0, mib), data.substr(0, mib));
    EXPECT_EQ(after.substr(mib, mib), std::string(mib, '\0'));
    EXPECT_EQ(after.substr(2 * mib), data.substr(2 * mib));
    // The size stayed the same, so less allocated space means that the middle megabyte became a
    // hole and was not just overwritten with zeros.
    EXPECT_LT(GetInfo(file)->allocatedSize, allocatedBefore);

    EXPECT_TRUE(SetSparse(file, true));  // zero the whole content
    EXPECT_EQ(Read(path), std::string(data.size(), '\0'));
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
    // The write access is added to the old mode, while write-through, which the reopen did not ask
    // for, is dropped.
    EXPECT_EQ(file->mode, kOpenRead | kOpenWrite | kOpenShareRead | kOpenExisting);
    EXPECT_TRUE(WriteAtBytes(file, "X", 0, 1));

    // The name is gone: the reopen fails and the old descriptor still works.
    fs::remove(path);
    const int before = file->handle;
    EXPECT_FALSE(RunLocal(reopen));
    EXPECT_EQ(LastCode(), kErrorOpen);
    // The new descriptor has to be obtained before the old one is given up; in the other order a
    // failed open would leave the record without a file.
    EXPECT_EQ(file->handle, before);
    char buffer[3];
    EXPECT_TRUE(ReadAtExact(file, buffer, 0, 3));
    EXPECT_EQ(std::string(buffer, 3), "Xbc");

    // A reopen that keeps no sharing is not refused by the record's own lock.
    Put("exclusive", "e");
    FileRecord* alone = OpenOk(Path("exclusive"), kOpenRead | kOpenExisting);
    reopen.file = alone;
    EXPECT_TRUE(RunLocal(reopen));
    FileRecord* other = nullptr;
    // The file must still be held exclusively after the reopen, so another reader is refused
    // although it offers to share.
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
    // A refused read also sets count to zero, so a caller that looks only at count does not take 4
    // stale bytes for data.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_FALSE(WriteAtBytes(nullptr, buffer, 0, 4));
    EXPECT_FALSE(SetSize(nullptr, 1));
    EXPECT_FALSE(SetSparse(nullptr, false));

    OpParams reserved = Req(kSlotReserved);
    EXPECT_FALSE(RunLocal(reserved));
    EXPECT_EQ(LastCode(), kErrorUnsupported);
    OpParams shutdown = Req(kSlotShutdown);
    // Shutdown has nothing to work on here and still reports success, unlike the reserved slot.
    EXPECT_TRUE(RunLocal(shutdown));
    OpParams info = Req(kSlotInformation);
    EXPECT_FALSE(RunLocal(info));  // neither path nor file
    EXPECT_EQ(LastCode(), kErrorInvalid);
}

// Root passes every permission check, so these run as an unprivileged user
// in a child process.
TEST_F(Win32LayerTest, AccessDeniedAsAnUnprivilegedUser) {
    // The files and modes are prepared before the fork, because the child no longer has the rights
    // to do it.
    const std::string secret = Put("secret", "s");
    ::chmod(secret.c_str(), 0600);
    fs::create_directories(Path("closed"));
    ::chmod(Path("closed").c_str(), 0755);
    ::chmod(dir_.c_str(), 0755);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Giving up root cannot be undone by the test, so it happens in the child only. 99 cannot
        // be a sum of the failure bits, which reach 31.
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(99);
        if (::geteuid() == 0) ::_exit(99);
        int failures = 0;
        FileRecord* file = nullptr;
        if (Open(secret.c_str(), kOpenRead | kOpenExisting, &file)) failures |= 1;
        // Checked right after the open, before the next refused call overwrites the code.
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
    ASSERT_TRUE(WIFEXITED(status));
    // The skip has to come before the check for 0, which would otherwise report 99 as a failure.
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace Korvalen::File
