/*
 * Hands out short-lived pieces by moving a fill mark through a page and counting the pieces in
 * use; a page's space comes back only when its last piece is released. A header before each piece
 * holds its offset, which is how Free finds the page without a lookup. The mutex guards the
 * current page and the counts and fill marks of shared pages.
 */
#include "quon/src/scratch_buffer.h"

#include "core/zc/zc_log.h"
#include "quon/src/memory.h"

namespace {

uint8_t* DataArea(quonScratchBuffer::Page* page) {
    return reinterpret_cast<uint8_t*>(page) + quonScratchBuffer::kHeaderSize;
}

}  // namespace

quonScratchBuffer::quonScratchBuffer() : reserve_(AllocatePage(kPageSize)) {}

quonScratchBuffer::~quonScratchBuffer() {
    if (reserve_) FreePage(reserve_);
}

quonScratchBuffer::Page* quonScratchBuffer::AllocatePage(uint32_t pageSize) {
    void* block = quonGetTemporaryAllocator()->Allocate(pageSize, 8);
    if (block == nullptr) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to allocate page in scratch buffer. Size: %u", pageSize);
        return nullptr;
    }
    Page* page = static_cast<Page*>(block);
    *page = Page{0, 0, 0, kPageMarker};
    return page;
}

void quonScratchBuffer::FreePage(Page* page) {
    quonTemporaryMemoryAllocator* temporary = quonGetTemporaryAllocator();
    temporary->hook(temporary->userData, page, 0, 0, 0, nullptr, 0);
}

// Does no bounds check: the caller makes sure that the piece fits and, for a shared page, holds
// the lock.
quonScratchBuffer::Piece* quonScratchBuffer::Carve(Page* page, uint32_t pieceSize) {
    ++page->useCount;
    Piece* piece = reinterpret_cast<Piece*>(DataArea(page) + page->fill);
    *piece = Piece{kPieceMarkerFirst, page->fill, 0, kPieceMarkerLast};
    page->fill += pieceSize;
    return piece;
}

quonScratchBuffer::Page* quonScratchBuffer::PageOf(void* pointer) {
    Piece* piece = reinterpret_cast<Piece*>(static_cast<uint8_t*>(pointer) - kHeaderSize);
    // A piece at offset 128 has its data at page + 160, and 160 - 16 - 128 - 16 leads back to the
    // page.
    return reinterpret_cast<Page*>(reinterpret_cast<uint8_t*>(piece) - piece->offset - kHeaderSize);
}

void* quonScratchBuffer::Allocate(size_t size) {
    // The page size must still fit the hook's 32-bit sizes.
    if (size > UINT32_MAX - 3 * kHeaderSize) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to allocate page in scratch buffer. Size: %u", UINT32_MAX);
        return nullptr;
    }
    // A size of 100 is rounded up to 112 and takes 128 bytes with its header.
    const uint32_t pieceSize = static_cast<uint32_t>(((size + 15) & ~size_t{15}) + kHeaderSize);
    if (pieceSize < kDataSize) {
        std::unique_lock<std::mutex> hold(lock_);
        const uint32_t free = current_ ? kDataSize - current_->fill : 0;
        if (free >= pieceSize) return Carve(current_, pieceSize) + 1;
        if (free < kDataSize - pieceSize) {
            // A reserve page without pieces also has fill 0, because Free resets it, so it can be
            // carved from the start.
            Page* next = reserve_ && reserve_->useCount == 0 ? reserve_ : AllocatePage(kPageSize);
            if (next == nullptr) return nullptr;  // the current page stays as it was
            current_ = next;
            return Carve(current_, pieceSize) + 1;
        }
        // The current page has carved no more than this piece, yet it does not
        // fit: the piece gets a page of its own and the current page stays.
    }
    // With 50000 bytes carved, a piece of 100000 does not fit the 81056 left and lands here. No
    // lock is needed, as no other thread knows the new page yet.
    Page* own = AllocatePage(pieceSize + kHeaderSize);
    if (own == nullptr) return nullptr;
    return Carve(own, pieceSize) + 1;
}

void quonScratchBuffer::Free(void* pointer) {
    if (pointer == nullptr) return;
    Page* page = PageOf(pointer);
    bool release = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (--page->useCount == 0) {
            if (page == reserve_) {
                page->fill = 0;
            } else {
                // Without this, current_ would point at a freed page.
                if (page == current_) current_ = reserve_;
                release = true;
            }
        }
    }
    if (release) FreePage(page);
}
