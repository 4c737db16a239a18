#include "core/debug/error_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/memory/memory.h"
#include "core/text/format.h"
#include "core/thread/thread_local_storage.h"

namespace Korvalen::Debug {

namespace {

constexpr size_t kMaxText = 4096;
constexpr size_t kStackText = 2048;

ThreadLocalStorage::Slot g_errorStateSlot;

char* CopyText(const char* text) {
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(Memory::Allocate(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

void FreeRecord(ErrorRecord* record) {
    Memory::Free(record->text);
    Memory::Free(record->message);
    Memory::Free(record);
}

void* MakeState() {
    return Memory::Allocate(sizeof(ThreadErrorState), Memory::kFlagZero);
}

void DestroyState(void* value) {
    auto* state = static_cast<ThreadErrorState*>(value);
    ErrorRecord::FreeChain(state->chain);
    Memory::Free(state);
}

}  // namespace

ErrorRecord* ErrorRecord::Create(ErrorRecord* head, int32_t code, const char* message,
                                 int32_t flag) {
    if (!message) message = "";
    const int32_t depth = head ? head->depth + 1 : 0;
    const char* older = head && head->text ? head->text : "";

    const size_t size = std::min(std::strlen(message) + 1 + 100 + std::strlen(older), kMaxText);
    char stackText[kStackText];
    char* text = size <= kStackText ? stackText : static_cast<char*>(Memory::Allocate(size));
    if (!text) return head;
    String::Format(text, size, "[%d] err=%d text=%s\n%s", depth, code, message, older);

    auto* record = static_cast<ErrorRecord*>(Memory::Allocate(sizeof(ErrorRecord)));
    char* ownText = CopyText(text);
    char* ownMessage = CopyText(message);
    if (text != stackText) Memory::Free(text);
    if (!record || !ownText || !ownMessage) {
        Memory::Free(record);
        Memory::Free(ownText);
        Memory::Free(ownMessage);
        return head;
    }
    *record = {nullptr, depth, ownText, ownMessage, code, flag};
    if (!head) return record;

    // The head object takes the newest contents; the new block takes the
    // head's former contents and sits right behind it.
    std::swap(*record, *head);
    head->next = record;

    if (head->depth >= kMaxChain) {
        ErrorRecord* previous = head;
        while (previous->next && previous->next->next) previous = previous->next;
        if (previous->next) {
            FreeRecord(previous->next);
            previous->next = nullptr;
        }
    }
    return head;
}

void ErrorRecord::FreeChain(ErrorRecord* record) {
    while (record) {
        ErrorRecord* next = record->next;
        FreeRecord(record);
        record = next;
    }
}

ThreadErrorState* GetThreadErrorState() {
    return static_cast<ThreadErrorState*>(g_errorStateSlot.GetOrCreate(MakeState, DestroyState));
}

}  // namespace Korvalen::Debug
