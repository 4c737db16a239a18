/*
 * Derives every test key and its payload from a small number, so a test can write a key, let it be
 * moved and check it again without keeping a copy of its bytes. Container joins a storage and an
 * index over one directory: Place and Reserve write header and pattern through the storage before
 * they mark the bytes resident, and Holds reads them back from wherever the index maps the key by
 * then. MoveWait turns the completion callback of a move into a blocking wait, and LogTest
 * collects log messages for substring checks.
 */
#pragma once

// Test fixtures of the maintenance tests: a dynamic container (index bound
// in the exclusive read/write mode, storage on its own wyx instance) and keys
// placed at chosen spans with a known byte pattern.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/sinks.h"
#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/maintenance/compaction_file_mover.h"
#include "vesk/src/segment_headers.h"

namespace vskTest {

// The size of one archive's range of container offsets, so 3 * G + 480 is byte 480 of archive 3.
constexpr uint64_t G = uint64_t{1} << 30;

// The vector is borrowed and must outlive the sink; LogTest keeps it as a member and clears the
// sinks in TearDown, before its members go.
struct LogSink : tarn::log::Sink {
    explicit LogSink(std::vector<std::string>* lines) : lines(lines) {}
    void Write(const tarn::log::Entry& entry) override { lines->push_back(entry.message); }
    std::vector<std::string>* lines;
};

// A test that reads what the storage library logged.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&log)); }
    void TearDown() override { tarn::log::GetSinkList().StopAndClear(); }
    bool Logged(const std::string& text) const {
        for (const std::string& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> log;
};

// Bytes 0 to 3 hold a scrambled n, bytes 4 to 7 n itself and the rest stay zero. Storing n
// unchanged is what makes two numbers give two keys.
inline void KeyOf(uint32_t n, uint8_t* key) {
    std::memset(key, 0, 16);
    const uint32_t h = n * 2654435761u + 7;
    std::memcpy(key, &h, 4);
    std::memcpy(key + 4, &n, 4);
}

// The i * 13 part repeats after 256 bytes, so i >> 9 shifts the pattern every 512 bytes and a
// misplaced block shows: byte 512 is one higher than byte 0. On a little-endian machine keys 1 and
// 257 share a pattern, and only the key in the header tells them apart.
inline uint8_t ByteOf(const uint8_t* key, uint32_t i) {
    return static_cast<uint8_t>(key[0] + key[4] * 7 + i * 13 + (i >> 9));
}

struct Container {
    explicit Container(const std::string& dir, uint32_t mode = 5, uint64_t maxSize = 4 * G) {
        vsk::DynamicStorage::Params p;
        p.dataDirectory = dir.c_str();
        storage = vsk::DynamicStorage::Create(p);
        owner = std::make_unique<vskDynamicContainer>(nullptr);
        container = owner.get();
        container->storage = storage;
        index = &container->index;
        vskContainerIndex::BindParams b;
        b.directory = dir.c_str();
        b.openMode = mode;
        b.maxContainerSize = maxSize;
        b.segmentWriter = vskWriteSegmentHeaderToStorage;
        b.segmentWriterData = storage;
        uint32_t bound = 0;
        // A constructor can't return the outcome, so a test has to look at result before it uses
        // the index.
        result = index->Bind(b, &bound);
        container->stats.userData = &statLines;
        container->stats.callback = [](void* user, void*, const char* line) {
            static_cast<std::vector<std::string>*>(user)->push_back(line);
        };
    }
    ~Container() {
        // The container goes first, as it and its index's segment writer still point at the
        // storage.
        owner.reset();
        vsk::DynamicStorage::Destroy(storage);
    }

    // Writes header and pattern of key n over the span and maps it there,
    // resident up to `residentEnd` bytes of the span (all by default).
    vskResult Place(uint32_t n, uint64_t at, uint32_t size, uint32_t residentEnd = ~0u) {
        uint8_t key[16];
        KeyOf(n, key);
        std::vector<uint8_t> bytes(size);
        // The pattern starts after the 30 byte header, so byte 30 of the span is ByteOf(key, 0);
        // size must be at least 30.
        vskWriteReconstructionHeader(bytes.data(), key, at, size, 0);
        for (uint32_t i = 30; i < size; ++i) bytes[i] = ByteOf(key, i - 30);
        vskResult r = storage->Write(bytes.data(), at, size);
        if (r != vskResult_Success) return r;
        r = index->SetKeyMapping(key, vskSpan{at, size, 0}, false);
        if (r != vskResult_Success) return r;
        // Residency is given relative to the key's start, not as a container offset; min turns the
        // ~0u default into the whole span.
        return index->UpdateResidency(key, vskSpan{0, std::min(size, residentEnd), 0}, true);
    }

    // Reserves (with header and pattern written) key n of `size` bytes where
    // the index puts it.
    vskResult Reserve(uint32_t n, uint32_t size, vskSpan* out) {
        uint8_t key[16];
        KeyOf(n, key);
        // The place must be known first, because the header is built for the offset it is written
        // at.
        vskResult r = index->ReserveKey(key, size, out);
        if (r != vskResult_Success) return r;
        std::vector<uint8_t> bytes(size);
        vskWriteReconstructionHeader(bytes.data(), key, out->offset, size, 0);
        for (uint32_t i = 30; i < size; ++i) bytes[i] = ByteOf(key, i - 30);
        r = storage->Write(bytes.data(), out->offset, size);
        if (r != vskResult_Success) return r;
        return index->UpdateResidency(key, vskSpan{0, size, 0}, true);
    }

    vskResult Delete(uint32_t n) {
        uint8_t key[16];
        KeyOf(n, key);
        return index->DeleteKey(key, 0, nullptr);
    }

    // Key n is mapped with `size` bytes, its header is valid at its place and
    // its resident bytes (all by default) hold its pattern.
    ::testing::AssertionResult Holds(uint32_t n, uint32_t size, uint64_t* where = nullptr,
                                     uint32_t residentEnd = ~0u) {
        uint8_t key[16];
        KeyOf(n, key);
        vskSpan span{};
        if (index->GetKeyMapping(key, 0, &span) != vskResult_Success)
            return ::testing::AssertionFailure() << "key " << n << " not mapped";
        if (where) *where = span.offset;
        if (span.size != size)
            return ::testing::AssertionFailure() << "key " << n << " size " << span.size;
        const uint32_t end = std::min(size, residentEnd);
        if (index->QuerySpanResidency(key, vskSpan{0, end, 0}) != vskResult_Success)
            return ::testing::AssertionFailure() << "key " << n << " not resident";
        std::vector<uint8_t> bytes(end);
        uint32_t read = 0;
        if (storage->Read(bytes.data(), span.offset, end, &read) != vskResult_Success ||
            read != end)
            return ::testing::AssertionFailure() << "key " << n << " read " << read;
        // The header is read against the offset the index gives now, and its first 9 key bytes
        // must match. A residentEnd below 30 would leave no whole header to read.
        vskReconstructionHeader h{};
        if (!vskReadReconstructionHeader(bytes.data(), span.offset, &h) || h.size != size ||
            std::memcmp(h.key, key, 9) != 0)
            return ::testing::AssertionFailure() << "key " << n << " header at " << span.offset;
        for (uint32_t i = 30; i < end; ++i)
            if (bytes[i] != ByteOf(key, i - 30))
                return ::testing::AssertionFailure() << "key " << n << " byte " << i;
        return ::testing::AssertionSuccess();
    }

    // The key list entry of key n and its mapping.
    void KeyEntry(uint32_t n, uint8_t* key16) {
        KeyOf(n, key16);
        std::memset(key16 + 9, 0, 7);
    }

    vsk::DynamicStorage* storage = nullptr;
    std::unique_ptr<vskDynamicContainer> owner;
    vskDynamicContainer* container = nullptr;
    vskContainerIndex* index = nullptr;
    std::vector<std::string> statLines;
    vskResult result = vskResult_UnspecifiedError;
};

// Blocks until a move's completion.
struct MoveWait {
    // Notifying under the lock keeps a waiter from returning and destroying this object before
    // notify_all is through.
    static void Done(void* user, vskResult result, uint32_t bytes) {
        auto* w = static_cast<MoveWait*>(user);
        std::lock_guard<std::mutex> hold(w->lock);
        w->result = result;
        w->bytes = bytes;
        ++w->calls;
        w->changed.notify_all();
    }
    // Completions are counted from construction on, so the wait for a second move on the same
    // object passes 2.
    void Await(int calls = 1) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return this->calls >= calls; });
    }
    std::mutex lock;
    std::condition_variable changed;
    vskResult result = vskResult_UnspecifiedError;
    uint32_t bytes = 0;
    int calls = 0;
};

}  // namespace vskTest
