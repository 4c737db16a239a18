/*
 * Lets a test compare what was logged: the constructor hands a sink to the shared sink list, which
 * owns it from then on, and Lines() returns a copy made under the sink's lock.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/log/sinks.h"

namespace Bootstrapper {

// Collects the lines logged while it lives, as "<level letter> <message>".
class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_unique<Sink>();
        sink_ = sink.get();
        tarn::log::GetSinkList().Add(std::move(sink));
    }
    // Clears the whole list, including sinks added elsewhere, and with it the object sink_ points
    // to.
    ~LogCapture() { tarn::log::GetSinkList().StopAndClear(); }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> guard(sink_->lock);
        return sink_->lines;
    }

private:
    struct Sink : tarn::log::Sink {
        void Write(const tarn::log::Entry& entry) override {
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back(std::string(1, "NDIWEF"[entry.level]) + " " + entry.message);
        }
        mutable std::mutex lock;
        std::vector<std::string> lines;
    };
    Sink* sink_;
};

}  // namespace Bootstrapper
