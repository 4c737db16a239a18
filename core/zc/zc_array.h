#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/zc/zc_allocator.h"

// Allocator-aware growable arrays. Growth: a request for n elements when the
// capacity c is smaller asks for max(n, c + c / 2), at least 8, and adopts the
// allocator's usable size as the new capacity. Records that own memory are
// moved (constructed in the new block, then the old ones destroyed); plain
// records are copied bytewise. When the allocator has no memory the growing
// call answers false and the array is left as it was. Not synchronised.

// Destroys n consecutive elements.
template <class T>
void zcDestroyRange(T* first, size_t n) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
        for (size_t i = 0; i < n; ++i) first[i].~T();
    }
}

// Constructs n elements in raw storage from the matching sources (moving
// records that own memory).
template <class T>
void zcUninitializedCopy(T* destination, T* source, size_t n) {
    if constexpr (std::is_trivially_copyable_v<T>) {
        if (n) std::memcpy(static_cast<void*>(destination), source, n * sizeof(T));
    } else {
        for (size_t i = 0; i < n; ++i) new (&destination[i]) T(std::move(source[i]));
    }
}

namespace zc_detail {

// The capacity request of the growth rule.
inline size_t GrowthRequest(size_t n, size_t capacity) {
    size_t grown = capacity + capacity / 2;
    size_t request = n > grown ? n : grown;
    return request < 8 ? 8 : request;
}

// A block for `request` elements; the usable element count goes to *capacity.
template <class T>
T* AllocateElements(zcMemoryAllocator* allocator, size_t request, uint32_t* capacity) {
    constexpr size_t kMaxElements =
        UINT32_MAX / 2 > SIZE_MAX / sizeof(T) ? SIZE_MAX / sizeof(T) : UINT32_MAX / 2;
    if (request > kMaxElements) return nullptr;
    size_t usable = 0;
    void* block = allocator->Allocate(&usable, request * sizeof(T), alignof(T));
    if (!block) return nullptr;
    size_t elements = usable / sizeof(T);
    *capacity = static_cast<uint32_t>(elements > kMaxElements ? kMaxElements : elements);
    return static_cast<T*>(block);
}

}  // namespace zc_detail

template <class T>
class zcArray {
public:
    zcArray() : zcArray(zcGetDefaultAllocator()) {}
    explicit zcArray(zcMemoryAllocator* allocator) : allocator_(allocator) {}
    // Adopts the source's allocator, data, count and capacity; the source keeps
    // its allocator and becomes empty.
    zcArray(zcArray&& source) noexcept
        : allocator_(source.allocator_),
          data_(std::exchange(source.data_, nullptr)),
          count_(std::exchange(source.count_, 0)),
          capacity_(std::exchange(source.capacity_, 0)) {}
    zcArray(const zcArray&) = delete;
    zcArray& operator=(const zcArray&) = delete;
    ~zcArray() { Release(); }

    // Makes room for n elements by the growth rule.
    bool Reserve(size_t n) {
        if (n <= capacity_) return true;
        return Reallocate(zc_detail::GrowthRequest(n, capacity_));
    }
    // Makes room for exactly n elements (never below the count).
    bool SetCapacity(size_t n) {
        if (n < count_) n = count_;
        if (n == capacity_) return true;
        return Reallocate(n);
    }

    // Takes the source's elements. With the same allocator the storage moves and
    // the source ends with no storage; otherwise the elements are moved into this
    // array's storage and the source keeps its (now empty) storage.
    zcArray& MoveAssign(zcArray& source) {
        if (&source == this) return *this;
        if (allocator_ == source.allocator_) {
            Release();
            data_ = std::exchange(source.data_, nullptr);
            count_ = std::exchange(source.count_, 0);
            capacity_ = std::exchange(source.capacity_, 0);
            return *this;
        }
        Clear();
        if (capacity_ < source.count_ && !Reserve(source.count_)) return *this;
        zcUninitializedCopy(data_, source.data_, source.count_);
        zcDestroyRange(source.data_, source.count_);
        count_ = source.count_;
        source.count_ = 0;
        return *this;
    }

