/*
 * Builds, destroys and moves the one streamer that lives inside the holder's own storage, keeping
 * active_ and kind_ in step.
 */
#include "quon/src/file_streamer/file_streamer_variant.h"

#include <utility>

quonFileStreamerBase* quonFileStreamerVariant::Emplace(uint8_t kind) {
    Clear();
    switch (kind) {
        case kContainer:
            active_ = new (storage_) quonContainerFileStreamer();
            break;
        case kLooseFile:
            active_ = new (storage_) quonLooseFileStreamer();
            break;
        case kMemory:
            active_ = new (storage_) quonMemoryFileStreamer();
            break;
        default:
            return nullptr;
    }
    // Set only once construction is done, so an unknown kind leaves the empty state made by Clear.
    kind_ = kind;
    return active_;
}

void quonFileStreamerVariant::Clear() {
    // The base destructor is virtual, so this runs the concrete streamer's destructor; the storage
    // belongs to the holder and is not freed.
    if (active_ != nullptr) active_->~quonFileStreamerBase();
    active_ = nullptr;
    kind_ = kEmpty;
}

void quonFileStreamerVariant::MoveFrom(quonFileStreamerVariant& other) {
    Clear();
    switch (other.kind_) {
        case kContainer:
            // active_ must point into this holder's own storage, so the streamer is
            // move-constructed here instead of its pointer being taken over. Pointers to the
            // source's streamer end with other.Clear().
            active_ = new (storage_) quonContainerFileStreamer(std::move(*other.Container()));
            break;
        case kLooseFile:
            active_ = new (storage_) quonLooseFileStreamer(std::move(*other.Loose()));
            break;
        case kMemory:
            active_ = new (storage_) quonMemoryFileStreamer(std::move(*other.Memory()));
            break;
        default:
            return;
    }
    kind_ = other.kind_;
    other.Clear();
}
