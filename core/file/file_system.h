#pragma once

#include <atomic>
#include <cstdint>

// Korvalen::File: the core library's file-system interface. Every call
// becomes one request (OpParams) that is handed down a stack of layers; each
// layer is a table of 32 operation slots, and the first layer from the top that
// fills the slot of the request's operation handles it. The bottom of every
// real stack is the base layer (win32_layer.h) over a terminal layer; the
// streaming storage may push its own layer on top. Paths are UTF-8. Results
// are booleans (or values) and the cause of a failure is left in the calling
// thread's error state (Korvalen::Debug); nothing here logs or throws.
namespace Korvalen::File {

// Open-mode bits.
enum OpenMode : uint32_t {
    kOpenRead = 0x1,
    kOpenWrite = 0x2,
    kOpenShareRead = 0x4,
    kOpenShareWrite = 0x8,  // also: the cached information of the file is never trusted
    kOpenWriteThrough = 0x40,
    kOpenTemporary = 0x80,
    kOpenCreateAlwaysOther = 0x100,  // same meaning as kOpenCreateAlways
    kOpenAppend = 0x200,             // positioned at the end after opening
    kOpenCreateAlways = 0x400,       // create, or truncate an existing file
    kOpenCreateNew = 0x800,          // fails when the file exists; wins over create always
    kOpenExisting = 0x1000,          // fails when the file is missing
    // None of 0x100, 0x400, 0x800, 0x1000: open always (create when missing).
    kOpenPreallocateFast = 0x2000,
    kOpenPreallocateSlow = 0x4000,
    kOpenStreaming = 0x8000,  // read only by the streaming layer
};

enum PathKind : uint32_t {
    kPathMissing = 0,
    kPathFile = 1,
    kPathDirectory = 2,
};

// Library attribute bits of FileInfo::attributes.
enum Attribute : uint32_t {
    kAttributeReadOnly = 1,
    kAttributeHidden = 2,
    kAttributeSystem = 4,
    kAttributeArchive = 8,
    kAttributeTemporary = 16,
    kAttributeRegular = 32,
    kAttributeDirectory = 64,
};

// Error codes left in the thread's error state by the file layers.
enum ErrorCode : int32_t {
    kErrorCopySource = 2,  // copy: opening the source failed
    kErrorOpen = 4,        // open or reopen failed; copy: opening the target failed
    kErrorRead = 5,        // read failed
    kErrorWrite = 6,       // write failed
    kErrorEndOfFile =
        7,  // end of file reached (the read still succeeds); fast reservation step failed
    kErrorInvalid = 8,      // invalid argument or handle, or a system call failed
    kErrorUnsupported = 9,  // operation not supported; slow reservation failed
    kErrorDiskFull = 11,    // disk full
};

// Description of a file; callers copy it as a whole. Times are
// Korvalen::Time values (nanoseconds since 2000-01-01 UTC).
struct FileInfo {
    const char* name;
    uint64_t size;
    uint64_t allocatedSize;
    uint32_t attributes;
    int64_t creationTime;
    int64_t lastWriteTime;
    int64_t lastAccessTime;
    uint32_t kind;    // PathKind
    uint8_t regular;  // the attribute bit 32 again
};
static_assert(sizeof(FileInfo) == 64, "FileInfo is copied as 64 bytes");

// An open file. Made by the base layer's open with the name stored right
// behind it, freed by close; callers treat it as opaque.
struct FileRecord {
    int handle;  // file descriptor, -1 when none
    uint32_t mode;
    uint8_t infoValid;
    uint8_t sparse;  // marked sparse by make-sparse
    FileInfo info;
    // For upper layers; while it points at a non-zero value the base layer
    // leaves the cached size alone.
    void* extension;
    const char* name;

