/*
 * Serves reads from archives whose files are chosen by numbers packed into a 56-bit key: a layout
 * index on top, then the fields a, b and c, whose widths each layout sets. vskStaticOpen checks
 * the layouts, turns them into shifts and masks and marks the value 0 of a resident. A read passes
 * CheckRead, builds the archive key, takes a referenced file from the cache, reads through the
 * accessor and releases the file. vskStaticDecodeIndexEntry goes the other way and splits a stored
 * key into layout, a, b and byte offset.
 */
#include "vesk/src/static_container.h"

#include <cstring>
#include <mutex>
#include <new>

#include "vesk/src/dynamic_container.h"
#include "vesk/src/log.h"

namespace {

constexpr uint32_t kKeyBits = 56;
// Memory, offsets and sizes of unbuffered reads are multiples of this.
constexpr uint32_t kUnbufferedAlignment = 4096;

// 2^w - 1, all 64 bits set for w of 64 or more.
uint64_t Ones(uint64_t w) {
    // Shifting a 64-bit value by 64 is undefined in C++, hence the branch. Ones(0) is 0, so a
    // field of no bits accepts only the value 0.
    return w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
}

// value << shift, 0 for shifts of 64 or more.
uint64_t ShiftLeft(uint64_t value, uint64_t shift) {
    return shift >= 64 ? 0 : value << shift;
}

uint64_t KeyBits(const uint8_t key[16]) {
    uint64_t v = 0;
    // Reads the key's second half, most significant byte first. key[8] lands in bits 56 to 63,
    // above the bits the fields use.
    for (int i = 8; i < 16; ++i) v = (v << 8) | key[i];
    return v;
}

// The callback arguments of an archive's path, as the archive cache hands
// them through.
struct PathArguments {
    uint64_t a;
    uint64_t b;
    uint32_t layoutIndex;
};

size_t CallPathCallback(void* userData, char* path, size_t capacity, const void* arguments) {
    auto* container = static_cast<vskStaticContainer*>(userData);
    // This points at a local of GetArchive and is valid only while its GetFile call runs.
    auto* args = static_cast<const PathArguments*>(arguments);
    return container->pathCallback(container->pathUserData, path, capacity, args->a, args->b,
                                   args->layoutIndex);
}

bool ValidParams(const vskStaticOpenParams& p) {
    if (!p.layouts || p.layoutCount == 0) {
        vskLog(4, "Must provide at least 1 key bit layout.");
        return false;
    }
    // An index of 2 bits can tell four layouts apart; with 0 bits exactly one layout is allowed.
    const uint64_t most = p.indexBits >= 64 ? ~uint64_t{0} : uint64_t{1} << p.indexBits;
    if (p.layoutCount > most) {
        vskLog(4, "Key layout count (%u) exceeds maximum (%llu)", p.layoutCount,
               static_cast<unsigned long long>(most));
        return false;
    }
    for (uint32_t i = 0; i < p.layoutCount; ++i) {
        const vskStaticKeyLayout& l = p.layouts[i];
        // The index bits count too: 4 of them with fields of 12, 16 and 24 bits make 56.
        const uint32_t sum = uint32_t{p.indexBits} + l.a + l.b + l.c;
        if (sum != kKeyBits) {
            vskLog(4, "Key layout[%u] total bit count (%u) isn't expected bit count (%u)", i, sum,
                   kKeyBits);
            return false;
        }
    }
    return vskCheckAlignedCacheSettings(p.bufferCount, p.bufferSize);
}

// The checks every read makes before it touches an archive.
vskResult CheckRead(vskStaticContainer* c, uint64_t a, uint64_t b, const void* destination,
                    uint32_t layoutIndex) {
    if (!c || !c->open) return vskResult_NotOpened;
    // Residency is tested before the arguments, so a value of a that was not marked gives
    // NotResident even with a null destination.
    if (!c->IsResident(a)) return vskResult_NotResident;
    if (layoutIndex >= c->layoutCount || !destination) return vskResult_InvalidParam;
    const vskStaticLayoutRecord& layout = c->layouts[layoutIndex];
    // A value too wide for its field would spill into the next one: with a 12-bit a, 4096 would
    // carry into the index bits and name another layout's archive.
    if (a > layout.largestA || b > layout.largestB) return vskResult_InvalidParam;
    return vskResult_Success;
}

// A span that ends beyond what a file offset can address is refused.
bool SpanAddressable(const vskSpan& span) {
    // The size is taken from the limit because offset + size could wrap around and look small.
    return span.offset <= static_cast<uint64_t>(INT64_MAX) - span.size;
}

uint64_t ArchiveKey(const vskStaticContainer* c, uint32_t layoutIndex, uint64_t a, uint64_t b) {
    const vskStaticLayoutRecord& layout = c->layouts[layoutIndex];
    // Field c stays zero, so all positions within one archive share a key. With 4 index bits and
    // fields of 12, 16 and 24, layout 1, a = 2 and b = 3 give 0x10020003000000.
    uint64_t key = 0;
    if (c->indexBits) key |= ShiftLeft(layoutIndex, c->indexShift);
    if (layout.a) key |= ShiftLeft(a, layout.shiftA);
    if (layout.b) key |= ShiftLeft(b, layout.shiftB);
    return key;
}

// The kind of file a synchronous read goes to: unbuffered when the read cache
// serves the read, so that the archive's blocks are not cached twice. An
// unbuffered file takes only aligned reads into aligned memory: the cache's
// blocks are, but a read that passes the cache whole (aligned offset and
// size) lands in the caller's memory, so an unaligned destination reads
// through the buffered file instead.
uint8_t SyncKind(vskStaticContainer* c, const void* destination, const vskSpan& span) {
    const vsk::AlignedBufferCache* cache = c->accessor.Cache();
    if (c->noReadCache || !cache) return vsk::kArchiveFileSync;
    const uint32_t s = cache->BufferSize();
    if (s % kUnbufferedAlignment != 0) return vsk::kArchiveFileSync;
    // With blocks of 65536, offset 65536 and size 131072 pass the cache whole, while size 100 goes
    // through it and may have any destination.
    const bool throughCache = span.offset % s != 0 || span.size % s != 0;
    if (!throughCache && reinterpret_cast<uintptr_t>(destination) % kUnbufferedAlignment != 0)
        return vsk::kArchiveFileSync;
    return vsk::kArchiveFileSyncUnbuffered;
}

// The archive's file with a reference for the caller, or null. The cache key
// holds the whole archive key: its upper half as the archive index, its
// lower half (the first four name bytes) as the second value.
vsk::ArchiveFile* GetArchive(vskStaticContainer* c, uint32_t layoutIndex, uint64_t a, uint64_t b,
                             uint8_t kind) {
    const uint64_t archiveKey = ArchiveKey(c, layoutIndex, a, b);
    uint8_t name[8];
    // The bytes are stored lowest first, so name[0] to name[3] are the lower half of the key. For
    // 0x10020003000000 the index is 0x100200 and name[3] is 3.
    for (int i = 0; i < 8; ++i) name[i] = static_cast<uint8_t>(archiveKey >> (8 * i));
    const PathArguments arguments{a, b, layoutIndex};
    return c->cache.GetFile(static_cast<uint32_t>(archiveKey >> 32), name, &arguments, kind,
                            kind == vsk::kArchiveFileAsync ? c->accessor.Instance() : nullptr);
}

}  // namespace

