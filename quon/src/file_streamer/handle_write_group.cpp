/*
 * Collects handle writes and carries them out in bulk, then passes each failure to the streamer
 * that asked for the write. Writes gather in one list under the lock; Seal swaps that list out, so
 * more can be added while the sealed ones are written. The order is Seal, then WriteSealed or
 * WriteSealedTogether, then ReportSealed or TakeSealedFailures.
 */
#include "quon/src/file_streamer/handle_write_group.h"

#include <cstring>
#include <utility>

#include "quon/src/file_streamer/container_file_streamer.h"

void quonHandleWriteGroup::Add(quonContainerFileStreamer* streamer, vskDynamicHandle* handle,
                               const uint8_t* data, uint32_t offset, uint32_t size, uint32_t split,
                               bool copy) {
    quonHandleWrite write;
    write.handle = handle;
    write.data = data;
    write.offset = offset;
    write.size = size;
    std::unique_ptr<uint8_t[]> own;
    if (copy) {
        // Copied before the lock is taken, to keep the hold short. Without copy, the caller's
        // bytes must stay valid until the write is done.
        own.reset(new uint8_t[size]);
        std::memcpy(own.get(), data, size);
        write.data = own.get();
    }
    std::lock_guard<std::mutex> hold(lock_);
    adding_.writes.push_back(write);
    // Owners run parallel to writes, index for index; failures are traced back that way.
    adding_.owners.push_back(Owner{streamer, split});
    if (own) adding_.copies.push_back(std::move(own));
}

void quonHandleWriteGroup::Seal() {
    std::lock_guard<std::mutex> hold(lock_);
    // The lock covers the swap only. The methods below use sealed_ without it, so they must not
    // overlap with a Seal.
    std::swap(sealed_, adding_);
    adding_.Clear();
}

void quonHandleWriteGroup::WriteSealed(quonContainer* container) {
    if (sealed_.writes.empty()) return;
    if (container != nullptr) {
        container->WriteHandles(sealed_.writes.data(),
                                static_cast<uint32_t>(sealed_.writes.size()));
        return;
    }
    // With no container every write is marked failed, so each owner still hears of it.
    for (quonHandleWrite& write : sealed_.writes) write.result = QUON_RESULT_NOT_FOUND;
}

void quonHandleWriteGroup::WriteSealedTogether(quonHandleWriteGroup* const* groups, size_t count,
                                               quonContainer* container) {
    if (count == 1) return groups[0]->WriteSealed(container);
    std::vector<quonHandleWrite> writes;
    for (size_t g = 0; g < count; ++g)
        writes.insert(writes.end(), groups[g]->sealed_.writes.begin(),
                      groups[g]->sealed_.writes.end());
    if (writes.empty()) return;
    if (container != nullptr) {
        container->WriteHandles(writes.data(), static_cast<uint32_t>(writes.size()));
    } else {
        for (quonHandleWrite& write : writes) write.result = QUON_RESULT_NOT_FOUND;
    }
    size_t at = 0;
    // The results landed in the merged copies and go back in the same order: groups of 2 and 3
    // writes take positions 0 to 1 and 2 to 4.
    for (size_t g = 0; g < count; ++g)
        for (quonHandleWrite& write : groups[g]->sealed_.writes) write.result = writes[at++].result;
}

void quonHandleWriteGroup::TakeSealedFailures(std::vector<quonHandleWriteFailure>* failures) {
    for (size_t i = 0; i < sealed_.writes.size(); ++i) {
        const quonHandleWrite& write = sealed_.writes[i];
        if (write.result == QUON_RESULT_SUCCESS) continue;
        // The narrowing of the offset loses nothing, since Add received it as 32 bits.
        failures->push_back(quonHandleWriteFailure{sealed_.owners[i].streamer,
                                                   static_cast<uint32_t>(write.offset), write.size,
                                                   sealed_.owners[i].split, write.result});
    }
    sealed_.Clear();
}

void quonHandleWriteGroup::ReportSealed() {
    std::vector<quonHandleWriteFailure> failures;
    // The failures are moved out and the sealed list is cleared before any streamer is called, so
    // the reports do not depend on the group's lists. The streamers must still be alive here.
    TakeSealedFailures(&failures);
    for (const quonHandleWriteFailure& failure : failures) failure.Report();
}

void quonHandleWriteFailure::Report() const {
    streamer->OnWriteFailed(offset, size, split, result);
}
