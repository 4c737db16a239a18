#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/log/sinks.h"

namespace tarn::log {

// One line completed while a capture lived.
struct CapturedLine {
    std::string channel;
    unsigned severity;
    std::string text;
};

// For tests: records the lines completed while it lives, through a sink of
// its own. Its end stops and removes every registered sink (those the code
// under test added included), so that no sink outlives the test; a capture
// made inside another ends the outer one's recording too.
class LogCapture {
public:
    LogCapture() : state_(std::make_shared<State>()) {
        GetSinkList().Add(std::make_unique<Recorder>(state_));
    }
    ~LogCapture() { GetSinkList().StopAndClear(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> Lines() const {
        std::lock_guard<std::mutex> hold(state_->mutex);
        return state_->lines;
    }
    // Each line as "<level letter> <text>", or with its channel first
    // ("<channel> <level letter> <text>").
    std::vector<std::string> Tagged(bool withChannel = false) const {
        std::vector<std::string> out;
        for (const CapturedLine& line : Lines()) {
            std::string tagged = withChannel ? line.channel + " " : std::string();
            tagged += std::string(1, "NDIWEF"[line.severity < 6 ? line.severity : 0]) + " ";
            out.push_back(tagged + line.text);
        }
        return out;
    }
    // The text of the last line, or "" when nothing was logged.
    std::string Last() const {
        std::lock_guard<std::mutex> hold(state_->mutex);
        return state_->lines.empty() ? std::string() : state_->lines.back().text;
    }
    bool Contains(const std::string& fragment) const {
        for (const CapturedLine& line : Lines()) {
            if (line.text.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    // Every text, one a line.
    std::string All() const {
        std::string all;
        for (const CapturedLine& line : Lines()) all += line.text + "\n";
        return all;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(state_->mutex);
        state_->lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<CapturedLine> lines;
    };
    struct Recorder : Sink {
        explicit Recorder(std::shared_ptr<State> state) : state(std::move(state)) {}
        void Write(const Entry& entry) override {
            std::lock_guard<std::mutex> hold(state->mutex);
            state->lines.push_back(
                {entry.source, static_cast<unsigned>(entry.level), entry.message});
        }
        std::shared_ptr<State> state;
    };

    std::shared_ptr<State> state_;
};

}  // namespace tarn::log
