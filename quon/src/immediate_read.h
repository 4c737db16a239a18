#pragma once

#include <cstdint>

#include "quon/src/codec/decode.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/result.h"

struct quonInstance;

// Synchronous reads of a file, or of a span of its content, from the
// instance's main container on the caller's thread, decoded and verified.
// Damaged data is removed from the container (exactly the damaged blocks
// where the block table says which) and answered as 7, like missing data.
// Flags: kQuonReadStagedOutput stages zlib output, kQuonReadSkipVerify skips
// the hash checks (the read queue's option bits).

// Content bytes [offset, offset + *readSize) into out; a size of 0 or one
// past the end reads to the end of the file.
quonResult quonImmediateReadFile(quonInstance* instance, const quonFileInfo& file, void* out,
                                 uint32_t offset, uint32_t size, uint32_t* readSize,
                                 uint32_t flags);
// The whole stored bytes of a plain file, checked against the E-key.
quonResult quonImmediateReadPlainFile(quonInstance* instance, void* out, const quonFileInfo& file);
// A whole encoded file, decoded into out (the content size).
quonResult quonImmediateReadEncodedFile(quonInstance* instance, const quonFileInfo& file,
                                        quonEncodingKind kind, void* out, uint32_t flags);
// A span of a block-table file.
quonResult quonImmediateReadSpan(quonInstance* instance, const quonFileInfo& file, void* out,
                                 uint32_t offset, uint32_t size, uint32_t flags);
// The parsed header of a block-table file, from the cache or the container.
quonEncodingHeaderCache::EntryRef quonImmediateGetEncodingHeader(quonInstance* instance,
                                                                 const quonFileInfo& file,
                                                                 quonResult* result,
                                                                 uint32_t* headerSize);
// Removes the encoded bytes of every block in `failedBlocks` from the container.
void quonRemoveFailedBlocks(quonInstance* instance, const quonKey& eKey,
                            const quonEncodingHeader* header, uint32_t headerSize,
                            const quonBlockIndexSet& failedBlocks);
