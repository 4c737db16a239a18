#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/lock/event.h"

// What the setup flow knows about one operation it follows through the Agent:
// the last error reported for it, the last state code, whether it succeeded
// and whether it finished. The Agent client's policy thread writes it and then
// signals its event; the worker thread waits on the event and reads a copy.
namespace Bootstrapper {

class AgentTracker {
public:
    // A copy of the fields, taken under the tracker's lock.
    struct Snapshot {
        int32_t code = 0;
        std::map<std::string, std::string> details;
        int32_t stateCode = 0;
        bool succeeded = false;
        bool finished = false;
    };

    AgentTracker() = default;
    AgentTracker(const AgentTracker&) = delete;
    AgentTracker& operator=(const AgentTracker&) = delete;

    // Code and state code 0, no details, neither flag; the event stays (a
    // signal already given is dropped, so that a wait sees only later changes).
    void Clear();

    Snapshot Read() const;
    int32_t GetCode() const;
    bool IsSucceeded() const;
    bool IsFinished() const;

    // Each writer signals the event after the change.
    void SetError(int32_t code, const std::map<std::string, std::string>& details);
    // Code 0 when the tracker holds `code`; answers whether it did.
    bool ClearErrorIf(int32_t code);
    void SetStateCode(int32_t stateCode);
    void SetSucceeded();
    void SetFinished();
    void Signal() { event_.Set(); }

    // Waits up to `timeoutMs` for a change; true when one was signalled.
    bool Wait(uint32_t timeoutMs) { return event_.Wait(timeoutMs); }

    // The details written as "{" key "=" value pairs joined by "," "}".
    static std::string FormatDetails(const std::map<std::string, std::string>& details);

private:
    mutable std::mutex lock_;
    int32_t code_ = 0;
    std::map<std::string, std::string> details_;
    int32_t stateCode_ = 0;
    bool succeeded_ = false;
    bool finished_ = false;
    Korvalen::Lock::Event event_;
};

// A progress fraction the policy thread writes and the worker reads.
using AgentProgress = std::atomic<double>;

}  // namespace Bootstrapper
