#include "core/log/sinks.h"

#include <system_error>

namespace tarn::log {

ThreadedSink::~ThreadedSink() {
    if (writer_.joinable()) StopThread(nullptr);
}

void ThreadedSink::StartWriter(Queue* queue) {
    try {
        writer_ = std::thread(&ThreadedSink::ThreadProc, this, queue);
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

void ThreadedSink::Start() {
    if (writer_.joinable()) return;  // already running
    Queue* queue;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        // A queue left installed by a start that could not make its writer
        // holds the lines logged since: the new writer takes them over.
        queue = queue_.load();
        if (!queue) {
            queue = new Queue();
            queue_.store(queue);
        }
    }
    StartWriter(queue);
}

void ThreadedSink::Stop() {
    if (writer_.joinable()) StopThread(nullptr);
}

void ThreadedSink::Flush() {
    if (!writer_.joinable()) return;
    Queue* queue = new Queue();
    StopThread(queue);
    StartWriter(queue);
}

void ThreadedSink::Log(const Entry& entry) {
    std::lock_guard<std::mutex> lock(queueLock_);
    Queue* queue = queue_.load();
    if (queue) queue->Push(new Entry(entry));
}

int ThreadedSink::ThreadProc(ThreadedSink* sink, Queue* queue) {
    sink->WriterLoop(queue);
    return 0;
}

void ThreadedSink::WriterLoop(Queue* queue) {
    for (;;) {
        Entry* entry = nullptr;
        if (!queue->TryPop(entry)) continue;  // a wake-up that found nothing
        if (!entry) return;
        Write(*entry);
        delete entry;
    }
}

void ThreadedSink::StopThread(Queue* newQueue) {
    std::thread writer = std::move(writer_);
    Queue* old;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        old = queue_.exchange(newQueue);
        if (old) old->Push(nullptr);
    }
    if (writer.joinable()) writer.join();
    delete old;
}

StreamSink::~StreamSink() {
    // Everything queued is written and the stream flushed, as a Flush would,
    // but the writer is only stopped: starting a fresh one here (which a
    // Flush does) would be stopped again at once, and a failure to start it
    // would throw out of the destructor and end the process.
    Stop();
    stream_->flush();
}

void StreamSink::FormatLine(std::ostream& out, const Entry& entry) {
    static const char kLetters[] = "NDIWEF";
    const int level = entry.level >= 0 && entry.level <= 5 ? entry.level : 0;
    out << kLetters[level] << ' ' << entry.time << " [" << entry.source << "] {" << entry.thread
        << "} " << entry.message;
    if (!entry.file.empty()) out << " (" << entry.file << ':' << entry.line << ')';
}

void StreamSink::Write(const Entry& entry) {
    FormatLine(*stream_, entry);
    *stream_ << '\n';
    stream_->flush();
}

void StreamSink::Flush() {
    ThreadedSink::Flush();
    stream_->flush();
}

}  // namespace tarn::log
