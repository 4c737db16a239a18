#pragma once

#include <algorithm>
#include <cstdint>
#include <new>

#include "quon/src/file_streamer/container_file_streamer.h"
#include "quon/src/file_streamer/loose_file_streamer.h"
#include "quon/src/file_streamer/memory_file_streamer.h"

// Holds one streamer in place, so that owners (states, batch entries kept
// in arrays) need no allocation of their own.
class quonFileStreamerVariant {
public:
    enum Kind : uint8_t {
        kContainer = 0,
        kLooseFile = 1,
        kMemory = 2,
        kEmpty = 0xFF,
    };

    quonFileStreamerVariant() = default;
    // Moving rebuilds the source's streamer in this holder and empties the source.
    quonFileStreamerVariant(quonFileStreamerVariant&& other) noexcept { MoveFrom(other); }
    quonFileStreamerVariant& operator=(quonFileStreamerVariant&& other) noexcept {
        if (this != &other) MoveFrom(other);
        return *this;
    }
    quonFileStreamerVariant(const quonFileStreamerVariant&) = delete;
    quonFileStreamerVariant& operator=(const quonFileStreamerVariant&) = delete;
    ~quonFileStreamerVariant() { Clear(); }

    // Destroys the active streamer and constructs an empty one of the kind;
    // an unknown kind leaves the holder empty. The owner then prepares it.
    quonFileStreamerBase* Emplace(uint8_t kind);
    void Clear();

    quonFileStreamerBase* Get() const { return active_; }
    uint8_t GetKind() const { return kind_; }
    quonContainerFileStreamer* Container() const {
        return kind_ == kContainer ? static_cast<quonContainerFileStreamer*>(active_) : nullptr;
    }
    quonLooseFileStreamer* Loose() const {
        return kind_ == kLooseFile ? static_cast<quonLooseFileStreamer*>(active_) : nullptr;
    }
    quonMemoryFileStreamer* Memory() const {
        return kind_ == kMemory ? static_cast<quonMemoryFileStreamer*>(active_) : nullptr;
    }

private:
    void MoveFrom(quonFileStreamerVariant& other);

    static constexpr size_t kStorage =
        std::max({sizeof(quonContainerFileStreamer), sizeof(quonLooseFileStreamer),
                  sizeof(quonMemoryFileStreamer)});
    alignas(16) unsigned char storage_[kStorage];
    quonFileStreamerBase* active_ = nullptr;
    uint8_t kind_ = kEmpty;
};
