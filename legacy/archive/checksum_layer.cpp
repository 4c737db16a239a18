/*
 * Feeds a file's content, in order, through CRC32 and MD5 while it is read or written, and acts on
 * the result once the last byte has passed. ChecksumOpen picks the mode and attaches a
 * ChecksumState to the OpenFile. Reads and writes go to the lower layers first and then hand their
 * bytes to Feed, which calls RunFinish at the end of the content. RunFinish either stores the sums
 * in the block entry or compares the MD5 with the expected one. ChecksumClose parks a half-done
 * verification in the archive under its lock, and the next verifying open of that block continues
 * it.
 */
#include "legacy/archive/checksum_layer.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/hash/hash.h"
#include "core/hash/md5.h"
#include "legacy/archive/compact_tables.h"
#include "legacy/archive/delta_layer.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/streaming/download.h"

namespace System_Tessolm {

// Folds only ASCII letters and hashes at most the first 259 characters, so longer names that agree
// that far share a key. A null name hashes like an empty one.
uint64_t ExpectedMD5Key(const char* name) {
    char lower[260];
    size_t n = 0;
    for (; name && name[n] && n < 259; ++n) {
        const char c = name[n];
        lower[n] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    uint32_t primary = 2, secondary = 1;
    Korvalen::Hash::Lookup3(lower, n, &primary, &secondary);
    // With the low six bits set, the key is never 0.
    return uint64_t(secondary) << 32 | (primary | 0x3F);
}

namespace {

using namespace Korvalen::Tessolm;

enum Finish { kFinishNone, kFinishCrc, kFinishMd5, kFinishBoth, kFinishVerify };

struct ChecksumState {
    uint32_t crc = 0;
    Korvalen::Hash::MD5Context md5;
    // The bytes below position have been fed to the sums and none beyond it, which is what lets
    // Feed skip overlaps and ChecksumOpen resume.
    uint64_t position = 0;
    uint64_t total = 0;
    bool useCrc = false;
    bool useMd5 = false;
    Finish finish = kFinishNone;
};

ChecksumState* StateOf(OpenFile* file) {
    return static_cast<ChecksumState*>(file->checksum);
}

// Writes the open file's own copy of the entry back to the archive's table. The bound check also
// covers a table that BuildBetTable has emptied.
void CopyBack(OpenFile* file) {
    Archive* archive = file->archive;
    if (archive && file->blockIndex >= 0 && size_t(file->blockIndex) < archive->blockEntries.size())
        archive->blockEntries[size_t(file->blockIndex)] = file->entry;
}

// Where one file of a patch chain lies, as the broken-file report names it:
// the archive's path and name prefix as "path#prefix", either alone when
// the other is empty, or "<<Direct File>>" for a file outside any archive.
std::string ChainLine(const OpenFile* file) {
    const uint64_t id = file->archiveId;
    // The id packs two 32-bit handle halves, low half first. A nonzero id that resolves to nothing
    // gives the direct-file line; file->archive is used only when the id is 0.
    ArchiveRef byId(ArchiveHandle{uint32_t(id), uint32_t(id >> 32)});
    const Archive* archive = id ? byId.get() : file->archive;
    if (!archive) return "<<Direct File>>\n";
    const std::string path = archive->path;
    const std::string prefix =
        archive->namePrefix.empty() ? std::string() : std::string(archive->namePrefix.data());
    if (!path.empty() && !prefix.empty()) return path + "#" + prefix + "\n";
    return (path.empty() ? prefix : path) + "\n";
}

// The report of a file whose content does not match its MD5, at most 4096
// bytes: the computed MD5 in upper-case hexadecimal, the content size and
// whether streaming is on, then one line per file of its patch chain, from
// this file down to its unpatched base; a patch file without a source ends
// the walk with "<<Broken Delta File Found>>".
std::string BrokenFileReport(const OpenFile* file, const uint8_t digest[16], uint64_t total) {
    constexpr size_t kMaxReport = 4095;
    // 32 digits, two spaces, up to 20 characters of size, the flag, the newline and the NUL take
    // at most 57 bytes.
    char head[64];
    int n = 0;
    for (int i = 0; i < 16; ++i)
        n += snprintf(head + n, sizeof(head) - size_t(n), "%02X", digest[i]);
    snprintf(head + n, sizeof(head) - size_t(n), " %lld %d\n", (long long)total,
             Korvalen::Streaming::GetLayerSwitches().streamingEnabled ? 1 : 0);
    std::string report = head;
    const OpenFile* at = file;
    // The depth limit ends the walk even if the sources form a loop.
    for (int depth = 0; at && depth <= kMaxChainDepth && report.size() < kMaxReport; ++depth) {
        report += ChainLine(at);
        bool isPatch = false;
        const OpenFile* source = GetDeltaSource(at, &isPatch);
        if (isPatch && !source) report += "<<Broken Delta File Found>>\n";
        at = source;
    }
    if (report.size() > kMaxReport) report.resize(kMaxReport);
    return report;
}

// Returns false when verification fails, which fails the request that completed the content. It
// runs before Feed advances position, so position still tells where the last step began.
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
            // A mismatch in content fed as a single step, on a file not marked repaired, is not
            // reported. The state starts afresh so that the same bytes can be fed again; Final has
            // used up the MD5 context, hence the new Init.
            const bool wholeInOneStep = s->position == 0;
            if (!file->repaired && wholeInOneStep) {
                s->crc = 0;
                s->md5.Init();
                s->position = 0;
                return false;
            }
            const std::string report = BrokenFileReport(file, digest, s->total);
            if (auto hook = GetGlobalContext()->brokenFileHook)
                hook(file->name ? file->name : "", report.c_str());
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
    // A piece that starts beyond position would leave a gap and is ignored, as is one that was
    // counted already. Of an overlapping piece only the new tail is fed: at position 1000, a piece
    // of 1000 bytes from offset 600 skips 400 and feeds 600.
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
    // Verification needs a marked entry, the global switch and an open without the write option;
    // otherwise the archive's attribute bits decide what is computed.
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
            // An MD5 found in the archive's table replaces the one in this open file's entry
            // before anything is compared.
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
                // The saved state is taken out even when stale, so it is used at most once.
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
    // Only a verification that has begun and not ended is worth saving. After a reported mismatch
    // position equals total, so nothing is stored.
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
    // Kept from before the call, because the lower layers receive the request by reference.
    const uint64_t offset = r.offset;
    if (!PassDown(layer, r)) return false;
    ChecksumState* s = StateOf(r.file);
    if (s && s->finish != kFinishNone && offset > s->position) {
        const uint64_t gap = offset - s->position;
        // Small gaps are read and fed here to keep the sums going: up to 1024 bytes, or up to a
        // tenth of the content. With 5000 bytes a gap of 1000 is filled and one of 1500 is left,
        // and the sums wait at position.
        if (gap >= 1025 && gap > s->total / 10) return true;
        uint8_t piece[1024];
        while (s->position < offset) {
            IORequest fill = r;
            fill.buffer = piece;
            fill.offset = s->position;
            fill.count = uint32_t(std::min<uint64_t>(sizeof(piece), offset - s->position));
            // A fill that returns no bytes must end the loop, since position would not move.
            if (!PassDown(layer, fill) || fill.count == 0 ||
                !Feed(r.file, piece, fill.offset, fill.count))
                return false;
        }
    }
    return Feed(r.file, r.buffer, offset, r.count);
}

bool ChecksumWrite(IOLayer* layer, IORequest& r) {
    // Taken before the write goes down, so it is where this data starts even if the write moves
    // the file position.
    const uint64_t offset = r.file ? r.file->position : r.offset;
    if (!PassDown(layer, r)) return false;
    return Feed(r.file, r.buffer, offset, r.count);
}

bool ChecksumSetSize(IOLayer* layer, IORequest& r) {
    if (!PassDown(layer, r)) return false;
    // The offset field carries the new size here; Feed needs it to recognise the last byte.
    if (ChecksumState* s = StateOf(r.file)) s->total = r.offset;
    return true;
}

}  // namespace

const LayerTable kChecksumLayer = {
    kLayerChecksum,
    {ChecksumOpen, ChecksumClose, ChecksumRead, ChecksumWrite, nullptr, nullptr, ChecksumSetSize,
     nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Tessolm
