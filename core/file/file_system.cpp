#include "core/file/file_system.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/file/file_errors.h"
#include "core/file/streaming_layer.h"
#include "core/file/win32_layer.h"
#include "core/module/module_registry.h"
#include "platform/errors.h"

namespace Korvalen::File {
namespace {

// Every slot of the bootstrap layer: builds the real stack on the first
// operation of the process.
bool BootstrapOp(Stack& cursor, OpParams& request);

constexpr LayerOps MakeUniformTable(Operation op) {
    LayerOps table{};
    for (auto& slot : table.slots) slot = op;
    return table;
}

constexpr LayerOps kBootstrapOps = MakeUniformTable(&BootstrapOp);

bool TerminalOp(Stack&, OpParams&) {
    return false;
}
bool TerminalShutdown(Stack&, OpParams&) {
    return true;
}

constexpr LayerOps MakeTerminalTable() {
    LayerOps table = MakeUniformTable(&TerminalOp);
    table.slots[kSlotShutdown] = &TerminalShutdown;
    return table;
}
constexpr LayerOps kTerminalOps = MakeTerminalTable();

// The process's global stack. The holder is created on first use; the mutex
// guards the top pointer, so that a second thread's first operation and the
// bootstrap's replacement of the top cannot race.
struct GlobalHolder {
    Stack stack;
};
std::mutex g_globalLock;
GlobalHolder* g_global = nullptr;

GlobalHolder& HolderLocked() {
    if (!g_global) {
        g_global = new GlobalHolder;
        Stack bootstrap(new Layer(kBootstrapOps));
        g_global->stack = bootstrap;
    }
    return *g_global;
}

// Replaces a bootstrap top layer by the base layer over a terminal layer.
GlobalHolder& BuiltHolderLocked() {
    GlobalHolder& holder = HolderLocked();
    if (holder.stack.Top()->Source() == &kBootstrapOps) {
        Stack fresh(new Layer(kTerminalOps));
        fresh.PushWin32Layer();
        holder.stack = fresh;
    }
    return holder;
}

bool BootstrapOp(Stack&, OpParams& request) {
    Stack installed;
    {
        std::lock_guard<std::mutex> lock(g_globalLock);
        installed = BuiltHolderLocked().stack;
    }
    return Stack::Dispatch(installed, request);
}

const FileInfo kEmptyInfo{};

// The file system is shut down at exit once nothing uses it any more, before
// the allocator and the thread-local storage it relies on.
Using::ModuleUse g_moduleUse("Korvalen::File", &Shutdown,
                             {"Korvalen::Memory", "Korvalen::ThreadLocalStorage"});

// A request for one slot, through the global stack.
struct Request : OpParams {
    explicit Request(Slot slot) : OpParams{} { operation = OperationCode(slot); }
    bool Run() {
        Stack global;
        Stack::AcquireGlobal(global);
        return Stack::Dispatch(global, *this);
    }
    bool RunOn(const Stack& stack) { return Stack::Dispatch(stack, *this); }
};

}  // namespace

// ---- Layer ----

Layer::Layer(const LayerOps& table) : source_(&table) {
    std::memcpy(operations_, table.slots, sizeof(operations_));
}

void Layer::SetNext(Layer* below) {
    if (below) below->AddRef();
    Layer* old = next_;
    next_ = below;
    if (old) old->Release();
}

void Layer::Release() {
    Layer* layer = this;
    // Iterative so that a deep stack does not recurse.
    while (layer && layer->refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Layer* below = layer->next_;
        delete layer;
        layer = below;
    }
}

// ---- Stack ----

Stack::Stack(Layer* top) : top_(top) {
    if (top_) top_->AddRef();
}

Stack::Stack(const Stack& other) : Stack(other.top_) {}

Stack& Stack::operator=(const Stack& other) {
    if (other.top_) other.top_->AddRef();
    Layer* old = top_;
    top_ = other.top_;
    if (old) old->Release();
    return *this;
}

Stack::~Stack() {
    if (top_) top_->Release();
}

void Stack::AcquireGlobal(Stack& out) {
    std::lock_guard<std::mutex> lock(g_globalLock);
    out = HolderLocked().stack;
}

void Stack::AcquireLocal(Stack& out) {
    AcquireGlobal(out);
    Layer* streaming = out.FindLayer(StreamingLayerOps());
    if (streaming && streaming->Next()) out.SetBelow(streaming);
}

Layer* Stack::FindLayer(const LayerOps& table) const {
    for (Layer* layer = top_; layer; layer = layer->Next())
        if (layer->Source() == &table) return layer;
    return nullptr;
}

void Stack::SetBelow(Layer* layer) {
    Stack below(layer ? layer->Next() : nullptr);
    *this = below;
}

void Stack::PushWin32Layer() {
    Layer* layer = new Layer(Win32::LayerTable());
    layer->SetNext(top_);
    Stack pushed(layer);
    *this = pushed;
}

void Stack::PushGlobalLayer(const LayerOps& table) {
    std::lock_guard<std::mutex> lock(g_globalLock);
    GlobalHolder& holder = BuiltHolderLocked();
    Layer* layer = new Layer(table);
    layer->SetNext(holder.stack.Top());
    holder.stack = Stack(layer);
}

bool Stack::RemoveGlobalLayer(const LayerOps& table) {
    std::lock_guard<std::mutex> lock(g_globalLock);
    if (!g_global || g_global->stack.Top()->Source() != &table) return false;
    g_global->stack.SetBelow(g_global->stack.Top());
    return true;
}

bool Stack::Dispatch(const Stack& stack, OpParams& request) {
    const uint32_t slot = request.operation / 4;
    if (slot >= kSlotCount) return false;
    Stack cursor(stack);
    while (cursor.top_) {
        if (Operation op = cursor.top_->Slot(slot)) return op(cursor, request);
        cursor.SetBelow(cursor.top_);
    }
    return false;
}

Stack Stack::Below() const {
    return Stack(top_ ? top_->Next() : nullptr);
}

bool Stack::Open(const char* path, uint32_t mode, FileRecord** file,
                 PreallocationRequest* preallocation) const {
    Request r(kSlotOpen);
    r.path = path;
    r.mode = mode;
    r.preallocation = preallocation;
    if (file) *file = nullptr;
    if (!r.RunOn(*this)) return false;
    if (file) *file = r.file;
    return true;
}

PathKind Stack::GetPathKind(const char* path) const {
    if (!path) return kPathMissing;
    Request r(kSlotPathKind);
    r.path = path;
    r.info = &r.embeddedInfo;
    if (!r.RunOn(*this)) return kPathMissing;
    return static_cast<PathKind>(r.info->kind);
}

bool Stack::RemoveDirectory(const char* path) const {
    Request r(kSlotRemoveDirectory);
    r.path = path;
    return r.RunOn(*this);
}

bool Stack::Delete(const char* path) const {
    Request r(kSlotDelete);
    r.path = path;
    return r.RunOn(*this);
}

bool Stack::EnumerateDirectory(const char* directory, void* user, EnumerateCallback callback,
                               bool recursive) const {
    Request r(kSlotEnumerate);
    r.path = directory;
    r.enumerateUser = user;
    r.enumerateCallback = callback;
    r.mode = recursive ? 1 : 0;
    return r.RunOn(*this);
}

const LayerOps& TerminalLayerOps() {
    return kTerminalOps;
}

void Shutdown() {
    GlobalHolder* holder;
    {
        std::lock_guard<std::mutex> lock(g_globalLock);
        holder = g_global;
        g_global = nullptr;
    }
    if (!holder) return;
    Request r(kSlotShutdown);
    r.RunOn(holder->stack);
    delete holder;
}

// ---- Public functions ----

bool Open(const char* path, uint32_t mode, FileRecord** file, PreallocationRequest* preallocation) {
    Stack global;
    Stack::AcquireGlobal(global);
    return global.Open(path, mode, file, preallocation);
}

bool Close(FileRecord* file) {
    Request r(kSlotClose);
    r.file = file;
    return r.Run();
}

bool ReadAt(FileRecord* file, void* buffer, uint64_t offset, uint32_t* count) {
    if (!count) {
        Detail::SetCode(kErrorInvalid);
        return false;
    }
    Request r(kSlotReadAt);
    r.file = file;
    r.buffer = buffer;
    r.offset = offset;
    r.count = *count;
    *count = 0;
    if (!r.Run()) return false;
    *count = r.count;
    return true;
}

bool ReadAtExact(FileRecord* file, void* buffer, uint64_t offset, uint32_t count) {
    uint32_t got = count;
    return ReadAt(file, buffer, offset, &got) && got == count;
}

bool WriteAt(FileRecord* file, const void* buffer, uint64_t offset, uint32_t* count) {
    if (!count) {
        Detail::SetCode(kErrorInvalid);
        return false;
    }
    Request r(kSlotWriteAt);
    r.file = file;
    r.buffer = const_cast<void*>(buffer);
    r.offset = offset;
    r.count = *count;
    bool ok = r.Run();
    *count = r.count;
    return ok;
}

bool WriteAtBytes(FileRecord* file, const void* buffer, uint64_t offset, uint32_t count) {
    return WriteAt(file, buffer, offset, &count);
}

bool Write(FileRecord* file, const void* buffer, uint32_t count) {
    Request r(kSlotWrite);
    r.file = file;
    r.buffer = const_cast<void*>(buffer);
    r.count = count;
    return r.Run();
}

bool Flush(FileRecord* file) {
    Request r(kSlotFlush);
    r.file = file;
    return r.Run();
}

bool SetSize(FileRecord* file, uint64_t size) {
    Request r(kSlotSetSize);
    r.file = file;
    r.offset = size;
    r.origin = kOriginBegin;
    return r.Run();
}

bool SetSparse(FileRecord* file, bool zeroFill) {
    Request r(kSlotSetSparse);
    r.file = file;
    r.zeroFill = zeroFill ? 1 : 0;
    return r.Run();
}

bool SetPosition(FileRecord* file, uint32_t origin, int64_t offset) {
    Request r(kSlotSetPosition);
    r.file = file;
    r.origin = origin;
    r.offset = static_cast<uint64_t>(offset);
    return r.Run();
}

const FileInfo* GetInfo(FileRecord* file) {
    Request r(kSlotInformation);
    r.file = file;
    r.info = &r.embeddedInfo;
    if (!r.Run() || !r.info) return &kEmptyInfo;
    // For a file the base layer answers the record's own cached information.
    return r.info == &r.embeddedInfo ? &kEmptyInfo : r.info;
}

bool CopyInfo(FileRecord* file, FileInfo* out) {
    Request r(kSlotInformation);
    r.file = file;
    r.info = &r.embeddedInfo;
    if (!r.Run()) return false;
    if (out) *out = *r.info;
    return true;
}

bool GetPathInfo(const char* path, FileInfo* out) {
    Request r(kSlotInformation);
    r.path = path;
    r.info = &r.embeddedInfo;
    if (!r.Run()) return false;
    if (out) *out = *r.info;
    return true;
}

PathKind GetPathKind(const char* path) {
    Stack global;
    Stack::AcquireGlobal(global);
    return global.GetPathKind(path);
}

bool CreateDirectory(const char* path, bool withAcl) {
    Request r(kSlotCreateDirectory);
    r.path = path;
    r.recursive = 1;
    r.acl = withAcl ? 1 : 0;
    return r.Run();
}

bool CreateParentDirectories(const char* path) {
    if (!path) return true;
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') last = p;
    if (!last) return true;
    const size_t length = static_cast<size_t>(last - path) + 1;
    // The directory part is kept to 260 bytes; a longer one is refused
    // rather than cut, since a cut path names another folder.
    char directory[260];
    if (length >= sizeof(directory)) {
        Detail::SetSystemError(platform::kErrorFilenameExcedRange);
        Detail::SetCode(kErrorInvalid);
        return false;
    }
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    Stack local;
    Stack::AcquireLocal(local);
    if (local.GetPathKind(directory) == kPathDirectory) return true;
    if (CreateDirectory(directory, true)) return true;
    return local.GetPathKind(directory) != kPathMissing;
}

bool RemoveDirectory(const char* path) {
    Stack global;
    Stack::AcquireGlobal(global);
    return global.RemoveDirectory(path);
}

bool Delete(const char* path) {
    Stack global;
    Stack::AcquireGlobal(global);
    return global.Delete(path);
}

bool SetNormalAttributes(const char* path) {
    Request r(kSlotSetInformation);
    r.path = path;
    r.info = &r.embeddedInfo;
    r.info->attributes = kAttributeRegular;
    r.setFlags = kSetAttributes;
    return r.Run();
}

bool EnumerateDirectory(const char* directory, void* user, EnumerateCallback callback,
                        bool recursive) {
    Stack global;
    Stack::AcquireGlobal(global);
    return global.EnumerateDirectory(directory, user, callback, recursive);
}

uint64_t GetFreeSpace(const char* path) {
    Request r(kSlotFreeSpace);
    r.path = path;
    return r.Run() ? r.offset : 0;
}

uint64_t GetRootLength(const char* path) {
    Request r(kSlotRootLength);
    r.path = path;
    return r.Run() ? r.offset : 0;
}

bool GetWorkingDirectory(char* output, int32_t size) {
    if (output && size > 0) output[0] = '\0';
    Request r(kSlotGetWorkingDirectory);
    r.textOutput = output;
    r.textOutputSize = size;
    return r.Run();
}

bool IsAbsolutePath(const char* path) {
    Request r(kSlotIsAbsolute);
    r.path = path;
    return r.Run();
}

bool MakeAbsolutePath(const char* path, char* output, int32_t size) {
    Request r(kSlotAbsolutePath);
    r.path = path;
    r.textOutput = output;
    r.textOutputSize = size;
    return r.Run();
}

}  // namespace Korvalen::File
