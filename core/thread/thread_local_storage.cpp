#include "core/thread/thread_local_storage.h"

#include <pthread.h>

#include "core/lock/critical_section.h"
#include "core/thread/thread.h"
#include "core/thread/thread_internal.h"
#include "platform/thread_id.h"

namespace Korvalen::ThreadLocalStorage {

namespace {

struct ForeignValue {
    uint32_t threadId;
    void* value;
    Destructor destructor;
    Slot* slot;  // where the value is stored, so that it can be cleared
};

// Guarded by the slot lock.
Slot* g_registry[kMaxSlots];
int g_slotCount = 0;
ForeignValue g_foreign[kMaxForeignValues];
int g_foreignCount = 0;

// A key whose system destructor runs when a thread without a record ends that
// has remembered values: it stands for the thread-detach notification.
pthread_once_t g_detachOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_detachKey;
bool g_detachReady = false;

void OnThreadDetach(void*) {
    TlsCallback(nullptr, 3, nullptr);
}

void CreateDetachKey() {
    g_detachReady = pthread_key_create(&g_detachKey, OnThreadDetach) == 0;
}

Lock::CriticalSection& SlotLock() {
    return Thread::Internal::SlotLock();
}

}  // namespace

bool Slot::Init() {
    return InitWithDestructor(nullptr);
}

bool Slot::InitWithDestructor(Destructor destructorOfValues) {
    if (!Thread::Internal::IsInitialized()) Thread::Initialize();
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) return false;
    Lock::ScopedLock lock(SlotLock());
    if (g_slotCount == kMaxSlots) {
        pthread_key_delete(key);
        return false;
    }
    destructor = destructorOfValues;
    g_registry[g_slotCount++] = this;
    index.store(~static_cast<uint32_t>(key), std::memory_order_release);
    return true;
}

void* Slot::Get() const {
    const uint32_t stored = index.load(std::memory_order_acquire);
    if (stored == 0) return nullptr;
    return pthread_getspecific(static_cast<pthread_key_t>(~stored));
}

void Slot::Set(void* value) {
    const uint32_t stored = index.load(std::memory_order_acquire);
    if (stored == 0) return;
    pthread_setspecific(static_cast<pthread_key_t>(~stored), value);
    if (!destructor || !value || Thread::GetCurrent() != nullptr) return;
    // A thread without a record: remember the value so that it is destroyed
    // when the thread ends.
    pthread_once(&g_detachOnce, CreateDetachKey);
    Lock::ScopedLock lock(SlotLock());
    if (g_foreignCount < kMaxForeignValues) {
        g_foreign[g_foreignCount++] = {platform::CurrentThreadId(), value, destructor, this};
        if (g_detachReady) pthread_setspecific(g_detachKey, reinterpret_cast<void*>(1));
    }
}

void* Slot::GetOrCreate(Factory factory, Destructor destructorOfValues) {
    if (HasIndex()) {
        if (void* value = Get()) return value;
    } else {
        Thread::Initialize();
        Lock::ScopedLock lock(SlotLock());
        if (!HasIndex() && !InitWithDestructor(destructorOfValues)) return nullptr;
    }
    void* value = factory();
    Set(value);
    return value;
}

void RunDestructors() {
    if (!Thread::Internal::IsInitialized()) return;
    Lock::ScopedLock lock(SlotLock());
    for (int i = 0; i < g_slotCount; ++i) {
        Slot* slot = g_registry[i];
        if (!slot->destructor) continue;
        if (void* value = slot->Get()) {
            slot->destructor(value);
            // Cleared, so that a use after this (from a later destructor of the
            // ending thread, or at exit) makes a new object instead of
            // reaching the freed one.
            pthread_setspecific(static_cast<pthread_key_t>(~slot->index.load()), nullptr);
        }
    }
}

void RunForeignDestructors() {
    if (!Thread::Internal::IsInitialized()) return;
    Lock::ScopedLock lock(SlotLock());
    for (int i = 0; i < g_foreignCount; ++i) {
        g_foreign[i].destructor(g_foreign[i].value);
        g_foreign[i] = {};
    }
    g_foreignCount = 0;
}

void TlsCallback(void*, uint32_t reason, void*) {
    if (reason != 3 && reason != 0) return;
    if (!Thread::Internal::IsInitialized()) return;
    const uint32_t self = platform::CurrentThreadId();
    Lock::ScopedLock lock(SlotLock());
    for (int i = 0; i < g_foreignCount;) {
        if (g_foreign[i].threadId != self) {
            ++i;
            continue;
        }
        const ForeignValue entry = g_foreign[i];
        g_foreign[i] = g_foreign[--g_foreignCount];
        entry.destructor(entry.value);
        // Cleared, as after the destructors of a thread started here, so that
        // a use later in the thread's end makes a new object instead of
        // reaching the freed one.
        if (entry.slot->Get() == entry.value)
            pthread_setspecific(static_cast<pthread_key_t>(~entry.slot->index.load()), nullptr);
    }
}

}  // namespace Korvalen::ThreadLocalStorage
