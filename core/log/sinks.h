#pragma once

#include <atomic>
#include <mutex>
#include <ostream>
#include <thread>

#include "core/log/log.h"
#include "core/util/blocking_queue.h"

namespace tarn::log {

// Turns entries into output.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Write(const Entry& entry) = 0;
    virtual void Start() {}
    virtual void Stop() {}
    virtual void Flush() {}
    // Called for each line by the sink list; writes it.
    virtual void Log(const Entry& entry) { Write(entry); }
};

// Discards every line.
class NullSink : public Sink {
public:
    void Write(const Entry&) override {}
};

// A sink that can move its Write onto a writer thread. Idle (no queue, no
// writer) until Start; while idle, Log drops entries.
class ThreadedSink : public Sink {
public:
    ThreadedSink() = default;
    ~ThreadedSink() override;

    // Installs a fresh queue and starts the writer on it (nothing when a writer
    // runs already). Throws std::system_error
    // (resource_unavailable_try_again) when the writer cannot be started; the
    // queue then stays installed, and the next Start writes what it holds.
    void Start() override;
    // Writes everything queued so far, then ends the writer.
    void Stop() override;
    // Returns once every entry logged before it has been written; the writer
    // goes on on a fresh queue.
    void Flush() override;
    // Queues a copy of the entry for the writer; dropped without a writer.
    void Log(const Entry& entry) override;

private:
    using Queue = Korvalen::Util::BlockingQueue<Entry*>;
    static int ThreadProc(ThreadedSink* sink, Queue* queue);
    void WriterLoop(Queue* queue);
    void StopThread(Queue* newQueue);
    void StartWriter(Queue* queue);

    // Guards the use of the current queue against its exchange, so that a Log
    // running beside Stop or Flush never pushes onto a queue being deleted.
    std::mutex queueLock_;
    std::atomic<Queue*> queue_{nullptr};
    std::thread writer_;
};

// Writes each line in the system's line format onto a stream it does not own,
// and flushes the stream after every line.
class StreamSink : public ThreadedSink {
public:
    explicit StreamSink(std::ostream* stream) : stream_(stream) {}
    ~StreamSink() override;

    void Write(const Entry& entry) override;
    void Flush() override;

    // One entry without the end of line: level letter, " ", time, " [source]",
    // " {thread} ", message, and " (file:line)" when a file is set.
    static void FormatLine(std::ostream& out, const Entry& entry);

private:
    std::ostream* stream_;
};

}  // namespace tarn::log