    // Re-reads the cached information unless it is valid and the file is not
    // shared for writing.
    void RefreshInfo();
};

// Reservation of disk space for a file (see preallocation.h).
struct PreallocationRequest;

// Status values written into PreallocationRequest::status.
enum PreallocationStatus : uint32_t {
    kPreallocationRequested = 1,
    kPreallocationFastFailed = 2,
    kPreallocationSlowDone = 3,  // zeros written, or the file was already large enough
    kPreallocationFastDone = 4,
    kPreallocationCancelled = 5,
};

// One entry of a directory walk.
struct DirectoryEntry {
    const char* directory;  // the listed directory, ending with a separator
    const char* name;
    void* user;
    uint8_t isDirectory;  // a real directory; a symbolic link never counts as one
};
// Answers whether the walk goes on.
using EnumerateCallback = bool (*)(const DirectoryEntry* entry);

// Slot numbers; the operation code of a request is 4 x slot.
enum Slot : uint32_t {
    kSlotVolumeInformation = 0,
    kSlotSetWorkingDirectory = 1,
    kSlotClose = 2,
    kSlotReserved = 3,
    kSlotGetWorkingDirectory = 4,
    kSlotEnumerate = 5,
    kSlotPathKind = 6,
    kSlotFlush = 7,
    kSlotInformation = 8,
    kSlotFreeSpace = 9,
    kSlotPosition = 10,
    kSlotRootLength = 11,
    kSlotIsAbsolute = 12,
    kSlotIsReadOnly = 13,
    kSlotAbsolutePath = 14,
    kSlotCreateDirectory = 15,
    kSlotMove = 16,
    kSlotCopy = 17,
    kSlotOpen = 18,
    kSlotRead = 19,
    kSlotReadAt = 20,
    kSlotRemoveDirectory = 21,
    kSlotReopen = 22,
    kSlotSetSize = 23,
    kSlotSetInformation = 24,
    kSlotSetPosition = 25,
    kSlotSetSparse = 26,
    kSlotZeroRange = 27,
    kSlotDelete = 28,
    kSlotWrite = 29,
    kSlotWriteAt = 30,
    kSlotShutdown = 31,
    kSlotCount = 32,
};
constexpr uint32_t OperationCode(Slot slot) {
    return static_cast<uint32_t>(slot) * 4;
}

// Set flags of set-information requests.
enum SetFlag : uint32_t {
    kSetAttributes = 0x4,
    kSetLastWriteTime = 0x10,
};

// Origins of position and size requests.
enum Origin : uint32_t {
    kOriginBegin = 0,
    kOriginCurrent = 1,
    kOriginEnd = 2,
};

// One request, built on the caller's stack; every field is zero unless set.
struct OpParams {
    uint32_t operation;
    const char* path;
    const char* secondPath;
    FileRecord* file;
    FileInfo* info;
    FileInfo embeddedInfo;
    uint32_t setFlags;
    uint32_t mode;  // open mode; for enumeration, the recursion flag
    void* buffer;
    uint32_t count;
    uint64_t
        offset;  // offset, size or position; also the answer of position, root length, free space
    uint64_t length;
    uint32_t origin;
    char* textOutput;
    int32_t textOutputSize;
    uint8_t recursive;
    void* enumerateUser;
    EnumerateCallback enumerateCallback;
    PreallocationRequest* preallocation;
    uint8_t overwrite;
    uint8_t acl;
    uint8_t zeroFill;
    uint8_t sparseSupported;
};

class Stack;
struct LayerOps;

// One operation: (the stack cursor at the operation's own layer, the request).
using Operation = bool (*)(Stack& cursor, OpParams& request);

// A table of 32 operations; a null slot is not handled by the layer.
struct LayerOps {
    Operation slots[kSlotCount];
};

// One layer of a stack: process-wide, reference-counted.
class Layer {
public:
    // A layer with no next layer, a reference count of 0 and a copy of the
    // table's slots.
    explicit Layer(const LayerOps& table);
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Replaces the next layer, taking a reference on the new one and
    // releasing the old.
    void SetNext(Layer* below);
    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; at zero releases the layer below and frees this one.
    void Release();

    Layer* Next() const { return next_; }
    Operation Slot(uint32_t slot) const { return operations_[slot]; }
    const LayerOps* Source() const { return source_; }

private:
    ~Layer() = default;

    Layer* next_ = nullptr;
    Operation operations_[kSlotCount];
    const LayerOps* source_;
    std::atomic<int32_t> refCount_{0};
};

// A counted reference to the top layer of a stack.
class Stack {
public:
    Stack() = default;
    explicit Stack(Layer* top);  // takes a reference
    Stack(const Stack& other);
    Stack& operator=(const Stack& other);
    ~Stack();

    Layer* Top() const { return top_; }

