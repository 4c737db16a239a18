#include "legacy/streaming/streaming_layer.h"

#include <map>
#include <string>

#include "core/file/file_system.h"
#include "core/file/streaming_layer.h"
#include "legacy/streaming/download.h"
#include "legacy/streaming/manifest.h"

namespace Korvalen::Streaming {

namespace {

using File::OpParams;
using File::Stack;

bool PassBelow(Stack& cursor, OpParams& request) {
    return Stack::Dispatch(cursor.Below(), request);
}

const FileEntry* PresentEntry(const char* path) {
    return path ? GetManifestInfo()->FindEntry(path) : nullptr;
}

void FillInfo(File::FileInfo& info, const char* path, const FileEntry& entry) {
    info = {};
    info.name = path;
    info.size = entry.size > 0 ? static_cast<uint64_t>(entry.size) : 0;
    info.attributes = File::kAttributeRegular;
    info.kind = entry.size <= 0 ? File::kPathDirectory : File::kPathFile;
    info.regular = 1;
}

bool PathKind(Stack& cursor, OpParams& request) {
    if (!request.path) {
        if (request.info) request.info->kind = File::kPathMissing;
        return true;
    }
    const FileEntry* entry = PresentEntry(request.path);
    if (!entry) return PassBelow(cursor, request);
    if (request.info)
        request.info->kind = entry->size != 0 ? File::kPathFile : File::kPathDirectory;
    return true;
}

bool Information(Stack& cursor, OpParams& request) {
    const FileEntry* entry = request.path && !request.file ? PresentEntry(request.path) : nullptr;
    if (!entry || !request.info) return PassBelow(cursor, request);
    FillInfo(*request.info, request.path, *entry);
    const File::FileInfo manifestInfo = *request.info;
    // A local file of that path describes itself.
    if (!PassBelow(cursor, request)) *request.info = manifestInfo;
    return true;
}

bool Delete(Stack& cursor, OpParams& request) {
    // A streamed file keeps its local bytes: deleting it answers success.
    if (GetLayerSwitches().streamingEnabled && PresentEntry(request.path)) return true;
    return PassBelow(cursor, request);
}

struct Collected {
    std::map<std::string, bool> entries;
};

bool Collect(const File::DirectoryEntry* entry) {
    static_cast<Collected*>(entry->user)->entries.emplace(entry->name, entry->isDirectory != 0);
    return true;
}

bool Enumerate(Stack& cursor, OpParams& request) {
    Collected collected;
    OpParams below = request;
    below.enumerateUser = &collected;
    below.enumerateCallback = Collect;
    PassBelow(cursor, below);
    ManifestInfo* manifest = GetManifestInfo();
    for (const std::string& name : manifest->ListFiles(request.path))
        collected.entries.emplace(name, false);
    for (std::string directory : manifest->ListDirectories(request.path)) {
        directory.pop_back();
        collected.entries.emplace(directory, true);
    }
    char absolute[260];
    std::string listed =
        request.path && File::MakeAbsolutePath(request.path, absolute, sizeof(absolute))
            ? absolute
            : (request.path ? request.path : "");
    if (listed.empty() || (listed.back() != '/' && listed.back() != '\\')) listed += '/';
    for (const auto& [name, isDirectory] : collected.entries) {
        File::DirectoryEntry entry{listed.c_str(), name.c_str(), request.enumerateUser,
                                   static_cast<uint8_t>(isDirectory)};
        if (request.enumerateCallback && !request.enumerateCallback(&entry)) return false;
    }
    return true;
}

bool Shutdown(Stack& cursor, OpParams& request) {
    if (GetLayerSwitches().streamingEnabled.exchange(false)) ReleaseManifestInfo();
    if (!cursor.Top() || !cursor.Top()->Next()) return true;
    return PassBelow(cursor, request);
}

}  // namespace

bool InstallStreamingLayer() {
    if (GetLayerSwitches().streamingEnabled) return false;
    File::SetStreamingLayerSlot(File::kSlotEnumerate, Enumerate);
    File::SetStreamingLayerSlot(File::kSlotPathKind, PathKind);
    File::SetStreamingLayerSlot(File::kSlotInformation, Information);
    File::SetStreamingLayerSlot(File::kSlotDelete, Delete);
    File::SetStreamingLayerSlot(File::kSlotShutdown, Shutdown);
    GetManifestInfo();
    Stack::PushGlobalLayer(File::StreamingLayerOps());
    GetLayerSwitches().streamingEnabled = true;
    return true;
}

void UninstallStreamingLayer() {
    Stack::RemoveGlobalLayer(File::StreamingLayerOps());
    if (GetLayerSwitches().streamingEnabled.exchange(false)) ReleaseManifestInfo();
}

}  // namespace Korvalen::Streaming
