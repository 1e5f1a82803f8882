#pragma once
// The service's structured log writer: every event becomes one redacted JSON line on standard
// error and in the daily file (<prefix>.<UTC date> in the logs folder, a new file each UTC day).
// A day's file that reaches the file limit goes on in <prefix>.<UTC date>.<000001, 000002, ...>,
// so the names still sort in the order the lines were written, and each new file trims the
// folder to its size limit, oldest files first.
// The file and standard error are each written by a thread of their own behind a bounded queue,
// so a task that logs never waits for the disk or for whoever reads standard error: a line that
// finds a queue full is dropped and counted.
//
//   auto writer = LogWriter::start({.logs_folder = dirs.logs, .filter = filter});
//   install_log_writer(*writer);      // the platform's log_event() now ends up here
//   ...
//   writer->stop();                   // flushes the queued lines and ends the thread

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/log_format.hpp"
#include "scrivanta/platform/log/log_prune.hpp"

namespace scrivanta::platform {

inline constexpr std::size_t kLogQueueCapacity = 128000;
inline constexpr std::size_t kStderrQueueCapacity = 16384;

class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  struct Options {
    std::optional<std::filesystem::path> logs_folder;  // none: standard error only
    std::string file_prefix = std::string(kServiceLogFilePrefix);
    std::size_t queue_capacity = kLogQueueCapacity;
    int stderr_fd = 2;  // -1: no standard-error output
    std::size_t stderr_queue_capacity = kStderrQueueCapacity;
    LogFilter filter = LogFilter::info();
    std::uint64_t file_limit_bytes = kLogFileLimitBytes;
    std::uint64_t folder_limit_bytes = kLogFolderLimitBytes;
  };

  // Creates the logs folder and opens today's file; when either fails the writer has no file
  // output and `file_error` (when given) receives the reason.
  static std::shared_ptr<LogWriter> start(Options options, std::string* file_error = nullptr);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Filters, formats, redacts and writes one event as of `at`. Any thread.
  void write(const LogRecord& record, std::chrono::system_clock::time_point at);
  // Writes one already formatted line (redacted here) to both outputs.
  void write_line(std::string_view line, std::chrono::system_clock::time_point at);

  // Called with each ERROR event that passed the filter, and its redacted line (the crash
  // reporter's feed). Set before logging starts, or from one place.
  void set_error_observer(std::function<void(const LogRecord&, const std::string&)> observer);

  bool has_file() const;
  // Lines dropped because the file queue was full.
  std::size_t dropped() const;
  // Lines dropped because standard error was not taking them and its queue was full.
  std::size_t stderr_dropped() const;
  const LogFilter& filter() const;
  // Waits until the file thread has written every line queued so far, and standard error's
  // thread too for at most a few seconds (nobody may be reading it).
  void flush();
  // Flushes and ends both threads; later lines go to standard error only, written directly.
  // Idempotent. A standard-error thread stuck in a write is left behind rather than waited for.
  void stop();

  struct State;

 private:
  explicit LogWriter(std::unique_ptr<State> state);
  void write_line_unredacted(const std::string& redacted, std::chrono::system_clock::time_point at);
  std::unique_ptr<State> state_;
};

// Makes `writer` the process-wide sink of log_event() (and sets the pre-filter level); the sink
// keeps the writer alive until it is replaced.
void install_log_writer(const std::shared_ptr<LogWriter>& writer);

}  // namespace scrivanta::platform