    // A reference to the global stack, built lazily (a bootstrap layer until
    // the first operation).
    static void AcquireGlobal(Stack& out);
    // The global stack below any streaming layer, so that requests reach the
    // local disk directly.
    static void AcquireLocal(Stack& out);
    // The first layer at or below the top made from `table`, or null.
    Layer* FindLayer(const LayerOps& table) const;
    // Moves the reference to the layer below `layer`.
    void SetBelow(Layer* layer);
    // A new base layer on top of this stack's current top.
    void PushWin32Layer();
    // Puts a layer made from `table` on top of the global stack (the stack is
    // built first when it is still the bootstrap layer).
    static void PushGlobalLayer(const LayerOps& table);
    // Takes the top layer off the global stack when it is made from `table`;
    // answers whether it did.
    static bool RemoveGlobalLayer(const LayerOps& table);

    // Runs the request at the first layer from the top whose slot is set;
    // false when no layer handles it (no error code is set).
    static bool Dispatch(const Stack& stack, OpParams& request);
    // The stack that starts at the cursor layer's next layer: how an
    // operation passes a request on.
    Stack Below() const;

    bool Open(const char* path, uint32_t mode, FileRecord** file,
              PreallocationRequest* preallocation = nullptr) const;
    PathKind GetPathKind(const char* path) const;
    bool RemoveDirectory(const char* path) const;
    bool Delete(const char* path) const;
    bool EnumerateDirectory(const char* directory, void* user, EnumerateCallback callback,
                            bool recursive) const;

private:
    Layer* top_ = nullptr;
};

// The terminal layer's table: every slot answers false, shutdown answers true.
const LayerOps& TerminalLayerOps();

// The module's shutdown action: dispatches shutdown on the global stack, then
// drops the global stack.
void Shutdown();

// Public functions through the global stack.
bool Open(const char* path, uint32_t mode, FileRecord** file,
          PreallocationRequest* preallocation = nullptr);
bool Close(FileRecord* file);
// The count is set to 0 first and to the bytes read on success; a read that
// meets the end of the file succeeds with the bytes it got.
bool ReadAt(FileRecord* file, void* buffer, uint64_t offset, uint32_t* count);
// True only when all `count` bytes were read.
bool ReadAtExact(FileRecord* file, void* buffer, uint64_t offset, uint32_t count);
bool WriteAt(FileRecord* file, const void* buffer, uint64_t offset, uint32_t* count);
bool WriteAtBytes(FileRecord* file, const void* buffer, uint64_t offset, uint32_t count);
bool Write(FileRecord* file, const void* buffer, uint32_t count);
bool Flush(FileRecord* file);
bool SetSize(FileRecord* file, uint64_t size);
bool SetSparse(FileRecord* file, bool zeroFill);
bool SetPosition(FileRecord* file, uint32_t origin, int64_t offset);
// The file's cached information, or a static all-zero FileInfo on failure.
const FileInfo* GetInfo(FileRecord* file);
bool CopyInfo(FileRecord* file, FileInfo* out);
bool GetPathInfo(const char* path, FileInfo* out);
// kPathMissing for a null path or a failed dispatch.
PathKind GetPathKind(const char* path);
// Creates the directory and its missing parents; with `withAcl` the new
// directories are private to their owner.
bool CreateDirectory(const char* path, bool withAcl);
// Whether the directory part of the path exists afterwards (true for a path
// without a directory part).
bool CreateParentDirectories(const char* path);
// The directory must be empty.
bool RemoveDirectory(const char* path);
bool Delete(const char* path);
// Clears read-only (and hidden, system): only the regular-file bit stays.
bool SetNormalAttributes(const char* path);
// False when the directory cannot be listed or the callback stopped the walk.
bool EnumerateDirectory(const char* directory, void* user, EnumerateCallback callback,
                        bool recursive);
// Free bytes available to the caller on the volume of the path; 0 on failure.
uint64_t GetFreeSpace(const char* path);
// Length of the path's root prefix; 0 on failure.
uint64_t GetRootLength(const char* path);
// The output is emptied first.
bool GetWorkingDirectory(char* output, int32_t size);
bool IsAbsolutePath(const char* path);
bool MakeAbsolutePath(const char* path, char* output, int32_t size);

}  // namespace Korvalen::File