vskStaticLayoutRecord vskStaticMakeLayoutRecord(const vskStaticKeyLayout& layout) {
    vskStaticLayoutRecord r;
    r.a = layout.a;
    r.b = layout.b;
    r.c = layout.c;
    // A unit of 0 would make every decoded offset 0, so it counts as 1.
    r.unit = layout.unit < 1 ? 1 : layout.unit;
    r.largestA = Ones(layout.a);
    r.largestB = Ones(layout.b);
    r.largestC = Ones(layout.c);
    // c occupies the lowest bits, b lies above it and a above both: widths 12, 16 and 24 give
    // shiftA 40 and shiftB 24.
    r.shiftA = uint64_t{layout.b} + layout.c;
    r.shiftB = layout.c;
    r.maskA = Ones(layout.a);
    r.maskB = Ones(layout.b);
    r.maskC = Ones(layout.c);
    // Keeps the index, a and b of a stored key and clears c along with the byte above bit 55.
    r.archiveMask = ~r.maskC & Ones(kKeyBits);
    return r;
}

vskStaticContainer::vskStaticContainer(zcMemoryAllocator* allocator,
                                       const vskStaticOpenParams& params)
    : allocator(allocator),
      indexBits(params.indexBits),
      indexShift(kKeyBits - params.indexBits),
      indexMask(Ones(params.indexBits)),
      noReadCache(params.noReadCache),
      pathCallback(params.pathCallback),
      pathUserData(params.pathUserData),
      cache(allocator, params.maxOpenFiles, params.noReadCache, params.directory,
            params.pathCallback ? CallPathCallback : nullptr, this),
      resident(allocator, 16),
      accessor(allocator, params.bufferCount, params.bufferSize, params.noReadCache,
               params.instance, nullptr, nullptr) {
    accessor.owner = this;
    void* memory = allocator->Allocate(sizeof(vskStaticLayoutRecord) * params.layoutCount,
                                       alignof(vskStaticLayoutRecord));
    // A constructor cannot return an error; layoutCount then differs from the requested count,
    // which vskStaticOpen checks.
    if (!memory) return;
    layouts = static_cast<vskStaticLayoutRecord*>(memory);
    for (uint32_t i = 0; i < params.layoutCount; ++i)
        new (&layouts[i]) vskStaticLayoutRecord(vskStaticMakeLayoutRecord(params.layouts[i]));
    layoutCount = params.layoutCount;
}

