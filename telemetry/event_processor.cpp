#include "telemetry/event_processor.h"

namespace qpa::analytics {

AnalyticsEventProcessor::AnalyticsEventProcessor() {
    thread_ = Korvalen::Thread::Create("Analytics", &AnalyticsEventProcessor::ThreadProc, this);
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    if (!thread_) return;
    deadline_.Set(http::TransferDeadline::Clock::now() + http::GetTransferTimeouts().total);
    // The stop is an empty item behind everything posted so far; it wakes the
    // thread when it waits on an empty queue.
    queue_.Push(WorkItem());
    Korvalen::Thread::Join(thread_);
    Korvalen::Thread::Release(thread_);
}

void AnalyticsEventProcessor::Post(const WorkItem& item) {
    if (item) queue_.Push(item);
}

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url,
                                                                      int32_t method) {
    return std::make_shared<http::AnalyticsRequest>(url, method);
}

int AnalyticsEventProcessor::ThreadProc(void* self) {
    static_cast<AnalyticsEventProcessor*>(self)->Run();
    return 0;
}

void AnalyticsEventProcessor::Run() {
    http::WatchDeadlineOnThisThread(&deadline_);
    for (;;) {
        WorkItem item;
        if (!queue_.TryPop(item)) continue;  // a wake-up that found nothing
        if (item) {
            item();
            continue;
        }
        // Stopping: items that the last ones posted (from this thread) still
        // run; the non-waiting pop of the base queue ends at the first empty one.
        while (queue_.Korvalen::Util::ThreadSafeQueue<WorkItem>::TryPop(item))
            if (item) item();
        return;
    }
}

}  // namespace qpa::analytics
