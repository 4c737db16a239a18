#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// A paged buffer for short-lived pieces of the read path, the codecs and the
// patch states. Pieces are carved from a shared 128 KiB page under a lock;
// large requests get a page of their own. One reserve page is kept for reuse.
class quonScratchBuffer {
public:
    static constexpr uint32_t kPageSize = 131072;
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kDataSize = kPageSize - kHeaderSize;  // 131056
    static constexpr uint32_t kPageMarker = 0xDEADBEEF;
    static constexpr uint32_t kPieceMarkerFirst = 0xBAADF00D;
    static constexpr uint32_t kPieceMarkerLast = 0x600DF00D;

    // The header at the start of every page.
    struct Page {
        uint32_t useCount;  // pieces handed out and not yet released
        uint32_t fill;      // bytes of the data area already carved
        uint32_t zero;
        uint32_t marker;
    };
    // The header before every piece.
    struct Piece {
        uint32_t markerFirst;
        uint32_t offset;  // of this header within the page's data area
        uint32_t zero;
        uint32_t markerLast;
    };

    // Allocates the reserve page.
    quonScratchBuffer();
    // Frees the reserve page; every piece must have been released.
    ~quonScratchBuffer();
    quonScratchBuffer(const quonScratchBuffer&) = delete;
    quonScratchBuffer& operator=(const quonScratchBuffer&) = delete;

    // At least `size` bytes at a 16-byte offset within their page. Null only when no
    // page could be allocated (logged); callers then answer the library's
    // out-of-memory result (1, "unknown failure").
    void* Allocate(size_t size);
    // Releases a piece (null does nothing).
    void Free(void* pointer);

    // A page with a fresh header, or null (logged).
    static Page* AllocatePage(uint32_t pageSize);
    // The page a piece was carved from.
    static Page* PageOf(void* pointer);

    Page* CurrentPage() const { return current_; }
    Page* ReservePage() const { return reserve_; }

private:
    static Piece* Carve(Page* page, uint32_t pieceSize);
    static void FreePage(Page* page);

    Page* current_ = nullptr;
    Page* reserve_ = nullptr;
    std::mutex lock_;
};
