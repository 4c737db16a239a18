#pragma once

#include <cstdint>

#include "platform/draw/surface.h"

// The PNG decoder of the window's images: libpng through a small input stream,
// into 32-bit top-down surfaces with premultiplied alpha, ready for blending.

// An input stream.
class CRead {
public:
    virtual ~CRead() = default;
    // Copies up to `length` bytes; answers the count, or -1 at the end or when
    // the stream is closed.
    virtual int32_t Read(void* buffer, int32_t length) = 0;
    virtual void Close() = 0;
};

// Reads a block of memory that it does not own.
class CReadFromBuffer : public CRead {
public:
    CReadFromBuffer(const void* data, int32_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    ~CReadFromBuffer() override { Close(); }
    int32_t Read(void* buffer, int32_t length) override;
    void Close() override { data_ = nullptr; }

private:
    const uint8_t* data_;
    int32_t size_;
    int32_t position_ = 0;
};

// Decodes a PNG from the stream: blue, green, red, alpha, premultiplied.
// Null when the stream is no PNG, the file is damaged, truncated or wider or
// higher than 8192 pixels, or memory cannot be had.
platform::draw::SurfaceHandle LoadPng(CRead& stream);
