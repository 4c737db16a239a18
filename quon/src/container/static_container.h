#pragma once

#include <cstdint>

#include "quon/src/config/build_config.h"
#include "quon/src/container/container.h"

struct quonInstance;
struct vskStaticContainer;

// What opening a static container takes (instance initialisation fills it
// from its own parameters and the build configuration's key layouts).
struct quonStaticContainerParams {
    const char* directory = nullptr;    // the data files' folder (UTF-8)
    uint32_t archiveCacheOption = 200;  // most data files open at once
    uint8_t keyLayoutIndexBits = 0;
    // None: the storage library's default layout, with 0 index bits.
    const quonKeyLayout* keyLayouts = nullptr;
    uint32_t keyLayoutCount = 0;
    uint32_t alignedCachedBufferCount = 16;  // 0: no read cache
    uint32_t alignedCachedBufferSize = 0;    // 0 means 65536
    // The instance's static option byte and its two further options. The
    // storage library's static open takes no such settings; nothing reads them.
    uint8_t option = 1;
    uint32_t options[2] = {0, 0};
};

// The read-only front end over the storage library's static container: a
// set of prebuilt data files whose keys carry their content's location in
// bytes 8 to 15. Only the first 9 key bytes tell files apart. A key is
// resident when the group its location names (the first identifier) is in
// the storage's resident set; residency is never per span. Writes,
// reservations, removals and maintenance answer 5.
class quonStaticContainer : public quonContainerWithoutMaintenance {
public:
    // `instance` receives the completions that must not run in place (null:
    // they always run in place).
    explicit quonStaticContainer(quonInstance* instance) : instance_(instance) {}
    ~quonStaticContainer() override;
    quonStaticContainer(const quonStaticContainer&) = delete;
    quonStaticContainer& operator=(const quonStaticContainer&) = delete;

    // Opens the storage; the storage code (logged on failure).
    uint32_t Open(const quonStaticContainerParams& params);

    quonContainerType GetType() override { return QUON_CONTAINER_STATIC; }
    // Releases every data file and the storage; later calls answer as unopened.
    void Close() override;
    uint8_t GetKeySize() override { return 9; }
    bool IsWritable() override { return false; }

    bool IsFileResident(const quonKey* key) override;
    bool IsSpanResident(const quonKey* key, quonSpan span) override;
    uint32_t GetResidentSpans(const quonKey*, quonSpan*, uint32_t, quonSpan) override { return 0; }
    uint32_t GetMissingSpans(const quonKey*, quonSpan*, uint32_t, quonSpan) override { return 0; }
    // Layout index, first identifier, second identifier, byte offset of the
    // file in its data file, and the data file's key.
    quonResult GetLocation(const quonKey* key, quonContainerLocation* out) override;
    quonResult GetFileSize(const quonKey* key, uint32_t* out) override;
    quonResult GetFileStates(const quonKey* keys, uint32_t count,
                             quonContainerFileState* states) override;

    quonResult ReadSpan(const quonKey* key, void* destination, uint64_t offset,
                        uint32_t size) override;
    quonResult ReadSpanAsync(const quonKey* key, void* destination, uint64_t offset, uint32_t size,
                             quonContainerRequest* request, bool* wouldBlock,
                             uint8_t option) override;
    // A successful read that brought fewer bytes than asked is a failure (1),
    // as it is for a synchronous read.
    quonResult CheckReadResult(quonResult result, const quonKey* key, uint64_t bytesRead,
                               uint64_t bytesAsked) override;

    quonResult WriteSpan(const quonKey*, const void*, uint64_t, uint32_t) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    quonResult WriteSpanAsync(const quonKey*, const void*, uint64_t, uint32_t,
                              quonContainerRequest*) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    quonResult StageContingentWrite(const quonKey*, const void*, uint64_t, uint32_t) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    quonResult CompleteContingentWrites(const quonKey*, uint64_t, uint32_t) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    quonResult Reserve(const quonKey*, uint32_t) override { return QUON_RESULT_NOT_SUPPORTED; }
    quonResult ReserveAndWrite(const quonKey*, const void*, uint32_t) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    quonResult Remove(const quonKey*) override { return QUON_RESULT_NOT_SUPPORTED; }
    quonResult RemoveFiles(const quonKey*, uint32_t) override { return QUON_RESULT_NOT_SUPPORTED; }
    quonResult RemoveSpan(const quonKey*, uint64_t, uint32_t) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }

    // Adds a group to the resident set: its keys become readable.
    quonResult AddResidentEntry(uint64_t entryId) override;
    bool HasResidentEntry(uint64_t entryId) override;

    // The storage's completion of an asynchronous read (user data: the
    // request, owner: the storage). Collects the read from the storage's
    // accessor and calls the request's completion, through a task of the
    // instance's scheduler when this thread is inside a static read.
    static void OnReadComplete(void* request, void* storage, uint64_t storageId);

    // The storage, null while not open.
    vskStaticContainer* Handle() const { return handle_; }

private:
    struct Entry;
    // False when not open or the layouts do not decode the key.
    bool Decode(const quonKey* key, Entry* out);
    static void RunDeferredCompletion(void* request);

    quonInstance* instance_;
    vskStaticContainer* handle_ = nullptr;
};

// Opens a static container over params.directory as instance's container:
// 0 with *out set, or the mapped storage code after logging "Failed to open
// static container at '%s'. Error (%u): %s" (nothing is left allocated).
// Destroy with quonDestroyContainer.
quonResult quonOpenStaticContainer(quonInstance* instance, const quonStaticContainerParams& params,
                                   quonStaticContainer** out);