vskStaticContainer::~vskStaticContainer() {
    if (layouts) allocator->Free(layouts);
    layouts = nullptr;
    layoutCount = 0;
}

bool vskStaticContainer::MarkResident(uint64_t a) {
    // Inserting changes the set, so it needs the lock exclusively, while lookups in IsResident
    // share it.
    std::unique_lock<std::shared_mutex> hold(residentLock);
    return resident.Insert(a).entry != nullptr;
}

bool vskStaticContainer::IsResident(uint64_t a) {
    std::shared_lock<std::shared_mutex> hold(residentLock);
    return resident.Find(a) != nullptr;
}

vskResult vskStaticOpen(const vskStaticOpenParams* params, vskStaticContainer** out) {
    if (!params || !out) return vskResult_InvalidParam;
    // *out must be null on entry; a caller's existing container is neither replaced nor closed.
    if (*out) return vskResult_AlreadyOpened;
    if (!ValidParams(*params)) return vskResult_InvalidParam;
    zcMemoryAllocator* allocator = params->allocator ? params->allocator : zcGetDefaultAllocator();
    void* memory = allocator->Allocate(sizeof(vskStaticContainer), 8);
    if (!memory) return vskResult_UnspecifiedError;
    auto* c = new (memory) vskStaticContainer(allocator, *params);
    // Gathers the failures the constructor could not report. vskStaticClose does not look at open,
    // so it can also free a container that never finished opening.
    if (c->layoutCount != params->layoutCount || !c->cache.Directory() || !c->MarkResident(0)) {
        vskStaticClose(c);
        return vskResult_UnspecifiedError;
    }
    // Set last, because CheckRead refuses reads until it is true.
    c->open = true;
    *out = c;
    return vskResult_Success;
}

void vskStaticClose(vskStaticContainer* container) {
    if (!container) return;
    {
        std::unique_lock<std::shared_mutex> hold(container->cache.lock);
        container->cache.ReleaseFiles();
    }
    zcMemoryAllocator* allocator = container->allocator;
    container->~vskStaticContainer();
    allocator->Free(container);
}

const vskStaticLayoutRecord* vskStaticContainerLayout(void* container, uint32_t index) {
    auto* c = static_cast<const vskStaticContainer*>(container);
    // Takes an untyped container, so it has the form of the lookup that vskStaticDecodeIndexEntry
    // calls.
    return c && index < c->layoutCount ? &c->layouts[index] : nullptr;
}

