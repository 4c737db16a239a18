#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

namespace ui {

class Layer;

// An ordered list of layers: a screen's keyboard focus order, and a
// selector's members. Kept sorted by order; among equal orders the later
// insertion comes first. It has a current entry or none.
class FocusList {
public:
    struct Entry {
        int32_t order;
        Layer* layer;
    };
    using Entries = std::list<Entry>;

    FocusList() = default;
    // The current entry is an iterator into the list, so the list stays put.
    FocusList(const FocusList&) = delete;
    FocusList& operator=(const FocusList&) = delete;

    void Insert(int32_t order, Layer* layer);

    // Moves the focus to the entry holding `layer` (nothing when none does):
    // the old current layer loses it, the new one gets it, and automation
    // clients hear of it on the new layer's provider (unless `announce` is
    // false: a screen being built gives its first layer the focus silently).
    void SetCurrent(Layer* layer, bool announce = true);

    // The current layer, or null.
    Layer* Current() const;

    // From the current entry forward (wrapping), the first visible layer; the
    // current layer when no other is visible; null without a current entry.
    Layer* NextVisible() const;
    // The same walk backwards.
    Layer* PreviousVisible() const;

    void Clear();

    size_t size() const { return entries_.size(); }
    const Entries& entries() const { return entries_; }

private:
    Entries entries_;
    Entries::iterator current_ = entries_.end();
};

}  // namespace ui
