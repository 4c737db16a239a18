/*
 * Forwards memory requests to the default allocator and records them, so a test can compare counts
 * and look for leaks in the set of live blocks. The counters are plain fields, so one thread at a
 * time may use an object.
 */
#pragma once

#include <cstddef>
#include <set>

#include "core/zc/zc_allocator.h"

// A test allocator over the default one that counts its calls and checks that
// every freed block came from it.
class zcTrackingAllocator : public zcMemoryAllocator {
public:
    using zcMemoryAllocator::Allocate;
    using zcMemoryAllocator::Reallocate;

    void* Allocate(size_t* usable, size_t size, size_t alignment) override {
        void* p = zcGetDefaultAllocator()->Allocate(usable, size, alignment);
        Track(p, alignment);
        return p;
    }
    void* Allocate(size_t size, size_t alignment) override {
        void* p = zcGetDefaultAllocator()->Allocate(size, alignment);
        Track(p, alignment);
        return p;
    }
    void* ResizeInPlace(void* block, size_t size) override {
        return zcGetDefaultAllocator()->ResizeInPlace(block, size);
    }
    void Free(void* block) override {
        // Freeing null is not counted, so frees matches real blocks.
        if (!block) return;
        ++frees;
        // A block missing from the set came from elsewhere or was freed before.
        if (live.erase(block) == 0) ++foreignFrees;
        zcGetDefaultAllocator()->Free(block);
    }
    size_t UsableSize(void* block) override { return zcGetDefaultAllocator()->UsableSize(block); }

    int allocations = 0, frees = 0, foreignFrees = 0;
    size_t lastAlignment = 0;
    std::set<void*> live;

private:
    void Track(void* p, size_t alignment) {
        // A failed allocation leaves the counts unchanged.
        if (!p) return;
        ++allocations;
        lastAlignment = alignment;
        live.insert(p);
    }
};
