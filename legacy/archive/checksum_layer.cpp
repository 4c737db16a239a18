#include "legacy/archive/checksum_layer.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "core/hash/hash.h"
#include "core/hash/md5.h"
#include "legacy/archive/compact_tables.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"

namespace System_Tessolm {

uint64_t ExpectedMD5Key(const char* name) {
    char lower[260];
    size_t n = 0;
    for (; name && name[n] && n < 259; ++n) {
        const char c = name[n];
        lower[n] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    uint32_t primary = 2, secondary = 1;
    Korvalen::Hash::Lookup3(lower, n, &primary, &secondary);
    return uint64_t(secondary) << 32 | (primary | 0x3F);
}

namespace {

using namespace Korvalen::Tessolm;

enum Finish { kFinishNone, kFinishCrc, kFinishMd5, kFinishBoth, kFinishVerify };

struct ChecksumState {
    uint32_t crc = 0;
    Korvalen::Hash::MD5Context md5;
    uint64_t position = 0;
    uint64_t total = 0;
    bool useCrc = false;
    bool useMd5 = false;
    Finish finish = kFinishNone;
};

ChecksumState* StateOf(OpenFile* file) {
    return static_cast<ChecksumState*>(file->checksum);
}

void CopyBack(OpenFile* file) {
    Archive* archive = file->archive;
    if (archive && file->blockIndex >= 0 && size_t(file->blockIndex) < archive->blockEntries.size())
        archive->blockEntries[size_t(file->blockIndex)] = file->entry;
}

bool RunFinish(OpenFile* file, ChecksumState* s) {
    uint8_t digest[16];
    switch (s->finish) {
        case kFinishNone:
            return true;
        case kFinishCrc:
            file->entry.crc32 = s->crc;
            break;
        case kFinishMd5:
            s->md5.Final(file->entry.md5);
            break;
        case kFinishBoth:
            file->entry.crc32 = s->crc;
            s->md5.Final(file->entry.md5);
            break;
        case kFinishVerify: {
            s->md5.Final(digest);
            if (std::memcmp(digest, file->entry.md5, 16) == 0) {
                if (file->archive && file->blockIndex >= 0)
                    ClearRuntimeMark(file->archive, uint32_t(file->blockIndex));
                return true;
            }
            const bool wholeInOneStep = s->position == 0;
            if (!file->repaired && wholeInOneStep) {
                s->crc = 0;
                s->md5.Init();
                s->position = 0;
                return false;
            }
            char report[4096];
            int n = 0;
            for (int i = 0; i < 16; ++i)
                n += snprintf(report + n, sizeof(report) - n, "%02X", digest[i]);
            n += snprintf(report + n, sizeof(report) - n, " %lld %d\n", (long long)s->total, 0);
            const char* path = file->archive ? file->archive->path : "";
            snprintf(report + n, sizeof(report) - n, "%s\n",
                     file->archive ? (path[0] ? path : "") : "<<Direct File>>");
            if (auto hook = GetGlobalContext()->brokenFileHook)
                hook(file->name ? file->name : "", report);
            if (file->archive && file->blockIndex >= 0)
                ClearRuntimeMark(file->archive, uint32_t(file->blockIndex));
            s->position = s->total;  // reported once: nothing is left to resume
            return false;
        }
    }
    CopyBack(file);
    return true;
}

bool Feed(OpenFile* file, const void* data, uint64_t offset, uint32_t count) {
    ChecksumState* s = StateOf(file);
    if (!s || s->finish == kFinishNone) return true;
    if (offset > s->position || offset + count <= s->position) return true;
    const uint8_t* p = static_cast<const uint8_t*>(data) + (s->position - offset);
    const uint32_t n = uint32_t(offset + count - s->position);
    if (s->useCrc) s->crc = uint32_t(crc32(s->crc, p, n));
    if (s->useMd5) s->md5.Update(p, n);
    const bool last = s->position + n == s->total;
    if (last && !RunFinish(file, s)) return false;
    s->position += n;
    return true;
}

bool ChecksumOpen(IOLayer* layer, IORequest& r) {
    const uint64_t total =
        r.source ? static_cast<const BlockEntry*>(r.source)->fileSize : r.file->entry.fileSize;
    if (!PassDown(layer, r) || !r.file) return false;
    auto* s = new ChecksumState();
    s->md5.Init();
    s->total = total;
    const GlobalContext* context = GetGlobalContext();
    const bool verify =
        r.file->entry.runtimeMark && context->checksumVerification && !(r.mode & kOptionWrite);
    Archive* archive = r.file->archive;
    if (verify) {
        s->useMd5 = true;
        s->finish = kFinishVerify;
        if (archive) {
            Korvalen::Lock::ScopedLock hold(archive->lock);
            auto& table = archive->expectedMD5s;
            uint32_t slot = 0;
            if (ProbeKeyTable(table.data(), uint32_t(table.size()), ExpectedMD5Key(r.file->name),
                              &slot))
                std::memcpy(r.file->entry.md5, table[slot].value, 16);
            // Resume a verification an earlier reader of this file left
            // unfinished (newest first); one past the content is stale.
            auto& saved = archive->savedChecksums;
            for (size_t i = saved.size(); i-- > 0;) {
                if (saved[i].blockIndex != r.index) continue;
                if (saved[i].position < total) {
                    s->position = saved[i].position;
                    s->md5 = saved[i].md5;
                    s->crc = saved[i].crc;
                    s->finish = Finish(saved[i].finish);
                    s->useCrc = saved[i].useCrc;
                    s->useMd5 = saved[i].useMd5;
                }
                saved.erase(saved.begin() + ptrdiff_t(i));
                break;
            }
        }
    } else if (archive) {
        const uint8_t compute = archive->attributesToCompute;
        s->useCrc = compute & 1;
        s->useMd5 = compute & 4;
        s->finish = s->useCrc && s->useMd5 ? kFinishBoth
                    : s->useCrc            ? kFinishCrc
                    : s->useMd5            ? kFinishMd5
                                           : kFinishNone;
    }
    r.file->checksum = s;
    return true;
}

bool ChecksumClose(IOLayer* layer, IORequest& r) {
    ChecksumState* s = StateOf(r.file);
    Archive* archive = r.file->archive;
    if (s && s->finish == kFinishVerify && archive && r.file->blockIndex >= 0 && s->position > 0 &&
        s->position < s->total) {
        Archive::SavedChecksum saved;
        saved.blockIndex = uint32_t(r.file->blockIndex);
        saved.position = s->position;
        saved.md5 = s->md5;
        saved.finish = uint8_t(s->finish);
        saved.useCrc = s->useCrc;
        saved.useMd5 = s->useMd5;
        saved.crc = s->crc;
        Korvalen::Lock::ScopedLock hold(archive->lock);
        archive->savedChecksums.push_back(saved);
    }
    delete s;
    r.file->checksum = nullptr;
    return PassDown(layer, r);
}

bool ChecksumRead(IOLayer* layer, IORequest& r) {
    const uint64_t offset = r.offset;
    if (!PassDown(layer, r)) return false;
    ChecksumState* s = StateOf(r.file);
    if (s && s->finish != kFinishNone && offset > s->position) {
        const uint64_t gap = offset - s->position;
        if (gap >= 1025 && gap > s->total / 10) return true;
        uint8_t piece[1024];
        while (s->position < offset) {
            IORequest fill = r;
            fill.buffer = piece;
            fill.offset = s->position;
            fill.count = uint32_t(std::min<uint64_t>(sizeof(piece), offset - s->position));
            if (!PassDown(layer, fill) || fill.count == 0 ||
                !Feed(r.file, piece, fill.offset, fill.count))
                return false;
        }
    }
    return Feed(r.file, r.buffer, offset, r.count);
}

bool ChecksumWrite(IOLayer* layer, IORequest& r) {
    const uint64_t offset = r.file ? r.file->position : r.offset;
    if (!PassDown(layer, r)) return false;
    return Feed(r.file, r.buffer, offset, r.count);
}

bool ChecksumSetSize(IOLayer* layer, IORequest& r) {
    if (!PassDown(layer, r)) return false;
    if (ChecksumState* s = StateOf(r.file)) s->total = r.offset;
    return true;
}

}  // namespace

const LayerTable kChecksumLayer = {
    kLayerChecksum,
    {ChecksumOpen, ChecksumClose, ChecksumRead, ChecksumWrite, nullptr, nullptr, ChecksumSetSize,
     nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Tessolm
