#pragma once

#include <cstdint>

// The zc library's file: an open descriptor (-1 when closed). Paths are UTF-8;
// results are Win32 error codes (0 = success). Every file is opened sharing
// read, write and delete with its other users. Nothing here logs.
class zcFile {
public:
    // Open modes: access and disposition.
    enum Mode : uint32_t {
        kWriteOpenAlways = 0,
        kReadWriteOpenAlways = 1,
        kReadOpenExisting = 2,
        kReadWriteOpenExisting = 3,
        kWriteCreateAlways = 4,      // truncates
        kReadWriteCreateAlways = 5,  // truncates
        kWriteOpenAlwaysAtEnd = 6,   // file pointer moved to the end
        kReadWriteOpenAlwaysAtEnd = 7,
        kAppendOpenAlways = 8,  // every write goes to the end
    };
    // Open flags.
    enum Flags : uint32_t {
        kNoBuffering = 2,     // bypasses the page cache where the file system can
        kRandomAccess = 4,    // access-pattern hint
        kSequentialScan = 8,  // access-pattern hint, ignored together with kRandomAccess
        kPrivate = 16,        // a file this open creates is readable and writable by its owner only
    };

    zcFile() = default;
    zcFile(zcFile&& other) noexcept : handle(other.handle) { other.handle = -1; }
    zcFile& operator=(zcFile&& other) noexcept;
    zcFile(const zcFile&) = delete;
    zcFile& operator=(const zcFile&) = delete;
    ~zcFile() { Close(); }

    // Mode above 8: 87 and the file is untouched. Otherwise the descriptor is
    // stored (also -1 on failure) and 0 or the error answered.
    static int32_t Open(zcFile* file, const char* path, uint32_t mode, uint32_t flags);
    void Close();
    bool IsOpen() const { return handle >= 0; }

    uint64_t GetSize() const;  // 0 when it cannot be read
    uint64_t Tell() const;     // 0 when it cannot be read
    // Truncates, or grows the file with zeros written in pieces of 4096 bytes;
    // the file pointer stays where it was.
    int32_t SetSize(uint64_t size);

    // Reads at the current position; the end of data is success with what was read.
    int32_t Read(void* buffer, uint32_t length, uint32_t* read);
    // Reads at an offset; past the end is success with what was read.
    int32_t ReadAt(void* buffer, uint32_t length, uint64_t offset, uint32_t* read);
    // Writes at an offset (files of mode 8 always write at the end).
    int32_t WriteAt(const void* buffer, uint32_t length, uint64_t offset, uint32_t* written);
    // One piece of a gathered write.
    struct Piece {
        const void* data;
        uint32_t length;
    };
    // Writes the pieces one after another from an offset with one call where
    // the system takes them all (as WriteAt, which mode 8 also follows);
    // `written` counts the bytes of all pieces written.
    int32_t WriteGatherAt(const Piece* pieces, uint32_t count, uint64_t offset, uint32_t* written);
    int32_t Flush();

    int handle = -1;
};
