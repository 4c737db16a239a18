#pragma once

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log/sinks.h"

// The run's log file: one new, time-stamped file per run in the log folder,
// and the clean-up of old and surplus log files at start.
namespace tarn::log {

// Writes the log file: a StreamSink over the file when it could be opened,
// else a NullSink (a run whose log file cannot be created logs nothing). Every
// line is written and flushed by the logging thread; no writer thread runs.
class FileSink : public Sink {
public:
    explicit FileSink(const std::string& path);
    ~FileSink() override;

    void Write(const Entry& entry) override { inner_->Write(entry); }
    void Start() override {}
    void Stop() override {}
    void Flush() override { inner_->Flush(); }

    bool IsOpen() const { return file_.is_open(); }

private:
    std::ofstream file_;
    std::unique_ptr<Sink> inner_;
};

// Switches logging on and opens the run's log file, directory joined with
// fileName with the start time inserted (MakeTimestampedFileName). The file is
// created new: when a file of that name exists already (a run that started in
// the same second), "-1", "-2", ... is added to the time stamp, so no run
// truncates another's log.
void Initialize(const std::string& directory, const std::string& fileName);

// Switches logging off and removes every sink; lines after it are lost.
// Releases the calling thread's logging state.
void Shutdown();

// The path with "-" and the UTC time as "%Y%m%dT%H%M%S" inserted before its
// last "." (searched in the whole path), or appended when it has none.
std::string MakeTimestampedFileName(const std::string& path);
std::string MakeTimestampedFileName(const std::string& path, std::time_t now);

// The path of the log file opened by the last Initialize ("" before it).
std::string GetLogFilePath();

// Removes from `directory` (not recursively) every "*.log" file (case
// ignored) whose name begins with one of the prefixes (case ignored) and that
// was last written more than 14 days ago, and, per prefix, all but the 15
// newest of the rest. Each removal is logged on the "Main" source. Never
// throws; a folder that cannot be listed is left alone.
void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& prefixes);

}  // namespace tarn::log
