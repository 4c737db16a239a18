#pragma once

#include <cstdint>

#include "core/zc/zc_string.h"
#include "quon/src/key.h"
#include "quon/src/loose_file/residency_container.h"
#include "quon/src/result.h"

struct quonStatsSink;
struct vskTrieDirectory;

// One file per content key in a trie directory of the storage library, with
// a loose container index of each key's size and resident spans; install
// paths become hard links to these files. An all-zero key answers 3, false
// or 0 spans.
class quonHardLinkContainer {
public:
    static quonHardLinkContainer* Create(quonStatsSink* stats);
    static void Destroy(quonHardLinkContainer* container);

    explicit quonHardLinkContainer(quonStatsSink* stats);
    virtual ~quonHardLinkContainer();
    quonHardLinkContainer(const quonHardLinkContainer&) = delete;
    quonHardLinkContainer& operator=(const quonHardLinkContainer&) = delete;

    quonResult Initialize(uint8_t openMode, const char* path, void* ioContext);
    // Reserves the key for a file of the size; a file stored with another
    // size is deleted and the key reserved once more.
    quonResult Reserve(const quonKey& key, uint32_t size, uint32_t argument);
    quonResult Remove(const quonKey& key);
    // True when the key's whole file is resident.
    bool QueryResidency(const quonKey& key);
    quonResult UpdateResidency(const quonKey& key, quonLooseSpan span);
    uint32_t QueryResidentSpans(const quonKey& key, quonLooseSpan* out, uint32_t capacity,
                                quonLooseSpan window);
    uint32_t QueryNonResidentSpans(const quonKey& key, quonLooseSpan* out, uint32_t capacity,
                                   quonLooseSpan window);
    // Makes the path a hard link to the key's file (its parent created, a
    // file already there replaced).
    quonResult CreateHardLink(const char* path, const quonKey& key);

    bool IsReadOnly() const { return readOnly_; }
    vskTrieDirectory* Handle() const { return trie_; }

private:
    bool IsOpen() const;

    quonStatsSink* stats_;
    zcString path_;
    vskTrieDirectory* trie_ = nullptr;
    bool readOnly_ = false;
};
