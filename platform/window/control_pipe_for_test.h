#pragma once

#include <png.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/message_pipe.h"

// The test side of a headless child window's control channel, and a reader
// of the frames it saves.
namespace platform::window_test {

using nlohmann::json;

// Reads an RGBA PNG; pixels as 0xAARRGGBB.
inline std::vector<uint32_t> ReadPng(const std::string& path, int* width, int* height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<uint32_t> pixels;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return pixels;
    image.format = PNG_FORMAT_BGRA;
    pixels.resize(size_t(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    return pixels;
}

class ControlPipe {
public:
    explicit ControlPipe(MessagePipe pipe) : pipe_(std::move(pipe)) {}

    json Ask(const json& request) {
        const std::string text = request.dump();
        pipe_.SetTimeout(10000);  // for this exchange
        if (pipe_.Write(text.data(), text.size()) != 0) return {{"ok", false}, {"error", "write"}};
        std::string answer;
        if (pipe_.Read(&answer) != 0) return {{"ok", false}, {"error", "read"}};
        return json::parse(answer);
    }
    // Asks for the state until `done` holds of it, for at most 10 s.
    json StateWhen(const std::function<bool(const json&)>& done) {
        const uint64_t end = MonotonicNanoseconds() + 10'000'000'000;
        json state;
        do {
            state = Ask({{"op", "state"}});
            if (done(state)) return state;
            ::usleep(5000);
        } while (MonotonicNanoseconds() < end);
        ADD_FAILURE() << "state never came: " << state.dump();
        return state;
    }

private:
    MessagePipe pipe_;
};

}  // namespace platform::window_test
