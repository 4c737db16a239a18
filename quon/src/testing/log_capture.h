#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/log/sinks.h"

namespace quon_testing {

// One line a library wrote through the channel bridge.
struct CapturedLine {
    std::string channel;
    unsigned severity;
    std::string text;
};

// Records the log lines completed while it lives (one capture at a time).
class LogCapture {
public:
    LogCapture() {
        Forwarder& forwarder = Forwarder::Get();
        std::lock_guard<std::mutex> hold(forwarder.mutex);
        forwarder.capture = this;
    }
    ~LogCapture() {
        Forwarder& forwarder = Forwarder::Get();
        std::lock_guard<std::mutex> hold(forwarder.mutex);
        forwarder.capture = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> Lines() {
        std::lock_guard<std::mutex> hold(Forwarder::Get().mutex);
        return lines_;
    }
    // The text of the last line, or "" when nothing was logged.
    std::string Last() {
        std::lock_guard<std::mutex> hold(Forwarder::Get().mutex);
        return lines_.empty() ? std::string() : lines_.back().text;
    }
    bool Contains(const std::string& fragment) {
        for (const CapturedLine& line : Lines()) {
            if (line.text.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(Forwarder::Get().mutex);
        lines_.clear();
    }

private:
    // The one sink registered for the test binary; it hands lines to the
    // capture that is alive.
    struct Forwarder : tarn::log::Sink {
        static Forwarder& Get() {
            static Forwarder* forwarder = [] {
                auto sink = std::make_unique<Forwarder>();
                Forwarder* raw = sink.get();
                tarn::log::GetSinkList().Add(std::move(sink));
                return raw;
            }();
            return *forwarder;
        }
        void Write(const tarn::log::Entry& entry) override {
            std::lock_guard<std::mutex> hold(mutex);
            if (capture) {
                capture->lines_.push_back(
                    {entry.source, static_cast<unsigned>(entry.level), entry.message});
            }
        }
        std::mutex mutex;
        LogCapture* capture = nullptr;
    };

    std::vector<CapturedLine> lines_;
};

}  // namespace quon_testing