    bool PushBack(const T& value) {
        if (count_ == capacity_) {
            T copy(value);  // the value may live in this array
            if (!Reserve(size_t{count_} + 1)) return false;
            new (&data_[count_]) T(std::move(copy));
        } else {
            new (&data_[count_]) T(value);
        }
        ++count_;
        return true;
    }
    bool PushBack(T&& value) {
        if (count_ == capacity_) {
            T moved(std::move(value));
            if (!Reserve(size_t{count_} + 1)) return false;
            new (&data_[count_]) T(std::move(moved));
        } else {
            new (&data_[count_]) T(std::move(value));
        }
        ++count_;
        return true;
    }
    // Inserts at a position (moving the tail up); false for a position beyond the count.
    bool Insert(size_t position, T value) {
        if (position > count_) return false;
        if (!PushBack(std::move(value))) return false;
        for (size_t i = count_ - 1; i > position; --i) std::swap(data_[i], data_[i - 1]);
        return true;
    }
    // Sets the count; new elements are value-initialised (bytes become 0).
    bool Resize(size_t n) {
        if (n > count_) {
            if (!Reserve(n)) return false;
            for (size_t i = count_; i < n; ++i) new (&data_[i]) T();
        } else {
            zcDestroyRange(data_ + n, count_ - n);
        }
        count_ = static_cast<uint32_t>(n);
        return true;
    }
    // Removes the elements and keeps the storage.
    void Clear() {
        zcDestroyRange(data_, count_);
        count_ = 0;
    }
    // Removes the elements and frees the storage.
    void Release() {
        Clear();
        if (data_) allocator_->Free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }

    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* Data() { return data_; }
    const T* Data() const { return data_; }
    uint32_t Count() const { return count_; }
    uint32_t Capacity() const { return capacity_; }
    bool Empty() const { return count_ == 0; }
    zcMemoryAllocator* Allocator() const { return allocator_; }
    T* begin() { return data_; }
    T* end() { return data_ + count_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + count_; }

private:
    bool Reallocate(size_t request) {
        uint32_t capacity = 0;
        T* block = zc_detail::AllocateElements<T>(allocator_, request, &capacity);
        if (!block) return false;
        zcUninitializedCopy(block, data_, count_);
        zcDestroyRange(data_, count_);
        if (data_) allocator_->Free(data_);
        data_ = block;
        capacity_ = capacity;
        return true;
    }

    zcMemoryAllocator* allocator_;
    T* data_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

// The owned block {allocator, pointer}: freed through its allocator on destruction.
using zcAllocation = zcArray<uint8_t>;

// An array that can start on storage it does not own (an inline buffer of the
// enclosing record), marked by the top bit of the capacity. Such storage is
// never freed; the first growth moves the elements to allocator memory.
template <class T>
class zcSmallArray {
public:
    static constexpr uint32_t kBorrowed = 0x80000000u;

    explicit zcSmallArray(zcMemoryAllocator* allocator) : allocator_(allocator) {}
    zcSmallArray(zcMemoryAllocator* allocator, T* buffer, uint32_t capacity)
        : allocator_(allocator), data_(buffer), capacity_((capacity & ~kBorrowed) | kBorrowed) {}
    zcSmallArray(const zcSmallArray&) = delete;
    zcSmallArray& operator=(const zcSmallArray&) = delete;
    ~zcSmallArray() {
        zcDestroyRange(data_, count_);
        if (data_ && !IsBorrowed()) allocator_->Free(data_);
    }

    bool Reserve(size_t n) {
        uint32_t capacity = Capacity();
        if (n <= capacity) return true;
        uint32_t grown = 0;
        T* block = zc_detail::AllocateElements<T>(allocator_, zc_detail::GrowthRequest(n, capacity),
                                                  &grown);
        if (!block) return false;
        zcUninitializedCopy(block, data_, count_);
        zcDestroyRange(data_, count_);
        if (data_ && !IsBorrowed()) allocator_->Free(data_);
        data_ = block;
        capacity_ = grown;
        return true;
    }
    bool PushBack(T value) {
        if (!Reserve(size_t{count_} + 1)) return false;
        new (&data_[count_++]) T(std::move(value));
        return true;
    }
    bool Resize(size_t n) {
        if (n > count_) {
            if (!Reserve(n)) return false;
            for (size_t i = count_; i < n; ++i) new (&data_[i]) T();
        } else {
            zcDestroyRange(data_ + n, count_ - n);
        }
        count_ = static_cast<uint32_t>(n);
        return true;
    }
    void Clear() {
        zcDestroyRange(data_, count_);
        count_ = 0;
    }

    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* Data() { return data_; }
    uint32_t Count() const { return count_; }
    uint32_t Capacity() const { return capacity_ & ~kBorrowed; }
    bool IsBorrowed() const { return (capacity_ & kBorrowed) != 0; }
    T* begin() { return data_; }
    T* end() { return data_ + count_; }

private:
    zcMemoryAllocator* allocator_;
    T* data_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

// A 32-bit word followed by a small array that starts on its own inline buffer
// of N elements.
template <class T, uint32_t N>
struct zcSmallVector {
    explicit zcSmallVector(zcMemoryAllocator* allocator)
        : array(allocator, reinterpret_cast<T*>(buffer), N) {}
    zcSmallVector(const zcSmallVector&) = delete;
    zcSmallVector& operator=(const zcSmallVector&) = delete;

    uint32_t word = 0;
    zcSmallArray<T> array;
    alignas(T) unsigned char buffer[N * sizeof(T)];
};
