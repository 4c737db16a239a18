/*
 * Keeps layers in a sorted list and marks one entry as current, with entries_.end() standing for
 * none. SetCurrent moves the mark and the focused state together. NextVisible and PreviousVisible
 * only find a candidate, so moving the focus takes a SetCurrent call with their result.
 */
#include "ui/focus_list.h"

#include "accessibility/registry.h"
#include "ui/layer.h"

namespace ui {

void FocusList::Insert(int32_t order, Layer* layer) {
    auto it = entries_.begin();
    while (it != entries_.end() && it->order < order) ++it;
    // Equal orders stop the scan: inserting 5 into 1, 5, 9 lands before the old 5.
    entries_.insert(it, Entry{order, layer});
}

void FocusList::SetCurrent(Layer* layer, bool announce) {
    auto it = entries_.begin();
    while (it != entries_.end() && it->layer != layer) ++it;
    if (it == entries_.end()) return;
    // Unfocusing comes first, so setting the current layer again leaves it focused.
    if (current_ != entries_.end()) current_->layer->SetFocused(false);
    current_ = it;
    layer->SetFocused(true);
    if (!announce || !accessibility::ClientsAreListening()) return;
    if (Layer* target = layer->FocusEventTarget()) {
        accessibility::ControlProvider* provider =
            accessibility::GetProviderRegistry().Find(target);
        accessibility::RaiseAutomationEvent(provider,
                                            accessibility::kAutomationFocusChangedEventId);
        if (provider) provider->Release();
    }
}

Layer* FocusList::Current() const {
    return current_ == entries_.end() ? nullptr : current_->layer;
}

Layer* FocusList::NextVisible() const {
    if (current_ == entries_.end()) return nullptr;
    Entries::const_iterator it = current_;
    for (;;) {
        if (++it == entries_.end()) it = entries_.begin();
        // Coming back to current_ ends the walk, even when that layer is hidden.
        if (it == current_ || it->layer->visible) return it->layer;
    }
}

Layer* FocusList::PreviousVisible() const {
    if (current_ == entries_.end()) return nullptr;
    Entries::const_iterator it = current_;
    for (;;) {
        if (it == entries_.begin()) it = entries_.end();
        --it;
        if (it == current_ || it->layer->visible) return it->layer;
    }
}

void FocusList::Clear() {
    entries_.clear();
    // clear() invalidates an iterator to an entry, so the mark must return to end().
    current_ = entries_.end();
}

}  // namespace ui
