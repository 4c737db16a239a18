#pragma once

// Keys, contents and completion waits shared by the dynamic container's tests.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace vesk_testing {

// A 16-byte key for `n`, spread over the buckets by its first bytes.
inline void KeyOf(uint32_t n, uint8_t* key) {
    std::memset(key, 0, 16);
    const uint32_t h = n * 2654435761u + 3;
    std::memcpy(key, &h, 4);
    std::memcpy(key + 4, &n, 4);
}

// The content written under key `n`, different for every key and offset.
inline std::vector<uint8_t> Pattern(uint32_t n, uint32_t size) {
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(n * 13 + i * 5 + (i >> 7));
    return v;
}

// Records completed request ids in their order, with waits for one id or for
// a number of completions.
struct Completions {
    static void Done(void* user, void*, uint64_t id) {
        auto* self = static_cast<Completions*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->ids.push_back(id);
        self->changed.notify_all();
    }
    void AwaitId(uint64_t id) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] {
            for (uint64_t done : ids)
                if (done == id) return true;
            return false;
        });
    }
    void AwaitCount(size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return ids.size() >= count; });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint64_t> ids;
};

}  // namespace vesk_testing
