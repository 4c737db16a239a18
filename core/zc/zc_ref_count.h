#pragma once

#include <cstdint>
#include <utility>

#include "core/zc/zc_spin_lock.h"

// The intrusive reference count at the start of shared library objects. The
// count starts at 0 and the creator takes the first reference; it changes only
// by atomic add and subtract. The release that takes it from 1 to 0 calls
// Destroy once, which destroys the object and frees its memory through the
// allocator it was made with.
class zcRefCount {
public:
    virtual ~zcRefCount() = default;
    virtual void Destroy() = 0;

    void AddRef() { __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED); }
    // Drops one reference; the last one destroys the object.
    void Release() {
        if (__atomic_fetch_sub(&count, 1, __ATOMIC_ACQ_REL) == 1) Destroy();
    }
    int32_t RefCount() const { return __atomic_load_n(&count, __ATOMIC_RELAXED); }

protected:
    int32_t count = 0;
};

// Holds one reference of an object (or nothing).
template <class T = zcRefCount>
class zcRefPtr {
public:
    zcRefPtr() = default;
    // Takes a new reference of `object`.
    explicit zcRefPtr(T* object) : object_(object) {
        if (object_) object_->AddRef();
    }
    // Takes over a reference the caller already holds.
    static zcRefPtr Adopt(T* object) {
        zcRefPtr p;
        p.object_ = object;
        return p;
    }
    zcRefPtr(const zcRefPtr& other) : zcRefPtr(other.object_) {}
    zcRefPtr(zcRefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    zcRefPtr& operator=(zcRefPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~zcRefPtr() {
        if (object_) object_->Release();
    }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(object_, nullptr); }

private:
    T* object_ = nullptr;
};

// An object reference together with an exclusive hold of its lock word (or no
// hold when the holder's thread already owned the lock). Destruction releases
// the hold first and the reference afterwards: the lock word usually lives in
// the object, which the release may destroy.
template <class T = zcRefCount>
class zcWriteLockedRef {
public:
    zcWriteLockedRef() = default;
    // Takes over one reference of `object` and the hold `lock` (null: no hold).
    zcWriteLockedRef(T* object, zcRWSpinLock* lock) : object(object), lock(lock) {}
    zcWriteLockedRef(zcWriteLockedRef&& other) noexcept
        : object(std::exchange(other.object, nullptr)), lock(std::exchange(other.lock, nullptr)) {}
    zcWriteLockedRef& operator=(zcWriteLockedRef&& other) noexcept {
        if (this != &other) {
            Reset();
            object = std::exchange(other.object, nullptr);
            lock = std::exchange(other.lock, nullptr);
        }
        return *this;
    }
    zcWriteLockedRef(const zcWriteLockedRef&) = delete;
    zcWriteLockedRef& operator=(const zcWriteLockedRef&) = delete;
    ~zcWriteLockedRef() { Reset(); }

    void Reset() {
        if (lock) zcRWSpinLock::UnlockExclusive(std::exchange(lock, nullptr));
        if (object) std::exchange(object, nullptr)->Release();
    }

    T* object = nullptr;
    zcRWSpinLock* lock = nullptr;
};

// The same pair with a shared hold.
template <class T = zcRefCount>
class zcReadLockedRef {
public:
    zcReadLockedRef() = default;
    zcReadLockedRef(T* object, zcRWSpinLock* lock) : object(object), lock(lock) {}
    zcReadLockedRef(zcReadLockedRef&& other) noexcept
        : object(std::exchange(other.object, nullptr)), lock(std::exchange(other.lock, nullptr)) {}
    zcReadLockedRef& operator=(zcReadLockedRef&& other) noexcept {
        if (this != &other) {
            Reset();
            object = std::exchange(other.object, nullptr);
            lock = std::exchange(other.lock, nullptr);
        }
        return *this;
    }
    zcReadLockedRef(const zcReadLockedRef&) = delete;
    zcReadLockedRef& operator=(const zcReadLockedRef&) = delete;
    ~zcReadLockedRef() { Reset(); }

    void Reset() {
        if (lock) zcRWSpinLock::UnlockShared(std::exchange(lock, nullptr));
        if (object) std::exchange(object, nullptr)->Release();
    }

    T* object = nullptr;
    zcRWSpinLock* lock = nullptr;
};