bool vskStaticDecodeIndexEntry(const uint8_t key[16], uint32_t layoutCount, uint32_t* layoutIndex,
                               uint64_t* a, uint64_t* b, uint64_t* offset, uint64_t* archiveKey,
                               vskStaticLayoutLookup lookup, void* lookupUserData) {
    if (layoutCount == 0 || !key || !lookup) return false;
    const vskStaticLayoutRecord* first = lookup(lookupUserData, 0);
    if (!first) return false;
    // The number of index bits is not passed in; it is whatever layout 0 leaves of the 56, so
    // fields of 12, 16 and 24 leave d = 4.
    const uint32_t fieldBits = uint32_t{first->a} + first->b + first->c;
    if (fieldBits > kKeyBits) return false;
    const uint32_t d = kKeyBits - fieldBits;
    const uint64_t v = KeyBits(key);
    const uint64_t index = d ? (v >> (kKeyBits - d)) & Ones(d) : 0;
    if (index >= layoutCount) return false;
    const vskStaticLayoutRecord* layout = lookup(lookupUserData, static_cast<uint32_t>(index));
    // Every layout divides the same 56 - d bits; one that does not would
    // read its fields out of the index bits.
    if (!layout || uint32_t{layout->a} + layout->b + layout->c != fieldBits) return false;
    uint64_t position;
    // c counts units, not bytes: for the low bits 0x10020003000005 and a unit of 4096, c = 5 gives
    // offset 20480, with index 1, a = 2 and b = 3. The outputs are written only after this last
    // check, so a refused key leaves them untouched.
    if (__builtin_mul_overflow(v & layout->maskC, uint64_t{layout->unit}, &position)) return false;
    *layoutIndex = static_cast<uint32_t>(index);
    *a = (v >> layout->shiftA) & layout->maskA;
    *b = (v >> layout->shiftB) & layout->maskB;
    *offset = position;
    *archiveKey = v & layout->archiveMask;
    return true;
}

vskResult vskStaticRead(vskStaticContainer* container, uint64_t a, uint64_t b, void* destination,
                        uint32_t* bytesRead, uint32_t layoutIndex, const vskSpan& span) {
    uint32_t scratch;
    // Lets the rest write the count without null tests; it is zeroed before the checks, so a
    // refused read reports 0 bytes.
    if (!bytesRead) bytesRead = &scratch;
    *bytesRead = 0;
    vskResult result = CheckRead(container, a, b, destination, layoutIndex);
    // An empty read is still checked, but opens no file.
    if (result != vskResult_Success || span.size == 0) return result;
    if (!SpanAddressable(span)) return vskResult_InvalidParam;
    vsk::ArchiveFile* file =
        GetArchive(container, layoutIndex, a, b, SyncKind(container, destination, span));
    if (!file) return vskResult_IOError;
    result = container->accessor.Read(file, span.offset, span.size, destination, bytesRead);
    // Gives back the reference from GetArchive whether or not the read succeeded.
    file->Release();
    return result;
}

vskResult vskStaticReadAsync(vskStaticContainer* container, const vskSpan& span, uint64_t a,
                             uint64_t b, void* destination, uint64_t* requestId,
                             vsk::ArchiveCompletionCallback callback, void* userData,
                             uint32_t layoutIndex, uint32_t flags) {
    uint64_t scratch;
    if (!requestId) requestId = &scratch;
    *requestId = 0;
    vskResult result = CheckRead(container, a, b, destination, layoutIndex);
    // For an empty span the id stays 0 and the callback is not passed on, so success here does not
    // mean that a completion will follow.
    if (result != vskResult_Success || span.size == 0) return result;
    if (!SpanAddressable(span)) return vskResult_InvalidParam;
    // The asynchronous kind also gives the file the accessor's instance; SyncKind plays no part
    // here.
    vsk::ArchiveFile* file = GetArchive(container, layoutIndex, a, b, vsk::kArchiveFileAsync);
    if (!file) return vskResult_IOError;
    // The id is made only once a file is at hand, so earlier failures leave *requestId at 0.
    const uint64_t id = vskNewRequestId(vskRequestType_Read);
    result = container->accessor.ReadRawAsync(file, span.offset, span.size, destination, &id,
                                              requestId, callback, userData, flags);
    file->Release();
    return result;
}
