#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/archive/io_stack.h"

// Patch files: an old version of a file (the source) becomes the new one
// (the target). Two formats: the older with a fixed 24-byte header, and the
// chunked one with "PTCH", "MD5_" and "XFRM" chunks. Both carry a transform:
// a difference ("BSDP"), the same run-length packed ("BSD0"), or a copy.
namespace Korvalen::Patch {

// A source of patch bytes beyond those already in memory.
class IStream {
public:
    virtual ~IStream() = default;
    virtual uint32_t Query() { return 0; }
    virtual bool Load(uint32_t offset, void* destination, uint32_t count) = 0;
};

// The stream of patches that are wholly in memory: it loads nothing.
class NullStream : public IStream {
public:
    bool Load(uint32_t, void*, uint32_t) override { return false; }
    static NullStream& Instance();
};

struct PatchWindow {
    uint32_t loaded = 0;
    const uint8_t* data = nullptr;
    uint32_t total = 0;
    bool owns = false;
    IStream* stream = nullptr;
    // Makes the first `count` bytes available; false when they are not.
    bool Ensure(uint32_t count);
};

struct ChunkHeader {
    char tag[4];
    uint32_t size;
};

class Patch {
public:
    virtual ~Patch() = default;
    virtual uint32_t SourceSize() const = 0;
    virtual uint32_t TargetSize() const = 0;
    virtual uint32_t TransformType() const = 0;  // the four ASCII bytes as a little-endian word
    virtual const char* Name() const = 0;
    virtual void Payload(const uint8_t** data, uint32_t* size) const = 0;
    virtual uint32_t HeaderSize() const = 0;
    virtual bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target,
                       uint32_t capacity) = 0;
    virtual bool VerifySource(const uint8_t* data, uint32_t size, std::string* message) const = 0;

protected:
    PatchWindow window_;
    friend std::unique_ptr<Patch> ParsePatch(PatchWindow window, std::string* message);
};

// Transform codes of the legacy header's flag.
enum LegacyTransform : uint8_t {
    kLegacyCopy = 1,
    kLegacyBsdp = 2,
    kLegacyBsd0 = 4,
    kLegacyCpog = 16,
    kLegacyCoup = 32,
};

std::unique_ptr<Patch> ParsePatch(PatchWindow window, std::string* message);
// A patch over bytes in memory; parse messages are dropped.
std::unique_ptr<Patch> LoadPatch(const uint8_t* data, uint32_t size);
bool ApplyPatch(const uint8_t* patch, uint32_t patchSize, uint8_t* target, uint32_t capacity,
                const uint8_t* source, uint32_t sourceSize);
// `xfrm` points at an "XFRM" chunk of `available` bytes (its header included).
bool ApplyTransform(const uint8_t* xfrm, uint32_t available, uint8_t* target, uint32_t capacity,
                    const uint8_t* source, uint32_t sourceSize);
bool ApplyBsdiff(const uint8_t* data, uint32_t length, uint8_t* target, uint32_t targetSize,
                 const uint8_t* source, uint32_t sourceSize);
// The unpacked bytes of a run-length packed payload: its first word is the
// unpacked length plus `adjustment`. False for a length that underflows, or
// that more than 128 bytes per control byte could not fill.
bool UnpackRunLength(const uint8_t* payload, uint32_t length, uint32_t adjustment,
                     std::vector<uint8_t>* out);

bool FindChunk(PatchWindow& window, const char tag[4], uint32_t* position, ChunkHeader* header);
bool FindPtchChunk(PatchWindow& window, uint32_t* position, ChunkHeader* header);
bool FindMd5Chunk(PatchWindow& window, uint32_t* position, ChunkHeader* header);
bool FindMd5ChunkInFile(const System_Tessolm::FileRef& file, uint32_t* position,
                        ChunkHeader* header);

struct MemoryReader {
    const uint8_t* data;
    uint32_t size;
    bool Read(uint32_t offset, void* destination, uint32_t count) const;
};

}  // namespace Korvalen::Patch
