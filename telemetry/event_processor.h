#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/thread/thread.h"
#include "core/util/blocking_queue.h"
#include "telemetry/http/perform.h"
#include "telemetry/http/request.h"

namespace qpa::analytics {

// What a sink hands its request to.
class RequestProcessor {
public:
    using WorkItem = std::function<void()>;

    // Queues the work item for execution; an empty item is ignored.
    virtual void Post(const WorkItem& item) = 0;
    // A new request for the URL with the method number (http::RequestMethod).
    virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url,
                                                         int32_t method) = 0;
    virtual ~RequestProcessor() = default;
};

// Runs the posted work items one at a time, in posting order, on its thread
// "Analytics". Its destruction runs every item still queued first, under one
// deadline for all of them: the transfer time-out, counted from the start of
// the destruction. Transfers still under way then are given up and later ones
// fail at once, so a silent server holds the shut-down once, not once per
// queued item.
class AnalyticsEventProcessor : public RequestProcessor {
public:
    AnalyticsEventProcessor();
    ~AnalyticsEventProcessor() override;

    AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
    AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

    void Post(const WorkItem& item) override;
    std::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) override;

    // The thread's record; null when the thread could not be started (items
    // are then queued but never run).
    Korvalen::Thread::ThreadRecord* GetThread() const { return thread_; }

private:
    static int ThreadProc(void* self);
    void Run();

    Korvalen::Util::BlockingQueue<WorkItem> queue_;
    http::TransferDeadline deadline_;
    Korvalen::Thread::ThreadRecord* thread_ = nullptr;
};

}  // namespace qpa::analytics
